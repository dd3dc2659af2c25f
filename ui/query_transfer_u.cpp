/*
 * Builds the query-limit window and wires its buttons. The preview runs at once on the GUI thread
 * through the main window's connection and fills the Master and Slave grids. The import goes to
 * the window's command runner, with connection settings copied from the main window's two. The
 * worker's reports go through a posting sink into a WindowProgressSink bound to the window's
 * labels, bar and log memo. Every way of closing passes done(), which asks before stopping a
 * running import.
 */
#include "ui/query_transfer_u.h"

#include "ui/datasetmodel.h"
#include "app/messages.h"
#include "app/querytransfer.h"
#include "ui/commandrunner.h"
#include "ui/commandsinks.h"
#include "ui/formbuild.h"
#include "ui/progresssink.h"
#include "ui/start_u.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>

#include <cctype>
#include <QPushButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

Tquery_transfer_f* query_transfer_f = nullptr;

using orv::ui::named;

namespace {

// The window's labels, bar and memo for a copy's progress.
orv::ui::ProgressControls Controls(Tquery_transfer_f* w) {
    // Only the controls this window has are set. The start and finish labels, the panel and memos
    // 2 and 3 stay null, so the sink skips their reports.
    orv::ui::ProgressControls c;
    c.tableName = w->lbTableName;
    c.page = w->Label1;
    c.row = w->Label4;
    c.bar = w->ProgressBar;
    c.memos[0] = w->cxMemo1;
    return c;
}
orv::ui::WindowProgressSink Sink(Tquery_transfer_f* w) { return orv::ui::WindowProgressSink(Controls(w)); }

}  // namespace

Tquery_transfer_f::Tquery_transfer_f(Tstart_f* main, QWidget* parent) : QDialog(parent), main_(main) {
    setObjectName("query_transfer_f");
    setWindowTitle("query_transfer_f");
    // The first window built becomes the global one; a later window leaves it as it is.
    if (!query_transfer_f) query_transfer_f = this;
    // The preview and the import work on both servers: off while a link is down.
    if (main_)
        connect(main_, &Tstart_f::linksChanged, this, [this] {
            // Both links must be up: either one down disables both the preview and the import.
            const bool up = main_->LinkUp("source") && main_->LinkUp("destination");
            for (QPushButton* b : {cxButton1, cxButton3}) b->setEnabled(up);
        });
    setWindowState(Qt::WindowMaximized);
    auto* v = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel("table = ", this));
    table_name = named(new QLineEdit(this), "table_name");
    top->addWidget(table_name, 1);
    top->addWidget(new QLabel("limit = ", this));
    sql_limit1 = named(new QSpinBox(this), "sql_limit1");
    top->addWidget(sql_limit1);
    top->addWidget(new QLabel("ถึง", this));
    sql_limit2 = named(new QSpinBox(this), "sql_limit2");
    top->addWidget(sql_limit2);
    for (QSpinBox* s : {sql_limit1, sql_limit2}) s->setRange(0, INT_MAX);  // no negative LIMIT
    sql_limit1->setValue(0);
    sql_limit2->setValue(10);
    cxButton1 = named(new QPushButton("ตกลง", this), "cxButton1");
    top->addWidget(cxButton1);
    v->addLayout(top);

    auto* grids = new QHBoxLayout;
    // Builds one titled group holding a table view over a new model and stores the model through
    // the reference. The model is parented to the window, not to the view.
    auto grid = [&](const char* caption, const char* name, orv::TDataSetModel*& model, const char* modelName) {
        auto* g = new QGroupBox(caption, this);
        auto* gv = new QVBoxLayout(g);
        auto* view = named(new QTableView(g), name);
        model = named(new orv::TDataSetModel(this), modelName);
        view->setModel(model);
        gv->addWidget(view);
        grids->addWidget(g);
        return view;
    };
    DBGrid1 = grid("Master", "DBGrid1", table_name_cds, "table_name_cds");
    DBGrid2 = grid("Slave", "DBGrid2", table_slave_cds, "table_slave_cds");
    // The label sits under the Slave grid, inside that group box's layout.
    slave_state = named(new QLabel(DBGrid2->parentWidget()), "slave_state");
    DBGrid2->parentWidget()->layout()->addWidget(slave_state);
    v->addLayout(grids, 1);

    cxButton3 = named(new QPushButton("นำเข้าจากฐาน Master ไป Slave", this), "cxButton3");
    v->addWidget(cxButton3);
    auto* log = new QGroupBox("log status", this);
    auto* lv = new QVBoxLayout(log);
    cxMemo1 = named(new QPlainTextEdit(log), "cxMemo1");
    lv->addWidget(cxMemo1);
    meSQL = named(new QPlainTextEdit(log), "meSQL");
    meSQL->setVisible(false);
    v->addWidget(log);
    auto* bottom = new QHBoxLayout;
    ProgressBar = named(new QProgressBar(this), "ProgressBar");
    ProgressBar->setValue(0);
    lbTableName = named(new QLabel(this), "lbTableName");
    Label1 = named(new QLabel(this), "Label1");
    Label4 = named(new QLabel(this), "Label4");
    bottom->addWidget(ProgressBar, 1);
    for (QLabel* l : {lbTableName, Label1, Label4}) bottom->addWidget(l);
    StatusLabel = named(new QLabel(this), "StatusLabel");
    bottom->addWidget(StatusLabel);
    StopButton = named(new QPushButton("Stop", this), "StopButton");
    StopButton->setToolTip("Stops the import at the next row");
    StopButton->setEnabled(false);
    bottom->addWidget(StopButton);
    cxButton2 = named(new QPushButton("Close", this), "cxButton2");
    bottom->addWidget(cxButton2);
    v->addLayout(bottom);

    connect(cxButton1, &QPushButton::clicked, this, &Tquery_transfer_f::cxButton1Click);
    connect(cxButton3, &QPushButton::clicked, this, &Tquery_transfer_f::cxButton3Click);
    connect(cxButton2, &QPushButton::clicked, this, &Tquery_transfer_f::cxButton2Click);
    connect(StopButton, &QPushButton::clicked, this, &Tquery_transfer_f::StopButtonClick);
    // The runner's status text, a wait on a server that lasts, goes to the label beside Stop.
    Runner = std::make_unique<orv::ui::TCommandRunner>(
        [this](const std::string& text) { StatusLabel->setText(QString::fromStdString(text)); });
}

