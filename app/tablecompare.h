// The comparison of a table the destination already holds: each server computes digests of its
// own rows, so that only what differs travels over the link.
//
// Each row is encoded by the server as a binary text of the stored bytes of the columns the copy
// writes, in the source's column order, the pieces joined by ",": numbers, dates and times as the
// server's own text (TIMESTAMPs in the session's time zone, which the copy session puts in UTC on
// both sides), FLOAT and DOUBLE as their exact DOUBLE text, BIT in hex, short strings as their byte
// length and then their bytes, long strings and blobs as the MD5 of their bytes; a NULL is "N" in
// the place of the value (of the length, for a short string). The encoding is one-to-one, so a
// NULL and an empty string differ and no column's bytes can pass for another's. Text whose column
// has another character set on the destination is compared as its utf8mb4 form on both sides;
// otherwise as its stored bytes, whatever the connection's character set.
//
//   1. The whole table: each server, both at once, gives its row count and one sum over its rows
//      of each row's digest, the first 64 bits of the SHA-1 of its encoding (tables of at least
//      CompareLimits::parallelRows rows whose engine keeps its row count are asked for the count
//      first: when the counts differ, the sums are not needed). The encoding holds the key, so a
//      row's digest is tied to its key: two rows' values swapped change the sum. Equal counts and
//      sums: the tables hold the same rows, and nothing is read.
//   2. Otherwise, with a key: each server streams its rows' key bytes and row digests, both at once;
//      the rows are matched here by the bytes of their keys (so a case-insensitive collation cannot
//      make two keys meet), in passes of at most CompareLimits::partitionRows source rows (the rows
//      of a pass are those whose key hash falls in it), which bounds the memory to one pass. A key
//      the destination lacks is a missing row, a key whose row digest differs is a row that differs
//      (counted, its key named, left as it is). Without a key, the table is a multiset of whole
//      rows (SHA-1 of each, streamed in order by both servers): the destination lacks a row as many
//      times as the source holds it more often.
//   3. nextMissing() reads those source rows: by key, or the rows with the needed hashes.
//
// Chunks. A table of at least CompareLimits::parallelRows rows (the catalogue's estimate) whose
// key begins with an integer column on both servers is compared in ranges of that column, cut
// from the union of both servers' MIN and MAX into about CompareLimits::chunkRows rows each (the
// first range open below, NULLs in it, the last open above, so that every row falls in exactly one
// range on each server, and by the same integer comparison on both). Step 1 is then one digest per
// range and step 2 reads only the ranges whose digests differ, each right after its digest (every
// range, when the whole-table counts already differ), several ranges at once on the two main
// connections and the extra ones of a ComparePool: the per-row hash is the same as above, only
// the sum is taken per range. Other tables are compared whole on the two main connections. MyISAM
// and Aria, which fetch a row found through an index by a read of its own, read each range by a
// whole scan that skips the other rows, one range per pair of connections.
#pragma once

#include "app/tablecopy_rows.h"
#include "platform/db/connection.h"
#include "platform/os/os.h"

#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orv {

struct CompareLimits {
    size_t partitionRows = 500000;  // source rows per pass of step 2 (about 40 bytes of memory each, plus the key)
    size_t fetchKeys = 500;         // keys per lookup of missing rows
    size_t namedKeys = 5;           // differing rows named in the log
    size_t parallelRows = 300000;   // tables estimated smaller are compared whole (one digest on the main pair)
    size_t chunkRows = 25000;       // rows per key range (about)
    size_t workers = 4;             // ranges compared at once (pairs of extra connections)
};

// Extra connections to the two servers, for ranges compared at once: opened when a comparison
// first needs them (several at once), kept for the owner's life so that the tables of a set run
// share them, and each given the session of its main connection (the same character set from
// the same settings, and the main session's time zone and sql_mode, stated after connecting and
// again whenever the main session's differ). A connection whose link was lost is opened anew; a
// server that refuses more connections leaves fewer pairs (the main pair always works).
class ComparePool {
public:
    ComparePool();
    ~ComparePool();
    ComparePool(const ComparePool&) = delete;
    ComparePool& operator=(const ComparePool&) = delete;

