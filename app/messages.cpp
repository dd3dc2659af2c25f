#include "app/messages.h"

#include <cstdio>

namespace orv {

namespace {
MessageDisplay& display() {
    static MessageDisplay d;
    return d;
}
}  // namespace

void setMessageDisplay(MessageDisplay d) { display() = std::move(d); }

void ShowMessage(const std::string& message) {
    if (display()) {
        display()(message);
        return;
    }
    std::fprintf(stderr, "%s\n", message.c_str());
}

}  // namespace orv
