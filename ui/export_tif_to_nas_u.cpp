/*
 * Loads the rows of one table over the main window's source connection, shows them in a grid, and
 * runs the TIFF export to a chosen folder on a command runner's worker. Opening runs showEvent,
 * then the restore of stored values, then FormShow and Timer1. Timer1Timer builds the GUI-side
 * engine and loads rows once the window is up. An Export click copies the loaded rows and options
 * into a worker job with its own engine. Its reports travel through PostedSink, which queues them
 * to the GUI-thread Sink, and the finish handler puts the reloaded rows back into the GUI engine.
 */
#include "ui/export_tif_to_nas_u.h"

#include "app/messages.h"
#include "ui/commandrunner.h"
#include "ui/formbuild.h"
#include "ui/guibridge.h"
#include "ui/start_u.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <mutex>

// Set by the constructor and cleared by the destructor, but only while it still points at this
// window.
Texport_tif_to_nas_f* export_tif_to_nas_f = nullptr;

// Writes straight into the memo and progress bar, so it runs on the GUI thread: it is called
// directly by the GUI engine, or through PostToGui from the worker.
class Texport_tif_to_nas_f::Sink : public orv::tools::NasExportSink {
public:
    explicit Sink(Texport_tif_to_nas_f* w) : w_(w) {}
    void log(const std::string& line) override { w_->cxMemo1->appendPlainText(QString::fromStdString(line)); }
    void progress(int64_t done, int64_t total) override {
        // The progress bar takes int, so both counts are capped at INT32_MAX; a total of
        // 5,000,000,000 shows as INT32_MAX.
        w_->ProgressBar->setMaximum(int(std::min<int64_t>(total, INT32_MAX)));
        w_->ProgressBar->setValue(int(std::min<int64_t>(done, INT32_MAX)));
    }

private:
    Texport_tif_to_nas_f* w_;
};

// The reports of the export on its worker: each handed to the window's sink on the GUI thread in
// the order reported. Remembers how far the export got, for the line of a stop.
class Texport_tif_to_nas_f::PostedSink : public orv::tools::NasExportSink {
public:
    explicit PostedSink(Sink* shown) : shown_(shown) {}
    void log(const std::string& line) override {
        // The line is captured by value, so the queued call does not depend on the worker's string
        // still existing.
        orv::ui::PostToGui([s = shown_, line] { s->log(line); });
    }
    void progress(int64_t done, int64_t total) override {
        {
            // The worker writes these counts while row() reads them on the GUI thread from the
            // finish handler, so both sides lock.
            std::lock_guard lock(mutex_);
            done_ = done;
            total_ = total;
        }
        orv::ui::PostToGui([s = shown_, done, total] { s->progress(done, total); });
    }
    void message(const std::string& text) override {
        orv::ui::PostToGui([text] { orv::ShowMessage(text); });
    }
    // The position of the row being worked on (1 for the first), "" before the first.
    std::string row() const {
        std::lock_guard lock(mutex_);
        if (total_ == 0) return {};
        // done_ counts finished rows, so the row in work is done_ + 1, capped at total: 3 of 10
        // gives "4", and 10 of 10 gives "10".
        return std::to_string(std::min(done_ + 1, total_));
    }

private:
    Sink* shown_;
    mutable std::mutex mutex_;
    int64_t done_ = 0, total_ = 0;
};

