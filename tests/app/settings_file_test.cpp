// The stored form of dates and the installation's default password.
#include "app/settings.h"
#include "tests/app/start_testenv.h"

#include <QLocale>

// Each case must survive a round trip. In these cases midnight is written as a date alone, and any
// other time is written with its seconds.
TEST(SettingsFile, DatesAreWrittenIsoAndReadIsoFirstThenTheLocale) {
    struct Case {
        QDateTime value;
        const char* text;
    } cases[] = {
        {QDateTime(QDate(2024, 3, 9), QTime(0, 0)), "2024-03-09"},
        {QDateTime(QDate(1999, 12, 31), QTime(23, 5, 7)), "1999-12-31 23:05:07"},
        {QDateTime(QDate(2068, 1, 2), QTime(0, 0, 1)), "2068-01-02 00:00:01"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orv::FormatStoredDate(c.value), c.text);
        EXPECT_EQ(orv::ParseStoredDate(c.text), c.value) << c.text;
    }
    // A file written under a locale's own format still reads (the century kept by ISO only).
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QDate d(2024, 7, 4);
    auto parsed = orv::ParseStoredDate(QLocale().toString(d, QLocale::LongFormat).toStdString());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->date(), d);
    QLocale::setDefault(QLocale::system());
    // Each case must give an empty optional: an empty string, month 31, February 30, and a word.
    for (const char* bad : {"", "31/31/2023", "2023-02-30", "tomorrow"}) EXPECT_FALSE(orv::ParseStoredDate(bad)) << bad;
}

TEST(SettingsFile, DefaultPasswordComesFromTheInstallationFile) {
    EXPECT_EQ(orv::InstallationDefaultPassword(std::string(ORV_SOURCE_DIR) + "/app/OrvTransferDB.conf"), "qy");
    // A missing file yields an empty string rather than a failure.
    EXPECT_EQ(orv::InstallationDefaultPassword("/nonexistent/OrvTransferDB.conf"), "");
    std::string f = orvtest::tempDir() + "/" + orvtest::uniqueName("conf");
    // The key sits under [connect_f] with CRLF line ends. The expected value keeps its backslash
    // and quote as written, so nothing is unescaped.
    orvtest::writeFile(f, "[connect_f]\r\nDefaultPassword=C:\\p\"w\r\n");
    EXPECT_EQ(orv::InstallationDefaultPassword(f), "C:\\p\"w");
}
