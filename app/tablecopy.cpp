#include "app/tablecopy.h"

#include "app/copysession.h"
#include "app/dbtables.h"
#include "app/tablecompare.h"
#include "app/tablecopy_rows.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace orv {

using namespace copydetail;

namespace {

// The source table is read in chunks by several statements: one consistent snapshot under all of
// them, so a transactional table arrives as it was at one moment while others write to it. A
// MyISAM table has no snapshot; it arrives as its chunks were read. Ended on every path; a lost
// link ends it by itself.
class SourceSnapshot {
public:
    explicit SourceSnapshot(db::Connection& conn) : conn_(conn) {
        conn_.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
        conn_.execute("START TRANSACTION WITH CONSISTENT SNAPSHOT");
    }
    ~SourceSnapshot() {
        try {
            if (conn_.connected()) conn_.execute("COMMIT");
        } catch (const db::Error&) {
        }
    }
    SourceSnapshot(const SourceSnapshot&) = delete;
    SourceSnapshot& operator=(const SourceSnapshot&) = delete;

private:
    db::Connection& conn_;
};

}  // namespace

std::string ExistenceSql(ExistenceQuery form) {
    std::string sql =
        "SELECT if(count(*)>0,1,0) as cc  FROM information_schema.tables  WHERE table_schema =:fdest_database  "
        "and table_name =:ftable_name ";
    if (form == ExistenceQuery::Grouped) sql += " group by table_name ";
    return sql;
}

std::string GenericLogLine(GenericLogFormat format, int counter, const std::string& tableName, int64_t count) {
    if (format == GenericLogFormat::B)
        return std::to_string(counter) + "._____นำเข้า จำนวน ---> ทั้งหมด --->  " + std::to_string(count) + " Record. ";
    const char* separator = count > 1000 ? " จำนวน ->   " : "  จำนวน ->   ";
    return std::to_string(counter) + "._นำเข้า " + tableName + separator + std::to_string(count) + " Record. ";
}

const DocumentKindInfo& KindInfo(DocumentKind kind) {
    static const DocumentKindInfo kVisit{
        "year_month_id", "fyear_month", " where year_month_id =:fyear_month ",
        {"year_month_id", "year_en", "month", "hn", "vn", "spclty", "count_page"}, {"pdf"}};
    static const DocumentKindInfo kIp{
        "year_month_id", "fyear_month_id", " where year_month_id =:fyear_month_id ",
        {"year_month_id", "year_en", "month", "hn", "an", "category_id", "spclty", "count_page"}, {"image", "pdf"}};
    static const DocumentKindInfo kOt{
        "other_year_month_id", "fother_year_month_id", " where other_year_month_id =:fother_year_month_id ",
        {"other_year_month_id", "year_en", "month", "other_id", "document_title", "other_type"}, {"image", "pdf"}};
    static const DocumentKindInfo kOp{
        "year_month_id", "fyear_month_id", " where year_month_id =:fyear_month_id ",
        {"year_month_id", "year_en", "month", "hn", "vn", "spclty", "staff_create", "staff_last", "last_update",
         "count_page"},
        {"image", "pdf"}};
    static const DocumentKindInfo kHn{
        "hn_data_id", "fhn_data_id", " where hn_data_id =:fhn_data_id ",
        {"hn_data_id", "year_en", "hn", "date_regis", "birthday", "count_page", "spclty"}, {"image", "pdf"}};
    static const DocumentKindInfo kIpd{
        "year_month_id", "fyear_month_id", " where year_month_id =:fyear_month_id ",
        {"year_month_id", "year_en", "month", "hn", "an", "category_id", "spclty", "count_page"}, {"pdf"}};
    switch (kind) {
        case DocumentKind::Visit: return kVisit;
        case DocumentKind::Ip: return kIp;
        case DocumentKind::Ot: return kOt;
        case DocumentKind::Op: return kOp;
        case DocumentKind::Hn: return kHn;
        case DocumentKind::Ipd: return kIpd;
    }
    return kVisit;
}

TableCopyEngine::TableCopyEngine(TSqlRoutines& routines, TableCopySink& sink, CopyLimits limits)
    : routines_(routines), sink_(sink), limits_(limits) {}

TableCopyEngine::~TableCopyEngine() = default;

