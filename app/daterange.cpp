#include "app/daterange.h"

#include "app/dbtables.h"
#include "app/tablecopy_rows.h"

#include <map>
#include <memory>

namespace orv {

using copydetail::IsRowRefusal;

namespace {

const char* const kDocumentColumns[] = {"year_month_id", "year_en", "month", "hn", "vn", "spclty", "count_page"};
const char* const kVisitColumns[] = {"vn",        "hn",    "spclty",     "vstdate",    "staff",      "year",
                                     "month",     "scan_date", "count_page", "last_update", "table_name", "computer"};

bool SafeNamePart(db::ValueView v) {
    if (!v || v->empty()) return false;
    for (char c : *v)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// " WHERE vstdate >= :fd1 AND vstdate <= :fd2", each side only when it has a date.
std::string RangeWhere(const VisitDateRange& r, db::Params& p) {
    std::string w;
    if (!r.first.empty()) {
        w += " WHERE vstdate >= :fd1";
        p.set("fd1", r.first);
    }
    if (!r.last.empty()) {
        w += w.empty() ? " WHERE " : " AND ";
        w += "vstdate <= :fd2";
        p.set("fd2", r.last);
    }
    return w;
}


std::string Hex(std::string_view bytes) {
    std::string out = "X'";
    db::appendHex(out, bytes);
    return out + "'";
}

// A value read on one link, written into a statement for the other: in the character set it
// arrived in (its column's), as hexadecimal bytes, so neither link's set nor its escaping matters.
std::string CrossLiteral(db::Connection& from, const db::FieldInfo& field, db::Connection& to, db::ValueView v) {
    if (!v) return "NULL";
    db::ValueForm form = db::valueFormFor(from, field);
    if (form.kind == db::BindKind::Text) return to.literal(v);
    std::string p = form.placeholder;
    return p.replace(p.find('?'), 1, Hex(*v));
}

// " WHERE vn <=> ... AND hn <=> ... AND spclty <=> ..." for a visit read on `from`, run on `to`.
std::string SameVisitOn(db::Connection& from, const db::DataPacket& rows, size_t row, size_t vn, size_t hn, size_t sp,
                        db::Connection& to) {
    const auto& f = rows.fields();
    return " WHERE vn <=> " + CrossLiteral(from, f[vn], to, rows.value(row, vn)) + " AND hn <=> " +
           CrossLiteral(from, f[hn], to, rows.value(row, hn)) + " AND spclty <=> " +
           CrossLiteral(from, f[sp], to, rows.value(row, sp));
}


bool DestinationHas(db::Connection& dst, const std::string& table) {
    db::Params p;
    p.set("ftable_name", table);
    return dst.query("SELECT 1 FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = :ftable_name",
                     p).rowCount() > 0;
}

std::string Shown(db::ValueView v) { return v ? std::string(*v) : std::string(); }

}  // namespace

std::string VisitTableName(db::ValueView year, db::ValueView month) {
    if (!SafeNamePart(year) || !SafeNamePart(month)) return {};
    return "orv_" + std::string(*year) + "_" + std::string(*month);
}

TDateRangeCopy::TDateRangeCopy(TSqlRoutines& routines, TableCopySink& sink, std::string destDatabase)
    : routines_(routines), sink_(sink), destDatabase_(std::move(destDatabase)) {}

VisitSearchResult TDateRangeCopy::Search(const VisitDateRange& range, bool onlyMissing) {
    VisitSearchResult result;
    db::Connection& src = routines_.DbConnection1();
    db::Connection& dst = routines_.DbConnection2();
    os::pump(routines_.pump());
    db::Params dp;
    // A destination that has no visit register yet has no visits (the copy creates it).
    if (DestinationHas(dst, "orv_visit_opd"))
        result.destinationKeys = dst.query(
            "SELECT concat(vn,hn,spclty) as check_field, vn, hn, spclty FROM orv_visit_opd" + RangeWhere(range, dp), dp);
    const db::DataPacket& keys = result.destinationKeys;
    if (keys.rowCount() == 0) result.exclusionLines.push_back("0");
    for (size_t r = 0; r < keys.rowCount(); ++r)
        result.exclusionLines.push_back(std::string(r ? "," : "") + "\"" + Shown(keys.value(r, 0)) + "\"");

    os::pump(routines_.pump());
    db::Params sp;
    std::string sql = "SELECT * FROM orv_visit_opd" + RangeWhere(range, sp);
    if (onlyMissing && keys.rowCount() > 0) {
        // The destination's visits, each value as the bytes it arrived in, compared NULL-safely.
        std::string list;
        for (size_t r = 0; r < keys.rowCount(); ++r)
            list += (r ? " OR (" : "(") + SameVisitOn(dst, keys, r, 1, 2, 3, src).substr(7) + ")";
        sql += std::string(sql.find(" WHERE ") == std::string::npos ? " WHERE " : " AND ") + "NOT (" + list + ")";
    }
    result.visits = src.query(sql, sp);
    return result;
}

VisitCopyResult TDateRangeCopy::Copy(const db::DataPacket& visits, bool skipExisting) {
    // A lost link says which visit was being copied.
    step_ = "copying the visits";
    try {
        return CopyVisits(visits, skipExisting);
    } catch (const db::Error& e) {
        throw e.withStep(step_);
    }
}

VisitCopyResult TDateRangeCopy::CopyVisits(const db::DataPacket& visits, bool skipExisting) {
    VisitCopyResult result;
    db::Connection& src = routines_.DbConnection1();
    db::Connection& dst = routines_.DbConnection2();
    TableCopyEngine engine(routines_, sink_);
    auto pump = [this] { os::pump(routines_.pump()); };
    auto col = [&](const char* name) {
        int i = visits.fieldIndex(name);
        if (i < 0) throw db::Error(db::kErrNoField, "HY000", std::string("Field '") + name + "' not found");
        return static_cast<size_t>(i);
    };
    if (visits.rowCount() == 0) return result;
    // The register and the counter, made on a destination that has neither yet.
    engine.PrepareSlaveTable("orv_visit_opd", destDatabase_, ExistenceQuery::Ungrouped);
    engine.PrepareSlaveTable("serial", destDatabase_, ExistenceQuery::Ungrouped);
    const size_t cVn = col("vn"), cHn = col("hn"), cSp = col("spclty"), cYear = col("year"), cMonth = col("month");
    std::vector<size_t> visitCols;
    for (const char* c : kVisitColumns) visitCols.push_back(col(c));

    // An INSERT, or an UPDATE of the row whose year_month_id is the last value; each value
    // travels in the form its source column gives it (the character set it arrived in).
    auto write = [&](const std::string& table, const std::vector<std::string>& columns,
                     const std::vector<db::ValueView>& values, const std::vector<db::ValueForm>& forms, bool update,
                     const std::string& sameVisit = {}) {
        const std::string qt = QuoteIdent(table);
        std::string sql;
        if (!update) {
            sql = "INSERT INTO " + qt + " (";
            for (size_t i = 0; i < columns.size(); ++i) sql += (i ? "," : "") + QuoteIdent(columns[i]);
            sql += ") VALUES (";
            for (size_t i = 0; i < columns.size(); ++i) sql += (i ? "," : "") + forms[i].placeholder;
            sql += ")";
        } else {
            sql = "UPDATE " + qt + " SET ";
            for (size_t i = 0; i < columns.size(); ++i)
                sql += (i ? "," : "") + QuoteIdent(columns[i]) + "=" + forms[i].placeholder;
            sql += " WHERE year_month_id = " + forms[columns.size()].placeholder + sameVisit + " LIMIT 1";
        }
        db::PreparedStatement s = dst.prepare(sql);
        for (size_t i = 0; i < values.size(); ++i) s.bind(i, values[i], forms[i].kind);
        s.execute();
    };

    for (size_t v = 0; v < visits.rowCount(); ++v) {
        ++result.visits;
        const db::ValueView vn = visits.value(v, cVn), hn = visits.value(v, cHn), spclty = visits.value(v, cSp);
        const std::string t = VisitTableName(visits.value(v, cYear), visits.value(v, cMonth));
        step_ = "copying the visit " + Shown(vn);
        pump();
        if (t.empty()) {
            ++result.refusedNames;
            sink_.log("    visit " + Shown(vn) + "/" + Shown(hn) + "/" + Shown(spclty) + ": year '" +
                      Shown(visits.value(v, cYear)) + "' and month '" + Shown(visits.value(v, cMonth)) +
                      "' make no table name; not copied");
            continue;
        }
        engine.PrepareSlaveTable(t, destDatabase_, ExistenceQuery::Ungrouped);
        const std::string qt = QuoteIdent(t);

        sink_.pageText("select * from " + t + "  where vn=\"" + Shown(vn) + "\"  and hn=\"" + Shown(hn) +
                       "\"  and spclty =\"" + Shown(spclty) + "\" ");
        db::DataPacket docs = src.query("SELECT * FROM " + qt + SameVisitOn(src, visits, v, cVn, cHn, cSp, src));
        sink_.progressMax(static_cast<int64_t>(docs.rowCount()));
        sink_.progressPosition(0);
        sink_.rowText("0");
        std::vector<size_t> docCols;
        for (const char* c : kDocumentColumns) {
            int i = docs.fieldIndex(c);
            if (i < 0) throw db::Error(db::kErrNoField, "HY000", std::string("Field '") + c + "' not found (" + t + ")");
            docCols.push_back(static_cast<size_t>(i));
        }
        const int cImage = docs.fieldIndex("image"), cPdf = docs.fieldIndex("pdf");
        const size_t cKey = docCols[0];
        db::ValueForm keyForm = db::valueFormFor(src, docs.fields()[cKey]);

        bool reached = false;  // one of the visit's documents is on the destination
        for (size_t d = 0; d < docs.rowCount(); ++d) {
            pump();
            sink_.progressPosition(static_cast<int64_t>(d + 1));
            pump();
            const db::ValueView key = docs.value(d, cKey);
            db::Params kp;
            kp.set("fkey", db::toValue(key), keyForm.kind == db::BindKind::Binary ? db::ParamKind::Binary : db::ParamKind::String);
            // The destination's row of that key is this document only when it belongs to the
            // same visit; another visit's document under the key is left alone.
            db::DataPacket held = dst.query("SELECT vn, hn, spclty FROM " + qt + " WHERE year_month_id <=> :fkey LIMIT 1", kp);
            const bool exists = held.rowCount() > 0;
            if (exists &&
                dst.query("SELECT 1 FROM " + qt + SameVisitOn(src, docs, d, docCols[4], docCols[3], docCols[5], dst) +
                              " AND year_month_id <=> :fkey LIMIT 1",
                          kp)
                        .rowCount() == 0) {
                ++result.documentsCollided;
                sink_.log("    " + t + ": year_month_id = " + Shown(key) + " of visit " + Shown(vn) + "/" + Shown(hn) + "/" +
                          Shown(spclty) + " is held on the destination by the document of visit " +
                          Shown(held.value(0, 0)) + "/" + Shown(held.value(0, 1)) + "/" + Shown(held.value(0, 2)) +
                          "; left alone, not copied");
                continue;
            }
            if (exists && skipExisting) {
                ++result.documentsSkipped;
            } else {
                std::vector<std::string> columns(std::begin(kDocumentColumns), std::end(kDocumentColumns));
                std::vector<db::ValueView> values;
                std::vector<db::ValueForm> forms;
                for (size_t c : docCols) {
                    values.push_back(docs.value(d, c));
                    forms.push_back(db::valueFormFor(src, docs.fields()[c]));
                }
                // An empty or NULL blob leaves the destination's column as it is.
                bool withPdf = false;
                for (int c : {cImage, cPdf}) {
                    if (c < 0) continue;
                    auto b = docs.value(d, static_cast<size_t>(c));
                    if (!b || b->empty()) continue;
                    columns.push_back(docs.fields()[static_cast<size_t>(c)].name);
                    values.push_back(b);
                    forms.push_back(db::valueFormFor(src, docs.fields()[static_cast<size_t>(c)]));
                    withPdf = c == cPdf;
                }
                auto run = [&](size_t n) {
                    std::vector<std::string> cols(columns.begin(), columns.begin() + static_cast<long>(n));
                    std::vector<db::ValueView> vals(values.begin(), values.begin() + static_cast<long>(n));
                    std::vector<db::ValueForm> fms(forms.begin(), forms.begin() + static_cast<long>(n));
                    if (exists) {
                        vals.push_back(key);
                        fms.push_back(forms[0]);
                    }
                    // An overwrite names the visit too: never another visit's document.
                    write(t, cols, vals, fms, exists,
                          " AND" + SameVisitOn(src, docs, d, docCols[4], docCols[3], docCols[5], dst).substr(6));
                };
                try {
                    run(columns.size());
                } catch (const db::Error& e) {
                    if (!withPdf || !IsRowRefusal(e)) throw;
                    // The row goes in without its pdf, which is said.
                    ++result.pdfFailed;
                    sink_.log("    " + t + ": pdf not copied, year_month_id = " + Shown(key) + ": " + e.what());
                    run(columns.size() - 1);
                }
                ++(exists ? result.documentsOverwritten : result.documentsInserted);
            }
            reached = true;
        }
        // The visit row follows the visit's documents, once every one of them was handled and
        // one is on the destination: a copy that stops within a visit leaves no visit row, so
        // the next search of the visits the destination lacks lists the visit again.
        if (reached) {
            const bool have =
                dst.query("SELECT 1 FROM orv_visit_opd" + SameVisitOn(src, visits, v, cVn, cHn, cSp, dst) + " LIMIT 1")
                    .rowCount() > 0;
            if (!have) {
                const std::string id = std::to_string(routines_.NextSlaveSerial("visit_opd_id"));
                std::vector<std::string> columns{"visit_opd_id"};
                std::vector<db::ValueView> values{std::string_view(id)};
                std::vector<db::ValueForm> forms{db::ValueForm{}};
                for (size_t i = 0; i < visitCols.size(); ++i) {
                    columns.push_back(kVisitColumns[i]);
                    values.push_back(visits.value(v, visitCols[i]));
                    forms.push_back(db::valueFormFor(src, visits.fields()[visitCols[i]]));
                }
                write("orv_visit_opd", columns, values, forms, false);
                ++result.visitsInserted;
            }
        }
    }
    if (result.pdfFailed > 0) sink_.log("    " + std::to_string(result.pdfFailed) + " pdf not copied");
    return result;
}

}  // namespace orv
