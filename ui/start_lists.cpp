// The main window's top panel and its first tab: the connection, the four table lists with their
// grids, menus and select-all boxes, the row counts, the log memos and the progress bar.
#include "ui/start_u.h"

#include "app/messages.h"
#include "app/rowcount.h"
#include "app/tablelists.h"
#include "ui/connect_u.h"
#include "ui/formbuild.h"
#include "ui/query_transfer_u.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>
#include <vector>

using namespace orv::ui;

namespace {
// Used both as the text of each set tab's Start button and as the text of the Start item in each
// set's context menu.
const QString kStartHere = QStringLiteral("Start --> เริ่มจากจุดนี้");
}  // namespace

// Builds the strip above the tabs. Its two server labels are only filled in by runConnection once
// the dialog is accepted. check_duplicate starts checked, and copyVisits reads it as the
// skip-existing choice when the worker starts.
QWidget* Tstart_f::buildTopPanel(QWidget* parent) {
    auto* top = new QWidget(parent);
    auto* th = new QHBoxLayout(top);
    th->setContentsMargins(0, 0, 0, 0);
    Connection = button(top, "Connection", "Connection");
    cxButton1 = button(top, "cxButton1", "Start", false);
    source_label = label(top, "source_label", "Source");
    dest_label = label(top, "dest_label", "Destination");
    check_duplicate = named(new QCheckBox("ข้าม Record ที่ซ้ำ", top), "check_duplicate");
    check_duplicate->setChecked(true);
    th->addWidget(Connection);
    th->addWidget(cxButton1);
    th->addWidget(source_label);
    th->addWidget(dest_label);
    th->addStretch();
    th->addWidget(check_duplicate);
    connect(Connection, &QPushButton::clicked, this, &Tstart_f::ConnectionClick);
    connect(cxButton1, &QPushButton::clicked, this, &Tstart_f::cxButton1Click);
    return top;
}

