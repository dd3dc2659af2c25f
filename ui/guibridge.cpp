#include "ui/guibridge.h"

#include "platform/os/os.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <exception>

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

GuiCallHook::GuiCallHook() {
    os::setGuiThread();
    os::setGuiCall([](const std::function<void()>& call) { RunOnGui(QCoreApplication::instance(), call); });
}

GuiCallHook::~GuiCallHook() { os::setGuiCall({}); }

}  // namespace orv::ui