Tquery_transfer_f::~Tquery_transfer_f() {
    Runner.reset();  // stops a running import; its last reports reach the controls still here
    // Cleared only when this window is the registered one, so another window's registration
    // survives.
    if (query_transfer_f == this) query_transfer_f = nullptr;
}

void Tquery_transfer_f::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only a show the program asked for refills the table name from ftable_name; spontaneous shows
    // from the window system keep what was typed.
    if (!event->spontaneous()) FormShow();
}

void Tquery_transfer_f::FormShow() { table_name->setText(QString::fromStdString(ftable_name)); }

void Tquery_transfer_f::cxButton1Click() {
    orv::Guarded([&] {
        const std::string t = table_name->text().toStdString();
        if (t.empty()) return;
        auto sink = Sink(this);
        // The preview runs here on the GUI thread, with the main window's routines and source
        // database. Its sink is held by value, so its reports go straight to the controls.
        orv::TQueryTransfer q(main_->routines, sink, main_->DbConnection1.database(), main_->dest_database);
        orv::QueryPreview p = q.Preview(t, sql_limit1->value(), sql_limit2->value());
        table_name_cds->setPacket(std::move(p.source.rows), {}, std::move(p.source.blobLength));
        if (p.destinationHasTable) {
            table_slave_cds->setPacket(std::move(p.destination.rows), {}, std::move(p.destination.blobLength));
            slave_state->clear();
        } else {
            // Another table's rows must not stand under this name.
            table_slave_cds->clear();
            slave_state->setText(QString::fromStdString("The destination has no table " + t + "."));
        }
    });
}

bool Tquery_transfer_f::CommandRunning() const { return Runner && Runner->running(); }

