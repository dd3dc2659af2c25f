// The program's plain message box (the one that shows "invalid complete!" or a connection
// error) and the wrapper every event handler body runs in.
#pragma once

#include "platform/db/error.h"
#include "platform/os/os.h"

#include <exception>
#include <functional>
#include <string>

namespace orv {

// The program installs a message box; tests install a recorder; the default writes to stderr.
using MessageDisplay = std::function<void(const std::string& message)>;
void setMessageDisplay(MessageDisplay display);  // empty = back to the default
void ShowMessage(const std::string& message);

// A command lost its link to a server: the main window marks that link down (the commands that
// need it stay disabled until a connect succeeds) and answers how to connect again.
using LinkLostHandler = std::function<std::string(const std::string& role)>;
void setLinkLostHandler(LinkLostHandler handler);  // empty = none
// Tells the handler that the link to the server of `role` is lost; returns how to connect
// again ("" without a handler).
std::string LinkLost(const std::string& role);
// A failure's text for the error box: a lost link's error, then how to connect again.
std::string FailureText(const std::string& error, bool lostLink, const std::string& role);
std::string FailureText(const std::exception& e);

// Runs one handler body: an exception shows the standard error box (os::showError) and ends the
// handler; nothing crosses into the window system.
template <typename F>
void Guarded(F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        os::showError(FailureText(e));
    } catch (...) {
        os::showError("Unknown error");
    }
}

}  // namespace orv
