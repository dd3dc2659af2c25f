#include "ui/guibridge.h"

#include "platform/os/os.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <deque>
#include <exception>
#include <mutex>

namespace orv::ui {

void RunOnGui(QObject* context, const std::function<void()>& f) {
    if (QThread::currentThread() == context->thread()) {
        f();
        return;
    }
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        context,
        [&] {
            try {
                f();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error) std::rethrow_exception(error);
}

namespace {
struct Posts {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool draining = false;  // GUI thread only
};
Posts& posts() {
    static Posts* p = new Posts;  // lives as long as the program
    return *p;
}
}  // namespace

void PostToGui(std::function<void()> f) {
    {
        std::lock_guard lock(posts().mutex);
        posts().queue.push_back(std::move(f));
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { DrainGuiPosts(); }, Qt::QueuedConnection);
}

void DrainGuiPosts() {
    Posts& p = posts();
    if (p.draining) return;  // a report's modal box: the rest waits for it
    p.draining = true;
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(p.mutex);
            if (p.queue.empty()) break;
            next = std::move(p.queue.front());
            p.queue.pop_front();
        }
        try {
            next();
        } catch (...) {
            p.draining = false;
            throw;
        }
    }
    p.draining = false;
}

GuiCallHook::GuiCallHook() {
    os::setGuiThread();
    os::setGuiCall([](const std::function<void()>& call) { RunOnGui(QCoreApplication::instance(), call); });
}

GuiCallHook::~GuiCallHook() { os::setGuiCall({}); }

}  // namespace orv::ui
