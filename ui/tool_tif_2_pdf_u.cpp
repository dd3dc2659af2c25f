/*
 * A dialog with two tabs, one for hn tables and one for visit tables, each holding a table picker,
 * a page-size spin box, search, convert and clear buttons, a grid, a log and a progress bar.
 * Search runs synchronously through the window's own engine, whose reports reach the widgets
 * through Sink. Convert and Clear instead run on the command runner's worker with a fresh engine
 * over the worker's connection; its reports pass through PostedSink, which forwards them to Sink
 * on the GUI thread, and the tab's state is handed to that engine before the run and back to the
 * window's engine afterwards. Closing is refused while a search runs, and needs consent to stop
 * while a runner command runs.
 */
#include "ui/tool_tif_2_pdf_u.h"

#include "app/messages.h"
#include "ui/commandrunner.h"
#include "ui/formbuild.h"
#include "ui/guibridge.h"
#include "ui/start_u.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <climits>
#include <mutex>

using orv::tools::Tif2PdfTab;

// Set by the constructor; the destructor clears it only while it still points at the window being
// destroyed.
Ttool_tif_2_pdf_f* tool_tif_2_pdf_f = nullptr;

namespace {

// The grid's columns: the unbound row number, then the table's columns by name, the two flags.
const char* const kGridFields[] = {"", "year_en", "month", "hn", "vn", "spclty", "count_page", "tif_image", "pdf_image"};
// Index-aligned with kGridFields: both hold nine entries, matching the nine-column grid models
// that makeTab creates and fillGrid fills.
const char* const kGridCaptions[] = {"ลำดับ", "year_en", "month", "hn", "vn", "spclty", "count_page", "tif", "pdf"};

// Treats the std::string as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Applies each engine report directly to the widgets of the tab it names, so it is only to be
// called on the GUI thread: the window's engine calls it during a search, and PostedSink forwards
// to it for a runner command.
class Ttool_tif_2_pdf_f::Sink : public orv::tools::Tif2PdfSink {
public:
    explicit Sink(Ttool_tif_2_pdf_f* w) : w_(w) {}
    void log(Tif2PdfTab tab, const std::string& line) override {
        (tab == Tif2PdfTab::Hn ? w_->cxMemo1 : w_->cxMemo2)->appendPlainText(Q(line));
    }
    void progress(Tif2PdfTab tab, int64_t position, int64_t maximum) override {
        // A maximum of 0 (an empty page) shows an empty bar, never the moving "busy" stripes.
        orv::ui::setBar(bar(tab), position, maximum);
        // Read by command and by runCommand's outcome handler: the bar is rested at its end only
        // when progress was actually shown.
        reported = true;
    }
    QProgressBar* bar(Tif2PdfTab tab) const { return tab == Tif2PdfTab::Hn ? w_->ProgressBar : w_->ProgressBar2; }
    bool reported = false;  // the running command has shown progress
    void page(Tif2PdfTab tab, const db::DataPacket& rows) override { w_->fillGrid(tab, rows); }
    bool confirm(const std::string& question) override {
        // Nothing runs yet that Stop could end: it is off while the question is asked.
        const bool stop = w_->StopButton->isEnabled();
        w_->StopButton->setEnabled(false);
        // The destructor restores Stop's earlier state on every way out, including the confirmBox
        // path and an exception from the question.
        struct Back {
            QPushButton* b;
            bool on;
            ~Back() { b->setEnabled(on); }
        } back{w_->StopButton, stop};
        // When confirmBox is set it answers instead of the message box.
        if (w_->confirmBox) return w_->confirmBox(question);
        return QMessageBox::question(w_, w_->windowTitle(), Q(question), QMessageBox::Ok | QMessageBox::Cancel) ==
               QMessageBox::Ok;
    }
    void message(const std::string& text) override { orv::ShowMessage(text); }

private:
    Ttool_tif_2_pdf_f* w_;
};

// The reports of a command on its worker: each handed to the window's sink on the GUI thread in
// the order reported; the confirmation is asked there while the worker waits. Remembers the
// first key of the page being worked on, for the line of a stop.
class Ttool_tif_2_pdf_f::PostedSink : public orv::tools::Tif2PdfSink {
public:
    PostedSink(Ttool_tif_2_pdf_f* w, Sink* shown) : w_(w), shown_(shown) {}
    void log(Tif2PdfTab tab, const std::string& line) override {
        // The line is captured by value, so the queued call still owns its text after the worker
        // has moved on.
        orv::ui::PostToGui([s = shown_, tab, line] { s->log(tab, line); });
    }
    void progress(Tif2PdfTab tab, int64_t position, int64_t maximum) override {
        orv::ui::PostToGui([s = shown_, tab, position, maximum] { s->progress(tab, position, maximum); });
    }
    void page(Tif2PdfTab tab, const db::DataPacket& rows) override {
        // The key is taken from the first field of the first row; an empty page keeps the previous
        // key, and a null value gives an empty key. The mutex is there because key is read from
        // the GUI thread.
        if (rows.rowCount() > 0 && rows.fieldCount() > 0) {
            std::lock_guard lock(mutex_);
            key_ = std::string(rows.value(0, 0).value_or(""));
        }
        orv::ui::PostToGui([s = shown_, tab, rows] { s->page(tab, rows); });
    }
    bool confirm(const std::string& question) override {
        bool ok = false;
        // ok is captured by reference, which relies on the worker waiting until the GUI thread has
        // run the question, as described above.
        orv::ui::RunOnGui(w_, [&] { ok = shown_->confirm(question); });
        return ok;
    }
    void message(const std::string& text) override {
        orv::ui::PostToGui([s = shown_, text] { s->message(text); });
    }
    std::string key() const {
        std::lock_guard lock(mutex_);
        return key_;
    }

private:
    Ttool_tif_2_pdf_f* w_;
    Sink* shown_;
    mutable std::mutex mutex_;
    std::string key_;
};

Ttool_tif_2_pdf_f::Ttool_tif_2_pdf_f(TSqlRoutines& routines, QWidget* parent)
    : QDialog(parent), sink_(std::make_unique<Sink>(this)), source_(routines.DbConnection1()) {
    tool_tif_2_pdf_f = this;
    // The window's engine pumps events while it works, so the window keeps repainting during a
    // search that runs on the GUI thread.
    engine_ = std::make_unique<orv::tools::TTif2Pdf>(routines, *sink_, [] { QCoreApplication::processEvents(); });
    setObjectName("tool_tif_2_pdf_f");
    setWindowTitle("tool_tif_2_pdf_f");
    // Every command works on the source: off while its link is down.
    if (start_f)
        connect(start_f, &Tstart_f::linksChanged, this, [this] {
            // Only the six buttons that start work follow the link; Stop and the close button are
            // not touched.
            const bool up = start_f->LinkUp("source");
            for (QPushButton* b : {cxButton2, cxButton3, cxButton4, cxButton5, cxButton_visit, cxButton_visit2}) b->setEnabled(up);
        });
    auto* v = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    header = new QLabel("Tool แปลง tif 2 pdf", this);
    header->setObjectName("header");
    QFont f = header->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.4);
    header->setFont(f);
    top->addWidget(header, 1);
    StatusLabel = new QLabel(this);
    StatusLabel->setObjectName("StatusLabel");
    top->addWidget(StatusLabel);
    StopButton = new QPushButton("Stop", this);
    StopButton->setObjectName("StopButton");
    StopButton->setToolTip("Stops the running command at the next row");
    StopButton->setEnabled(false);
    top->addWidget(StopButton);
    cxButton1 = new QPushButton("ปิดหน้าจอ", this);
    cxButton1->setObjectName("cxButton1");
    top->addWidget(cxButton1);
    v->addLayout(top);

