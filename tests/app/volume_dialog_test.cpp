// The program's "Select last volume" dialog, as the archive component opens it for a volume set
// the 7z program split whose last volumes are kept elsewhere.
#include <gtest/gtest.h>

#include "backup/Archiver7z.h"
#include "tests/app/start_testenv.h"
#include "ui/volumedialog.h"

#include <QFileDialog>
#include <QTimer>

#include <cstdio>

namespace {

// Answers the next open-file dialog: checks what it shows and chooses `path` ("" = Cancel).
struct FileDialogAnswer {
    QString title, folder, filter;
    int shown = 0;
    QTimer poll;
    explicit FileDialogAnswer(const QString& path) {
        // The dialog is modal and runs its own event loop, and the timer keeps firing inside that
        // loop; polling every 10 ms is how the answer reaches a dialog that blocks the caller.
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [this, path] {
            auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            // Each tick checks the current modal widget and does nothing until it is a QFileDialog
            // named "BrowseForFile", so other dialogs and idle ticks are ignored.
            if (!d || d->objectName() != "BrowseForFile") return;
            ++shown;
            title = d->windowTitle();
            folder = d->directory().absolutePath();
            filter = d->nameFilters().join(";");
            if (path.isEmpty()) {
                d->reject();
            } else {
                d->selectFile(path);
                // The cast goes through QDialog's public accept; because accept is virtual, the
                // file dialog's own accept still runs and takes the selected file.
                static_cast<QDialog*>(d)->accept();
            }
        });
        // The timer starts in the constructor, so the answer object must exist before the call
        // that opens the dialog.
        poll.start();
    }
};

}  // namespace

// A split set whose first volume is alone in its folder makes List ask for the last volume; one
// run picks it and the other cancels.
TEST(VolumeDialog, TheLastVolumeIsChosenInTheProgramsOpenFileDialog) {
    ORV_REQUIRE_PEER("7z");
    wintest::qtApp();
    orv::ui::InstallVolumeDialog();
    // Reset's destructor clears the static hook T7zArchiver::OnBrowseForFile when the test leaves
    // scope, even after a failed ASSERT returns early, so no later test inherits it.
    struct Reset {
        ~Reset() { T7zArchiver::OnBrowseForFile = nullptr; }
    } reset;
    const std::string dir = orvtest::tempDir() + "/" + orvtest::uniqueName("volumes");
    std::string data;
    // Rows of numbers are added until the data reaches at least 250000 bytes; the unsigned product
    // wraps modulo 2^32.
    for (int i = 0; data.size() < 250000; ++i) data += std::to_string(i * 2654435761u) + "\n";
    ASSERT_EQ(orvtest::run({"mkdir", "-p", dir + "/other"}).exitCode, 0);
    orvtest::writeFile(dir + "/rows.sql", data);
    // -mx0 stores the data uncompressed and -v100k cuts it into 100 KB volumes, so about 250000
    // bytes give b.7z.001 to b.7z.003.
    ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + dir + "' && 7z a -mx0 -v100k b.7z rows.sql >/dev/null"}).exitCode, 0);
    // Moving volumes 2 and 3 into other/ leaves only .001 next to SZFileName, so the set is
    // incomplete where List looks.
    for (const char* v : {"/b.7z.002", "/b.7z.003"})
        ASSERT_EQ(std::rename((dir + v).c_str(), (dir + "/other" + v).c_str()), 0);

    for (bool choose : {true, false}) {
        SCOPED_TRACE(choose ? "chosen" : "cancelled");
        FileDialogAnswer answer(choose ? QString::fromStdString(dir + "/other/b.7z.003") : QString());
        T7zArchiver a;
        a.SZFileName = dir + "/b.7z.001";
        std::vector<std::string> names;
        a.OnListfile = [&](T7zArchiver*, const std::string& n, int64_t, int64_t, int64_t, int64_t, int64_t,
                           const std::string&, TDateTime) { names.push_back(n); };
        // In both runs the dialog must appear exactly once and open in the first volume's folder,
        // with a filter for this set's names.
        const int32_t n = a.List();
        EXPECT_EQ(answer.shown, 1);
        EXPECT_EQ(answer.title, "Select last volume");
        EXPECT_EQ(answer.folder, QString::fromStdString(dir));
        EXPECT_EQ(answer.filter, "b.7z-volumes (b.7z.*)");
        if (choose) {
            EXPECT_EQ(n, 1);
            EXPECT_EQ(names, std::vector<std::string>{"rows.sql"});
        } else {
            // Cancelling the dialog makes List fail with -1 instead of listing a partial set.
            EXPECT_EQ(n, -1);
        }
    }
}
