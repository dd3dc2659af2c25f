// The client dataset's change log and the provider that applies it, the latter against the
// real server.
#include "platform/db/dataset.h"
#include "tests/platform/db_testutil.h"

#include <gtest/gtest.h>

namespace {

// Builds the shared fixture: three rows with ids "1", "2", "3" and names "n1", "n2", "n3". Only id
// carries the primary-key and not-null flags, so the key column and a plain nullable column can
// both be tested from it.
db::DataPacket sample() {
    db::FieldInfo id{"id", "id", "t", "t", "d", db::kTypeLong, db::kFlagPrimaryKey | db::kFlagNotNull, 63, 11, 0};
    db::FieldInfo name{"name", "name", "t", "t", "d", db::kTypeVarString, 0, 45, 80, 0};
    db::DataPacket p({id, name});
    for (const char* row : {"1", "2", "3"}) {
        // Values go in field order, id first and then name, so the row "2" becomes {"2", "n2"}.
        std::vector<db::Value> v{std::string(row), std::string("n") + row};
        p.appendRow(std::span<const db::Value>(v));
    }
    return p;
}

// Posts one edit, one append and one delete. The delta must list them in posting order, data()
// must already show them, and cancelUpdates must bring back the loaded rows.
TEST(DbClientDataSet, ChangeLogRecordsInsertsEditsAndDeletes) {
    db::ClientDataSet ds(sample());
    EXPECT_EQ(ds.recordCount(), 3u);
    EXPECT_EQ(ds.state(), db::DataSetState::Browse);
    EXPECT_THROW(ds.setValue("name", "x"), db::Error);  // browsing

    ds.moveTo(1);
    ds.edit();
    // The field is named in upper case yet reads back through "name", so field lookup is expected
    // to ignore case.
    ds.setValue("NAME", "changed");
    EXPECT_EQ(*ds.value("name"), "changed");
    ds.post();
    // The appended fourth row never gets a name. In the delta that field shows as assigned false
    // with no new value.
    ds.append();
    ds.setValue("id", "9");
    ds.post();
    // Moves back to row 0 (id "1"), so the delete logs that row's loaded values.
    ds.first();
    ds.deleteRecord();
    ASSERT_EQ(ds.changeCount(), 3u);

    db::Delta d = ds.delta();
    EXPECT_EQ(d.changes[0].kind, db::Change::Kind::Update);
    EXPECT_EQ(*d.changes[0].oldValues[1], "n2");
    EXPECT_EQ(*d.changes[0].newValues[1], "changed");
    // Only the name differs from its loaded value, giving {false, true}. The insert set id but not
    // name, giving {true, false}.
    EXPECT_EQ(d.changes[0].assigned, (std::vector<bool>{false, true}));  // changed fields only
    EXPECT_EQ(d.changes[1].kind, db::Change::Kind::Insert);
    EXPECT_EQ(d.changes[1].assigned, (std::vector<bool>{true, false}));
    EXPECT_FALSE(d.changes[1].newValues[1].has_value());
    EXPECT_EQ(d.changes[2].kind, db::Change::Kind::Delete);
    EXPECT_EQ(*d.changes[2].oldValues[0], "1");

    // Row 0 is deleted, so the edited row moves to index 0 and the appended id 9 sits at index 2.
    // That is 4 rows minus 1 delete, which gives 3.
    db::DataPacket now = ds.data();
    ASSERT_EQ(now.rowCount(), 3u);
    EXPECT_EQ(*now.value(0, 1), "changed");
    EXPECT_EQ(*now.value(2, 0), "9");

    // Drops the whole log: the deleted row comes back, the appended one goes, and row 1 reads its
    // loaded "n2" again.
    ds.cancelUpdates();
    EXPECT_EQ(ds.changeCount(), 0u);
    EXPECT_EQ(ds.recordCount(), 3u);
    ds.moveTo(1);
    EXPECT_EQ(*ds.value("name"), "n2");
}

TEST(DbClientDataSet, ChangesOfTheSameRecordFoldTogether) {
    db::ClientDataSet ds(sample());
    // An inserted record edited and then deleted leaves nothing in the log.
    ds.append();
    ds.setValue("id", "5");
    ds.post();
    // Editing the freshly inserted row keeps a single insert whose new values carry the edit,
    // hence a count of 1.
    ds.edit();
    ds.setValue("name", "five");
    ds.post();
    EXPECT_EQ(ds.changeCount(), 1u);
    EXPECT_EQ(*ds.delta().changes[0].newValues[1], "five");
    // A record that exists only through the log loses its insert when deleted, so the count falls
    // to 0.
    ds.deleteRecord();
    EXPECT_EQ(ds.changeCount(), 0u);
    // An edited record that is deleted logs one delete with the values as loaded.
    ds.first();
    ds.edit();
    ds.setValue("name", "x");
    ds.post();
    // The update and the delete of a loaded row fold into one delete carrying the loaded "n1", not
    // the posted "x".
    ds.deleteRecord();
    ASSERT_EQ(ds.changeCount(), 1u);
    EXPECT_EQ(*ds.delta().changes[0].oldValues[1], "n1");
    // An edit that changes nothing is not logged; cancel drops the buffer.
    ds.first();
    ds.edit();
    ds.setValue("name", "n2");
    ds.post();
    ds.edit();
    ds.setValue("name", "zzz");
    // The "zzz" buffer is discarded without posting, so the name stays "n2" and the count stays 1.
    ds.cancel();
    EXPECT_EQ(ds.changeCount(), 1u);
    EXPECT_EQ(*ds.value("name"), "n2");
    // Makes the current rows the new baseline: the log empties and the deleted row stays gone,
    // leaving 2 of the 3 loaded records.
    ds.mergeChangeLog();
    EXPECT_EQ(ds.changeCount(), 0u);
    EXPECT_EQ(ds.recordCount(), 2u);
    // An unknown field name throws, whereas reading past the end only yields an empty optional.
    EXPECT_THROW(ds.value("nope"), db::Error);
}

TEST(DbClientDataSet, NavigationAndEmptyDatasets) {
    db::ClientDataSet ds(sample());
    std::string ids;
    // The loop walks from first() to eof() in load order and joins the ids into "123".
    for (ds.first(); !ds.eof(); ds.next()) ids += std::string(*ds.value("id"));
    EXPECT_EQ(ids, "123");
    EXPECT_FALSE(ds.value("id").has_value());  // past the end
    // A packet made from the fields alone has no rows. The dataset is empty and already at eof,
    // and edit throws.
    db::ClientDataSet empty(db::DataPacket(sample().fields()));
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(empty.eof());
    EXPECT_THROW(empty.edit(), db::Error);
    // A default-constructed dataset is inactive, and append on it throws.
    db::ClientDataSet closed;
    EXPECT_FALSE(closed.active());
    EXPECT_THROW(closed.append(), db::Error);
}

// Gives each test a fresh database holding a keyed table k and a keyless table nk, plus an open
// connection. In nk, two (1,'x') rows are exact twins and one row is (2,NULL).
class DbProvider : public ::testing::Test {
protected:
    void SetUp() override {
        server = orvtest::destServer();
        ORV_REQUIRE_SERVER(server);
        dbn = orvtest::createDatabase(server, "dbprov");
        orvtest::mariadb(server,
                         "CREATE TABLE k (id INT PRIMARY KEY, name VARCHAR(20), b BLOB);"
                         "CREATE TABLE nk (a INT, b VARCHAR(10));"
                         "INSERT INTO k VALUES (1,'one',X'00'),(2,'two',NULL);"
                         "INSERT INTO nk VALUES (1,'x'),(1,'x'),(2,NULL);",
                         dbn);
        conn = std::make_unique<db::Connection>(dbtest::paramsFor(server, dbn));
        conn->open();
    }
    void TearDown() override {
        // dbn stays empty when setup stopped before the database was made, so nothing is dropped
        // then.
        if (!dbn.empty()) orvtest::dropDatabase(server, dbn);
    }
    // Returns the client's tab-separated output, one line per row, which the assertions compare
    // whole.
    std::string table(const std::string& sql) { return orvtest::mariadb(server, sql, dbn).out; }

