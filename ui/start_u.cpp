#include "ui/start_u.h"

#include "ui/connect_u.h"
#include "ui/datasetmodel.h"
#include "app/daterange.h"
#include "app/messages.h"
#include "ui/query_transfer_u.h"
#include "app/rowcount.h"
#include "app/setrun.h"
#include "app/tabledump.h"
#include "app/tablelists.h"
#include "app/tiffclearing.h"
#include "backup/Archiver7z.h"
#include "backup/backupcommand.h"
#include "backup/restorecommand.h"
#include "platform/os/os.h"
#include "ui/export_tif_to_nas_u.h"
#include "ui/tool_tif_2_pdf_u.h"

#include <csignal>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QThread>
#include <QUrl>
#include <QDateEdit>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

Tstart_f* start_f = nullptr;
std::string Tstart_f::SevenZipLibrary = k7zLibraryPath;

namespace {

template <typename W>
W* named(W* w, const char* name) {
    w->setObjectName(name);
    return w;
}

QPushButton* button(QWidget* parent, const char* name, const QString& caption, bool enabled = true) {
    auto* b = named(new QPushButton(caption, parent), name);
    b->setEnabled(enabled);
    return b;
}

QLabel* label(QWidget* parent, const char* name, const QString& caption) {
    auto* l = new QLabel(caption, parent);
    if (name) l->setObjectName(name);
    return l;
}

QTimer* timer(QObject* parent, const char* name, int ms) {
    auto* t = named(new QTimer(parent), name);
    t->setInterval(ms);
    return t;
}

QAction* item(QMenu* menu, const char* name, const QString& caption) {
    auto* a = named(menu->addAction(caption), name);
    return a;
}

const QString kStartHere = QStringLiteral("Start --> เริ่มจากจุดนี้");
const QDate kClearedDate(1900, 1, 1);

std::string RangeDate(const QDateEdit* d) {
    return d->date() == d->minimumDate() ? std::string() : d->date().toString("yyyy-MM-dd").toStdString();
}

}  // namespace

Tstart_f::Tstart_f() {
    start_f = this;
    setObjectName("start_f");
    routines.setPump([] { QCoreApplication::processEvents(); });
    defaultPassword = orv::InstallationDefaultPassword();
    JvAppIniFileStorage1 = std::make_unique<orv::TAppIniStorage>();
    buildWindow();
    // The archive components load the 7-Zip library now; without it the window cannot be made.
    try {
        Archiver7z1 = std::make_unique<T7zArchiver>(this, SevenZipLibrary);
        Archiver7z2 = std::make_unique<T7zArchiver>(this, SevenZipLibrary);
    } catch (...) {
        start_f = nullptr;
        throw;
    }
    FormCreate();
}

Tstart_f::~Tstart_f() {
    // A backup or restore still running reports to this window: let it end first.
    while ((BackupCommand && BackupCommand->Running()) || (RestoreCommand && RestoreCommand->Running()))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    BackupCommand.reset();
    RestoreCommand.reset();
    if (formShown_ && !formSaved_) orv::Guarded([&] {
            formSaved_ = true;
            JvFormStorage1->save();
        });
    FormDestroy();
    if (start_f == this) start_f = nullptr;
}

db::ClientDataSet& Tstart_f::SetList(int set) {
    switch (set) {
    case 1: return ClientDataSet1;
    case 2: return ClientDataSet2;
    case 3: return ClientDataSet3;
    default: return ClientDataSet4;
    }
}

orv::TTableListModel* Tstart_f::SetModel(int set) {
    switch (set) {
    case 1: return DataSource1;
    case 2: return DataSource2;
    case 3: return DataSource3;
    default: return DataSource4;
    }
}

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
    if (set == 1) {
        auto* g = new QGroupBox("ชุดที่ 1 (500 record)", tab);
        v->addWidget(g);
        host = g;
        hv = new QVBoxLayout(g);
    }
    auto* panel = new QWidget(host);
    auto* ph = new QHBoxLayout(panel);
    ph->setContentsMargins(0, 0, 0, 0);
    auto* box = named(new QCheckBox("เลือกตารางทั้งหมด ใช่/ไม่", panel), boxNames[set - 1]);
    box->setChecked(true);
    box->setEnabled(false);
    auto* start = button(panel, startNames[set - 1], kStartHere);
    ph->addWidget(box);
    ph->addWidget(start);
    ph->addStretch();
    hv->addWidget(panel);

    auto* model = new orv::TTableListModel(set, SetList(set), this);
    model->setObjectName(QString("DataSource%1").arg(set));
    auto* grid = named(new QTableView(host), gridNames[set - 1]);
    grid->setProperty("view", viewNames[set - 1]);
    grid->setModel(model);
    grid->verticalHeader()->hide();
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
        if (cur.isValid() && !os::BusyGuard::busy() && list.state() == db::DataSetState::Browse &&
            size_t(cur.row()) < list.recordCount())
            list.moveTo(size_t(cur.row()));
    });

    auto* menu = named(new QMenu(this), menuNames[set - 1]);
    connect(grid, &QWidget::customContextMenuRequested, menu,
            [menu, grid](const QPoint& p) { menu->popup(grid->viewport()->mapToGlobal(p)); });

    switch (set) {
    case 1:
        DataSource1 = model, cxCheckBox2 = box, cxButton_1 = start, cxGrid2 = grid, cxGrid2Footer = footer, PopupMenu1 = menu;
        CheckMasterandSlave1 = item(menu, "CheckMasterandSlave1", "Check Master and Slave");
        menu->addSeparator();
        Start1 = item(menu, "Start1", kStartHere);
        query1 = item(menu, "query1", "โอนแบบ query limit");
        break;
    case 2:
        DataSource2 = model, cxCheckBox1 = box, cxButton6 = start, cxGrid1 = grid, cxGrid1Footer = footer, PopupMenu2 = menu;
        MenuItem1 = item(menu, "MenuItem1", "Check Master and Slave");
        menu->addSeparator();
        Start3 = item(menu, "Start3", kStartHere);
        querylimit1 = item(menu, "querylimit1", "โอนแบบ query limit");
        break;
    case 3:
        DataSource3 = model, cxCheckBox3 = box, cxButton7 = start, cxGrid3 = grid, cxGrid3Footer = footer, PopupMenu3 = menu;
        MenuItem2 = item(menu, "MenuItem2", "Check Master and Slave");
        menu->addSeparator();
        Start2 = item(menu, "Start2", kStartHere);
        querylimit2 = item(menu, "querylimit2", "โอนแบบ query limit");
        break;
    default:
        DataSource4 = model, cxCheckBox4 = box, cxButton5 = start, cxGrid4 = grid, cxGrid4Footer = footer, PopupMenu4 = menu;
        MenuItem3 = item(menu, "MenuItem3", "Check Master and Slave");
        menu->addSeparator()->setEnabled(false);
        MenuItem5 = item(menu, "MenuItem5", kStartHere);
        menu->addSeparator()->setEnabled(false);
        querylimit3 = item(menu, "querylimit3", "โอนแบบ query limit");
        tooltif1 = item(menu, "tooltif1", "tool ลบฟิวล์ tif ออก");
        break;
    }
    return tab;
}

