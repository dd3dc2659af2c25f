// The program: the application object, the hooks the engines report through, the main window
// and the message loop.
#include "ui/start_u.h"

#include "app/messages.h"
#include "ui/guibridge.h"
#include "ui/volumedialog.h"

#include <QApplication>
#include <QMessageBox>

#include <csignal>

int RunOrvTransferDB(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("OrvTransferDB");
    // A write beyond the file size limit fails with EFBIG (reported) instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    os::setErrorDisplay([](const std::string& message) {
        QMessageBox::critical(QApplication::activeWindow(), "OrvTransferDB", QString::fromStdString(message));
    });
    // Errors raised on worker threads (the restore, the backup workers) are shown by the GUI
    // thread; the worker waits for the answer.
    orv::ui::GuiCallHook guiCalls;
    orv::ui::InstallVolumeDialog();
    orv::setMessageDisplay([](const std::string& message) {
        QMessageBox::information(QApplication::activeWindow(), "OrvTransferDB", QString::fromStdString(message));
    });
    std::unique_ptr<Tstart_f> window;
    try {
        window = std::make_unique<Tstart_f>();
    } catch (const std::exception& e) {
        os::showError(e.what());
        return 1;
    }
    window->show();
    return app.exec();
}