std::string TableCopyEngine::CreateTableFilePath(const std::string& tableName) {
    std::string dir = GetTempDirectory();
    if (dir.empty()) throw os::Error("the private temporary folder is not available");
    return os::joinPath(dir, os::makeSafeFileName("table_" + tableName + ".txt"));
}

namespace {

// Makes `text` the whole content of the file at `path`. A file that holds it already is left
// as it is; another is overwritten in place and then cut to the text's length. (Cutting a file to
// nothing first, as O_TRUNC does, makes the file system give back its blocks and write its
// journal: milliseconds on a busy disk, for every table of every set run.)
void WriteWholeFile(const std::string& path, const std::string& text) {
    auto fail = [&](int err) { return os::Error("cannot write " + path + ": " + std::strerror(err)); };
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw fail(errno);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};

    // What the file holds now, up to one byte more than the text.
    std::string held(text.size() + 1, '\0');
    size_t have = 0;
    bool longer = true;  // the file may hold more than the text
    while (have < held.size()) {
        ssize_t k = ::pread(fd, held.data() + have, held.size() - have, static_cast<off_t>(have));
        if (k < 0 && errno == EINTR) continue;
        if (k == 0) longer = false;
        if (k <= 0) break;  // the end, or a file opened for writing only
        have += static_cast<size_t>(k);
    }
    if (have == text.size() && held.compare(0, have, text) == 0) return;

    size_t done = 0;
    while (done < text.size()) {
        ssize_t k = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (k < 0) {
            if (errno == EINTR) continue;
            throw fail(errno);
        }
        done += static_cast<size_t>(k);
    }
    if (longer && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) throw fail(errno);
    closer.fd = -1;
    if (::close(fd) != 0) throw fail(errno);
}

}  // namespace

void TableCopyEngine::PrepareSlaveTable(const std::string& tableName, const std::string& destDatabase,
                                        ExistenceQuery existence) {
    db::Connection& src = routines_.DbConnection1();
    db::Connection& dst = routines_.DbConnection2();
    // TIMESTAMP defaults are shown and read in UTC on both sides; a table may refer to one that
    // is not there yet.
    CopySession session(&src, dst);

    // The source's text and the destination's answer are asked for at once.
    db::Params params;
    params.set("fdest_database", destDatabase);
    params.set("ftable_name", tableName);
    auto [show, exists] = QueryBoth(&src, "show create table " + QuoteIdent(tableName) + " ", &dst,
                                    dst.bindParams(ExistenceSql(existence), params));
    int col = show.fieldIndex("Create Table");
    if (col < 0 || show.rowCount() == 0)
        throw db::Error(db::kErrNoField, "HY000", "Field 'Create Table' not found (" + tableName + ")");
    db::ValueView text = show.value(0, static_cast<size_t>(col));
    std::string createText = text ? std::string(*text) : std::string();
    // The file is a record of the text; the text that runs is the one just fetched.
    WriteWholeFile(CreateTableFilePath(tableName), createText);

    int64_t cc = exists.rowCount() && exists.fieldCount() ? ToInt64(db::toValue(exists.value(0, 0))) : 0;
    if (cc == 0) dst.execute(createText);
}