void Tstart_f::buildWindow() {
    setWindowTitle("Orv Transfer Data v.3 build 690303(64bit)");
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* root = new QVBoxLayout(central);

    // Top panel.
    auto* top = new QWidget(central);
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
    root->addWidget(top);

    // Status bar: "Status" (50) and an empty panel (500).
    StatusPanel0 = label(nullptr, "StatusPanel0", "Status");
    StatusPanel0->setFixedWidth(50);
    StatusPanel1 = label(nullptr, "StatusPanel1", "");
    StatusPanel1->setFixedWidth(500);
    statusBar()->addWidget(StatusPanel0);
    statusBar()->addWidget(StatusPanel1);

    cxPageControl2 = named(new QTabWidget(central), "cxPageControl2");
    root->addWidget(cxPageControl2, 1);

    // 1. Tables by set.
    cxTabSheet5 = named(new QWidget, "cxTabSheet5");
    {
        auto* h = new QHBoxLayout(cxTabSheet5);
        auto* split = new QSplitter(Qt::Horizontal, cxTabSheet5);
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
        auto* memos = new QSplitter(Qt::Horizontal, log);
        cxMemo1 = named(new QPlainTextEdit(memos), "cxMemo1");
        cxMemo2 = named(new QPlainTextEdit(memos), "cxMemo2");
        cxMemo3 = named(new QPlainTextEdit(memos), "cxMemo3");
        lh->addWidget(memos);
        split->addWidget(cxPageControl1);
        split->addWidget(log);
        split->setStretchFactor(0, 3);
        split->setStretchFactor(1, 2);
        split->setSizes({580, 380});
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
    }
    cxPageControl2->addTab(cxTabSheet5, "  แยกตามตาราง  ");

    // 2. Date range.
    cxTabSheet6 = named(new QWidget, "cxTabSheet6");
    {
        auto* v = new QVBoxLayout(cxTabSheet6);
        auto* row = new QHBoxLayout;
        vstdate1 = named(new QDateEdit(QDate::currentDate(), cxTabSheet6), "vstdate1");
        vstdate2 = named(new QDateEdit(QDate::currentDate(), cxTabSheet6), "vstdate2");
        for (QDateEdit* d : {vstdate1, vstdate2}) {
            // The earliest date stands for a cleared edit: shown blank, no bound on its side.
            d->setMinimumDate(kClearedDate);
            d->setSpecialValueText(" ");
            d->setCalendarPopup(true);
            d->setDisplayFormat("yyyy-MM-dd");
            row->addWidget(d);
            auto* clear = named(new QToolButton(cxTabSheet6), (d->objectName() + "Clear").toLatin1().constData());
            clear->setText("clear");
            auto* today = named(new QToolButton(cxTabSheet6), (d->objectName() + "Today").toLatin1().constData());
            today->setText("today");
            connect(clear, &QToolButton::clicked, d, [d] { d->setDate(kClearedDate); });
            connect(today, &QToolButton::clicked, d, [d] { d->setDate(QDate::currentDate()); });
            row->addWidget(clear);
            row->addWidget(today);
        }
        cxButton4 = button(cxTabSheet6, "cxButton4", "ค้นหา");
        no_duplicate = named(new QCheckBox("เฉพาะที่ยังไม่มีในฐาน slave", cxTabSheet6), "no_duplicate");
        row->addWidget(cxButton4);
        row->addWidget(no_duplicate);
        row->addStretch();
        v->addLayout(row);
        auto* h = new QHBoxLayout;
        visit_opd_id_log = named(new QPlainTextEdit(cxTabSheet6), "visit_opd_id_log");
        cxGrid5 = named(new QTableView(cxTabSheet6), "cxGrid5");
        cxGrid5->setContextMenuPolicy(Qt::CustomContextMenu);
        master_ds = named(new orv::TDataSetModel(this), "master_ds");
        cxGrid5->setModel(master_ds);
        cxGrid5->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
        cxGrid5Footer = label(cxTabSheet6, "cxGrid5Footer", "0");
        h->addWidget(visit_opd_id_log, 1);
        auto* gridBox = new QVBoxLayout;
        gridBox->addWidget(cxGrid5, 1);
        gridBox->addWidget(cxGrid5Footer);
        h->addLayout(gridBox, 4);
        v->addLayout(h, 1);
        PopupMenu_vstdate = named(new QMenu(this), "PopupMenu_vstdate");
        slave1 = item(PopupMenu_vstdate, "slave1", "โอนข้อมูลนี้ไปยังฐาน slave");
        connect(cxGrid5, &QWidget::customContextMenuRequested, PopupMenu_vstdate,
                [this](const QPoint& p) { PopupMenu_vstdate->popup(cxGrid5->viewport()->mapToGlobal(p)); });
    }
    cxPageControl2->addTab(cxTabSheet6, "  เลือกช่วงวันที่  ");

    // 3. Backup.
    cxTabSheet7 = named(new QWidget, "cxTabSheet7");
    {
        auto* v = new QVBoxLayout(cxTabSheet7);
        auto* row = new QHBoxLayout;
        patchBackupFileName = named(new QLineEdit(cxTabSheet7), "patchBackupFileName");
        Button_startbackup = button(cxTabSheet7, "Button_startbackup", "สำรอง");
        Button3 = button(cxTabSheet7, "Button3", "เปิด Folder");
        row->addWidget(patchBackupFileName, 1);
        row->addWidget(Button_startbackup);
        row->addWidget(Button3);
        v->addLayout(row);
        ListView1 = named(new QTreeWidget(cxTabSheet7), "ListView1");
        ListView1->setRootIsDecorated(false);
        ListView1->setHeaderLabels({"Filename", "Dir", "Attr", "FS Packed", "FS Unpacked", "CRC", "Method", "ID", "Date-Time"});
        v->addWidget(ListView1, 1);
        ProgressBar_0 = named(new QProgressBar(cxTabSheet7), "ProgressBar_0");
        StatusLabel = label(cxTabSheet7, "StatusLabel", "");
        TotalPg = named(new QProgressBar(cxTabSheet7), "TotalPg");
        v->addWidget(ProgressBar_0);
        auto* st = new QHBoxLayout;
        st->addWidget(StatusLabel, 1);
        st->addWidget(TotalPg);
        v->addLayout(st);

        cxGroupBox1 = named(new QGroupBox("Table progress Current table :", cxTabSheet7), "cxGroupBox1");
        auto* gv = new QVBoxLayout(cxGroupBox1);
        meSQL = named(new QPlainTextEdit(cxGroupBox1), "meSQL");
        meSQL->setVisible(false);
        gv->addWidget(meSQL);
        auto* labels = new QWidget(cxGroupBox1);
        auto* lh = new QHBoxLayout(labels);
        lh->setContentsMargins(0, 0, 0, 0);
        lbTableName = label(labels, "lbTableName", "");
        Label1 = label(labels, "Label1", "");
        Label2 = label(labels, "Label2", "");
        Label3 = label(labels, "Label3", "");
        Label4 = label(labels, "Label4", "");
        for (QLabel* l : {lbTableName, Label1, Label2, Label3, Label4}) lh->addWidget(l);
        lh->addStretch();
        gv->addWidget(labels);
        const char* threadNames[] = {"Thread_1", "Thread_2", "Thread_3"};
        const char* barNames[] = {"ProgressBar_1", "ProgressBar_2", "ProgressBar_3"};
        QLabel** threads[] = {&Thread_1, &Thread_2, &Thread_3};
        QProgressBar** bars[] = {&ProgressBar_1, &ProgressBar_2, &ProgressBar_3};
        for (int i = 0; i < 3; ++i) {
            auto* r = new QHBoxLayout;
            *threads[i] = label(cxGroupBox1, threadNames[i], "");
            *bars[i] = named(new QProgressBar(cxGroupBox1), barNames[i]);
            r->addWidget(*threads[i], 1);
            r->addWidget(*bars[i], 2);
            gv->addLayout(r);
        }
        auto* opts = new QHBoxLayout;
        cbQuoteNames = named(new QCheckBox("Quote Names", cxGroupBox1), "cbQuoteNames");
        cbAddDrop = named(new QCheckBox("Add drop", cxGroupBox1), "cbAddDrop");
        cbQuoteNames->setChecked(true);
        cbAddDrop->setChecked(true);
        cxButton2 = button(cxGroupBox1, "cxButton2", "Backup", false);
        cxButton3 = button(cxGroupBox1, "cxButton3", "Restore", false);
        opts->addWidget(cbQuoteNames);
        opts->addWidget(cbAddDrop);
        opts->addStretch();
        opts->addWidget(cxButton2);
        opts->addWidget(cxButton3);
        gv->addLayout(opts);
        v->addWidget(cxGroupBox1);
    }
    cxPageControl2->addTab(cxTabSheet7, "สำรองข้อมูล [Backup]");

    // 4. Restore.
    cxTabSheet8 = named(new QWidget, "cxTabSheet8");
    {
        auto* v = new QVBoxLayout(cxTabSheet8);
        auto* row = new QHBoxLayout;
        BackupFileNameEdit = named(new QLineEdit(cxTabSheet8), "BackupFileNameEdit");
        BackupFileNameEditButton = named(new QToolButton(cxTabSheet8), "BackupFileNameEditButton");
        BackupFileNameEditButton->setText("...");
        Button2 = button(cxTabSheet8, "Button2", "Check ไฟล์และนำเข้า");
        row->addWidget(BackupFileNameEdit, 1);
        row->addWidget(BackupFileNameEditButton);
        row->addWidget(Button2);
        v->addLayout(row);
        ListView2 = named(new QTreeWidget(cxTabSheet8), "ListView2");
        ListView2->setRootIsDecorated(false);
        ListView2->setHeaderLabels({"Filename", "สถานะ"});
        v->addWidget(ListView2, 1);
        ProgressBar4 = named(new QProgressBar(cxTabSheet8), "ProgressBar4");
        ProgressBar3 = named(new QProgressBar(cxTabSheet8), "ProgressBar3");
        ProgressBar6 = named(new QProgressBar(cxTabSheet8), "ProgressBar6");
        StatusLabel2 = label(cxTabSheet8, "StatusLabel2", "");
        for (QWidget* w : std::initializer_list<QWidget*>{ProgressBar4, ProgressBar3, ProgressBar6, StatusLabel2})
            v->addWidget(w);
        connect(BackupFileNameEditButton, &QToolButton::clicked, this, [this] {
            orv::Guarded([&] {
                QString f = QFileDialog::getOpenFileName(this, QString(), BackupFileNameEditInitialDir,
                                                         "7zip files (*.7z);;zip files (*.zip)");
                if (!f.isEmpty()) BackupFileNameEdit->setText(f);
            });
        });
    }
    cxPageControl2->addTab(cxTabSheet8, "นำเข้าข้อมูล [Restore]");

    // 5. Tasks.
    cxTabSheet9 = named(new QWidget, "cxTabSheet9");
    {
        auto* v = new QVBoxLayout(cxTabSheet9);
        auto* g = new QGroupBox("Tool", cxTabSheet9);
        auto* gv = new QVBoxLayout(g);
        cxButton10 = button(g, "cxButton10", "Tool โอนย้าย ( tif 2 pdf )");
        gv->addWidget(cxButton10);
        gv->addStretch();
        v->addWidget(g);
        v->addStretch();
    }
    cxPageControl2->addTab(cxTabSheet9, "Tasks ");
    cxPageControl2->setCurrentIndex(0);

    PopupMenu_tif = named(new QMenu(this), "PopupMenu_tif");
    copytiftoNAS1 = item(PopupMenu_tif, "copytiftoNAS1", "ส่งออก tif to NAS");
    copytiftoNAS1->setEnabled(false);

    Timer_onstart = timer(this, "Timer_onstart", 500);
    Timer_firstload = timer(this, "Timer_firstload", 100);
    Timer2 = timer(this, "Timer2", 100);
    Timer3 = timer(this, "Timer3", 100);
    Timer4 = timer(this, "Timer4", 100);

    // Stored values of the main window (section start_f).
    auto& st = *JvAppIniFileStorage1;
    JvFormStorage1 = std::make_unique<orv::ini::TFormStorage>(st.storage, "start_f", &st.protector);
    auto date = [&](const char* path, QDateEdit* e) {
        JvFormStorage1->addProperty(
            path, [e] { return orv::FormatStoredDate(QDateTime(e->date(), QTime(0, 0))); },
            [e](const std::string& v) {
                auto dt = orv::ParseStoredDate(v);
                if (!dt) throw orv::ini::TConvertError("'" + v + "' is not a valid date");
                e->setDate(dt->date());
            });
    };
    date("vstdate1.Date", vstdate1);
    date("vstdate2.Date", vstdate2);
    JvFormStorage1->addBoolean("no_duplicate.Checked", [this] { return no_duplicate->isChecked(); },
                               [this](bool b) { no_duplicate->setChecked(b); });
    JvFormStorage1->addText("BackupFileNameEdit.Text", [this] { return BackupFileNameEdit->text().toStdString(); },
                            [this](const std::string& v) { BackupFileNameEdit->setText(QString::fromStdString(v)); });

    // Handlers.
    connect(Connection, &QPushButton::clicked, this, &Tstart_f::ConnectionClick);
    connect(cxButton1, &QPushButton::clicked, this, &Tstart_f::cxButton1Click);
    connect(cxButton_1, &QPushButton::clicked, this, &Tstart_f::cxButton_1Click);
    connect(cxButton6, &QPushButton::clicked, this, &Tstart_f::cxButton6Click);
    connect(cxButton7, &QPushButton::clicked, this, &Tstart_f::cxButton7Click);
    connect(cxButton5, &QPushButton::clicked, this, &Tstart_f::cxButton5Click);
    connect(cxButton2, &QPushButton::clicked, this, &Tstart_f::cxButton2Click);
    connect(cxButton8, &QPushButton::clicked, this, &Tstart_f::cxButton2Click);
    connect(cxButton3, &QPushButton::clicked, this, &Tstart_f::cxButton3Click);
    connect(cxButton9, &QPushButton::clicked, this, &Tstart_f::cxButton3Click);
    connect(cxButton4, &QPushButton::clicked, this, &Tstart_f::cxButton4Click);
    connect(cxButton10, &QPushButton::clicked, this, &Tstart_f::cxButton10Click);
    connect(Button_startbackup, &QPushButton::clicked, this, &Tstart_f::Button_startbackupClick);
    connect(Button3, &QPushButton::clicked, this, &Tstart_f::Button3Click);
    connect(Button2, &QPushButton::clicked, this, &Tstart_f::Button2Click);
    connect(BackupFileNameEdit, &QLineEdit::textChanged, this, &Tstart_f::BackupFileNameEditChange);
    connect(cxCheckBox1, &QCheckBox::toggled, this, &Tstart_f::cxCheckBox1PropertiesChange);
    connect(cxCheckBox2, &QCheckBox::toggled, this, &Tstart_f::cxCheckBox2PropertiesChange);
    connect(cxCheckBox3, &QCheckBox::toggled, this, &Tstart_f::cxCheckBox3PropertiesChange);
    connect(cxCheckBox4, &QCheckBox::toggled, this, &Tstart_f::cxCheckBox4PropertiesChange);
    connect(CheckMasterandSlave1, &QAction::triggered, this, &Tstart_f::CheckMasterandSlave1Click);
    connect(MenuItem1, &QAction::triggered, this, &Tstart_f::MenuItem1Click);
    connect(MenuItem2, &QAction::triggered, this, &Tstart_f::MenuItem2Click);
    connect(MenuItem3, &QAction::triggered, this, &Tstart_f::MenuItem3Click);
    connect(Start1, &QAction::triggered, this, &Tstart_f::Start1Click);
    connect(Start3, &QAction::triggered, this, &Tstart_f::Start3Click);
    connect(Start2, &QAction::triggered, this, &Tstart_f::Start2Click);
    connect(MenuItem5, &QAction::triggered, this, &Tstart_f::MenuItem5Click);
    connect(query1, &QAction::triggered, this, &Tstart_f::query1Click);
    connect(querylimit1, &QAction::triggered, this, &Tstart_f::querylimit1Click);
    connect(querylimit2, &QAction::triggered, this, &Tstart_f::querylimit2Click);
    connect(querylimit3, &QAction::triggered, this, &Tstart_f::querylimit3Click);
    connect(tooltif1, &QAction::triggered, this, &Tstart_f::tooltif1Click);
    connect(slave1, &QAction::triggered, this, &Tstart_f::slave1Click);
    connect(copytiftoNAS1, &QAction::triggered, this, &Tstart_f::copytiftoNAS1Click);
    connect(Timer_onstart, &QTimer::timeout, this, &Tstart_f::Timer_onstartTimer);
    connect(Timer_firstload, &QTimer::timeout, this, &Tstart_f::Timer_firstloadTimer);
    connect(Timer2, &QTimer::timeout, this, &Tstart_f::Timer2Timer);
    connect(Timer3, &QTimer::timeout, this, &Tstart_f::Timer3Timer);
    connect(Timer4, &QTimer::timeout, this, &Tstart_f::Timer4Timer);

    // Client area of 984 x 677, centred on the screen.
    resize(984, 677);
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        QRect r = frameGeometry();
        r.moveCenter(s->availableGeometry().center());
        move(r.topLeft());
    }
}

