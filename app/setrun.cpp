#include "app/setrun.h"

#include "app/clocktext.h"
#include "app/dbtables.h"
#include "app/tablecopy_rows.h"
#include "app/tablerouting.h"


#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <typeinfo>

namespace orv {
namespace {

// The copy engine's lines go to the memo the current table's route writes to.
class MemoSink : public TableCopySink {
public:
    explicit MemoSink(SetRunSink& out) : out_(out) {}
    void tableName(const std::string& t) override { out_.tableName(t); }
    void pageText(const std::string& t) override { out_.pageText(t); }
    void rowText(const std::string& t) override { out_.rowText(t); }
    void progressMax(int64_t m) override { out_.progressMax(m); }
    void progressPosition(int64_t p) override { out_.progressPosition(p); }
    void log(const std::string& line) override { out_.memoLine(memo, line); }
    int memo = 1;

private:
    SetRunSink& out_;
};

// Where a set's copy lines go: generic lines of sets 1, 3 and 4 to cxMemo1; set 2's document
// lines to its own memo; the ipd lines of set 4 to cxMemo3.
int CopyMemo(int set, const TableRoute& route) {
    if (route.copy == TableRoute::Copy::Generic) return 1;
    if (set == 2) return 2;
    if (set == 4) return 3;
    return 1;
}

std::string ClassName(const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
}

std::string StartLine(int set, const std::string& table) {
    if (set == 1) return "start...." + table;
    return "start " + std::to_string(set) + " !...." + table;
}

// The route of a table whose name asks for a document kind, by the source's columns. The
// columns a plain query shows answer it when every column the kind may use is among them (its
// fields then serve the copy as well); otherwise, or when that query is refused, "SHOW COLUMNS",
// which shows invisible columns too, and those of a user who may read only some.
TableRoute RouteDocument(db::Connection& src, RouteContext context, const TableRoute& byName, const std::string& table,
                         bool checkDuplicate) {
    const DocumentKindInfo& info = KindInfo(byName.document.kind);
    std::vector<std::string> used{info.keyColumn, "pdf"};
    used.insert(used.end(), info.columns.begin(), info.columns.end());
    used.insert(used.end(), info.blobs.begin(), info.blobs.end());
    used.insert(used.end(), byName.document.blobs.begin(), byName.document.blobs.end());
    std::optional<std::vector<db::FieldInfo>> fields;
    try {
        fields = src.query("SELECT * FROM " + QuoteIdent(table) + " LIMIT 0").fields();
    } catch (const db::Error& e) {
        if (e.linkError()) throw;
    }
    if (fields) {
        for (const auto& c : used)
            if (copydetail::FieldIndex(*fields, c) < 0) {
                fields.reset();
                break;
            }
    }
    if (fields) {
        std::vector<std::string> names;
        for (const auto& f : *fields) names.push_back(f.name);
        TableRoute route = RouteTable(context, table, names, checkDuplicate);
        if (route.copy == TableRoute::Copy::Document) {
            route.document.sourceColumns = std::move(names);
            route.document.sourceFields = std::move(fields);
            return route;
        }
    }
    std::vector<std::string> columns = copydetail::ReadDestColumns(src, QuoteIdent(table)).names;
    TableRoute route = RouteTable(context, table, columns, checkDuplicate);
    if (route.copy == TableRoute::Copy::Document) route.document.sourceColumns = std::move(columns);
    return route;
}

}  // namespace

int StartFinishMemo(int set) { return set == 1 ? 1 : set == 2 ? 2 : 3; }

TSetRunEngine::TSetRunEngine(TSqlRoutines& routines, SetRunSink& sink, std::string destDatabase, SetRunHooks hooks,
                             CopyLimits limits)
    : routines_(routines), sink_(sink), destDatabase_(std::move(destDatabase)), hooks_(std::move(hooks)),
      limits_(limits) {}

std::string ViewLine(const std::string& tableName) {
    return "    " + tableName + ": a view, not copied";
}

std::string TSetRunEngine::now() const {
    if (hooks_.clock) return hooks_.clock();
    return ClockText();
}

SetRunResult TSetRunEngine::Run(db::ClientDataSet& list, const SetRunOptions& options) {
    const int set = options.set;
    const int memo = StartFinishMemo(set);
    const RouteContext context = SetContext(set);
    SetRunResult result;
    MemoSink copySink(sink_);
    TableCopyEngine engine(routines_, copySink, limits_);
    // The copy session is set up once for the run (each copy's own session then costs nothing),
    // and put back before anything else runs on the connections: the restore step's script and
    // the count refresh at the end.
    std::optional<CopySession> session;
    auto pump = [this] { os::pump(routines_.pump()); };

    sink_.startEnabled(false);
    if (set == 1) sink_.startLabel("Start 1 :" + now());
    const bool active = list.active();
    const size_t rows = active ? list.recordCount() : 0;
    const int targetCol = active ? list.fieldIndex("target") : -1;
    const int nameCol = active ? list.fieldIndex("table_name") : -1;
    if (active && rows > 0 && (targetCol < 0 || nameCol < 0))
        throw db::Error(db::kErrNoField, "HY000", "the table list has no target or table_name column");

    // A view has no rows of its own to copy, and its definition names the source's tables: it is
    // left out, said so, and the run goes on.
    std::set<std::string> views;
    if (rows > 0) {
        db::DataPacket v = db::inStep("reading the source's list of views", [&] {
            return routines_.DbConnection1().query(
                "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND table_type = 'VIEW'");
        });
        for (size_t r = 0; r < v.rowCount(); ++r)
            if (auto n = v.value(r, 0)) views.emplace(*n);
    }

    for (size_t i = 0; i < rows; ++i) {
        if (set == 1) pump();
        // The list may not change under the run (the window refuses edits while it runs), but
        // its length is read again in case a refresh reloaded it.
        if (i >= list.recordCount()) break;
        list.moveTo(i);
        db::ValueView target = list.value(static_cast<size_t>(targetCol));
        if (!target || *target != "1") continue;
        const std::string table(list.value(static_cast<size_t>(nameCol)).value_or(""));
        ++result.ticked;
        sink_.memoLine(memo, StartLine(set, table));
        sink_.tableStarted(table);

        TableRoute route = RouteTable(context, table, options.checkDuplicate);
        copySink.memo = CopyMemo(set, route);
        if (views.count(table)) {
            sink_.memoLine(copySink.memo, ViewLine(table));
            ++result.views;
            continue;
        }
        try {
            // A document kind only for a table that has the kind's columns.
            if (route.copy == TableRoute::Copy::Document) {
                route = RouteDocument(routines_.DbConnection1(), context, route, table, options.checkDuplicate);
                copySink.memo = CopyMemo(set, route);
            }
            if (!session) session.emplace(&routines_.DbConnection1(), routines_.DbConnection2());
            switch (route.copy) {
            case TableRoute::Copy::Generic:
                if (set == 1) pump();
                engine.PrepareSlaveTable(table, destDatabase_, route.existence);
                if (route.unknownKind && hooks_.restoreScript) {
                    session.reset();
                    sink_.progressPosition(0);
                    try {
                        sink_.tableName("");
                        hooks_.restoreScript(table);
                    } catch (const std::exception& e) {
                        sink_.memoLine(1, "Class...." + ClassName(e) + " error" + e.what());
                    }
                    sink_.progressPosition(0);
                }
                if (!route.note.empty()) {
                    sink_.memoLine(copySink.memo, route.note);
                    ++result.namedLikeDocuments;
                }
                engine.CopyTableToSlave(table, route.format, result.generic);
                break;
            case TableRoute::Copy::Document:
                sink_.progressPosition(0);
                engine.PrepareSlaveTable(table, destDatabase_, route.existence);
                if (set == 2 || set == 4) pump();
                engine.CopyDocumentTable(table, route.document);
                ++result.documents;
                break;
            }
        } catch (const os::Stopped&) {
            throw;  // the user's stop: the window says where it stopped
        } catch (const db::Error& e) {
            if (e.code() == db::kErrStopped) throw;
            // A lost link says which table it was copying.
            const db::Error told = e.withStep("copying the table " + table);
            sink_.memoLine(memo, "error...." + table + " : " + told.what());
            throw told;
        } catch (const std::exception& e) {
            sink_.memoLine(memo, "error...." + table + " : " + e.what());
            throw;
        }
    }
    session.reset();
    if (active) {
        if (rows > 0) list.moveTo(list.recordCount() - 1);
        if (!list.isEmpty()) list.next();
    }

    if (set == 1) {
        const std::string finish = "Finish :" + now();
        sink_.finishLabel(finish);
        sink_.memoLine(memo, "Finish 1 !...." + finish);
    } else {
        sink_.memoLine(memo, "Finish " + std::to_string(set) + " !...." + now());
    }
    result.finished = true;
    sink_.startEnabled(true);
    if ((set != 1 || options.refreshAfter) && hooks_.refreshCounts) hooks_.refreshCounts();
    return result;
}

}  // namespace orv
