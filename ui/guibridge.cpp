#include "ui/guibridge.h"

#include "platform/os/os.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace orv::ui {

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

// The event that has the GUI thread drain the posts. Qt's event queue hands it over under a lock
// of Qt's own, which the thread checker does not see; the event says so itself (released when
// posted, acquired when delivered), so its memory passes from the poster to the GUI thread that
// deletes it in order.
struct DrainEvent : QEvent {
    static QEvent::Type type() {
        static const auto t = QEvent::Type(QEvent::registerEventType());
        return t;
    }
    DrainEvent() : QEvent(type()) {}
};

// Receives the drain events and the calls workers wait for, on the application's thread.
struct Drainer : QObject {
    bool event(QEvent* e) override;
};

QObject* drainer() {
    // Lives as long as the program, on the application's thread whoever posts first.
    static QObject* d = [] {
        auto* o = new Drainer;
        o->moveToThread(QCoreApplication::instance()->thread());
        return o;
    }();
    return d;
}

// A call that a worker waits for: run by the receiving thread, then the event's end wakes the
// worker, also when the event is dropped undelivered. The worker's side lives on its stack.
struct CallState {
    const std::function<void()>* f = nullptr;
    std::exception_ptr error;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};
struct CallEvent : QEvent {
    static QEvent::Type type() {
        static const auto t = QEvent::Type(QEvent::registerEventType());
        return t;
    }
    explicit CallEvent(CallState* s) : QEvent(type()), state(s) {}
    ~CallEvent() override {
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->cv.notify_all();
    }
    CallState* state;
};

bool Drainer::event(QEvent* e) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(e);  // the poster's release: the event and what it points to are whole here
#endif
    if (e->type() == DrainEvent::type()) {
        DrainGuiPosts();
        return true;
    }
    if (e->type() == CallEvent::type()) {
        CallState* s = static_cast<CallEvent*>(e)->state;
        try {
            (*s->f)();
        } catch (...) {
            s->error = std::current_exception();
        }
        return true;
    }
    return QObject::event(e);
}
}  // namespace

void RunOnGui(QObject* context, const std::function<void()>& f) {
    if (QThread::currentThread() == context->thread()) {
        f();
        return;
    }
    QObject* receiver = drainer();
    if (receiver->thread() != context->thread()) {
        // Not the application's thread: Qt's own blocking call.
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
        return;
    }
    // The hand-over in both directions goes through a standard mutex, which the thread checkers
    // see (Qt's blocking call waits on a semaphore of its own that they do not).
    CallState state;
    state.f = &f;
    auto* e = new CallEvent(&state);
#if defined(__SANITIZE_THREAD__)
    __tsan_release(e);
#endif
    QCoreApplication::postEvent(receiver, e);
    {
        std::unique_lock lock(state.mutex);
        state.cv.wait(lock, [&] { return state.done; });
    }
    if (state.error) std::rethrow_exception(state.error);
}

void PostToGui(std::function<void()> f) {
    {
        std::lock_guard lock(posts().mutex);
        posts().queue.push_back(std::move(f));
    }
    auto* e = new DrainEvent;
#if defined(__SANITIZE_THREAD__)
    __tsan_release(e);
#endif
    QCoreApplication::postEvent(drainer(), e);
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
