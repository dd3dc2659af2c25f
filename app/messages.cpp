#include "app/messages.h"

#include "platform/os/os.h"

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
    // A box belongs to the GUI thread: a command's worker hands it over and waits for it.
    os::callOnGui([&] {
        if (display()) {
            display()(message);
            return;
        }
        std::fprintf(stderr, "%s\n", message.c_str());
    });
}

}  // namespace orv
