// The one way a worker thread's report reaches the windows: the call runs on the GUI thread
// while the worker waits, and what the call raised is raised again in the worker.
#pragma once

#include <functional>

class QObject;

namespace orv::ui {

// Runs `f` on the thread of `context` (directly when already there) and returns once it ran.
void RunOnGui(QObject* context, const std::function<void()>& f);

// Makes the errors that workers raise shown by the GUI thread (os::showError's hook): the
// calling thread becomes the GUI thread. Undone by the returned guard's end.
struct GuiCallHook {
    GuiCallHook();
    ~GuiCallHook();
    GuiCallHook(const GuiCallHook&) = delete;
    GuiCallHook& operator=(const GuiCallHook&) = delete;
};

}  // namespace orv::ui