GenericCopyResult TableCopyEngine::CopyTableToSlave(const std::string& tableName, GenericLogFormat format,
                                                    int& counter) {
    GenericCopyResult result;
    db::Connection& src = routines_.DbConnection1();
    db::Connection& dst = routines_.DbConnection2();
    const std::string quoted = QuoteIdent(tableName);

    CopySession session(&src, dst);
    // Begun before the first row is read; a comparison that finds the tables equal reads none.
    std::optional<SourceSnapshot> snapshot;
    os::pump(routines_.pump());
    // A destination that already holds rows is compared with the source first (the servers
    // compute digests of their own rows, the source's row count with them), and only the rows it
    // lacks are read and written. The two servers answer their first questions at once; the
    // structure of the table comes from one catalogue query on each (CatalogueSql).
    auto [srcCatalogue, dstCatalogue] =
        QueryBoth(&src, CatalogueSql(src, tableName), &dst, CatalogueSql(dst, tableName, true));
    // A destination whose keys cannot meet the source's (it holds other rows only) takes the
    // rows as an empty one does: nothing of it is compared.
    bool compareFirst = CatalogueProbed(dstCatalogue, tableName) &&
                        !KeysDisjoint(src, dst, srcCatalogue, dstCatalogue, tableName);
    if (!compareFirst) {
        snapshot.emplace(src);
        result.sourceCount = ToInt64(Scalar(src, "select count(*)as cc from " + quoted));
    }

    os::pump(routines_.pump());
    // The source's fields (a statement of their own) and, with them, its key. A table compared
    // first whose primary key is all integers needs neither for its digest: its fields are read
    // only when rows are to be read, and its key is known from the catalogue.
    SourceColumns source;
    RangeKey key;
    auto readSource = [&](const db::DataPacket& shownColumns, const db::DataPacket& primaryKey) {
        source = ReadSourceColumns(src, quoted, shownColumns);
        // The primary key, when it serves, is the key "SHOW KEYS" would give; otherwise every key is read.
        key = FindRangeKey(src, primaryKey, source.fields);
        if (!key.usable() || key.index != "PRIMARY") key = FindRangeKey(src, quoted, source.fields);
    };
    if (compareFirst) key = CatalogueIntegerKey(srcCatalogue, tableName);
    const bool fieldsLater = key.usable();
    std::optional<db::DataPacket> shownLater, primaryLater;  // what readSource then takes
    if (fieldsLater) {
        shownLater = CatalogueColumns(srcCatalogue, tableName);
        primaryLater = CataloguePrimaryKey(srcCatalogue, tableName);
    } else {
        readSource(CatalogueColumns(srcCatalogue, tableName), CataloguePrimaryKey(srcCatalogue, tableName));
    }
    // The source's column names, in the order of its fields.
    std::vector<std::string> sourceNames;
    if (fieldsLater) {
        const int field = shownLater->fieldIndex("Field");
        for (size_t r = 0; r < shownLater->rowCount(); ++r)
            sourceNames.push_back(db::toValue(shownLater->value(r, static_cast<size_t>(field))).value_or(""));
    } else {
        for (const auto& f : source.fields) sourceNames.push_back(f.name);
    }

    // The columns written: the source's that the destination has and does not compute itself.
    // How each value travels is taken from the source's fields (writeForms) before any row is written.
    std::vector<RowWriter::Column> columns;
    std::vector<size_t> sourceIndex;
    std::vector<std::string> generated;
    auto readDestColumns = [&] {
        DestColumns dstColumns = DestColumnsFrom(CatalogueColumns(dstCatalogue, tableName));
        for (size_t i = 0; i < sourceNames.size(); ++i) {
            int j = dstColumns.find(sourceNames[i]);
            if (j < 0) {
                result.missingColumns.push_back(sourceNames[i]);
                continue;
            }
            if (dstColumns.generated[static_cast<size_t>(j)]) {
                generated.push_back(dstColumns.names[static_cast<size_t>(j)]);
                continue;
            }
            columns.push_back({dstColumns.names[static_cast<size_t>(j)], {}});
            sourceIndex.push_back(i);
        }
    };
    auto writeForms = [&] {
        for (size_t c = 0; c < columns.size(); ++c)
            columns[c].form = db::valueFormFor(src, source.fields[sourceIndex[c]]);
    };

    std::optional<ReadAhead> reader;
    std::optional<TableComparer> comparer;
    db::DataPacket chunk;
    bool more = false;
    if (compareFirst) {
        os::pump(routines_.pump());
        readDestColumns();
        std::vector<TableComparer::Column> written;
        for (size_t c = 0; c < columns.size(); ++c) written.push_back({sourceNames[sourceIndex[c]], columns[c].name});
        CompareLimits compareLimits;
        compareLimits.partitionRows = limits_.comparePartitionRows;
        compareLimits.parallelRows = limits_.compareParallelRows;
        compareLimits.chunkRows = limits_.compareChunkRows;
        compareLimits.workers = limits_.compareWorkers;
        if (!comparePool_) comparePool_ = std::make_unique<ComparePool>();
        comparer.emplace(src, dst, tableName, std::move(written), key, routines_.pump(), compareLimits,
                         comparePool_.get());
        comparer->useCatalogue(std::move(srcCatalogue), std::move(dstCatalogue));
        result.sourceCount = comparer->digest();
        more = result.sourceCount > 0;
    } else {
        // Every row goes over: read while the batches before are written, on a thread of its
        // own. A table whose rows do not lie in key order (MyISAM, Aria), or that has no key, in
        // one scan as the rows lie; the others by key in chunks.
        // The source's connection belongs to the reader from here until it ends: what the
        // writer needs of it is settled first.
        readDestColumns();
        writeForms();
        std::unique_ptr<BatchSource> rows;
        if (!key.usable() || KeepsRowsUnordered(CatalogueEngine(srcCatalogue, tableName)))
            rows = std::make_unique<TableScan>(src, quoted, source.selectList, limits_);
        else
            rows = std::make_unique<ChunkReader>(src, quoted, source.selectList, source.fields, key, limits_);
        reader.emplace(std::move(rows), routines_.pump());
        more = reader->next(chunk);
    }

    int64_t position = 0;
    sink_.progressMax(result.sourceCount);
    sink_.progressPosition(position);
    if (!more) return result;

    ++counter;
    sink_.progressPosition(++position);
    sink_.log(GenericLogLine(format, counter, tableName, result.sourceCount));
    result.logged = true;
    if (!compareFirst) os::pump(routines_.pump());

    auto joined = [](const std::vector<std::string>& names) {
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
        return out;
    };
    if (!result.missingColumns.empty())
        sink_.log("    " + tableName + ": columns not on the destination, not copied: " + joined(result.missingColumns));
    if (!generated.empty()) {
        result.generatedColumns = generated;
        sink_.log("    " + tableName + ": generated columns, computed by the destination: " + joined(generated));
    }

    CompareResult compared;
    if (compareFirst) {
        if (!comparer->tablesEqual()) {
            if (fieldsLater) {
                readSource(*shownLater, *primaryLater);
                // The fields of the columns compared (a table altered meanwhile fails as the comparison would).
                for (size_t i = 0; i < sourceNames.size(); ++i)
                    if (i >= source.fields.size() || source.fields[i].name != sourceNames[i])
                        throw db::Error(db::kErrNoField, "HY000", "Field '" + sourceNames[i] + "' not found");
            }
            writeForms();
            snapshot.emplace(src);  // the rows compared are the rows read
        }
        compared = comparer->compare();
        position += compared.present;
        result.rowsRead = compared.present;
        sink_.progressPosition(position);
        os::pump(routines_.pump());
        more = !comparer->tablesEqual() && comparer->nextMissing(source.selectList, chunk);
    }

    // The writer learns the destination table's engine and limits: only when there is a row to write.
    std::optional<RowWriter> writing;
    if (more) writing.emplace(dst, tableName, std::move(columns), limits_);
    while (more) {
        RowWriter& writer = *writing;
        for (size_t r = 0; r < chunk.rowCount(); ++r) {
            sink_.progressPosition(++position);
            os::pump(routines_.pump());
            std::vector<db::ValueView> row;
            row.reserve(sourceIndex.size());
            for (size_t i : sourceIndex) row.push_back(chunk.value(r, i));
            writer.add(std::move(row));
            ++result.rowsRead;
        }
        writer.flush();  // the queued rows point into this chunk
        more = comparer ? comparer->nextMissing(source.selectList, chunk) : reader->next(chunk);
    }
    if (writing) writing->finish();
    const int64_t writerRefused = writing ? writing->refused() : 0;

    result.present = compared.present;
    result.differing = compared.differing;
    if (compared.differing > 0) {
        sink_.log("    " + tableName + ": " + std::to_string(compared.differing) +
                  " rows differ from the source and were kept as they are, first keys: " + joined(compared.differingKeys));
    }
    result.refused = compared.present + writerRefused;
    if (writing) result.firstRefusal = writing->firstRefusal();
    if (result.refused > 0) {
        std::string line = "    " + tableName + ": " + std::to_string(result.refused) + " Record refused by the destination";
        if (writerRefused == 0)
            line += ": the rows were already there";
        else if (compared.present > 0)
            line += " (" + std::to_string(compared.present) + " already there): " + result.firstRefusal;
        else
            line += ": " + result.firstRefusal;
        sink_.log(line);
    }
    return result;
}

}  // namespace orv
