/*
 * Formats the current local time, converted with localtime_r, through strftime into a time-only
 * text and a date-and-time text.
 */
#include "app/clocktext.h"

#include <ctime>

namespace orv {

namespace {
std::string Now(const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}
}  // namespace

std::string ClockText() { return Now("%H:%M:%S"); }
std::string DateTimeText() { return Now("%Y-%m-%d %H:%M:%S"); }

}  // namespace orv
