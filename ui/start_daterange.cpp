// The main window's date-range tab: the two date edits, the search and the visit grid, and the
// copy of the found visits to the destination.
#include "ui/start_u.h"

#include "app/messages.h"
#include "app/daterange.h"
#include "ui/commandrunner.h"
#include "ui/commandsinks.h"
#include "ui/formbuild.h"
#include "ui/progresssink.h"

#include <QCheckBox>
#include <QApplication>
#include <QDateEdit>
#include <QHash>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace orv::ui;

namespace {

const QDate kClearedDate(1900, 1, 1);

std::string RangeDate(const QDateEdit* d) {
    return d->date() == d->minimumDate() ? std::string() : d->date().toString("yyyy-MM-dd").toStdString();
}

// Typing into a date edit. A whole date typed over the whole text (selected, or a cleared edit
// shown blank) takes as typed, whatever the edit showed before: its digits are taken year, month
// and day in turn (separators optional, a one-digit month or day closed by a separator or by
// Tab/Enter), each part shown as it completes; a part the calendar does not have is refused
// with a beep and may be typed again. Otherwise typing replaces the section the cursor is in;
// a section already full (the four digits of a year) is selected before the digit goes in, where
// the edit would otherwise refuse a fifth digit.
class TypedDateEntry : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* o, QEvent* ev) override {
        auto* d = qobject_cast<QDateEdit*>(o);
        if (!d) return false;
        if (ev->type() == QEvent::FocusOut) entries_.remove(d);
        if (ev->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(ev);
        auto* line = d->findChild<QLineEdit*>();
        const QString text = key->text();
        const bool digit = text.size() == 1 && text[0].isDigit();
        Entry& e = entries_[d];
        if (!e.active && digit) {
            const bool whole = line && line->hasSelectedText() && line->selectedText() == line->text();
            if (whole || d->date() == d->minimumDate()) {
                e = Entry{};
                e.active = true;
                e.base = d->date() == d->minimumDate() ? QDate::currentDate() : d->date();
            }
        }
        if (e.active) {
            if (digit) {
                typed(d, e, text[0]);
                return true;
            }
            if (text == "-" || text == "/") {
                closePart(d, e);
                return true;
            }
            if (key->key() == Qt::Key_Backspace) {
                if (!e.digits.isEmpty()) e.digits.chop(1);
                return true;
            }
            if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
                closePart(d, e);
            e.active = false;  // any other key ends the entry and does what it does
            return false;
        }
        if (text == "-" && line) {
            // A full section already moved the cursor on: the typed separator is not a second step.
            const int at = line->hasSelectedText() ? line->selectionStart() : line->cursorPosition();
            return at > 0 && line->text().at(at - 1) == '-';
        }
        if (!digit) return false;
        if (line && !line->hasSelectedText()) {
            const QDateTimeEdit::Section section = d->currentSection();
            const int full = section == QDateTimeEdit::YearSection ? 4 : 2;
            if (d->sectionText(section).trimmed().size() >= full) d->setSelectedSection(section);
        }
        return false;
    }

private:
    struct Entry {
        bool active = false;
        QString digits;  // yyyy, then mm, then dd
        QDate base;      // what the parts not yet typed show
    };
    // A one-digit month or day ended by a separator (or Tab/Enter): read with a leading zero.
    void closePart(QDateEdit* d, Entry& e) {
        const int n = int(e.digits.size());
        if (n == 5 || n == 7) {
            const QChar last = e.digits.back();
            e.digits.chop(1);
            typed(d, e, '0');
            if (int(e.digits.size()) == n) typed(d, e, last);
        }
    }
    void typed(QDateEdit* d, Entry& e, QChar c) {
        e.digits += c;
        const int n = int(e.digits.size());
        const int y = e.digits.left(4).toInt();
        auto show = [&](int year, int month, int day, QDateTimeEdit::Section next) {
            const QDate first(year, month, 1);
            e.base = QDate(year, month, std::min(day, first.daysInMonth()));
            d->setDate(e.base);
            d->setSelectedSection(next);
        };
        if (n == 4) {
            if (y <= kClearedDate.year()) return refuse(e);
            show(y, e.base.month(), e.base.day(), QDateTimeEdit::MonthSection);
        } else if (n == 6) {
            const int m = e.digits.mid(4, 2).toInt();
            if (m < 1 || m > 12) return refuse(e);
            show(y, m, e.base.day(), QDateTimeEdit::DaySection);
        } else if (n == 8) {
            const QDate date(y, e.digits.mid(4, 2).toInt(), e.digits.mid(6, 2).toInt());
            if (!date.isValid()) {
                e.digits.chop(1);  // the day is typed again whole
                return refuse(e);
            }
            d->setDate(date);
            d->setSelectedSection(QDateTimeEdit::DaySection);
            e.active = false;
        } else if (n == 5 && c > '1') {
            closePart(d, e);  // a month's first digit above 1: the month is that digit
        } else if (n == 7 && c > '3') {
            closePart(d, e);
        }
    }
    static void refuse(Entry& e) {
        e.digits.chop(1);
        QApplication::beep();
    }
    QHash<QObject*, Entry> entries_;
};

}  // namespace

