// The single-table dump: the script of exactly one table (its rows: the component's defaults
// leave the structure out), read back by the mariadb client and by the restore on the
// destination; a second restore skips the rows already there.
#include "app/tabledump.h"
#include "tests/app/tablecopy_testutil.h"

#include <gtest/gtest.h>

namespace {

TEST(SingleTableDump, OneExactTableNameIsDumpedAndRestoredAndARepeatSkipsItsRows) {
    COPY_ENV(env, "tdump");
    // A name holding the separators of the component's text setter, and a neighbour that a
    // joined or split name would also take.
    env.onSrc("CREATE TABLE `a,b;c` (id int PRIMARY KEY, name varchar(40), pic blob) DEFAULT CHARSET=tis620;"
              "INSERT INTO `a,b;c` VALUES (1, 'ภาษาไทย', UNHEX('00FF27225C')), (2, NULL, NULL);"
              "CREATE TABLE a (id int); INSERT INTO a VALUES (9);");
    orv::TSingleTableDump dump(env.src, env.dst, env.sink);
    std::vector<std::string> lines = dump.Backup("a,b;c", false, true);
    std::string script;
    for (const auto& l : lines) script += l + "\n";
    EXPECT_NE(script.find("`a,b;c`"), std::string::npos);
    EXPECT_EQ(script.find("`a`"), std::string::npos);
    EXPECT_EQ(env.sink.events.back(), "table:");  // the label emptied after the backup
    EXPECT_GT(env.sink.count("pos:0"), 0u);

    // The mariadb client reads the script back into a database holding the table's structure.
    std::string peerDb = orvtest::createDatabase(env.dstServer, "tdump_peer", "tis620");
    std::string create = env.onSrc("SHOW CREATE TABLE `a,b;c`");
    create = create.substr(create.find('\t') + 1);
    for (size_t p; (p = create.find("\\n")) != std::string::npos;) create.replace(p, 2, "\n");
    orvtest::mariadb(env.dstServer, create, peerDb);
    orvtest::mariadb(env.dstServer, script, peerDb);
    const std::string sum = "CHECKSUM TABLE `a,b;c` EXTENDED";
    std::string want = env.srcChecksum("a,b;c");
    std::string peer = orvtest::mariadb(env.dstServer, sum, peerDb).out;
    EXPECT_EQ(peer.substr(peer.rfind('\t') + 1), want + "\n");
    orvtest::dropDatabase(env.dstServer, peerDb);

    // Our restore on the destination, after the preparation the set runs do; again: its rows
    // are duplicates, skipped without an error box.
    std::vector<std::string> shown;
    os::setErrorDisplay([&](const std::string& m) { shown.push_back(m); });
    env.engine->PrepareSlaveTable("a,b;c", env.dstDb, orv::ExistenceQuery::Grouped);
    dump.Restore("a,b;c", lines);
    EXPECT_EQ(env.dstChecksum("a,b;c"), want);
    env.onDst("UPDATE `a,b;c` SET name = 'kept' WHERE id = 2");
    dump.Restore("a,b;c", lines);
    os::setErrorDisplay({});
    EXPECT_TRUE(shown.empty()) << shown.front();
    EXPECT_EQ(env.onDst("SELECT name FROM `a,b;c` WHERE id = 2"), "kept\n");
    EXPECT_EQ(env.sink.events.back(), "pos:0");
    EXPECT_EQ(env.onDst("SHOW TABLES"), "a,b;c\n");
}

}  // namespace