// ---------------------------------------------------------------- start-up and shut-down

void Tstart_f::FormCreate() {
    orv::Guarded([&] { RestoreList = std::make_unique<QStringList>(); });
}

void Tstart_f::FormDestroy() {
    orv::Guarded([&] { RestoreList.reset(); });
}

void Tstart_f::RestoreForm(orv::ini::TFormStorage* storage) {
    if (!storage) return;
    orv::Guarded([&] {
        auto problems = storage->restore();
        if (problems.empty()) return;
        std::string msg = "Settings file " + JvAppIniFileStorage1->storage.fileName() + ", section [" +
                          storage->section() + "]: these values were not read and keep their defaults:";
        for (const auto& p : problems) msg += "\n" + p.key + ": " + p.message;
        os::showError(msg);
    });
}

void Tstart_f::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Restoring a minimised window shows it again: only the first real showing counts.
    if (formShown_) return;
    formShown_ = true;
    RestoreForm(JvFormStorage1.get());
    FormShow();
}

void Tstart_f::FormShow() {
    orv::Guarded([&] {
        flocalhostname = os::hostName();
        flocaladdress = os::firstIPv4();
        Timer_onstart->start();
    });
}

void Tstart_f::closeEvent(QCloseEvent* event) {
    // A long command is still running (it pumps messages): the window stays.
    if (os::BusyGuard::busy()) {
        event->ignore();
        orv::ShowMessage("\"" + os::BusyGuard::current() +
                         "\" is still running: the window stays open. Close it again once the command has ended.");
        return;
    }
    if (formShown_) orv::Guarded([&] {
            formSaved_ = true;
            JvFormStorage1->save();
        });
    event->accept();
}