QWidget* Tstart_f::buildDateRangeTab() {
    cxTabSheet6 = named(new QWidget, "cxTabSheet6");
    auto* v = new QVBoxLayout(cxTabSheet6);
    auto* row = new QHBoxLayout;
    vstdate1 = named(new QDateEdit(QDate::currentDate(), cxTabSheet6), "vstdate1");
    vstdate2 = named(new QDateEdit(QDate::currentDate(), cxTabSheet6), "vstdate2");
    auto* typing = new TypedDateEntry(cxTabSheet6);
    for (QDateEdit* d : {vstdate1, vstdate2}) {
        d->installEventFilter(typing);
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
    // Columns fit their contents (a visit number is never cut); the last takes what is left.
    cxGrid5->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    cxGrid5->horizontalHeader()->setStretchLastSection(true);
    cxGrid5Footer = label(cxTabSheet6, "cxGrid5Footer", "0");
    h->addWidget(visit_opd_id_log, 1);
    auto* gridBox = new QVBoxLayout;
    gridBox->addWidget(cxGrid5, 1);
    gridBox->addWidget(cxGrid5Footer);
    h->addLayout(gridBox, 4);
    v->addLayout(h, 1);
    // The copy's progress: the visit being copied and its documents.
    auto* copyRow = new QHBoxLayout;
    vstdateCopyLabel = label(cxTabSheet6, "vstdateCopyLabel", "");
    vstdateCopyBar = named(new QProgressBar(cxTabSheet6), "vstdateCopyBar");
    vstdateCopyBar->setValue(0);
    copyRow->addWidget(vstdateCopyLabel);
    copyRow->addWidget(vstdateCopyBar, 1);
    v->addLayout(copyRow);
    PopupMenu_vstdate = named(new QMenu(this), "PopupMenu_vstdate");
    slave1 = item(PopupMenu_vstdate, "slave1", "โอนข้อมูลนี้ไปยังฐาน slave");
    connect(cxGrid5, &QWidget::customContextMenuRequested, PopupMenu_vstdate,
            [this](const QPoint& p) { PopupMenu_vstdate->popup(cxGrid5->viewport()->mapToGlobal(p)); });
    connect(cxButton4, &QPushButton::clicked, this, &Tstart_f::cxButton4Click);
    connect(slave1, &QAction::triggered, this, &Tstart_f::slave1Click);
    return cxTabSheet6;
}

void Tstart_f::searchVisits() {
    orv::ui::WindowProgressSink sink(progressControls());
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
}

namespace {

// The copy's reports on the date-range tab: a bar for the documents of the visit being copied,
// a label counting the visits, and the log lines in the tab's memo.
class DateRangeCopySink final : public orv::ui::WindowProgressSink {
public:
    DateRangeCopySink(const orv::ui::ProgressControls& c, QLabel* visitLabel, size_t visits)
        : WindowProgressSink(c), label_(visitLabel), visits_(visits) {}
    void progressMax(int64_t m) override {  // one call for each visit's documents
        ++visit_;
        label_->setText(QString("visit %1 / %2").arg(visit_).arg(visits_));
        WindowProgressSink::progressMax(m);
    }

private:
    QLabel* label_;
    size_t visits_, visit_ = 0;
};

}  // namespace

std::string Tstart_f::VisitCopyLine(const orv::VisitCopyResult& r) {
    std::string line = "Copy finished: " + std::to_string(r.visits) + " visits (" + std::to_string(r.visitsInserted) +
                       " new on the destination); documents: " + std::to_string(r.documentsInserted) + " copied, " +
                       std::to_string(r.documentsOverwritten) + " overwritten, " + std::to_string(r.documentsSkipped) +
                       " skipped (already there), " + std::to_string(r.documentsCollided) +
                       " kept (their key belongs to another visit)";
    if (r.pdfFailed) line += ", " + std::to_string(r.pdfFailed) + " pdf not copied";
    if (r.refusedNames) line += ", " + std::to_string(r.refusedNames) + " visits without a valid table name";
    return line + ".";
}

void Tstart_f::copyVisits(std::unique_ptr<os::BusyGuard> guard) {
    if (!master_cds.active() || master_cds.isEmpty()) return;
    auto visits = std::make_shared<db::DataPacket>(master_cds.data());
    orv::ui::ProgressControls c;
    c.bar = vstdateCopyBar;
    c.memos[0] = visit_opd_id_log;
    auto shown = std::make_shared<DateRangeCopySink>(c, vstdateCopyLabel, master_cds.recordCount());
    auto sink = std::make_shared<orv::ui::PostedSetRunSink>(shown);
    auto result = std::make_shared<orv::VisitCopyResult>();
    const bool skipExisting = check_duplicate->isChecked();
    const std::string destDb = dest_database;
    runCommand(
        std::move(guard), sink, 1,
        [visits, sink, result, skipExisting, destDb](orv::ui::TCommandContext& ctx) {
            orv::TDateRangeCopy range(ctx.routines, *sink, destDb);
            *result = range.Copy(*visits, skipExisting);
        },
        [this, shown, result](const orv::ui::CommandOutcome& outcome) {
            if (outcome.kind != orv::ui::CommandOutcome::Kind::Done) return;
            shown->finished();
            visit_opd_id_log->appendPlainText(QString::fromStdString(VisitCopyLine(*result)));
        });
}