Texport_tif_to_nas_f::Texport_tif_to_nas_f(QWidget* parent) : QDialog(parent), sink_(std::make_unique<Sink>(this)) {
    export_tif_to_nas_f = this;
    setObjectName("export_tif_to_nas_f");
    setWindowTitle("export_tif_to_nas_f");
    // The export works on the source: off while its link is down.
    if (start_f)
        connect(start_f, &Tstart_f::linksChanged, this, [this] { cxButton2->setEnabled(start_f->LinkUp("source")); });
    resize(760, 560);
    auto* v = new QVBoxLayout(this);
    header = new QLabel("Export Tif To NAS Storage", this);
    QFont f = header->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.4);
    header->setFont(f);
    v->addWidget(header);

    auto* g = new QGridLayout;
    g->addWidget(new QLabel("ตาราง", this), 0, 0);
    cxLabel_table = new QLabel(this);
    cxLabel_table->setObjectName("cxLabel_table");
    g->addWidget(cxLabel_table, 0, 1);
    g->addWidget(new QLabel("โฟรเดอร์ Backup", this), 1, 0);
    auto* folder = new QHBoxLayout;
    patchBACKUP = new QLineEdit(this);
    patchBACKUP->setObjectName("patchBACKUP");
    patchBACKUPButton = new QToolButton(this);
    patchBACKUPButton->setObjectName("patchBACKUPButton");
    patchBACKUPButton->setText("...");
    folder->addWidget(patchBACKUP, 1);
    folder->addWidget(patchBACKUPButton);
    g->addLayout(folder, 1, 1);
    cxCheckBox1 = new QCheckBox("ลบไฟล์ tif", this);
    cxCheckBox1->setObjectName("cxCheckBox1");
    g->addWidget(cxCheckBox1, 2, 1);
    v->addLayout(g);

    // The four columns match the four that showRows fills, c = 0..3.
    DbQuery_load = new QStandardItemModel(0, 4, this);
    DbQuery_load->setObjectName("DbQuery_load");
    DbQuery_load->setHorizontalHeaderLabels({"year", "hn", "จำนวนหน้า", "path_image"});
    cxGrid1 = new QTableView(this);
    cxGrid1->setObjectName("cxGrid1");
    cxGrid1->setModel(DbQuery_load);
    cxGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    cxGrid1->horizontalHeader()->setStretchLastSection(true);
    cxMemo1 = new QPlainTextEdit(this);
    cxMemo1->setObjectName("cxMemo1");
    cxMemo1->setReadOnly(true);
    auto* h = new QHBoxLayout;
    h->addWidget(cxGrid1, 3);
    h->addWidget(cxMemo1, 2);
    v->addLayout(h, 1);
    ProgressBar = new QProgressBar(this);
    ProgressBar->setObjectName("ProgressBar");
    ProgressBar->setValue(0);
    v->addWidget(ProgressBar);

    auto* buttons = new QHBoxLayout;
    cxButton2 = new QPushButton("Export", this);
    cxButton2->setObjectName("cxButton2");
    cxButton1 = new QPushButton("ปิดหน้าจอ", this);
    cxButton1->setObjectName("cxButton1");
    StatusLabel = new QLabel(this);
    StatusLabel->setObjectName("StatusLabel");
    StopButton = new QPushButton("Stop", this);
    StopButton->setObjectName("StopButton");
    StopButton->setToolTip("Stops the export at the next row");
    StopButton->setEnabled(false);
    buttons->addWidget(StatusLabel, 1);
    buttons->addWidget(cxButton2);
    buttons->addWidget(StopButton);
    buttons->addWidget(cxButton1);
    v->addLayout(buttons);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    // The interval repeats, but Timer1Timer stops the timer on its first timeout, so the load runs
    // once, shortly after the window appears.
    Timer1->setInterval(100);
    Timer1->setSingleShot(false);

    connect(cxButton2, &QPushButton::clicked, this, &Texport_tif_to_nas_f::cxButton2Click);
    connect(cxButton1, &QPushButton::clicked, this, &Texport_tif_to_nas_f::cxButton1Click);
    connect(patchBACKUPButton, &QToolButton::clicked, this, &Texport_tif_to_nas_f::patchBACKUPButtonClick);
    connect(Timer1, &QTimer::timeout, this, &Texport_tif_to_nas_f::Timer1Timer);
    connect(StopButton, &QPushButton::clicked, this, &Texport_tif_to_nas_f::StopButtonClick);
    Runner = std::make_unique<orv::ui::TCommandRunner>(
        [this](const std::string& text) { StatusLabel->setText(QString::fromStdString(text)); });
    Runner->setWaitLog([this](const std::string& line) { cxMemo1->appendPlainText(QString::fromStdString(line)); });

    // Stored values: the check box and the folder, in the main window's settings storage.
    if (start_f && start_f->JvAppIniFileStorage1) {
        auto& st = *start_f->JvAppIniFileStorage1;
        JvFormStorage1 = std::make_unique<orv::ini::TFormStorage>(st.storage, "export_tif_to_nas_f", &st.protector);
        JvFormStorage1->addBoolean("cxCheckBox1.Checked", [this] { return cxCheckBox1->isChecked(); },
                                   [this](bool b) { cxCheckBox1->setChecked(b); });
        JvFormStorage1->addText("patchBACKUP.Text", [this] { return patchBACKUP->text().toStdString(); },
                                [this](const std::string& t) { patchBACKUP->setText(QString::fromStdString(t)); });
    }
}

