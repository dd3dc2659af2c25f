/*
 * Keeps a list of form properties, each with a function producing its text and one taking text
 * back, stored under one section of an INI storage. The typed adders wrap getters and setters.
 * Integers and booleans parse strictly and throw a conversion error on bad text, and passwords
 * pass through the protector. restore reloads and applies each stored value, collecting conversion
 * errors rather than stopping. save computes every value before touching the storage.
 */
#include "platform/ini/formstorage.h"

#include <charconv>

namespace orv::ini {

TFormStorage::TFormStorage(TIniStorage& storage, std::string section, TPasswordProtector* protector)
    : storage_(storage), section_(std::move(section)), protector_(protector) {}

void TFormStorage::addProperty(std::string propertyPath, Getter save, Setter restore) {
    // Entries keep the order they were added in; save writes them and restore applies them in that
    // order.
    entries_.push_back({propertyKey(propertyPath), std::move(save), std::move(restore)});
}

void TFormStorage::addText(std::string propertyPath, std::function<std::string()> get,
                           std::function<void(const std::string&)> set) {
    addProperty(std::move(propertyPath), std::move(get), std::move(set));
}

std::optional<long long> parseIniInteger(std::string_view text) {
    long long v = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    // A leading '+' is skipped because from_chars rejects it. "+42" gives 42, while "42x" and "
    // 42" fail.
    if (b != e && *b == '+') ++b;
    auto r = std::from_chars(b, e, v);
    // b == e rejects an empty text or a lone '+'.
    if (b == e || r.ec != std::errc() || r.ptr != e) return std::nullopt;
    return v;
}

void TFormStorage::addInteger(std::string propertyPath, std::function<long long()> get, std::function<void(long long)> set) {
    addProperty(
        std::move(propertyPath), [get] { return std::to_string(get()); },
        [set](const std::string& s) {
            auto v = parseIniInteger(s);
            // restore catches this error and reports it as a problem for that key.
            if (!v) throw TConvertError("'" + s + "' is not a valid integer value");
            set(*v);
        });
}

void TFormStorage::addBoolean(std::string propertyPath, std::function<bool()> get, std::function<void(bool)> set) {
    addProperty(
        std::move(propertyPath), [get] { return iniBoolText(get()); },
        [set](const std::string& s) {
            auto v = parseIniBool(s);
            if (!v) throw TConvertError("'" + s + "' is not a valid boolean value");
            set(*v);
        });
}

void TFormStorage::addPassword(std::string propertyPath, std::function<std::string()> get,
                               std::function<void(const std::string&)> set) {
    TPasswordProtector* p = protector_;
    addProperty(
        std::move(propertyPath),
        [get, p] {
            // With no protector, save throws while computing values, so nothing is written.
            if (!p) throw TProtectError("no password protection for a stored password");
            return p->protect(get());
        },
        [set, p](const std::string& s) {
            // Text not marked as protected is taken as plain. A protected value that cannot be
            // unprotected, or that arrives with no protector, sets an empty string.
            if (!TPasswordProtector::isProtected(s)) {
                set(s);
                return;
            }
            std::optional<std::string> clear = p ? p->unprotect(s) : std::nullopt;
            set(clear ? *clear : std::string());
        });
}

std::vector<TRestoreProblem> TFormStorage::restore() {
    restored_ = true;
    std::vector<TRestoreProblem> problems;
    storage_.reload();
    for (const Entry& e : entries_) {
        auto v = storage_.readString(section_, e.key);
        // A key missing from the section leaves its property unchanged.
        if (!v) continue;
        try {
            e.restore(*v);
        } catch (const TConvertError& ex) {
            // Only conversion errors are caught; any other exception from a setter leaves restore.
            problems.push_back({e.key, ex.what()});
        }
    }
    return problems;
}

void TFormStorage::save() {
    saved_ = true;
    // Values are computed first, so a failure leaves the file as it was.
    std::vector<std::pair<std::string, std::string>> values;
    for (const Entry& e : entries_) values.emplace_back(e.key, e.save());
    storage_.reload();
    for (auto& [k, v] : values) storage_.writeString(section_, k, v);
    // Written after the properties, so a property keyed FormVersion would be overwritten.
    storage_.writeString(section_, "FormVersion", "0");
    storage_.save();
}

}  // namespace orv::ini
