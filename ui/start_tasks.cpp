// The main window's tasks tab and tool commands: the TIFF-to-PDF tool window, the export window
// (the set-2 list's menu), and the in-patient TIFF clearing of set 4.
#include "ui/start_u.h"

#include "app/messages.h"
#include "app/tiffclearing.h"
#include "ui/commandrunner.h"
#include "ui/commandsinks.h"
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

void Tstart_f::clearInpatientTiffs(std::unique_ptr<os::BusyGuard> guard) {
    // The walk goes over a copy of the list from its current row; the window's list takes it back
    // at the end, and the grid shows where the walk left it.
    auto list = std::make_shared<db::ClientDataSet>(ClientDataSet4);
    StartWanted(false);
    auto sink = postedSink(3);
    const std::string destDb = dest_database;
    runCommand(
        std::move(guard), sink, 3,
        [list, sink, destDb](orv::ui::TCommandContext& ctx) {
            orv::TInpatientTiffClearing clearing(ctx.routines, *sink, destDb);
            clearing.Run(*list);
        },
        [this, list](const orv::ui::CommandOutcome& outcome) {
            ClientDataSet4 = *list;
            DataSource4->reload();
            if (outcome.kind == orv::ui::CommandOutcome::Kind::Done) startWanted_ = true;
        });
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