    struct Pair {
        db::Connection* src;
        db::Connection* dst;
    };
    // `count` pairs ready, their sessions as `srcSession` / `dstSession` ("SET ..." texts).
    // Raises db::Error (a lost link, a refused connection).
    std::vector<Pair> pairs(db::Connection& src, db::Connection& dst, size_t count, const std::string& srcSession,
                            const std::string& dstSession);
    // Every link the pool holds, for a stop that must end their waits.
    std::vector<db::Connection*> links();
    // Closes every link; the next pairs() opens them anew.
    void close() noexcept;

private:
    struct Link {
        std::unique_ptr<db::Connection> conn;
        std::string session;  // the SET it was given
    };
    std::vector<Link> src_, dst_;
};

// One catalogue query that tells what a copy and a comparison need of a table, on the server
// that runs it: the table's columns in table order (name, DATA_TYPE, character set,
// nullability, COLUMN_TYPE, EXTRA), its primary key's columns in key order, its engine and row
// estimate, and the asking session's time zone and sql_mode. With `probe`, also whether the
// table holds a row (CatalogueProbed).
std::string CatalogueSql(db::Connection& conn, const std::string& tableName, bool probe = false);
bool CatalogueProbed(const db::DataPacket& catalogue, const std::string& tableName);
// From its answer, in the form of "SHOW COLUMNS FROM" the table (Field, Type, Extra) and of the
// primary key's rows of "SHOW KEYS FROM" it (Non_unique, Key_name, Column_name, Null).
db::DataPacket CatalogueColumns(const db::DataPacket& catalogue, const std::string& tableName);
db::DataPacket CataloguePrimaryKey(const db::DataPacket& catalogue, const std::string& tableName);

// The table's primary key from its CatalogueSql answer, when every column of it is an integer:
// then it is the key copydetail::FindRangeKey finds in the source's fields (whose order is the
// catalogue's), known before those fields are read. Not usable for any other key.
copydetail::RangeKey CatalogueIntegerKey(const db::DataPacket& catalogue, const std::string& tableName);

// The table's engine from its CatalogueSql answer, in upper case ("" when not shown).
std::string CatalogueEngine(const db::DataPacket& catalogue, const std::string& tableName);
// Engines whose rows sit in a heap file, not in key order: a read in key order fetches each row
// by a read of its own, while a scan reads them as they lie.
bool KeepsRowsUnordered(const std::string& engine);

// Whether no row of the destination can have the key of a source row, told by both servers at
// once from the MIN and MAX of the first column of the source's primary key (an index lookup on
// each): that column is an integer on both servers, and the two ranges do not meet. A table
// without such a key, or whose ranges meet, is not key-disjoint. Raises db::Error.
bool KeysDisjoint(db::Connection& src, db::Connection& dst, const db::DataPacket& srcCatalogue,
                  const db::DataPacket& dstCatalogue, const std::string& tableName);

struct CompareResult {
    int64_t sourceRows = 0;      // rows the source counted in its digest
    bool tablesEqual = false;    // step 1 found the same rows on both servers
    int64_t passes = 0;          // passes of step 2 over a table with a key
    int64_t present = 0;         // source rows the destination holds (by key, or equal whole rows)
    int64_t differing = 0;       // of those, rows whose content differs (tables with a key)
    int64_t missing = 0;         // source rows the destination lacks
    std::vector<std::string> differingKeys;  // the first of them, as text ("5", "(1, 'a')")
};

class TableComparer {
public:
    // `columns`: the source's and the destination's names of the columns the copy writes, in the
    // source's order. `key`: the source's usable key (copydetail::FindRangeKey); when it is not
    // usable, or one of its columns is not written, the table is compared as a multiset.
    struct Column {
        std::string sourceName;
        std::string destName;
    };
    TableComparer(db::Connection& src, db::Connection& dst, const std::string& tableName, std::vector<Column> columns,
                  const copydetail::RangeKey& key, os::Pump pump, CompareLimits limits = {},
                  ComparePool* pool = nullptr);
    ~TableComparer();
    TableComparer(const TableComparer&) = delete;
    TableComparer& operator=(const TableComparer&) = delete;

    // Step 1; returns the source's row count. Raises db::Error (a lost link at once).
    int64_t digest();
    // The CatalogueSql answers of both servers, read already by the caller: the next digest()
    // takes the table's structure from them instead of asking again.
    void useCatalogue(db::DataPacket srcCatalogue, db::DataPacket dstCatalogue);
    // Steps 1 (unless digest() ran) and 2. Raises db::Error (a lost link at once).
    CompareResult compare();