    cxPageControl1 = new QTabWidget(this);
    cxPageControl1->setObjectName("cxPageControl1");
    v->addWidget(cxPageControl1, 1);

    // Reference members bound to the window's pointer fields, so makeTab fills in the right
    // members for whichever tab it builds through a single parameter.
    struct TabControls {
        QStandardItemModel*& list;
        QComboBox*& combo;
        QPushButton*& search;
        QSpinBox*& limit;
        QPushButton*& convert;
        QPushButton*& clear;
        QStandardItemModel*& grid;
        QTableView*& view;
        QPlainTextEdit*& memo;
        QProgressBar*& bar;
    };
    // names holds the ten object names in the same order as the TabControls fields.
    auto makeTab = [&](const char* caption, const char* label, TabControls c, const char* names[10]) {
        auto* page = new QWidget(cxPageControl1);
        auto* g = new QGridLayout(page);
        c.list = new QStandardItemModel(0, 3, this);
        c.list->setObjectName(names[0]);
        c.list->setHorizontalHeaderLabels({"target", "TABLE_NAME", "status"});
        g->addWidget(new QLabel(label, page), 0, 0);
        c.combo = new QComboBox(page);
        c.combo->setObjectName(names[1]);
        c.combo->setEditable(true);
        // The combo lists column 1 of the three-column list model; being editable, it also accepts
        // a typed name, and currentText returns whichever is shown.
        c.combo->setModel(c.list);
        c.combo->setModelColumn(1);
        c.combo->setCurrentIndex(-1);
        c.combo->setMinimumWidth(220);
        g->addWidget(c.combo, 0, 1);
        c.search = new QPushButton("ค้นหา", page);
        c.search->setObjectName(names[2]);
        g->addWidget(c.search, 0, 2);
        c.limit = new QSpinBox(page);
        c.limit->setObjectName(names[3]);
        g->addWidget(c.limit, 0, 3);
        c.convert = new QPushButton("1 --> แปลง tif ไปเก็บใน pdf", page);
        c.convert->setObjectName(names[4]);
        g->addWidget(c.convert, 0, 4);
        c.clear = new QPushButton("2 --> ลบ tif ถ้ามี pdf แล้ว", page);
        c.clear->setObjectName(names[5]);
        g->addWidget(c.clear, 0, 5);
        // Nine columns to match kGridCaptions; the view is read-only, so the grid only displays
        // rows filled by fillGrid.
        c.grid = new QStandardItemModel(0, 9, this);
        c.grid->setObjectName(names[6]);
        QStringList captions;
        for (const char* cap : kGridCaptions) captions << cap;
        c.grid->setHorizontalHeaderLabels(captions);
        c.view = new QTableView(page);
        c.view->setObjectName(names[7]);
        c.view->setModel(c.grid);
        c.view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        c.view->verticalHeader()->hide();
        g->addWidget(c.view, 1, 0, 1, 6);
        g->addWidget(new QLabel("log status", page), 2, 0);
        c.memo = new QPlainTextEdit(page);
        c.memo->setObjectName(names[8]);
        c.memo->setReadOnly(true);
        g->addWidget(c.memo, 3, 0, 1, 6);
        c.bar = new QProgressBar(page);
        c.bar->setObjectName(names[9]);
        c.bar->setValue(0);
        g->addWidget(c.bar, 4, 0, 1, 6);
        g->setRowStretch(1, 2);
        g->setRowStretch(3, 1);
        cxPageControl1->addTab(page, caption);
    };
    const char* tab1[10] = {"table_select_cds", "table_select", "cxButton2", "limit_2", "cxButton3", "cxButton4",
                            "orv_hn_2017_xx_cds", "cxGrid1", "cxMemo1", "ProgressBar"};
    const char* tab2[10] = {"table_visit_cds", "table_visit", "cxButton5", "limit_visit_2", "cxButton_visit",
                            "cxButton_visit2", "orv_visit_xxxx_cds", "cxGrid2", "cxMemo2", "ProgressBar2"};
    makeTab("เฉพาะตาราง orv_hn_xxxx_xx", "เลือกตาราง (orv_hn_xxxx)",
            {table_select_cds, table_select, cxButton2, limit_2, cxButton3, cxButton4, orv_hn_2017_xx_cds, cxGrid1,
             cxMemo1, ProgressBar},
            tab1);
    makeTab("เฉพาะตาราง orv_xxxx_xx", "เลือกตาราง visit (orv_xxxx_xx)",
            {table_visit_cds, table_visit, cxButton5, limit_visit_2, cxButton_visit, cxButton_visit2,
             orv_visit_xxxx_cds, cxGrid2, cxMemo2, ProgressBar2},
            tab2);
    limit_2->setRange(INT_MIN, INT_MAX);  // no bounds
    // The hn page size starts at 3; the visit page size is kept between 5 and 100 and starts at
    // 100.
    limit_2->setValue(3);
    limit_visit_2->setRange(5, 100);
    limit_visit_2->setValue(100);

