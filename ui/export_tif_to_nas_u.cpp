#include "ui/export_tif_to_nas_u.h"

#include "app/messages.h"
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

Texport_tif_to_nas_f* export_tif_to_nas_f = nullptr;

class Texport_tif_to_nas_f::Sink : public orv::tools::NasExportSink {
public:
    explicit Sink(Texport_tif_to_nas_f* w) : w_(w) {}
    void log(const std::string& line) override { w_->cxMemo1->appendPlainText(QString::fromStdString(line)); }
    void progress(int64_t done, int64_t total) override {
        w_->ProgressBar->setMaximum(int(std::min<int64_t>(total, INT32_MAX)));
        w_->ProgressBar->setValue(int(std::min<int64_t>(done, INT32_MAX)));
    }

private:
    Texport_tif_to_nas_f* w_;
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
    buttons->addStretch();
    buttons->addWidget(cxButton2);
    buttons->addWidget(cxButton1);
    v->addLayout(buttons);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(100);
    Timer1->setSingleShot(false);

    connect(cxButton2, &QPushButton::clicked, this, &Texport_tif_to_nas_f::cxButton2Click);
    connect(cxButton1, &QPushButton::clicked, this, &Texport_tif_to_nas_f::cxButton1Click);
    connect(patchBACKUPButton, &QToolButton::clicked, this, &Texport_tif_to_nas_f::patchBACKUPButtonClick);
    connect(Timer1, &QTimer::timeout, this, &Texport_tif_to_nas_f::Timer1Timer);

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
    if (restored_ && !saved_) orv::Guarded([&] { saveStoredValues(); });
    if (export_tif_to_nas_f == this) export_tif_to_nas_f = nullptr;
}

void Texport_tif_to_nas_f::showEvent(QShowEvent* event) {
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

void Texport_tif_to_nas_f::done(int result) {
    // The export pumps messages: the window stays open until it has finished.
    if (running_) return;
    orv::Guarded([&] { saveStoredValues(); });
    QDialog::done(result);
}

void Texport_tif_to_nas_f::FormShow() {
    orv::Guarded([&] {
        cxLabel_table->setText(QString::fromStdString(ftable_name));
        Timer1->start();
    });
}

void Texport_tif_to_nas_f::showRows() {
    DbQuery_load->removeRows(0, DbQuery_load->rowCount());
    if (!engine_) return;
    const db::DataPacket& rows = engine_->rows();
    DbQuery_load->setRowCount(int(rows.rowCount()));
    for (size_t r = 0; r < rows.rowCount(); ++r)
        for (int c = 0; c < 4; ++c) {
            auto* it = new QStandardItem(orv::TDataSetModel::CellText(start_f->DbConnection1, rows, r, size_t(c) + 1));
            DbQuery_load->setItem(int(r), c, it);
        }
}

void Texport_tif_to_nas_f::Timer1Timer() {
    orv::Guarded([&] {
        Timer1->stop();
        if (!start_f) return;
        engine_ = std::make_unique<orv::tools::TNasExport>(start_f->DbConnection1, ftable_name, *sink_,
                                                           [] { QCoreApplication::processEvents(); });
        engine_->LoadRows();
        showRows();
    });
}

void Texport_tif_to_nas_f::cxButton2Click() {
    orv::Guarded([&] {
        if (!engine_ || running_) return;
        os::BusyGuard guard("export_tif_to_nas");
        if (!guard) return;
        running_ = true;
        struct Done {
            Texport_tif_to_nas_f* w;
            ~Done() {
                w->running_ = false;
                w->cxButton2->setEnabled(true);
                w->cxButton1->setEnabled(true);
            }
        } done{this};
        cxButton2->setEnabled(false);
        cxButton1->setEnabled(false);
        orv::tools::NasExportOptions options;
        options.folder = patchBACKUP->text().toStdString();
        options.clearTiff = cxCheckBox1->isChecked();
        last_ = engine_->Export(options);
        engine_->LoadRows();
        showRows();
    });
}

void Texport_tif_to_nas_f::cxButton1Click() {
    orv::Guarded([&] { close(); });
}

void Texport_tif_to_nas_f::patchBACKUPButtonClick() {
    orv::Guarded([&] {
        QString dir = QFileDialog::getExistingDirectory(this, "โฟรเดอร์ Backup", patchBACKUP->text());
        if (!dir.isEmpty()) patchBACKUP->setText(dir);
    });
}
