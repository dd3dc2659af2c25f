/*
 * Lets the archiver ask the user for a volume through an open-file dialog run on the GUI thread,
 * once InstallVolumeDialog has set the hook.
 */
#include "ui/volumedialog.h"

#include "backup/Archiver7z.h"
#include "ui/guibridge.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>

namespace orv::ui {

bool BrowseForFile(const std::string& Title, std::string& Name) {
    bool chosen = false;
    // The lambda writes chosen and Name by reference, so RunOnGui must finish it before this
    // returns.
    RunOnGui(QCoreApplication::instance(), [&] {
        const QFileInfo info(QString::fromStdString(Name));
        const QString base = info.completeBaseName();
        // For Name "/d/bak.7z.001" the base is "bak.7z", so the filter lists "bak.7z.*".
        QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(Title), info.absolutePath(),
                           base + "-volumes (" + base + ".*)");
        dialog.setObjectName("BrowseForFile");
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        // Cancel or an empty selection leaves Name unchanged and returns false.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
        Name = dialog.selectedFiles().front().toStdString();
        chosen = true;
    });
    return chosen;
}

void InstallVolumeDialog() { T7zArchiver::OnBrowseForFile = BrowseForFile; }

}  // namespace orv::ui