    // After compare(): the next batch of source rows the destination lacks, read with
    // `selectList` (copydetail::SourceColumns); false when there are no more.
    bool nextMissing(const std::string& selectList, db::DataPacket& rows);

    bool keyed() const { return keyed_; }
    // After digest(): step 1 found the same rows on both servers.
    bool tablesEqual() const { return result_.tablesEqual; }

    // What matching the two servers' rows of one range found.
    struct RangeRows {
        int64_t present = 0, differing = 0;
        std::vector<std::vector<db::Value>> missing;        // key values of the rows the destination lacks
        std::vector<std::vector<db::Value>> differingKeys;  // the first of those that differ
    };

private:
    struct Side {
        db::Connection* conn;
        std::string rowExpr;  // the row's binary encoding
        std::string keyExpr;  // the key's (keyed tables)
        std::string rangeColumn;  // quoted: the key's first column, when it is an integer on both servers
        std::string session;  // "SET time_zone = ..., sql_mode = ..." of the main connection
        int64_t estimate = 0; // the catalogue's row count
        bool scanRanges = false;  // MyISAM, Aria: a range is read by a whole scan (USE INDEX ())
    };
    struct Chunk {
        std::string srcWhere, dstWhere;  // the range, " WHERE ..."
        bool differs = true;
        int64_t sourceRows = -1;  // from its digest
        bool read = false;        // its rows were matched (step 2), in `found` (one per pass)
        std::vector<RangeRows> found;
    };
    void describe();
    bool planChunks(const db::DataPacket& srcBounds, const db::DataPacket& dstBounds, size_t column);
    void digestChunks();
    void compareChunks();
    // Step 2 over the rows the " WHERE ..." texts take (the whole table when empty), about
    // `rows` of the source's, on one pair of connections: what matching found, per pass.
    std::vector<RangeRows> matchRows(const ComparePool::Pair& pair, const std::string& srcWhere, const std::string& dstWhere,
                                     uint64_t rows, const std::function<void()>& tick) const;
    // Step 2 for one range, on one pair of extra connections.
    void readChunk(const ComparePool::Pair& pair, Chunk& chunk) const;
    // Adds one pass's findings to the result (the first differing keys up to the named ones).
    void absorb(RangeRows& found);
    // Runs work(pair, task) for tasks [0, count) on the pool's pairs, several at once, pumping
    // meanwhile; the first failure is raised once every pair is idle.
    void runParallel(size_t count, const std::function<void(const ComparePool::Pair&, size_t)>& work);
    void compareKeyed();
    void mergeMultiset();
    void nameDiffering();
    // "(k0 = :m0_0 AND k1 = :m0_1) OR (...)" for keys[first, first + count).
    std::string keyMatch(const std::vector<std::vector<db::Value>>& keys, size_t first, size_t count,
                         db::Params& params) const;

    db::Connection& srcConn_;
    db::Connection& dstConn_;
    std::string tableName_;
    std::string table_;  // quoted
    std::vector<Column> columns_;
    copydetail::RangeKey key_;
    os::Pump pump_;
    CompareLimits limits_;
    ComparePool* pool_;
    std::vector<Chunk> chunks_;  // empty: the table is compared whole
    bool rangeNullable_ = false;
    bool keyed_ = false;
    bool digested_ = false;
    bool countsKept_ = false;  // both tables keep their exact row count (COUNT(*) without a scan)
    Side src_{}, dst_{};
    std::string keyDisplay_;  // the key as text, for the log
    CompareResult result_;
    std::optional<std::pair<db::DataPacket, db::DataPacket>> catalogue_;  // useCatalogue()
    // Keyed: key values of the missing rows (as the source sent them), and of the differing ones.
    std::vector<std::vector<db::Value>> missingKeys_;
    std::vector<std::vector<db::Value>> differingKeyValues_;
    size_t nextKey_ = 0;
    bool fetchSent_ = false;  // the next batch's query is on its way
    // Multiset: how many more copies of each row hash the destination needs.
    std::map<std::string, int64_t> neededRows_;
    std::optional<db::StreamingResult> multisetRows_;
    bool multisetRead_ = false;
};

}  // namespace orv