// The set must be 1 to 4, because every name table and handler table below is indexed by set - 1.
// Each call builds one tab and stores its widgets in that set's members through the switch, so the
// wiring at the end can read those members.
QWidget* Tstart_f::buildSetTab(int set) {
    static const char* const tabNames[] = {"cxTabSheet1", "cxTabSheet2", "cxTabSheet3", "cxTabSheet4"};
    static const char* const boxNames[] = {"cxCheckBox2", "cxCheckBox1", "cxCheckBox3", "cxCheckBox4"};
    static const char* const startNames[] = {"cxButton_1", "cxButton6", "cxButton7", "cxButton5"};
    static const char* const gridNames[] = {"cxGrid2", "cxGrid1", "cxGrid3", "cxGrid4"};
    static const char* const viewNames[] = {"cxGridDBTableView1", "cxGrid1DBTableView1", "cxGridDBTableView2",
                                            "cxGridDBTableView3"};
    static const char* const menuNames[] = {"PopupMenu1", "PopupMenu2", "PopupMenu3", "PopupMenu4"};
    auto* tab = named(new QWidget, tabNames[set - 1]);
    auto* v = new QVBoxLayout(tab);
    QWidget* host = tab;
    QVBoxLayout* hv = v;
    // Only set 1 is wrapped in a group box. host and hv are then repointed at the box, so the
    // panel, grid and footer that follow go inside it rather than straight onto the tab.
    if (set == 1) {
        auto* g = new QGroupBox("ชุดที่ 1 (500 record)", tab);
        v->addWidget(g);
        host = g;
        hv = new QVBoxLayout(g);
    }
    auto* panel = new QWidget(host);
    auto* ph = new QHBoxLayout(panel);
    ph->setContentsMargins(0, 0, 0, 0);
    // The select-all box starts checked but disabled. UpdateCommands turns it on only when no
    // command is running and listsLoaded_ has been set by a successful connect.
    auto* box = named(new QCheckBox("เลือกตารางทั้งหมด ใช่/ไม่", panel), boxNames[set - 1]);
    box->setChecked(true);
    box->setEnabled(false);
    auto* start = button(panel, startNames[set - 1], kStartHere);
    ph->addWidget(box);
    ph->addWidget(start);
    ph->addStretch();
    hv->addWidget(panel);

    // The model is built over this set's SetList. The footer below shows the count that the model
    // sends with footerChanged.
    auto* model = new orv::TTableListModel(set, SetList(set), this);
    model->setObjectName(QString("DataSource%1").arg(set));
    auto* grid = named(new QTableView(host), gridNames[set - 1]);
    grid->setProperty("view", viewNames[set - 1]);
    grid->setModel(model);
    grid->verticalHeader()->hide();
    // Editing starts only on a double click or the edit key. A single click just selects the row,
    // which then reaches the current-row handler below.
    grid->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->horizontalHeader()->setSectionResizeMode(orv::TTableListModel::ColTableName, QHeaderView::Stretch);
    grid->setColumnWidth(orv::TTableListModel::ColRowNumber, 50);
    grid->setColumnWidth(orv::TTableListModel::ColTarget, 50);
    grid->setColumnWidth(orv::TTableListModel::ColTableRows, 70);
    grid->setColumnWidth(orv::TTableListModel::ColTableComment, 70);
    grid->setContextMenuPolicy(Qt::CustomContextMenu);
    hv->addWidget(grid, 1);
    auto* footer = label(host, (std::string(gridNames[set - 1]) + "Footer").c_str(), "0");
    hv->addWidget(footer);
    connect(model, &orv::TTableListModel::footerChanged, footer, [footer](int n) { footer->setNum(n); });
    // The focused row of the grid is the list's current row.
    connect(grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this, set](const QModelIndex& cur) {
        db::ClientDataSet& list = SetList(set);
        // The list's cursor is moved only when all of these hold: no command holds the busy guard
        // (a run walks the list itself), the list is in Browse state, and the row exists. For
        // example, row 12 of a list with 10 records is ignored.
        if (cur.isValid() && !os::BusyGuard::busy() && list.state() == db::DataSetState::Browse &&
            size_t(cur.row()) < list.recordCount())
            list.moveTo(size_t(cur.row()));
    });

    auto* menu = named(new QMenu(this), menuNames[set - 1]);
    connect(grid, &QWidget::customContextMenuRequested, menu,
            [menu, grid](const QPoint& p) { menu->popup(grid->viewport()->mapToGlobal(p)); });

    // Every set's menu: the count, a separator, a Start of the focused table, the query-limit copy.
    auto countStartQuery = [&](QAction*& check, const char* checkName, QAction*& run, const char* runName,
                               QAction*& query, const char* queryName) {
        // check, run and query are references to this set's member pointers, so the lambda fills
        // the members themselves. menuClick reads those members further down.
        check = item(menu, checkName, "Check Master and Slave");
        menu->addSeparator();
        run = item(menu, runName, kStartHere);
        query = item(menu, queryName, "โอนแบบ query limit");
    };
    switch (set) {
    case 1:
        // Assignments joined by the comma operator, one member per role. The box and grid names
        // come from the tables above, so set 1 gets cxCheckBox2 and cxGrid2, and set 2 gets
        // cxCheckBox1 and cxGrid1.
        DataSource1 = model, cxCheckBox2 = box, cxButton_1 = start, cxGrid2 = grid, cxGrid2Footer = footer, PopupMenu1 = menu;
        countStartQuery(CheckMasterandSlave1, "CheckMasterandSlave1", Start1, "Start1", query1, "query1");
        break;
    case 2:
        DataSource2 = model, cxCheckBox1 = box, cxButton6 = start, cxGrid1 = grid, cxGrid1Footer = footer, PopupMenu2 = menu;
        countStartQuery(MenuItem1, "MenuItem1", Start3, "Start3", querylimit1, "querylimit1");
        break;
    case 3:
        DataSource3 = model, cxCheckBox3 = box, cxButton7 = start, cxGrid3 = grid, cxGrid3Footer = footer, PopupMenu3 = menu;
        countStartQuery(MenuItem2, "MenuItem2", Start2, "Start2", querylimit2, "querylimit2");
        break;
    default:
        DataSource4 = model, cxCheckBox4 = box, cxButton5 = start, cxGrid4 = grid, cxGrid4Footer = footer, PopupMenu4 = menu;
        // Set 4 builds its menu by hand instead of through countStartQuery. It adds disabled
        // separators and a fourth item, tooltif1.
        MenuItem3 = item(menu, "MenuItem3", "Check Master and Slave");
        menu->addSeparator()->setEnabled(false);
        MenuItem5 = item(menu, "MenuItem5", kStartHere);
        menu->addSeparator()->setEnabled(false);
        querylimit3 = item(menu, "querylimit3", "โอนแบบ query limit");
        tooltif1 = item(menu, "tooltif1", "tool ลบฟิวล์ tif ออก");
        break;
    }
    // Wiring: the select-all box, the tab's Start and the menu's commands.
    using Handler = void (Tstart_f::*)();
    // The handler tables follow the same set - 1 order as the name tables. For example, set 1's
    // box goes to cxCheckBox2PropertiesChange, which matches its widget cxCheckBox2.
    static const Handler boxClick[] = {&Tstart_f::cxCheckBox2PropertiesChange, &Tstart_f::cxCheckBox1PropertiesChange,
                                       &Tstart_f::cxCheckBox3PropertiesChange, &Tstart_f::cxCheckBox4PropertiesChange};
    static const Handler startClick[] = {&Tstart_f::cxButton_1Click, &Tstart_f::cxButton6Click,
                                         &Tstart_f::cxButton7Click, &Tstart_f::cxButton5Click};
    connect(box, &QCheckBox::toggled, this, boxClick[set - 1]);
    connect(start, &QPushButton::clicked, this, startClick[set - 1]);
    // This has to be built after the switch, because each entry copies a member pointer at this
    // point. Every row is evaluated, but only row set - 1 is connected, so pointers still unset
    // for later sets are never used.
    const std::vector<std::pair<QAction*, Handler>> menuClick[] = {
        {{CheckMasterandSlave1, &Tstart_f::CheckMasterandSlave1Click}, {Start1, &Tstart_f::Start1Click},
         {query1, &Tstart_f::query1Click}},
        {{MenuItem1, &Tstart_f::MenuItem1Click}, {Start3, &Tstart_f::Start3Click},
         {querylimit1, &Tstart_f::querylimit1Click}},
        {{MenuItem2, &Tstart_f::MenuItem2Click}, {Start2, &Tstart_f::Start2Click},
         {querylimit2, &Tstart_f::querylimit2Click}},
        {{MenuItem3, &Tstart_f::MenuItem3Click}, {MenuItem5, &Tstart_f::MenuItem5Click},
         {querylimit3, &Tstart_f::querylimit3Click}, {tooltif1, &Tstart_f::tooltif1Click}},
    };
    for (const auto& [action, handler] : menuClick[set - 1]) connect(action, &QAction::triggered, this, handler);
    return tab;
}