    orvtest::ServerAddress server;
    std::string dbn;
    std::unique_ptr<db::Connection> conn;
};

TEST_F(DbProvider, AppliesInsertsUpdatesOfChangedFieldsAndDeletes) {
    db::ClientDataSet ds(conn->query("select * from k order by id"));
    ds.first();
    ds.edit();
    ds.setValue("name", "ONE");
    ds.post();
    ds.next();
    ds.deleteRecord();
    ds.append();
    ds.setValue("id", "3");
    ds.setValue("b", std::string("\x00\x01\xFF", 3));
    ds.post();
    // Someone else changes the blob of row 1: an update of the name only keeps it.
    orvtest::mariadb(server, "UPDATE k SET b=X'AA' WHERE id=1", dbn);
    db::Provider provider(*conn);
    // The limit 0 statement returns no rows; an unknown table in it throws, as the last test
    // shows.
    db::ApplyResult r = provider.applyUpdates(ds.delta(), "select * from k limit 0", db::UpdateMode::WhereKeyOnly);
    EXPECT_EQ(r.errorCount, 0);
    ASSERT_EQ(r.outcomes.size(), 3u);
    // Row 2 is deleted. Row 3 is inserted with name left NULL because it was never assigned, and
    // its three blob bytes come back as 0001FF.
    EXPECT_EQ(table("SELECT id, name, HEX(b) FROM k ORDER BY id"), "1\tONE\tAA\n3\tNULL\t0001FF\n");
}

TEST_F(DbProvider, FailuresAreRecordedPerChangeAndTheRestGoesOn) {
    db::ClientDataSet ds(conn->query("select * from k order by id"));
    ds.first();
    ds.edit();
    ds.setValue("name", "uno");
    ds.post();
    ds.append();
    ds.setValue("id", "1");
    ds.post();
    ds.append();
    ds.setValue("id", "4");
    ds.post();
    // The logged update now matches no row and fails with kErrRecordNotFound. The insert of id 1
    // succeeds because this deletion freed the key.
    orvtest::mariadb(server, "DELETE FROM k WHERE id=1", dbn);  // the edited row is gone
    db::Provider provider(*conn);
    db::ApplyResult r = provider.applyUpdates(ds.delta(), "select * from k limit 0", db::UpdateMode::WhereKeyOnly);
    EXPECT_EQ(r.errorCount, 1);
    ASSERT_EQ(r.outcomes.size(), 3u);
    EXPECT_FALSE(r.outcomes[0].ok);
    EXPECT_EQ(r.outcomes[0].errorCode, db::kErrRecordNotFound);
    EXPECT_TRUE(r.outcomes[1].ok);
    EXPECT_TRUE(r.outcomes[2].ok);
    EXPECT_EQ(r.failedIndexes(), std::vector<size_t>{0});
    // The same inserts again: both are duplicates with the server's number.
    db::ApplyResult again = provider.applyUpdates(ds.delta().subset({1, 2}), "select * from k limit 0",
                                                  db::UpdateMode::WhereKeyOnly);
    // Ids 1 and 4 now exist, so each replayed insert fails on its own with the server's own number
    // 1062 and a message containing "Duplicate".
    EXPECT_EQ(again.errorCount, 2);
    EXPECT_EQ(again.outcomes[0].errorCode, 1062);
    EXPECT_NE(again.outcomes[0].message.find("Duplicate"), std::string::npos);
    EXPECT_EQ(table("SELECT id, name FROM k ORDER BY id"), "1\tNULL\n2\ttwo\n4\tNULL\n");
}

TEST_F(DbProvider, KeylessTablesNeedTheAllFieldsWhere) {
    db::ClientDataSet ds(conn->query("select * from nk order by a"));
    // Ordered by a, index 2 is the (2, NULL) row.
    ds.moveTo(2);  // (2, NULL)
    ds.edit();
    ds.setValue("b", "y");
    ds.post();
    ds.first();  // one of the two (1,'x') rows
    ds.deleteRecord();
    db::Provider provider(*conn);
    // nk has no primary key, so both changes fail with kErrNoKey. The table stays untouched and
    // the same delta can be applied again with WhereAll.
    db::ApplyResult keyOnly = provider.applyUpdates(ds.delta(), "select * from nk limit 0", db::UpdateMode::WhereKeyOnly);
    EXPECT_EQ(keyOnly.errorCount, 2);
    EXPECT_EQ(keyOnly.outcomes[0].errorCode, db::kErrNoKey);
    db::ApplyResult all = provider.applyUpdates(ds.delta(), "select * from nk limit 0", db::UpdateMode::WhereAll);
    EXPECT_EQ(all.errorCount, 0);
    // NULL matched NULL-safely; the delete removed exactly one of the twin rows.
    EXPECT_EQ(table("SELECT a, b FROM nk ORDER BY a, b"), "1\tx\n2\ty\n");
}

// A failure to open the target table throws rather than counting as a change error. An empty delta
// reports zero errors even against a missing table.
TEST_F(DbProvider, ErrorsOutsideTheChangesAreRaised) {
    db::ClientDataSet ds(conn->query("select * from k"));
    ds.append();
    ds.setValue("id", "7");
    ds.post();
    db::Provider provider(*conn);
    EXPECT_THROW(provider.applyUpdates(ds.delta(), "select * from no_such_table limit 0", db::UpdateMode::WhereKeyOnly),
                 db::Error);
    EXPECT_EQ(provider.applyUpdates(db::Delta{}, "select * from no_such_table", db::UpdateMode::WhereAll).errorCount, 0);
}

}  // namespace