Texport_tif_to_nas_f::~Texport_tif_to_nas_f() {
    Runner.reset();  // stops a running export; its last reports reach the sink still here
    // Saving needs restored_, so a window that was never shown does not overwrite stored values
    // with empty ones.
    if (restored_ && !saved_) orv::Guarded([&] { saveStoredValues(); });
    if (export_tif_to_nas_f == this) export_tif_to_nas_f = nullptr;
}

void Texport_tif_to_nas_f::showEvent(QShowEvent* event) {
    // The base event runs first; the restore and FormShow then happen only on the first show.
    QDialog::showEvent(event);
    if (restored_) return;
    restored_ = true;
    if (start_f) start_f->RestoreForm(JvFormStorage1.get());
    FormShow();
}

void Texport_tif_to_nas_f::saveStoredValues() {
    saved_ = true;
    if (JvFormStorage1) JvFormStorage1->save();
}

// This is false also when no runner exists.
bool Texport_tif_to_nas_f::CommandRunning() const { return Runner && Runner->running(); }

void Texport_tif_to_nas_f::WaitForCommand() {
    if (Runner) Runner->waitFinished();
}

bool Texport_tif_to_nas_f::mayClose() {
    return orv::ui::StopCommandToClose(this, Runner.get(),
                                       "The export is running. Stop it and close the window?", confirmBox);
}

void Texport_tif_to_nas_f::done(int result) {
    // Every way of closing the window ends here (its button, the title bar, Escape).
    if (!mayClose()) return;
    orv::Guarded([&] { saveStoredValues(); });
    QDialog::done(result);
}

void Texport_tif_to_nas_f::StopButtonClick() {
    orv::Guarded([&] {
        // This only asks the runner to stop; the finish handler resets the buttons and writes the
        // stopped line.
        if (CommandRunning()) Runner->stop();
    });
}

void Texport_tif_to_nas_f::FormShow() {
    orv::Guarded([&] {
        cxLabel_table->setText(QString::fromStdString(ftable_name));
        Timer1->start();
    });
}

void Texport_tif_to_nas_f::showRows() {
    // The grid is rebuilt from scratch, and it stays empty until the engine has loaded.
    DbQuery_load->removeRows(0, DbQuery_load->rowCount());
    if (!engine_) return;
    const db::DataPacket& rows = engine_->rows();
    DbQuery_load->setRowCount(int(rows.rowCount()));
    for (size_t r = 0; r < rows.rowCount(); ++r)
        for (int c = 0; c < 4; ++c) {
            // Grid column c shows packet column c + 1, so packet column 0 is not displayed. Texts
            // are decoded by each column's charset through the source connection.
            auto* it = new QStandardItem(orv::TDataSetModel::CellText(start_f->DbConnection1, rows, r, size_t(c) + 1));
            DbQuery_load->setItem(int(r), c, it);
        }
}

void Texport_tif_to_nas_f::Timer1Timer() {
    orv::Guarded([&] {
        Timer1->stop();
        if (!start_f) return;
        // The GUI engine uses the source connection and the Sink directly. It is handed a callback
        // that processes pending GUI events.
        engine_ = std::make_unique<orv::tools::TNasExport>(start_f->DbConnection1, ftable_name, *sink_,
                                                           [] { QCoreApplication::processEvents(); });
        engine_->LoadRows();
        showRows();
    });
}