void Tstart_f::Timer_onstartTimer() {
    orv::Guarded([&] {
        Timer_onstart->stop();
        ConnectionClick();
    });
}

void Tstart_f::Timer_firstloadTimer() {
    orv::Guarded([&] {
        Timer_firstload->stop();
        const std::string backupDir = os::backupDir();
        orv::backup::MakePrivateFolder(backupDir);  // the archives hold patient data
        const std::string day = QDate::currentDate().toString("yyyyMMdd").toStdString();
        const std::string archive =
            os::joinPath(backupDir, "backup_" + DbConnection1.database() + "_" + day + "_by_orv.7z");
        patchBackupFileName->setText(QString::fromStdString(archive));
        ZipFileName = patchBackupFileName->text().toStdString();
        try {
            if (auto p = routines.OpenMasterQuery("select * from system_backup_log order by backup_log_id limit 100 "))
                backup_cds.setData(std::move(*p));
        } catch (const std::exception&) {
            // A source without the backup log starts all the same.
        }
        const std::string root = os::workRoot();
        os::makePath(root);
        BackupFileNameEditInitialDir = QString::fromStdString(root);
        BackupFileNameEdit->setText(QString::fromStdString(root));
    });
}

// ---------------------------------------------------------------- connection command

void Tstart_f::ConnectionClick() {
    orv::Guarded([&] {
        os::BusyGuard guard("connection");
        if (!guard) return;
        runConnection();
    });
}