void Tquery_transfer_f::WaitForCommand() {
    if (Runner) Runner->waitFinished();
}

void Tquery_transfer_f::StopButtonClick() {
    orv::Guarded([&] {
        if (CommandRunning()) Runner->stop();
    });
}

// Passes the window's confirmBox, so a test that set it answers in place of the box.
bool Tquery_transfer_f::mayClose() {
    return orv::ui::StopCommandToClose(this, Runner.get(),
                                       "The import is running. Stop it and close the window?", confirmBox);
}

void Tquery_transfer_f::done(int result) {
    // Every way of closing the window ends here (its button, the title bar, Escape).
    if (!mayClose()) return;
    QDialog::done(result);
}

// The import on the runner's worker, over connections of its own opened with the settings of the
// main window's two; its reports reach the window's labels, bar and log in order.
void Tquery_transfer_f::cxButton3Click() {
    orv::Guarded([&] {
        auto guard = std::make_unique<os::BusyGuard>("query-limit import");
        // A false guard means another command holds the busy state. Its words name that command in
        // the message, first letter upper-cased, and the import does not start.
        if (!*guard) {
            std::string running = Tstart_f::CommandWords(os::BusyGuard::current());
            running[0] = char(std::toupper(static_cast<unsigned char>(running[0])));
            orv::ShowMessage(running + " is still running: the import waits until it has ended.");
            return;
        }
        const std::string t = table_name->text().toStdString();
        // An empty name returns before the guard is shared, so the guard's end at scope exit
        // releases the busy state.
        if (t.empty()) return;
        // One guard, released where the import's end is handled (copies of the handler may live on).
        auto held = std::make_shared<std::unique_ptr<os::BusyGuard>>(std::move(guard));
        const db::Connection &src = main_->DbConnection1, &dst = main_->DbConnection2;
        // An unconnected link hands over default settings instead of its params.
        db::ConnectionParams source = src.connected() ? src.params() : db::ConnectionParams{};
        db::ConnectionParams dest = dst.connected() ? dst.params() : db::ConnectionParams{};
        const std::string sourceDb = src.database(), destDb = main_->dest_database;
        // The worker reports into the posted sink, which wraps the shown one. The end handler uses
        // both, so both are shared pointers.
        auto shown = std::make_shared<orv::ui::WindowProgressSink>(Controls(this));
        auto posted = std::make_shared<orv::ui::PostedSetRunSink>(shown);
        StopButton->setEnabled(true);
        Runner->start(
            std::move(source), std::move(dest),
            [=](orv::ui::TCommandContext& ctx) {
                // The worker's routines get the context's checkpoint as their pump before the
                // transfer runs.
                ctx.routines.setPump(ctx.checkpoint());
                // The worker reads only what the lambda copied: the table name, both database
                // names and the posted sink, never the window's controls.
                orv::TQueryTransfer q(ctx.routines, *posted, sourceDb, destDb);
                q.Import(t);
            },
            [this, held, shown, posted](const orv::ui::CommandOutcome& outcome) {
                // Releases the busy guard first, so another command may start once this end is
                // handled.
                held->reset();
                StopButton->setEnabled(false);
                switch (outcome.kind) {
                // Done fills the bar; Stopped logs the posted sink's stopped line; Failed shows
                // text built from the error, the lost link and its role.
                case orv::ui::CommandOutcome::Kind::Done: shown->finished(); break;
                case orv::ui::CommandOutcome::Kind::Stopped: shown->log(posted->stoppedLine()); break;
                case orv::ui::CommandOutcome::Kind::Failed:
                    os::showError(orv::FailureText(outcome.error, outcome.lostLink, outcome.linkRole));
                    break;
                }
            });
        // On a stop the posted sink is frozen. Lines about a lasting wait go straight to the shown
        // sink's log.
        Runner->onStop([posted] { posted->freeze(); });
        Runner->setWaitLog([shown](const std::string& line) { shown->log(line); });
    });
}

// close() on a dialog ends up in done(), so the Close button also asks about a running import.
void Tquery_transfer_f::cxButton2Click() { close(); }
