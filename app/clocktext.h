// The local time as the logs and the backup log write it.
#pragma once

#include <string>

namespace orv {

std::string ClockText();     // "HH:MM:SS", now
std::string DateTimeText();  // "YYYY-MM-DD HH:MM:SS", now

}  // namespace orv