void Tstart_f::openConnection(db::Connection& conn, const std::string& server, const std::string& database,
                              const std::string& user, const std::string& password, const std::string& port,
                              bool unicode) {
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
            DbConnection1.open();
            cxButton1->setEnabled(true);
            for (int set = 1; set <= orv::kTableSetCount; ++set) {
                SetList(set).setData(orv::LoadTableList(DbConnection1, set, source_database));
                SetModel(set)->reload();
            }
        } catch (const std::exception& e) {
            orv::ShowMessage("Connect Error " + DbConnection1.server() + " !!!\n" + e.what());
            return;
        }

        openConnection(DbConnection2, dest_server, dest_database, dest_user, dest_password, dest_port,
                       dialog->dest_useunicode->isChecked());
        try {
            DbConnection2.open();
        } catch (const std::exception& e) {
            orv::ShowMessage("Connect Error " + DbConnection2.server() + " !!!\n" + e.what());
            return;
        }
        for (QCheckBox* b : {cxCheckBox1, cxCheckBox2, cxCheckBox3, cxCheckBox4}) b->setEnabled(true);
    }
    dialog.reset();
    QCoreApplication::processEvents();
    cxPageControl2->setCurrentWidget(cxTabSheet5);
    cxPageControl1->setCurrentWidget(cxTabSheet1);
    Timer_firstload->start();
}

// ---------------------------------------------------------------- table lists and counts

namespace {
void selectAll(Tstart_f* w, int set, QCheckBox* box) {
    orv::Guarded([&] {
        // A running command walks the lists: the box goes back and the rows stay as they are.
        os::BusyGuard guard("select all");
        if (!guard) {
            QSignalBlocker block(box);
            box->setChecked(!box->isChecked());
            return;
        }
        db::ClientDataSet& list = w->SetList(set);
        if (list.active()) orv::SetAllTargets(list, box->isChecked());
        w->SetModel(set)->reload();
    });
}
}  // namespace

void Tstart_f::cxCheckBox2PropertiesChange() { selectAll(this, 1, cxCheckBox2); }
void Tstart_f::cxCheckBox1PropertiesChange() { selectAll(this, 2, cxCheckBox1); }
void Tstart_f::cxCheckBox3PropertiesChange() { selectAll(this, 3, cxCheckBox3); }
void Tstart_f::cxCheckBox4PropertiesChange() { selectAll(this, 4, cxCheckBox4); }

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

void Tstart_f::countsCommand(int set, const char* name) {
    orv::Guarded([&] {
        os::BusyGuard guard(name);
        if (!guard) return;
        RefreshSetCounts(set);
    });
}

void Tstart_f::CheckMasterandSlave1Click() { countsCommand(1, "CheckMasterandSlave1"); }
void Tstart_f::MenuItem1Click() { countsCommand(2, "MenuItem1"); }
void Tstart_f::MenuItem2Click() { countsCommand(3, "MenuItem2"); }
void Tstart_f::MenuItem3Click() { countsCommand(4, "MenuItem3"); }

// ---------------------------------------------------------------- set runs

namespace {
// The set runs and the copies show their progress in the window's labels, bar and memos.
class WindowRunSink : public orv::SetRunSink {
public:
    explicit WindowRunSink(Tstart_f* w) : w_(w) {}
    void tableName(const std::string& t) override {
        w_->lbTableName->setText(QString::fromStdString(t));
        w_->cxGroupBox1->repaint();
    }
    void pageText(const std::string& t) override { w_->Label1->setText(QString::fromStdString(t)); }
    void rowText(const std::string& t) override { w_->Label4->setText(QString::fromStdString(t)); }
    void progressMax(int64_t m) override { w_->ProgressBar->setMaximum(int(std::clamp<int64_t>(m, 0, INT32_MAX))); }
    void progressPosition(int64_t p) override {
        w_->ProgressBar->setValue(int(std::clamp<int64_t>(p, 0, w_->ProgressBar->maximum())));
    }
    void memoLine(int memo, const std::string& line) override {
        QPlainTextEdit* m = memo == 2 ? w_->cxMemo2 : memo == 3 ? w_->cxMemo3 : w_->cxMemo1;
        m->appendPlainText(QString::fromStdString(line));
    }
    void startLabel(const std::string& t) override { w_->Label2->setText(QString::fromStdString(t)); }
    void finishLabel(const std::string& t) override { w_->Label3->setText(QString::fromStdString(t)); }
    void startEnabled(bool on) override { w_->cxButton1->setEnabled(on); }

private:
    Tstart_f* w_;
};
}  // namespace

void Tstart_f::refuseBusy(const char* command) {
    StatusPanel1->setText(QString("%1 refused: %2 is running").arg(command, QString::fromStdString(os::BusyGuard::current())));
}

void Tstart_f::runSet(int set, bool refreshAfter, const char* command) {
    orv::Guarded([&] {
        os::BusyGuard guard(command);
        if (!guard) return refuseBusy(command);
        WindowRunSink sink(this);
        orv::SetRunHooks hooks;
        hooks.refreshCounts = [this, set] { RefreshSetCounts(set); };
        hooks.restoreScript = [this, &sink](const std::string& table) {
            orv::TSingleTableDump dump(DbConnection1, DbConnection2, sink);
            dump.Restore(table, meSQLLines);
        };
        orv::TSetRunEngine engine(routines, sink, dest_database, hooks);
        engine.Run(SetList(set), {set, check_duplicate->isChecked(), refreshAfter});
    });
}

void Tstart_f::armTimer(QTimer* t, const char* command) {
    if (os::BusyGuard::busy()) return refuseBusy(command);
    t->start();
}

