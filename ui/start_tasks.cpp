// The main window's tasks tab and tool commands: the TIFF-to-PDF tool window, the export window
// (the set-2 list's menu), and the in-patient TIFF clearing of set 4.
#include "ui/start_u.h"

#include "app/messages.h"
#include "app/tiffclearing.h"
#include "ui/export_tif_to_nas_u.h"
#include "ui/formbuild.h"
#include "ui/progresssink.h"
#include "ui/tool_tif_2_pdf_u.h"

#include <QGroupBox>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

using namespace orv::ui;

QWidget* Tstart_f::buildTasksTab() {
    cxTabSheet9 = named(new QWidget, "cxTabSheet9");
    auto* v = new QVBoxLayout(cxTabSheet9);
    auto* g = new QGroupBox("Tool", cxTabSheet9);
    auto* gv = new QVBoxLayout(g);
    cxButton10 = button(g, "cxButton10", "Tool โอนย้าย ( tif 2 pdf )");
    gv->addWidget(cxButton10);
    gv->addStretch();
    v->addWidget(g);
    v->addStretch();
    connect(cxButton10, &QPushButton::clicked, this, &Tstart_f::cxButton10Click);

    PopupMenu_tif = named(new QMenu(this), "PopupMenu_tif");
    copytiftoNAS1 = item(PopupMenu_tif, "copytiftoNAS1", "ส่งออก tif to NAS");
    copytiftoNAS1->setEnabled(false);
    connect(copytiftoNAS1, &QAction::triggered, this, &Tstart_f::copytiftoNAS1Click);
    return cxTabSheet9;
}

void Tstart_f::clearInpatientTiffs() {
    // The list's own row is the focused one; the model shows where the walk leaves it.
    struct Show {
        orv::TTableListModel* m;
        ~Show() { m->reload(); }
    } show{DataSource4};
    cxButton1->setEnabled(false);
    orv::ui::WindowProgressSink sink(progressControls(3));
    orv::TInpatientTiffClearing clearing(routines, sink, dest_database);
    clearing.Run(ClientDataSet4);
    sink.finished();
    cxButton1->setEnabled(true);
}

void Tstart_f::openToolWindow() {
    auto window = std::make_unique<Ttool_tif_2_pdf_f>(routines);
    window->exec();
}

void Tstart_f::openExportWindow() {
    if (!ClientDataSet2.active() || ClientDataSet2.isEmpty()) return;
    // A run leaves the list past its end: its last row is then the current one.
    if (ClientDataSet2.eof()) ClientDataSet2.last();
    auto window = std::make_unique<Texport_tif_to_nas_f>();
    window->ftable_name = std::string(ClientDataSet2.value("table_name").value_or(""));
    window->exec();
}