    connect(cxButton1, &QPushButton::clicked, this, &Ttool_tif_2_pdf_f::cxButton1Click);
    connect(cxButton2, &QPushButton::clicked, this, &Ttool_tif_2_pdf_f::cxButton2Click);
    connect(cxButton3, &QPushButton::clicked, this, &Ttool_tif_2_pdf_f::cxButton3Click);
    connect(cxButton4, &QPushButton::clicked, this, &Ttool_tif_2_pdf_f::cxButton4Click);
    connect(cxButton5, &QPushButton::clicked, this, &Ttool_tif_2_pdf_f::cxButton5Click);
    connect(cxButton_visit, &QPushButton::clicked, this, &Ttool_tif_2_pdf_f::cxButton_visitClick);
    connect(cxButton_visit2, &QPushButton::clicked, this, &Ttool_tif_2_pdf_f::cxButton_visit2Click);
    connect(StopButton, &QPushButton::clicked, this, &Ttool_tif_2_pdf_f::StopButtonClick);
    // The runner's status text appears in StatusLabel.
    Runner = std::make_unique<orv::ui::TCommandRunner>(
        [this](const std::string& text) { StatusLabel->setText(Q(text)); });
    // Runs after every widget and model exists, since it fills the list models and resets the
    // combos.
    FormCreate();
}

