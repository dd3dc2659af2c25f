/*
 * Decides, for each table of a set run or of the query-limit window, whether it is copied by the
 * generic copy or by a document copy, and with which options. The name-only RouteTable dispatches
 * on the context. Set 1 and the window share SetOneRule, which reads a two-character kind marker
 * from position 5. Set 2 always goes to hn, set 3 is always generic, and set 4 looks for an ipd
 * marker. The column-aware RouteTable applies the name rule first, then falls back to the
 * context's generic route, with a note, when MissingColumn finds a required column absent.
 */
#include "app/tablerouting.h"

#include "app/dbtables.h"
#include "platform/db/field.h"

namespace orv {
namespace {

// True only for exactly two characters that are both ASCII 0-9, so "7", "1a" and "123" all fail.
bool TwoDigits(const std::string& s) {
    return s.size() == 2 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9';
}

// Folds only ASCII A-Z, so the markers compare without regard to case while the bytes of Thai or
// other multibyte text pass through unchanged.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Every document route checks existence with the grouped query; callers set the kind-specific
// options on the returned route.
TableRoute Document(DocumentKind kind, int pageSize) {
    TableRoute r;
    r.copy = TableRoute::Copy::Document;
    r.existence = ExistenceQuery::Grouped;
    r.document.kind = kind;
    r.document.pageSize = pageSize;
    return r;
}

TableRoute Generic(ExistenceQuery existence, GenericLogFormat format) {
    TableRoute r;
    r.existence = existence;
    r.format = format;
    return r;
}

// Set 1 and the query-limit window.
TableRoute SetOneRule(std::string_view name, bool queryLimit, bool checkDuplicate) {
    // A name that is neither kHnDataTable nor ends in two digits gets the plain ungrouped generic
    // copy, without a note.
    if (!LooksLikeDocumentTable(name)) return Generic(ExistenceQuery::Ungrouped, GenericLogFormat::A);
    // The kind marker is the two characters NameMid takes from position 5, lowered, so "IP" and
    // "ip" both give the ip kind.
    const std::string pair = Lower(NameMid(name, 5, 2));
    TableRoute r;
    if (TwoDigits(pair)) {
        // Visit pages hold 5 rows in the window and 50 in set 1; an existing destination row is
        // always overwritten in the window, and in set 1 only when checkDuplicate is false.
        r = Document(DocumentKind::Visit, queryLimit ? 5 : 50);
        r.document.overwriteExisting = queryLimit || !checkDuplicate;
    } else if (pair == "ip") {
        r = Document(DocumentKind::Ip, queryLimit ? 2 : 3);
    } else if (pair == "ot") {
        r = Document(DocumentKind::Ot, queryLimit ? 10 : 50);
    } else if (pair == "op") {
        r = Document(DocumentKind::Op, queryLimit ? 10 : 50);
    } else {
        // A digit-suffixed name with an unrecognised marker returns here, before the document
        // options below are touched.
        r = Generic(ExistenceQuery::Ungrouped, GenericLogFormat::A);
        r.unknownKind = true;
        r.note = "    " + std::string(name) + ": named like a document table of no known kind; copied as an ordinary table";
        return r;
    }
    // Reached only for the visit, ip, ot and op kinds.
    r.document.guardPdf = true;
    if (queryLimit) {
        r.document.rowPositionInLabel = true;
        // Naming only "image" replaces the kind's default blobs, so in the window the ip, ot and
        // op copies, and MissingColumn, leave out the pdf.
        if (r.document.kind != DocumentKind::Visit) r.document.blobs = {"image"};
    }
    return r;
}

const char* KindName(DocumentKind kind) {
    switch (kind) {
    case DocumentKind::Visit: return "a visit table";
    case DocumentKind::Ip: return "an ip table";
    case DocumentKind::Ot: return "an ot table";
    case DocumentKind::Op: return "an op table";
    case DocumentKind::Hn: return "an hn table";
    case DocumentKind::Ipd: return "an ipd table";
    }
    // Fallback for a value outside the listed enumerators.
    return "a document table";
}

// The first column of the route's kind that the table lacks ("" when it has them all). Columns
// the copy leaves out when they are missing (spclty of an older hn table, pdf of an ipd table)
// are not required.
std::string MissingColumn(const TableRoute& route, const std::vector<std::string>& columns) {
    const DocumentKindInfo& info = KindInfo(route.document.kind);
    auto has = [&](const std::string& c) {
        for (const auto& s : columns)
            if (db::sameName(s, c)) return true;
        return false;
    };
    // The key is checked first, so a table lacking both the key and another column reports the
    // key; an hn route never requires spclty.
    std::vector<std::string> wanted{info.keyColumn};
    for (const auto& c : info.columns)
        if (!(route.document.kind == DocumentKind::Hn && c == "spclty")) wanted.push_back(c);
    // An ipd route requires no blob; other kinds require the route's own blobs, or the kind's
    // defaults when the route names none.
    if (route.document.kind != DocumentKind::Ipd)
        for (const auto& b : route.document.blobs.empty() ? info.blobs : route.document.blobs) wanted.push_back(b);
    for (const auto& c : wanted)
        if (!has(c)) return c;
    return {};
}

// Mirrors the generic branches of RouteTable: set 3 keeps the grouped query with log format B,
// sets 2 and 4 the grouped query with format A.
TableRoute GenericOf(RouteContext context) {
    switch (context) {
    case RouteContext::Set1:
    case RouteContext::QueryLimit: return Generic(ExistenceQuery::Ungrouped, GenericLogFormat::A);
    case RouteContext::Set3: return Generic(ExistenceQuery::Grouped, GenericLogFormat::B);
    default: return Generic(ExistenceQuery::Grouped, GenericLogFormat::A);
    }
}

}  // namespace

// Any number other than 1, 2 or 3, including 0 or 5, maps to Set4.
RouteContext SetContext(int set) {
    switch (set) {
    case 1: return RouteContext::Set1;
    case 2: return RouteContext::Set2;
    case 3: return RouteContext::Set3;
    default: return RouteContext::Set4;
    }
}

bool LooksLikeDocumentTable(std::string_view name) {
    return name == kHnDataTable || TwoDigits(NameRight(name, 2));
}

TableRoute RouteTable(RouteContext context, std::string_view name, bool checkDuplicate) {
    switch (context) {
    case RouteContext::Set1: return SetOneRule(name, false, checkDuplicate);
    case RouteContext::QueryLimit: return SetOneRule(name, true, checkDuplicate);
    // Every set-2 table goes to the hn copy with pages of 3, whatever its name.
    case RouteContext::Set2: return Document(DocumentKind::Hn, 3);
    case RouteContext::Set3: return Generic(ExistenceQuery::Grouped, GenericLogFormat::B);
    case RouteContext::Set4: {
        const std::string lower = Lower(std::string(name));
        // The ipd marker is compared lowered, and the generic ipd names, tested on the lowered
        // name, stay generic; ipd pages hold one row.
        if (Lower(NameMid(name, 5, 3)) == "ipd" && !IsGenericIpdTableName(lower))
            return Document(DocumentKind::Ipd, 1);
        return Generic(ExistenceQuery::Grouped, GenericLogFormat::A);
    }
    }
    // Reached only for a context value outside the enumerators.
    return Generic(ExistenceQuery::Ungrouped, GenericLogFormat::A);
}

TableRoute RouteTable(RouteContext context, std::string_view name, const std::vector<std::string>& sourceColumns,
                      bool checkDuplicate) {
    TableRoute byName = RouteTable(context, name, checkDuplicate);
    // Generic routes, including the unknown-kind route with its own note, are returned unchanged.
    if (byName.copy != TableRoute::Copy::Document) return byName;
    const std::string missing = MissingColumn(byName, sourceColumns);
    if (missing.empty()) return byName;
    // The fallback carries no document options; only its note records the kind the name suggested
    // and the missing column.
    TableRoute r = GenericOf(context);
    r.note = "    " + std::string(name) + ": named like " + KindName(byName.document.kind) + " but has no column " +
             missing + "; copied as an ordinary table";
    return r;
}

}  // namespace orv