// Builds the four set tabs in order, then the log memos and the bottom row. buildCommandRunner
// inserts Stop into the layout of ProgressBar's parent, so this tab must be built before it.
QWidget* Tstart_f::buildListsTab() {
    cxTabSheet5 = named(new QWidget, "cxTabSheet5");
    auto* h = new QHBoxLayout(cxTabSheet5);
    // The set tabs above, the log below across the whole width: the three memos share it equally
    // and grow with the window.
    auto* split = new QSplitter(Qt::Vertical, cxTabSheet5);
    cxPageControl1 = named(new QTabWidget(split), "cxPageControl1");
    cxTabSheet1 = buildSetTab(1);
    cxTabSheet2 = buildSetTab(2);
    cxTabSheet3 = buildSetTab(3);
    cxTabSheet4 = buildSetTab(4);
    cxPageControl1->addTab(cxTabSheet1, "ชุดที่ 1");
    cxPageControl1->addTab(cxTabSheet2, "ชุดที่ 2");
    cxPageControl1->addTab(cxTabSheet3, "ชุดที่ 3");
    cxPageControl1->addTab(cxTabSheet4, "ชุดที่ 4");
    auto* log = new QGroupBox("Log", split);
    auto* lh = new QHBoxLayout(log);
    cxMemo1 = named(new QPlainTextEdit(log), "cxMemo1");
    cxMemo2 = named(new QPlainTextEdit(log), "cxMemo2");
    cxMemo3 = named(new QPlainTextEdit(log), "cxMemo3");
    for (QPlainTextEdit* m : {cxMemo1, cxMemo2, cxMemo3}) {
        m->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        m->setWordWrapMode(QTextOption::WordWrap);  // a table name or a word is never cut
        lh->addWidget(m, 1);
    }
    split->addWidget(cxPageControl1);
    split->addWidget(log);
    // When the window is resized, the tabs take three parts of any change in height and the log
    // takes two. setSizes only sets the starting split.
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    split->setSizes({380, 220});
    auto* v = new QVBoxLayout;
    v->addWidget(split, 1);
    auto* bottom = new QWidget(cxTabSheet5);
    auto* bh = new QHBoxLayout(bottom);
    bh->setContentsMargins(0, 0, 0, 0);
    ProgressBar = named(new QProgressBar(bottom), "ProgressBar");
    ProgressBar->setValue(0);
    cxButton8 = button(bottom, "cxButton8", "Backup", false);
    cxButton9 = button(bottom, "cxButton9", "Restore", false);
    bh->addWidget(ProgressBar, 1);
    bh->addWidget(cxButton8);
    bh->addWidget(cxButton9);
    v->addWidget(bottom);
    h->addLayout(v);
    // Backup and Restore are connected to the handlers named cxButton2Click and cxButton3Click,
    // not to handlers named after their own buttons.
    connect(cxButton8, &QPushButton::clicked, this, &Tstart_f::cxButton2Click);
    connect(cxButton9, &QPushButton::clicked, this, &Tstart_f::cxButton3Click);
    return cxTabSheet5;
}

