// The one way a worker thread's report reaches the windows: the call runs on the GUI thread
// while the worker waits, and what the call raised is raised again in the worker.
#pragma once

#include <functional>

class QObject;

namespace orv::ui {

// Runs `f` on the thread of `context` (directly when already there) and returns once it ran.
void RunOnGui(QObject* context, const std::function<void()>& f);

// Any thread: `f` runs later on the GUI thread, after every report posted before it (also when
// posted from the GUI thread itself). The queue is guarded by a standard mutex, so the hand-over
// is visible to the thread checkers; a report that opens a modal box does not let later reports
// overtake it.
void PostToGui(std::function<void()> f);
// GUI thread: runs what is posted so far (a wait that must see every report before it ends).
void DrainGuiPosts();

// Makes the errors that workers raise shown by the GUI thread (os::showError's hook): the
// calling thread becomes the GUI thread. Undone by the returned guard's end.
struct GuiCallHook {
    GuiCallHook();
    ~GuiCallHook();
    GuiCallHook(const GuiCallHook&) = delete;
    GuiCallHook& operator=(const GuiCallHook&) = delete;
};

}  // namespace orv::ui
