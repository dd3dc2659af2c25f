// The program's settings: the settings file OrvTransferData.ini and the password key in the
// user's config folder, the installation's own settings beside the program, and the stored form
// of dates.
#pragma once

#include "platform/ini/inistorage.h"
#include "platform/ini/protectedpassword.h"

#include <QDateTime>

#include <memory>
#include <optional>
#include <string>

namespace orv {

// ~/.config/OrvTransferData (the program's own folder is read-only on Linux).
std::string SettingsFolder();
std::string SettingsFileName();     // SettingsFolder() + "/OrvTransferData.ini"
std::string PasswordKeyFileName();  // SettingsFolder() + "/OrvTransferData.key"

// The INI settings storage of the main window with the password protection its form storages
// use (the JvAppIniFileStorage1 of the main window).
struct TAppIniStorage {
    TAppIniStorage() : TAppIniStorage(SettingsFileName(), PasswordKeyFileName()) {}
    TAppIniStorage(const std::string& fileName, const std::string& keyFile)
        : storage(fileName), protector(keyFile) {}
    ini::TIniStorage storage;
    ini::TPasswordProtector protector;
};

// The installation's settings file beside the program (OrvTransferDB.conf).
std::string InstallationSettingsFileName();
// The default password of the connection dialog: key DefaultPassword of section [connect_f] of
// the installation's file; empty when the file or the key is missing.
std::string InstallationDefaultPassword(const std::string& fileName = InstallationSettingsFileName());

// Dates in the settings file: written "yyyy-MM-dd", with " HH:mm:ss" only when the time is not
// midnight; read as ISO first, then in the locale's date-time and date formats.
std::string FormatStoredDate(const QDateTime& value);
std::optional<QDateTime> ParseStoredDate(const std::string& text);

}  // namespace orv