Ttool_tif_2_pdf_f::~Ttool_tif_2_pdf_f() {
    Runner.reset();  // stops a running command; its last reports reach the sink still here
    if (tool_tif_2_pdf_f == this) tool_tif_2_pdf_f = nullptr;
}

void Ttool_tif_2_pdf_f::FormCreate() {
    orv::Guarded([&] {
        if (start_f) {
            const QRect main = start_f->geometry();
            // Placed 20 pixels right of and below the main window and smaller than it, never under
            // 200 pixels a side: a main window 1200×800 at (10,10) gives 1100×737 at (30,30).
            setGeometry(main.left() + 20, main.top() + 20, std::max(200, main.width() - 100),
                        std::max(200, main.height() - 63));
        } else {
            resize(1000, 640);
        }
        // Both table lists are loaded once; fillList copies them into the combo models.
        engine_->LoadTableLists();
        fillList(table_select_cds, engine_->tableList(Tif2PdfTab::Hn));
        fillList(table_visit_cds, engine_->tableList(Tif2PdfTab::Visit));
        // Filling a combo's empty model can select its first item, so the selection is cleared and
        // no table is preselected.
        table_select->setCurrentIndex(-1);
        table_visit->setCurrentIndex(-1);
    });
}

// Nothing to prepare: each command makes its own private working folder and removes it after.
void Ttool_tif_2_pdf_f::FormShow() {}

void Ttool_tif_2_pdf_f::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormShow();
}

bool Ttool_tif_2_pdf_f::refuseWhileRunning() {
    // A search on the window's engine cannot be stopped from here, so closing is simply refused
    // with a message.
    if (!engine_->running()) return false;
    orv::ShowMessage("A command is running: wait for it to end before closing the window.");
    return true;
}

bool Ttool_tif_2_pdf_f::mayClose() {
    if (refuseWhileRunning()) return false;
    // A runner command is different: StopCommandToClose gets the question and confirmBox to decide
    // whether it is stopped so the window can close.
    return orv::ui::StopCommandToClose(this, Runner.get(),
                                       "A command is running. Stop it and close the window?", confirmBox);
}

