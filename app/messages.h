// The program's plain message box (the one that shows "invalid complete!" or a connection
// error) and the wrapper every event handler body runs in.
#pragma once

#include "platform/os/os.h"

#include <exception>
#include <functional>
#include <string>

namespace orv {

// The program installs a message box; tests install a recorder; the default writes to stderr.
using MessageDisplay = std::function<void(const std::string& message)>;
void setMessageDisplay(MessageDisplay display);  // empty = back to the default
void ShowMessage(const std::string& message);

// Runs one handler body: an exception shows the standard error box (os::showError) and ends the
// handler; nothing crosses into the window system.
template <typename F>
void Guarded(F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        os::showError(e.what());
    } catch (...) {
        os::showError("Unknown error");
    }
}

}  // namespace orv