// The export on the runner's worker: an engine of its own over the worker's connection (opened
// with the source connection's settings) walks the rows the window loaded, then reads the list
// again for the grid, which takes it back at the end.
void Texport_tif_to_nas_f::cxButton2Click() {
    orv::Guarded([&] {
        // The click is ignored when nothing has been loaded, when there is no main window, or when
        // an export is already running.
        if (!engine_ || !start_f || CommandRunning()) return;
        auto guard = std::make_unique<os::BusyGuard>("export_tif_to_nas");
        // A guard that tests false keeps the export from starting.
        if (!*guard) return;
        // One guard, released where the export's end is handled (copies of the handler may live on).
        auto held = std::make_shared<std::unique_ptr<os::BusyGuard>>(std::move(guard));
        orv::tools::NasExportOptions options;
        options.folder = patchBACKUP->text().toStdString();
        options.clearTiff = cxCheckBox1->isChecked();
        const db::Connection& source = start_f->DbConnection1;
        // A disconnected source yields default connection parameters.
        db::ConnectionParams params = source.connected() ? source.params() : db::ConnectionParams{};
        struct Handed {
            db::DataPacket rows;  // the list read again after the export
            bool reloaded = false;
            orv::tools::NasExportResult result;
        };
        auto handed = std::make_shared<Handed>();
        auto posted = std::make_shared<PostedSink>(sink_.get());
        // The worker job captures these copies by value, so it reads no window member from its
        // thread.
        const std::string table = ftable_name;
        db::DataPacket rows = engine_->rows();
        auto beforeClear = engine_->beforeClear;
        // Both buttons are switched before the start; the finish handler switches them back.
        cxButton2->setEnabled(false);
        StopButton->setEnabled(true);
        Runner->start(
            std::move(params), db::ConnectionParams{},
            [=](orv::ui::TCommandContext& ctx) {
                // The worker engine gets the runner's checkpoint in place of the event-processing
                // callback the GUI engine uses.
                orv::tools::TNasExport worker(ctx.source, table, *posted, ctx.checkpoint());
                worker.beforeClear = beforeClear;
                worker.setRows(rows);
                handed->result = worker.Export(options);
                // The list is read again after the export, so the grid shows the rows as they
                // stand afterwards.
                worker.LoadRows();
                handed->rows = worker.rows();
                // reloaded is set last, so if Export or LoadRows throws, it stays false and the
                // grid keeps its old rows.
                handed->reloaded = true;
            },
            [this, held, handed, posted, table](const orv::ui::CommandOutcome& outcome) {
                // The busy guard is released before anything else is handled.
                held->reset();
                StopButton->setEnabled(false);
                // Export is re-enabled only if the source link is still up, or when there is no
                // main window.
                cxButton2->setEnabled(!start_f || start_f->LinkUp("source"));
                if (handed->reloaded) {
                    engine_->setRows(std::move(handed->rows));
                    showRows();
                }
                switch (outcome.kind) {
                // last_ changes only on Done; a stopped or failed export keeps the previous
                // result.
                case orv::ui::CommandOutcome::Kind::Done: last_ = handed->result; break;
                case orv::ui::CommandOutcome::Kind::Stopped:
                    // The stopped line names the row the worker last reported through PostedSink.
                    sink_->log(orv::ui::StoppedLine(table, posted->row()));
                    break;
                case orv::ui::CommandOutcome::Kind::Failed:
                    os::showError(orv::FailureText(outcome.error, outcome.lostLink, outcome.linkRole));
                    break;
                }
            });
    });
}

void Texport_tif_to_nas_f::cxButton1Click() {
    orv::Guarded([&] { close(); });
}

void Texport_tif_to_nas_f::patchBACKUPButtonClick() {
    orv::Guarded([&] {
        // The folder dialog starts at the current folder; a cancelled dialog returns empty text,
        // which leaves the folder unchanged.
        QString dir = QFileDialog::getExistingDirectory(this, "โฟรเดอร์ Backup", patchBACKUP->text());
        if (!dir.isEmpty()) patchBACKUP->setText(dir);
    });
}