// ---------------------------------------------------------------- connection

void Tstart_f::openConnection(db::Connection& conn, const std::string& server, const std::string& database,
                              const std::string& user, const std::string& password, const std::string& port,
                              bool unicode) {
    // Closes the connection and fills in its params, but does not open it; runConnection opens it
    // later. The port goes through std::stoi, which turns "3306" into 3306 and throws
    // std::invalid_argument on text with no leading digits.
    conn.close();
    db::ConnectionParams& p = conn.params();
    p.providerName = "MySQL";
    p.host = server;
    p.database = database;
    p.user = user;
    p.password = password;
    p.port = unsigned(std::stoi(port));
    // Once set, the Unicode options stay on this connection for later runs.
    if (unicode) {
        conn.setOption(db::kOptCharset, "utf8");
        conn.setOption(db::kOptUseUnicode, "True");
    }
}

// Only an accepted dialog connects. The source is opened and all of its set lists are loaded
// before the destination is tried. A failure on either side marks that link down and returns at
// once, which also skips the tab switch and Timer_firstload at the end.
void Tstart_f::runConnection() {
    auto dialog = std::make_unique<Tconnect_f>(this);
    connect_f = dialog.get();
    const int result = dialog->exec();
    if (result == QDialog::Accepted) {
        source_label->setText(QString::fromStdString("Source: " + source_server + " : " + source_database));
        dest_label->setText(QString::fromStdString("Destination: " + dest_server + " : " + dest_database));

        openConnection(DbConnection1, source_server, source_database, source_user, source_password, source_port,
                       dialog->source_useunicode->isChecked());
        try {
            db::inStep("connecting", [&] { DbConnection1.open(); });
            // Each set's list is read from the source database inside a named step, and its grid
            // model is reloaded right after it.
            for (int set = 1; set <= orv::kTableSetCount; ++set) {
                db::inStep("reading the table list of set " + std::to_string(set), [&] {
                    SetList(set).setData(orv::LoadTableList(DbConnection1, set, source_database));
                });
                SetModel(set)->reload();
            }
        } catch (const std::exception& e) {
            // A failed connect leaves the commands that need the source off until one succeeds.
            LinkConnected("source", false);
            orv::ShowMessage("Connect Error " + DbConnection1.server() + " !!!\n" + e.what() + "\n" + ReconnectHint());
            return;
        }
        LinkConnected("source", true);

        openConnection(DbConnection2, dest_server, dest_database, dest_user, dest_password, dest_port,
                       dialog->dest_useunicode->isChecked());
        try {
            db::inStep("connecting", [&] { DbConnection2.open(); });
        } catch (const std::exception& e) {
            LinkConnected("destination", false);
            orv::ShowMessage("Connect Error " + DbConnection2.server() + " !!!\n" + e.what() + "\n" + ReconnectHint());
            return;
        }
        LinkConnected("destination", true);
        // These are reached only when both servers opened. Setting listsLoaded_ enables the
        // select-all boxes, and StartWanted enables the top Start.
        listsLoaded_ = true;
        StartWanted(true);
    }
    // A rejected dialog ends up here as well. The pending events are processed before the tab
    // switch and before the first-load timer starts.
    dialog.reset();
    QCoreApplication::processEvents();
    cxPageControl2->setCurrentWidget(cxTabSheet5);
    cxPageControl1->setCurrentWidget(cxTabSheet1);
    Timer_firstload->start();
}

