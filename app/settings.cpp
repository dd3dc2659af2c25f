/*
 * Builds the per-user settings paths from the home folder, finds the installation's config file
 * beside the executable and reads its default password, and turns stored dates into text and back.
 */
#include "app/settings.h"

#include <QCoreApplication>
#include <QLocale>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace orv {

namespace {

// HOME wins when set and non-empty; otherwise the passwd entry of the real user id; failing both,
// "." makes every settings path relative to the working directory.
std::string homeFolder() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

}  // namespace

std::string SettingsFolder() { return homeFolder() + "/.config/OrvTransferData"; }
std::string SettingsFileName() { return SettingsFolder() + "/OrvTransferData.ini"; }
std::string PasswordKeyFileName() { return SettingsFolder() + "/OrvTransferData.key"; }

std::string InstallationSettingsFileName() {
    // Without a Qt application object the program's directory is unknown, so the name falls back
    // to one relative to the working directory.
    QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString(".");
    return (dir + "/OrvTransferDB.conf").toStdString();
}

std::string InstallationDefaultPassword(const std::string& fileName) {
    try {
        ini::TIniStorage conf(fileName);
        // An ini::TIniError while opening or reading gives an empty password, the same result as a
        // missing key.
        return conf.readString("connect_f", "DefaultPassword").value_or(std::string());
    } catch (const ini::TIniError&) {
        return {};
    }
}

std::string FormatStoredDate(const QDateTime& value) {
    // Only an exact 00:00:00 drops the time: 00:00:01 is still written with " HH:mm:ss".
    QString fmt = value.time() == QTime(0, 0) ? "yyyy-MM-dd" : "yyyy-MM-dd HH:mm:ss";
    return QLocale::c().toString(value, fmt).toStdString();
}

std::optional<QDateTime> ParseStoredDate(const std::string& text) {
    QString s = QString::fromStdString(text).trimmed();
    QLocale c = QLocale::c();
    // Fixed C-locale formats are tried longest first, so a text with seconds is never cut down to
    // a shorter pattern.
    for (const char* fmt : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-dd"}) {
        QDateTime dt = c.toDateTime(s, fmt);
        if (dt.isValid()) return dt;
    }
    QLocale loc;
    for (QLocale::FormatType ft : {QLocale::ShortFormat, QLocale::LongFormat}) {
        QDateTime dt = loc.toDateTime(s, ft);
        if (dt.isValid()) return dt;
        // A text the locale reads only as a date gets midnight, which FormatStoredDate writes back
        // as a bare date.
        QDate d = loc.toDate(s, ft);
        if (d.isValid()) return QDateTime(d, QTime(0, 0));
    }
    return std::nullopt;
}

}  // namespace orv