void Ttool_tif_2_pdf_f::closeEvent(QCloseEvent* event) {
    // Ignoring the event keeps the window open.
    if (!mayClose()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void Ttool_tif_2_pdf_f::reject() {
    // Escape and other rejects go through the same check as closing the window.
    if (!mayClose()) return;
    QDialog::reject();
}

bool Ttool_tif_2_pdf_f::CommandRunning() const { return Runner && Runner->running(); }

void Ttool_tif_2_pdf_f::WaitForCommand() {
    if (Runner) Runner->waitFinished();
}

void Ttool_tif_2_pdf_f::StopButtonClick() {
    orv::Guarded([&] {
        // Only asks the runner to stop; the outcome handler in runCommand later logs the line with
        // the table and the last page key.
        if (CommandRunning()) Runner->stop();
    });
}

// The conversion or the clearing on the runner's worker: an engine of its own over the worker's
// connection (opened with the source connection's settings), with the tab's state handed over
// and back. Nothing happens before a search has loaded the tab's grid.
void Ttool_tif_2_pdf_f::runCommand(Tif2PdfTab tab, bool convert, const std::string& table, int32_t pageSize) {
    // Returns silently until a search has opened the tab's grid.
    if (!engine_->gridOpen(tab)) return;
    if (CommandRunning()) {
        // Only one runner command at a time; the message names the work in progress.
        orv::ShowMessage("Another command is running: " + os::BusyGuard::current());
        return;
    }
    // A disconnected source gives default-constructed parameters.
    db::ConnectionParams source = source_.connected() ? source_.params() : db::ConnectionParams{};
    // Shared by the worker body and the outcome handler, which reads the last page key after a
    // stop.
    auto posted = std::make_shared<PostedSink>(this, sink_.get());
    struct Handed {
        bool gridOpen = true;
        std::string lastTable;
    };
    // Carries the grid-open flag and the last table from the worker engine back to the window's
    // engine; shared so both lambdas, captured by value, see the same object.
    auto handed = std::make_shared<Handed>(Handed{true, engine_->lastTable(tab)});
    // The window engine's settings are copied into locals, so the worker engine runs with the same
    // folder, worker count and beforeClear.
    const std::string workRoot = engine_->workRoot;
    const int workers = engine_->workers;
    auto beforeClear = engine_->beforeClear;
    // Reset before the start, so the outcome reflects only this command's progress reports.
    sink_->reported = false;
    StopButton->setEnabled(true);
    // Lines the runner logs while waiting go into the tab's log.
    Runner->setWaitLog([this, tab](const std::string& line) { sink_->log(tab, line); });
    Runner->start(
        std::move(source), db::ConnectionParams{},
        [=](orv::ui::TCommandContext& ctx) {
            // The connection's routines and the worker engine both pump through the runner's
            // checkpoint.
            ctx.routines.setPump(ctx.checkpoint());
            orv::tools::TTif2Pdf worker(ctx.routines, *posted, ctx.checkpoint());
            worker.workRoot = workRoot;
            worker.workers = workers;
            worker.beforeClear = beforeClear;
            // The grid is marked open, as checked above, and the last table handed in.
            worker.setTabState(tab, true, handed->lastTable);
            // The destructor copies the state back on every exit from Convert or Clear, including
            // a stop or an exception.
            struct Back {
                orv::tools::TTif2Pdf& e;
                Tif2PdfTab tab;
                Handed& h;
                ~Back() {
                    h.gridOpen = e.gridOpen(tab);
                    h.lastTable = e.lastTable(tab);
                }
            } back{worker, tab, *handed};
            if (convert)
                worker.Convert(tab, table, pageSize);
            else
                worker.Clear(tab, table, pageSize);
        },
        [this, tab, posted, handed, table](const orv::ui::CommandOutcome& outcome) {
            // Stop is turned off whatever the outcome.
            StopButton->setEnabled(false);
            // Later searches and commands on the window's engine see the state the worker left.
            engine_->setTabState(tab, handed->gridOpen, handed->lastTable);
            switch (outcome.kind) {
            case orv::ui::CommandOutcome::Kind::Done:
                // The bar is rested at its end only when the command reported progress.
                if (sink_->reported) orv::ui::restBarAtEnd(sink_->bar(tab));
                break;
            case orv::ui::CommandOutcome::Kind::Stopped:
                // The stop line names the table and the first key of the page that was being
                // worked on.
                sink_->log(tab, orv::ui::StoppedLine(table, posted->key()));
                break;
            case orv::ui::CommandOutcome::Kind::Failed:
                os::showError(orv::FailureText(outcome.error, outcome.lostLink, outcome.linkRole));
                break;
            }
        });
}

void Ttool_tif_2_pdf_f::cxButton1Click() {
    orv::Guarded([&] { close(); });
}

void Ttool_tif_2_pdf_f::fillList(QStandardItemModel* model, const db::DataPacket& rows) {
    // The model is emptied first, so an empty packet leaves an empty list. Each row takes at most
    // the first three fields, null values become empty text, and a packet with fewer fields gives
    // shorter rows.
    model->removeRows(0, model->rowCount());
    for (size_t r = 0; r < rows.rowCount(); ++r) {
        QList<QStandardItem*> items;
        for (size_t c = 0; c < 3 && c < rows.fieldCount(); ++c)
            items << new QStandardItem(Q(std::string(rows.value(r, c).value_or(""))));
        model->appendRow(items);
    }
}

void Ttool_tif_2_pdf_f::fillGrid(Tif2PdfTab tab, const db::DataPacket& rows) {
    // Field positions are looked up by name once; column 0 is the row number, so its index stays
    // -1. A field missing from the packet leaves that column empty in every row.
    QStandardItemModel* model = tab == Tif2PdfTab::Hn ? orv_hn_2017_xx_cds : orv_visit_xxxx_cds;
    model->removeRows(0, model->rowCount());
    int index[9];
    for (int c = 0; c < 9; ++c) index[c] = c == 0 ? -1 : rows.fieldIndex(kGridFields[c]);
    for (size_t r = 0; r < rows.rowCount(); ++r) {
        QList<QStandardItem*> items;
        // Numbered from 1 within the page shown.
        items << new QStandardItem(QString::number(r + 1));
        for (int c = 1; c < 9; ++c) {
            // Cell text is formatted with the source connection.
            items << new QStandardItem(index[c] >= 0 ? orv::TDataSetModel::CellText(source_, rows, r, size_t(index[c]))
                                                     : QString());
        }
        model->appendRow(items);
    }
}

void Ttool_tif_2_pdf_f::command(Tif2PdfTab tab, const std::function<void()>& work) {
    // Runs the work synchronously on the GUI thread; the flag is reset first, so the bar is rested
    // only when this work reported progress.
    orv::Guarded([&] {
        sink_->reported = false;
        work();
        if (sink_->reported) orv::ui::restBarAtEnd(sink_->bar(tab));
    });
}

// The table name and the page size are read when the command starts.
void Ttool_tif_2_pdf_f::cxButton2Click() {
    command(Tif2PdfTab::Hn,
            [&] { engine_->Search(Tif2PdfTab::Hn, table_select->currentText().toStdString(), limit_2->value()); });
}

void Ttool_tif_2_pdf_f::cxButton5Click() {
    command(Tif2PdfTab::Visit, [&] {
        engine_->Search(Tif2PdfTab::Visit, table_visit->currentText().toStdString(), limit_visit_2->value());
    });
}

void Ttool_tif_2_pdf_f::cxButton3Click() {
    // Convert and Clear take their page size from the same spin box that Search uses.
    orv::Guarded([&] { runCommand(Tif2PdfTab::Hn, true, table_select->currentText().toStdString(), limit_2->value()); });
}

void Ttool_tif_2_pdf_f::cxButton4Click() {
    orv::Guarded([&] { runCommand(Tif2PdfTab::Hn, false, table_select->currentText().toStdString(), limit_2->value()); });
}

void Ttool_tif_2_pdf_f::cxButton_visitClick() {
    orv::Guarded([&] {
        runCommand(Tif2PdfTab::Visit, true, table_visit->currentText().toStdString(), limit_visit_2->value());
    });
}

void Ttool_tif_2_pdf_f::cxButton_visit2Click() {
    orv::Guarded(
        [&] { runCommand(Tif2PdfTab::Visit, false, table_visit->currentText().toStdString(), limit_visit_2->value()); });
}