// ---------------------------------------------------------------- table lists and counts

void Tstart_f::selectAll(int set, QCheckBox* box) {
    // The guard fails while another command runs. The box is then flipped back with its signals
    // blocked, so the toggle does not call selectAll again.
    orv::Guarded([&] {
        // A running command walks the lists: the box goes back and the rows stay as they are.
        os::BusyGuard guard("select all");
        if (!guard) {
            QSignalBlocker block(box);
            box->setChecked(!box->isChecked());
            return;
        }
        db::ClientDataSet& list = SetList(set);
        // Targets are set only on an active list, but the model is reloaded either way so the grid
        // shows the list as it stands.
        if (list.active()) orv::SetAllTargets(list, box->isChecked());
        SetModel(set)->reload();
    });
}

// Nothing happens for an inactive or empty list. Otherwise the Show destructor reloads the model
// on every exit, including when RefreshRowCounts throws. The pump processes GUI events during the
// counts, and rowChanged repaints one row at a time.
void Tstart_f::RefreshSetCounts(int set) {
    db::ClientDataSet& list = SetList(set);
    orv::TTableListModel* model = SetModel(set);
    if (!list.active() || list.isEmpty()) return;
    struct Show {
        orv::TTableListModel* m;
        ~Show() { m->reload(); }
    } show{model};
    orv::TRowCountHooks hooks;
    hooks.pump = [] { QCoreApplication::processEvents(); };
    hooks.rowChanged = [model](size_t row) { model->rowChanged(int(row)); };
    orv::RefreshRowCounts(DbConnection1, DbConnection2, list, hooks);
}

// The guard is taken before the link check and is released when the lambda returns. While it is
// held, UpdateCommands keeps every command off.
void Tstart_f::countsCommand(int set, const char* name) {
    orv::Guarded([&] {
        os::BusyGuard guard(name);
        if (!guard) return;
        if (NeedLinks(true, true, name)) RefreshSetCounts(set);
    });
}

// No busy guard is taken here. The window is modal, and query_transfer_f points at it so that
// ReconnectHint sends the user back to the main window.
void Tstart_f::openQueryLimit(int set) {
    orv::Guarded([&] {
        db::ClientDataSet& list = SetList(set);
        if (!list.active() || list.isEmpty()) return;
        if (!NeedLinks(true, true, "query-limit import")) return;
        // The empty list already returned above, so recordCount() - 1 cannot wrap around. For
        // example, with 10 records and recNo 10 the list moves to 9.
        list.moveTo(std::min(list.recNo(), list.recordCount() - 1));  // a run leaves the list after its end
        auto window = std::make_unique<Tquery_transfer_f>(this, this);
        query_transfer_f = window.get();
        // Takes the current row's table_name, or an empty name when the field holds no value.
        window->ftable_name = std::string(list.value("table_name").value_or(""));
        window->exec();
    });
}
