// Texport_tif_to_nas_f: the window that exports one hn table's TIFF documents to network storage.
// The main window creates it, sets ftable_name, shows it modally and frees it. The work is the
// engine of tools/nasexport.h; this window only wires its controls to it. The export runs on the
// window's command runner, off the GUI thread: Stop ends it at the next row or at once when it
// waits on the server, the label beside Stop shows a wait that lasts, and closing the window
// during the export asks whether to stop it.
#pragma once

#include "platform/ini/formstorage.h"
#include "tools/nasexport.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

namespace orv::ui {
class TCommandRunner;
}

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStandardItemModel;
class QTableView;
class QTimer;
class QToolButton;

class Texport_tif_to_nas_f : public QDialog {
    Q_OBJECT
public:
    explicit Texport_tif_to_nas_f(QWidget* parent = nullptr);
    ~Texport_tif_to_nas_f() override;

    std::string ftable_name;  // set by the main window before the window is shown
    std::string hn;           // the patient number of the row being exported

    QLabel* header = nullptr;
    QLabel* cxLabel_table = nullptr;
    QLineEdit* patchBACKUP = nullptr;
    QToolButton* patchBACKUPButton = nullptr;
    QCheckBox* cxCheckBox1 = nullptr;
    QTableView* cxGrid1 = nullptr;
    QStandardItemModel* DbQuery_load = nullptr;  // the rows as the grid shows them
    QPlainTextEdit* cxMemo1 = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QPushButton* cxButton2 = nullptr;  // "Export"
    QPushButton* cxButton1 = nullptr;  // "ปิดหน้าจอ"
    QPushButton* StopButton = nullptr;  // stops the running export
    QLabel* StatusLabel = nullptr;      // a wait on the server that lasts
    QTimer* Timer1 = nullptr;
    // The export runs on it, off the GUI thread.
    std::unique_ptr<orv::ui::TCommandRunner> Runner;
    bool CommandRunning() const;
    // Processes events until the running export has ended.
    void WaitForCommand();
    // The question asked when the window is closed during the export; tests replace it (OK = true).
    std::function<bool(const std::string& question)> confirmBox;
    std::unique_ptr<orv::ini::TFormStorage> JvFormStorage1;

    // The engine, made by the first load (nullptr before).
    orv::tools::TNasExport* engine() const { return engine_.get(); }
    // What the last export did.
    const orv::tools::NasExportResult& lastResult() const { return last_; }

public slots:
    void FormShow();
    void Timer1Timer();
    void cxButton2Click();
    void cxButton1Click();
    void patchBACKUPButtonClick();
    void StopButtonClick();

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    class Sink;
    class PostedSink;
    void showRows();
    // Closing during the export: true when none runs, or when the user chose to stop it (then
    // stopped).
    bool mayClose();
    void saveStoredValues();
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<orv::tools::TNasExport> engine_;
    orv::tools::NasExportResult last_;
    bool restored_ = false;
    bool saved_ = false;
};

// The window while the main window shows it (nullptr otherwise).
extern Texport_tif_to_nas_f* export_tif_to_nas_f;
