/*
 * Keeps the installed message display and link-lost handler in function-local statics. Each call
 * to them is run through os::callOnGui, so a worker thread waits for the GUI thread to finish it.
 */
#include "app/messages.h"

#include "platform/os/os.h"

#include <cstdio>

namespace orv {

namespace {
MessageDisplay& display() {
    static MessageDisplay d;
    return d;
}
LinkLostHandler& linkLost() {
    static LinkLostHandler h;
    return h;
}
}  // namespace

void setLinkLostHandler(LinkLostHandler h) { linkLost() = std::move(h); }

std::string LinkLost(const std::string& role) {
    std::string hint;
    os::callOnGui([&] {
        // Without an installed handler the hint stays empty.
        if (linkLost()) hint = linkLost()(role);
    });
    return hint;
}

std::string FailureText(const std::string& error, bool lostLink, const std::string& role) {
    if (!lostLink) return error;
    const std::string hint = LinkLost(role);
    // An empty hint leaves the error unchanged; otherwise the hint follows on its own line.
    return hint.empty() ? error : error + "\n" + hint;
}

std::string FailureText(const std::exception& e) {
    // Only a db::Error carries the lost-link flag and role; any other exception gives just its
    // text.
    const auto* d = dynamic_cast<const db::Error*>(&e);
    return d ? FailureText(e.what(), d->lostLink(), d->role()) : std::string(e.what());
}

void setMessageDisplay(MessageDisplay d) { display() = std::move(d); }

void ShowMessage(const std::string& message) {
    // A box belongs to the GUI thread: a command's worker hands it over and waits for it.
    os::callOnGui([&] {
        if (display()) {
            display()(message);
            return;
        }
        // With no display installed, the message goes to stderr instead.
        std::fprintf(stderr, "%s\n", message.c_str());
    });
}

}  // namespace orv