void Tstart_f::cxButton1Click() { runSet(1, false, "cxButton1"); }
void Tstart_f::cxButton_1Click() { runSet(1, true, "cxButton_1"); }
void Tstart_f::Start1Click() { runSet(1, false, "Start1"); }
void Tstart_f::cxButton6Click() { armTimer(Timer2, "cxButton6"); }
void Tstart_f::Start3Click() { armTimer(Timer2, "Start3"); }
void Tstart_f::cxButton7Click() { armTimer(Timer3, "cxButton7"); }
void Tstart_f::Start2Click() { armTimer(Timer3, "Start2"); }
void Tstart_f::cxButton5Click() { armTimer(Timer4, "cxButton5"); }
void Tstart_f::MenuItem5Click() { armTimer(Timer4, "MenuItem5"); }
void Tstart_f::Timer2Timer() {
    Timer2->stop();
    runSet(2, true, "Timer2");
}
void Tstart_f::Timer3Timer() {
    Timer3->stop();
    runSet(3, true, "Timer3");
}
void Tstart_f::Timer4Timer() {
    Timer4->stop();
    runSet(4, true, "Timer4");
}

// ---------------------------------------------------------------- date range

void Tstart_f::cxButton4Click() {
    orv::Guarded([&] {
        os::BusyGuard guard("cxButton4");
        if (!guard) return refuseBusy("cxButton4");
        WindowRunSink sink(this);
        orv::TDateRangeCopy range(routines, sink, dest_database);
        orv::VisitSearchResult found = range.Search({RangeDate(vstdate1), RangeDate(vstdate2)}, no_duplicate->isChecked());
        const std::string keySet = found.destinationKeys.fieldCount()
                                       ? DbConnection2.charsetOfCollation(found.destinationKeys.fields()[0].charsetNr)
                                       : std::string();
        slave_cds.setData(std::move(found.destinationKeys));
        QStringList lines;
        for (const auto& l : found.exclusionLines) lines << orv::TDataSetModel::CellText({}, l, keySet);
        visit_opd_id_log->setPlainText(lines.join('\n'));
        // The grid decodes each column by its own character set (the link may deliver stored bytes).
        std::vector<std::string> sets;
        for (const auto& f : found.visits.fields()) sets.push_back(DbConnection1.charsetOfCollation(f.charsetNr));
        master_cds.setData(std::move(found.visits));
        master_ds->setPacket(master_cds.data(), {"vn", "hn", "spclty", "vstdate", "staff", "scan_date", "count_page",
                                                 "last_update"});
        master_ds->setCharsets(std::move(sets));
        cxGrid5Footer->setNum(int(master_cds.recordCount()));
    });
}

void Tstart_f::slave1Click() {
    orv::Guarded([&] {
        os::BusyGuard guard("slave1");
        if (!guard) return refuseBusy("slave1");
        if (!master_cds.active() || master_cds.isEmpty()) return;
        WindowRunSink sink(this);
        orv::TDateRangeCopy range(routines, sink, dest_database);
        range.Copy(master_cds.data(), check_duplicate->isChecked());
    });
}

// ---------------------------------------------------------------- single-table dump

std::string Tstart_f::currentSetOneTable() {
    if (!ClientDataSet1.active() || ClientDataSet1.isEmpty()) throw db::Error("The table list of set 1 is empty.");
    ClientDataSet1.moveTo(std::min(ClientDataSet1.recNo(), ClientDataSet1.recordCount() - 1));
    return std::string(ClientDataSet1.value("table_name").value_or(""));
}

void Tstart_f::cxButton2Click() {
    orv::Guarded([&] {
        os::BusyGuard guard("cxButton2");
        if (!guard) return refuseBusy("cxButton2");
        WindowRunSink sink(this);
        orv::TSingleTableDump dump(DbConnection1, DbConnection2, sink);
        // The script held for the restore is what the backup wrote, also when it failed.
        struct Keep {
            Tstart_f* w;
            orv::TSingleTableDump& d;
            ~Keep() {
                w->meSQLLines = d.BackupLines();
                QStringList shown;
                for (const auto& l : w->meSQLLines) shown << QString::fromUtf8(l.data(), qsizetype(l.size()));
                w->meSQL->setPlainText(shown.join('\n'));
            }
        } keep{this, dump};
        dump.Backup(currentSetOneTable(), cbAddDrop->isChecked(), cbQuoteNames->isChecked());
    });
}

void Tstart_f::cxButton3Click() {
    orv::Guarded([&] {
        os::BusyGuard guard("cxButton3");
        if (!guard) return refuseBusy("cxButton3");
        WindowRunSink sink(this);
        orv::TSingleTableDump dump(DbConnection1, DbConnection2, sink);
        dump.Restore(currentSetOneTable(), meSQLLines);
    });
}

// ---------------------------------------------------------------- query-limit window

void Tstart_f::openQueryLimit(int set) {
    orv::Guarded([&] {
        db::ClientDataSet& list = SetList(set);
        if (!list.active() || list.isEmpty()) return;
        list.moveTo(std::min(list.recNo(), list.recordCount() - 1));  // a run leaves the list after its end
        auto window = std::make_unique<Tquery_transfer_f>(this, this);
        query_transfer_f = window.get();
        window->ftable_name = std::string(list.value("table_name").value_or(""));
        window->exec();
    });
}

void Tstart_f::query1Click() { openQueryLimit(1); }
void Tstart_f::querylimit1Click() { openQueryLimit(2); }
void Tstart_f::querylimit2Click() { openQueryLimit(3); }
void Tstart_f::querylimit3Click() { openQueryLimit(4); }

// ---------------------------------------------------------------- in-patient TIFF clearing and tool commands

namespace {
// The clearing's progress on the main window's labels, progress bar and set-4 log.
class ClearingSink : public orv::TableCopySink {
public:
    explicit ClearingSink(Tstart_f* w) : w_(w) {}
    void tableName(const std::string& t) override { w_->lbTableName->setText(QString::fromStdString(t)); }
    void pageText(const std::string& t) override { w_->Label1->setText(QString::fromStdString(t)); }
    void rowText(const std::string& t) override { w_->Label4->setText(QString::fromStdString(t)); }
    void progressMax(int64_t m) override { w_->ProgressBar->setMaximum(int(std::min<int64_t>(m, INT32_MAX))); }
    void progressPosition(int64_t p) override { w_->ProgressBar->setValue(int(std::min<int64_t>(p, INT32_MAX))); }
    void log(const std::string& line) override { w_->cxMemo3->appendPlainText(QString::fromStdString(line)); }

private:
    Tstart_f* w_;
};
}  // namespace

void Tstart_f::tooltif1Click() {
    orv::Guarded([&] {
        os::BusyGuard guard("tooltif1");
        if (!guard) return refuseBusy("tooltif1");
        // The list's own row is the focused one; the model shows where the walk leaves it.
        struct Show {
            orv::TTableListModel* m;
            ~Show() { m->reload(); }
        } show{DataSource4};
        cxButton1->setEnabled(false);
        ClearingSink sink(this);
        orv::TInpatientTiffClearing clearing(routines, sink, dest_database);
        clearing.Run(ClientDataSet4);
        cxButton1->setEnabled(true);
    });
}

