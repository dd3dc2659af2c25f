// Tquery_transfer_f: the query-limit window. It previews a LIMIT range of one table on both
// servers and imports that table, through the main window's connections. The import runs on the
// window's command runner, off the GUI thread, over connections of its own: Stop ends it at the
// next row or at once when it waits on a server, the label beside Stop shows a wait that lasts,
// and closing the window during the import asks whether to stop it.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

class QLineEdit;
class QSpinBox;
class QPushButton;
class QTableView;
class QPlainTextEdit;
class QProgressBar;
class QLabel;
class Tstart_f;
namespace orv {
class TDataSetModel;
}
namespace orv::ui {
class TCommandRunner;
}

class Tquery_transfer_f : public QDialog {
    Q_OBJECT
public:
    Tquery_transfer_f(Tstart_f* main, QWidget* parent = nullptr);
    ~Tquery_transfer_f() override;

    std::string ftable_name;  // the table chosen in the main window

    QLineEdit* table_name = nullptr;
    QSpinBox* sql_limit1 = nullptr;
    QSpinBox* sql_limit2 = nullptr;
    QPushButton* cxButton1 = nullptr;  // preview
    QTableView* DBGrid1 = nullptr;     // source rows
    QTableView* DBGrid2 = nullptr;     // destination rows
    QLabel* slave_state = nullptr;     // says when the destination lacks the table
    orv::TDataSetModel* table_name_cds = nullptr;
    orv::TDataSetModel* table_slave_cds = nullptr;
    QPushButton* cxButton3 = nullptr;  // import
    QPlainTextEdit* cxMemo1 = nullptr;
    QPlainTextEdit* meSQL = nullptr;
    QPushButton* cxButton2 = nullptr;  // close
    QProgressBar* ProgressBar = nullptr;
    QLabel *lbTableName = nullptr, *Label1 = nullptr, *Label4 = nullptr;
    QPushButton* StopButton = nullptr;  // stops the running import
    QLabel* StatusLabel = nullptr;      // a wait on a server that lasts
    // The import runs on it, off the GUI thread.
    std::unique_ptr<orv::ui::TCommandRunner> Runner;
    bool CommandRunning() const;
    // Processes events until the running import has ended.
    void WaitForCommand();
    // The question asked when the window is closed during the import; tests replace it (OK = true).
    std::function<bool(const std::string& question)> confirmBox;

public slots:
    void FormShow();
    void cxButton1Click();
    void cxButton3Click();
    void cxButton2Click();
    void StopButtonClick();

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    // Closing during the import: true when none runs, or when the user chose to stop it (then
    // stopped).
    bool mayClose();
    Tstart_f* main_;
};

// The open window (nullptr when none).
extern Tquery_transfer_f* query_transfer_f;
