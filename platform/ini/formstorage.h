// Form storage: the stored property values of one window, kept in the window's section of the
// settings storage (section = the form's name, key = the property path with "." turned into "_",
// plus FormVersion = 0). The window hands in one getter and one setter per stored property.
#pragma once

#include "platform/ini/inistorage.h"
#include "platform/ini/protectedpassword.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::ini {

// A stored value that cannot be converted to its property's type.
class TConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TRestoreProblem {
    std::string key;
    std::string message;
};

class TFormStorage {
public:
    using Getter = std::function<std::string()>;
    using Setter = std::function<void(const std::string&)>;  // throws TConvertError on a bad value

    TFormStorage(TIniStorage& storage, std::string section, TPasswordProtector* protector = nullptr);

    // A stored property; the setter receives the raw stored text.
    void addProperty(std::string propertyPath, Getter save, Setter restore);
    void addText(std::string propertyPath, std::function<std::string()> get, std::function<void(const std::string&)> set);
    void addInteger(std::string propertyPath, std::function<long long()> get, std::function<void(long long)> set);
    void addBoolean(std::string propertyPath, std::function<bool()> get, std::function<void(bool)> set);
    // Written protected; read protected or clear. A protected value that does not open gives "".
    void addPassword(std::string propertyPath, std::function<std::string()> get, std::function<void(const std::string&)> set);

    // Reads every stored key of the section (from the file as it is now) and sets the properties.
    // A missing key leaves the property alone; a value that does not convert leaves the property
    // alone and is reported; the others are restored all the same.
    std::vector<TRestoreProblem> restore();

    // Writes every stored key and FormVersion, then saves the file.
    void save();

    const std::string& section() const { return section_; }
    bool restored() const { return restored_; }
    bool saved() const { return saved_; }

private:
    struct Entry {
        std::string key;
        Getter save;
        Setter restore;
    };
    TIniStorage& storage_;
    std::string section_;
    TPasswordProtector* protector_;
    std::vector<Entry> entries_;
    bool restored_ = false;
    bool saved_ = false;
};

// Whole decimal numbers as stored ("3306", "-5"); nullopt for anything else.
std::optional<long long> parseIniInteger(std::string_view text);

}  // namespace orv::ini
