// Ttool_tif_2_pdf_f: the TIFF-to-PDF tool window, two tabs of the same structure (hn tables and
// visit tables), each with its table list, search, page size, the conversion and clearing
// commands, a grid, a log and a progress bar. The work is the engine of tools/tif2pdf.h; this
// window only wires its controls to it.
#pragma once

#include "tools/tif2pdf.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

namespace orv::ui {
class TCommandRunner;
}

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStandardItemModel;
class QTabWidget;
class QTableView;

class Ttool_tif_2_pdf_f : public QDialog {
    Q_OBJECT
public:
    // `routines`: the main window's shared routines over DbConnection1 (the source).
    explicit Ttool_tif_2_pdf_f(TSqlRoutines& routines, QWidget* parent = nullptr);
    ~Ttool_tif_2_pdf_f() override;

    QLabel* header = nullptr;
    QPushButton* cxButton1 = nullptr;  // "ปิดหน้าจอ"
    QTabWidget* cxPageControl1 = nullptr;
    // Stops the running conversion or clearing; the status beside it shows a wait on the server.
    QPushButton* StopButton = nullptr;
    QLabel* StatusLabel = nullptr;
    // The conversions and clearings run on it, off the GUI thread.
    std::unique_ptr<orv::ui::TCommandRunner> Runner;
    bool CommandRunning() const;
    // Processes events until the running command has ended.
    void WaitForCommand();
    // Tab 1.
    QStandardItemModel* table_select_cds = nullptr;
    QComboBox* table_select = nullptr;
    QPushButton* cxButton2 = nullptr;  // "ค้นหา"
    QSpinBox* limit_2 = nullptr;
    QPushButton* cxButton3 = nullptr;  // conversion
    QPushButton* cxButton4 = nullptr;  // clearing
    QStandardItemModel* orv_hn_2017_xx_cds = nullptr;
    QTableView* cxGrid1 = nullptr;
    QPlainTextEdit* cxMemo1 = nullptr;
    QProgressBar* ProgressBar = nullptr;
    // Tab 2.
    QStandardItemModel* table_visit_cds = nullptr;
    QComboBox* table_visit = nullptr;
    QPushButton* cxButton5 = nullptr;
    QSpinBox* limit_visit_2 = nullptr;
    QPushButton* cxButton_visit = nullptr;
    QPushButton* cxButton_visit2 = nullptr;
    QStandardItemModel* orv_visit_xxxx_cds = nullptr;
    QTableView* cxGrid2 = nullptr;
    QPlainTextEdit* cxMemo2 = nullptr;
    QProgressBar* ProgressBar2 = nullptr;

    orv::tools::TTif2Pdf& engine() { return *engine_; }
    // The confirmation box; tests replace it (OK = true).
    std::function<bool(const std::string& question)> confirmBox;

public slots:
    void FormCreate();
    void FormShow();
    void cxButton1Click();
    void cxButton2Click();
    void cxButton3Click();
    void cxButton4Click();
    void cxButton5Click();
    void cxButton_visitClick();
    void cxButton_visit2Click();
    void StopButtonClick();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    class Sink;
    class PostedSink;
    void runCommand(orv::tools::Tif2PdfTab tab, bool convert, const std::string& table, int32_t pageSize);
    // Closing during a command: true when none runs, or when the user chose to stop it (then stopped).
    bool mayClose();
    void fillList(QStandardItemModel* model, const db::DataPacket& rows);
    void fillGrid(orv::tools::Tif2PdfTab tab, const db::DataPacket& rows);
    bool refuseWhileRunning();
    // Runs one of the tab's commands; when it ends having shown progress, its bar rests at the end.
    void command(orv::tools::Tif2PdfTab tab, const std::function<void()>& work);
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<orv::tools::TTif2Pdf> engine_;
    db::Connection& source_;  // the grids' values are decoded by its columns' sets
};

// The window while it exists (nullptr otherwise).
extern Ttool_tif_2_pdf_f* tool_tif_2_pdf_f;