void Tstart_f::cxButton10Click() {
    orv::Guarded([&] {
        if (os::BusyGuard::busy()) return refuseBusy("cxButton10");
        auto window = std::make_unique<Ttool_tif_2_pdf_f>(routines);
        window->exec();
    });
}

void Tstart_f::copytiftoNAS1Click() {
    orv::Guarded([&] {
        if (os::BusyGuard::busy()) return refuseBusy("copytiftoNAS1");
        if (!ClientDataSet2.active() || ClientDataSet2.isEmpty()) return;
        // A run leaves the list past its end: its last row is then the current one.
        if (ClientDataSet2.eof()) ClientDataSet2.last();
        auto window = std::make_unique<Texport_tif_to_nas_f>();
        window->ftable_name = std::string(ClientDataSet2.value("table_name").value_or(""));
        window->exec();
    });
}

// ---------------------------------------------------------------- backup and restore tabs
// The work is done by the engines in backup/; these handlers wire the tabs to them. The engines
// report from their own threads: every report is run here on the GUI thread while the engine waits.

std::function<bool(const std::string&)> Tstart_f::Confirm = [](const std::string& q) {
    return QMessageBox::question(QApplication::activeWindow(), "OrvTransferDB", QString::fromStdString(q),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
};
std::function<void(const std::string&)> Tstart_f::ShellOpen = [](const std::string& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
};

namespace {
// A 64-bit count on a bar of 32-bit range (scaled for the display only).
void setBar(QProgressBar* bar, int64_t position, int64_t maximum) {
    auto [pos, max] = orv::backup::ScaleForBar(position, maximum);
    bar->setRange(0, max);
    bar->setValue(std::min(pos, max));
}
void marquee(QProgressBar* bar, bool on) {
    if (on) bar->setRange(0, 0);
    else bar->setRange(0, 100);
}
}  // namespace

void Tstart_f::runOnGui(const std::function<void()>& f) {
    if (QThread::currentThread() == thread()) {
        f();
        return;
    }
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        this,
        [&] {
            try {
                f();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error) std::rethrow_exception(error);
}

class Tstart_f::BackupSink final : public orv::backup::TBackupSink {
public:
    explicit BackupSink(Tstart_f& w) : w(w) {}
    void UpdateThreadStatus(int i, const std::string& table, int percent) override {
        w.runOnGui([&] {
            QProgressBar* bars[] = {w.ProgressBar_1, w.ProgressBar_2, w.ProgressBar_3};
            QLabel* labels[] = {w.Thread_1, w.Thread_2, w.Thread_3};
            if (i < 1 || i > 3) return;
            bars[i - 1]->setValue(percent);
            labels[i - 1]->setText(QString::fromStdString("Table: " + table));
        });
    }
    void UpdateProgress(int32_t done, int32_t total) override {
        w.runOnGui([&] {
            w.ProgressBar_0->setMaximum(total);
            w.ProgressBar_0->setValue(done);
            w.StatusLabel->setText(QString("%1 / %2").arg(done).arg(total));
            w.ProgressBar_0->repaint();
        });
    }
    void WorkerFailed(const std::string&, const std::string&) override {}  // told by Finished
    void PreProgress(int64_t m) override {
        w.runOnGui([&] {
            maxProgress = m;
            setBar(w.TotalPg, 0, m);
        });
    }
    void AddFile(const std::string& f, int64_t size) override {
        w.runOnGui([&] {
            fileSize = size;
            w.StatusLabel->setText(QString::fromStdString("begin zip file = " + f));
            setBar(w.ProgressBar, 0, size);
        });
    }
    void Progress(const std::string&, int64_t arc, int64_t file) override {
        w.runOnGui([&] {
            setBar(w.TotalPg, arc, maxProgress);
            setBar(w.ProgressBar, file, fileSize);
        });
    }
    void Status(const std::string& text) override {
        w.runOnGui([&] { w.StatusLabel->setText(QString::fromStdString(text)); });
    }
    void WriteLogRow(const std::string& computer, const std::string& zip) override {
        w.runOnGui([&] {
            const int32_t id = w.routines.NextMasterSerial("backup_log_id");
            db::Params p;
            p.setInt("fid", id);
            p.set("fdatetime", QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString());
            p.set("fcomputer", computer);
            p.set("ffilename", zip);
            w.DbConnection1.execute("insert into system_backup_log (backup_log_id, backup_datetime, backup_computer, "
                                    "backup_filename) values (:fid, :fdatetime, :fcomputer, :ffilename)",
                                    p);
        });
    }
    void Finished(const orv::backup::TBackupResult& r) override {
        w.runOnGui([&] {
            w.unlockBackup();
            if (r.kind == orv::backup::TBackupResult::Failed) {
                os::showError(r.message);
                return;
            }
            orv::ShowMessage(r.message);
            if (r.kind == orv::backup::TBackupResult::Done) ShellOpen(r.folder);
        });
    }
    Tstart_f& w;
    int64_t maxProgress = 0, fileSize = 0;
};

void Tstart_f::unlockBackup() {
    patchBackupFileName->setReadOnly(false);
    Button_startbackup->setEnabled(true);
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    runGuard_.reset();
}

void Tstart_f::Button_startbackupClick() {
    orv::Guarded([&] {
        auto guard = std::make_unique<os::BusyGuard>("backup");
        if (!*guard) return;
        ListView1->clear();
        patchBackupFileName->setReadOnly(true);
        Button_startbackup->setEnabled(false);
        ProgressBar_0->setValue(0);
        for (QProgressBar* b : {ProgressBar_1, ProgressBar_2, ProgressBar_3}) {
            b->setRange(0, 100);
            b->setValue(0);
        }
        TotalPg->setValue(0);
        QApplication::setOverrideCursor(Qt::WaitCursor);
        runGuard_ = std::move(guard);
        try {
            if (!backupSink_) backupSink_ = std::make_unique<BackupSink>(*this);
            if (!BackupCommand) BackupCommand = std::make_unique<orv::backup::TBackupCommand>(*Archiver7z1, *backupSink_);
            orv::backup::TBackupSettings st;
            st.source = DbConnection1.params();
            st.zipFileName = ZipFileName;
            st.tempDir = os::privateTempDir();
            st.computer = flocalhostname + " [auto]";
            st.dumper = orv::backup::MakeDbDumper;
            const auto slash = ZipFileName.rfind('/');
            if (slash != std::string::npos) orv::backup::MakePrivateFolder(ZipFileName.substr(0, slash));
            BackupCommand->Start(st, myconnection1);
        } catch (...) {
            unlockBackup();
            throw;
        }
    });
}

void Tstart_f::Button3Click() {
    orv::Guarded([&] { ShellOpen(patchBackupFileName->text().toStdString()); });
}

void Tstart_f::BackupFileNameEditChange() {
    orv::Guarded([&] {
        // The archive component is not re-entered while a backup packs or a restore runs.
        if (os::BusyGuard::busy()) return;
        const std::string f = BackupFileNameEdit->text().toStdString();
        if (orv::backup::CheckBackupFile(f) == orv::backup::TBackupFileCheck::Missing) return;
        Archiver7z1->SZFileName = f;
        Archiver7z1->OnListfile = [this](T7zArchiver* s, const std::string& n, int64_t i, int64_t u, int64_t pk,
                                         int64_t a, int64_t c, const std::string& m, double t) {
            Archiver7z1Listfile(s, n, i, u, pk, a, c, m, t);
        };
        Label1->setText(QString::number(Archiver7z1->List()));
    });
}

void Tstart_f::Archiver7z1Listfile(T7zArchiver*, const std::string& Filename, int64_t Fileindex, int64_t FileSizeU,
                                   int64_t FileSizeP, int64_t Fileattr, int64_t Filecrc, const std::string& Filemethod,
                                   double FileTime) {
    if (Fileattr == 16) {
        orv::ShowMessage("false");
        return;
    }
    const auto slash = Filename.rfind('/');
    auto* row = new QTreeWidgetItem(ListView1);
    // Each value under its own header: Filename, Dir, Attr, FS Packed, FS Unpacked, CRC, Method, ID, Date-Time.
    row->setText(0, QString::fromStdString(slash == std::string::npos ? Filename : Filename.substr(slash + 1)));
    row->setText(1, QString::fromStdString(slash == std::string::npos ? std::string() : Filename.substr(0, slash)));
    row->setText(2, QString::number(Fileattr));
    row->setText(3, QString::number(FileSizeP));
    row->setText(4, QString::number(FileSizeU));
    row->setText(5, QString("%1").arg(quint32(Filecrc), 8, 16, QChar('0')).toUpper());
    row->setText(6, QString::fromStdString(Filemethod));
    row->setText(7, QString::number(Fileindex));
    const QDateTime epoch(QDate(1899, 12, 30), QTime(0, 0));
    row->setText(8, QLocale().toString(epoch.addMSecs(qint64(FileTime * 86400000.0)), QLocale::ShortFormat));
}

class Tstart_f::RestoreSink final : public orv::backup::TRestoreSink {
public:
    explicit RestoreSink(Tstart_f& w) : w(w) {}
    void ExtractStarted() override {
        w.runOnGui([&] {
            marquee(w.ProgressBar4, true);
            w.StatusLabel2->setText("Extracting...");
        });
    }
    void ExtractDone(bool ok, const std::string&) override {
        w.runOnGui([&] {
            marquee(w.ProgressBar4, false);
            w.ProgressBar4->setValue(100);
            w.StatusLabel2->setText(ok ? "Extract completed" : orv::backup::kExtractFailed);
        });
    }
    void FilesListed(const std::vector<std::string>& files) override {
        w.runOnGui([&] {
            w.ListView2->clear();
            w.RestoreList->clear();
            for (const auto& f : files) {
                w.RestoreList->append(QString::fromStdString(f));
                new QTreeWidgetItem(w.ListView2, {QString::fromStdString(f), "Waiting"});
            }
            w.ProgressBar3->setRange(0, int(files.size()));
            w.ProgressBar3->setValue(0);
        });
    }
    void RestoreFileStarted(int i, int total, const std::string& f) override {
        w.runOnGui([&] {
            if (QTreeWidgetItem* row = w.ListView2->topLevelItem(i)) {
                row->setText(1, "Restoring...");
                w.ListView2->setCurrentItem(row);
                w.ListView2->scrollToItem(row);
            }
            w.StatusLabel2->setText(QString::fromStdString("Restoring: " + f + " (" + std::to_string(i + 1) + "/" +
                                                           std::to_string(total) + ")"));
            marquee(w.ProgressBar6, true);
        });
    }
    void RestoreFileDone(int i, int) override {
        w.runOnGui([&] {
            if (QTreeWidgetItem* row = w.ListView2->topLevelItem(i)) row->setText(1, "Done");
            w.ProgressBar3->setValue(i + 1);
            marquee(w.ProgressBar6, false);
            w.ProgressBar6->setValue(100);
        });
    }
    void StatementRefused(const std::string&, const std::string& message) override {
        w.runOnGui([&] { os::showError(message); });  // the restore waits until the box is closed
    }
    void Finished(const orv::backup::TRestoreResult& r) override {
        w.runOnGui([&] {
            w.runGuard_.reset();
            marquee(w.ProgressBar6, false);
            if (r.ok) {
                orv::ShowMessage(r.message);
                return;
            }
            if (QTreeWidgetItem* row = w.ListView2->topLevelItem(r.failedIndex)) row->setText(1, "Failed");
            os::showError(r.message);
        });
    }
    Tstart_f& w;
};

void Tstart_f::Button2Click() {
    orv::Guarded([&] {
        const std::string f = BackupFileNameEdit->text().toStdString();
        switch (orv::backup::CheckBackupFile(f)) {
        case orv::backup::TBackupFileCheck::Missing: orv::ShowMessage("Invalid backup file"); return;
        case orv::backup::TBackupFileCheck::NotABackup: orv::ShowMessage("No backup found"); return;
        case orv::backup::TBackupFileCheck::Accepted: break;
        }
        if (Confirm("Please confirm restore database ?")) StartRestore();
    });
}

void Tstart_f::StartRestore() {
    auto guard = std::make_unique<os::BusyGuard>("restore");
    if (!*guard) return;
    runGuard_ = std::move(guard);
    try {
        if (!restoreSink_) restoreSink_ = std::make_unique<RestoreSink>(*this);
        if (!RestoreCommand) RestoreCommand = std::make_unique<orv::backup::TRestoreCommand>(*restoreSink_);
        orv::backup::TRestoreSettings st;
        st.source = DbConnection1.params();
        st.archive = BackupFileNameEdit->text().toStdString();
        st.tempDir = os::privateTempDir();
        st.refusedLog = os::joinPath(os::backupDir(), "restore_refused.log");
        RestoreCommand->Start(st, myconnection1);
    } catch (...) {
        runGuard_.reset();
        throw;
    }
}

// ---------------------------------------------------------------- the program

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
    os::setGuiThread();
    os::setGuiCall([](const std::function<void()>& call) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&call] { call(); }, Qt::BlockingQueuedConnection);
    });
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
    const int rc = app.exec();
    os::setGuiCall({});
    return rc;
}
