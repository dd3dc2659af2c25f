/*
 * Loads a 7-Zip shared library with dlopen, resolves its factory and string exports and checks its
 * reported interface type, throwing E7zLibraryError with a two-line message naming the path when
 * any step fails. The Library methods then forward to those pointers, with null strings guarded.
 * The free functions convert between UTF-8 and wide strings and read numbers out of property
 * values the library fills.
 */
#include "backup/sevenzip_lib.h"

#include <dlfcn.h>

#include "backup/Archiver7zTypes.h"
#include "dump/sqlliterals.h"

namespace sevenzip {

namespace {

std::string loadError(const std::string& path, const std::string& secondLine) {
    return "Could not load CreateObject function from " + path + "\r\n" + secondLine;
}

// Stores one export as a function pointer of out's type; a missing export leaves null, which the
// constructor checks afterwards.
template <class F>
void bind(void* h, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(h, name));
}

}  // namespace

Library::Library(const std::string& path) : path_(path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw E7zLibraryError(loadError(path, "Perhaps " + path + " not found"));
    bind(handle_, "CreateObject", createObject_);
    bind(handle_, "GetModuleProp", getModuleProp_);
    bind(handle_, "SysAllocStringLen", sysAllocStringLen_);
    bind(handle_, "SysFreeString", sysFreeString_);
    bind(handle_, "SysStringLen", sysStringLen_);
    bind(handle_, "SysStringByteLen", sysStringByteLen_);
    bind(handle_, "VariantClear", variantClear_);
    std::string problem;
    // The checks run in order, so the message names only the first problem: no CreateObject, then
    // any missing helper export, then the interface type.
    if (!createObject_) {
        problem = "Perhaps " + path + " not found";
    } else if (!getModuleProp_ || !sysAllocStringLen_ || !sysFreeString_ || !sysStringLen_ ||
               !sysStringByteLen_ || !variantClear_) {
        problem = path + " lacks the exports this program needs (GetModuleProp, SysAllocStringLen, ...)";
    } else {
        PROPVARIANT v{};
        // Property 0 must come back as a 4-byte unsigned value equal to 0; any other type or
        // result rejects the library.
        HRESULT hr = getModuleProp_(0, &v);
        if (hr != S_OK_ || v.vt != VT_UI4_) {
            problem = path + " does not report its interface type";
        } else {
            interfaceType_ = v.ulVal;
            if (interfaceType_ != 0)
                problem = path + " reports interface type " + std::to_string(interfaceType_) + " (expected 0)";
        }
        variantClear_(&v);
    }
    if (!problem.empty()) {
        // A throwing constructor never runs the destructor, so the handle is closed here before
        // the exception leaves.
        dlclose(handle_);
        handle_ = nullptr;
        throw E7zLibraryError(loadError(path, problem));
    }
}

Library::~Library() {
    if (handle_) dlclose(handle_);
}

// The out pointer is nulled first, so a caller sees null when the factory fails without setting
// it.
HRESULT Library::createObject(const GUID& clsid, const GUID& iid, void** out) const {
    *out = nullptr;
    return createObject_(&clsid, &iid, out);
}

HRESULT Library::moduleProp(PROPID id, PROPVARIANT* value) const { return getModuleProp_(id, value); }

BSTR Library::allocString(const std::wstring& s) const {
    return sysAllocStringLen_(s.data(), static_cast<uint32_t>(s.size()));
}

BSTR Library::allocUtf8(const std::string& s) const { return allocString(Utf8ToWide(s)); }

void Library::freeString(BSTR s) const {
    if (s) sysFreeString_(s);
}

uint32_t Library::stringLen(BSTR s) const { return s ? sysStringLen_(s) : 0; }
uint32_t Library::stringByteLen(BSTR s) const { return s ? sysStringByteLen_(s) : 0; }

HRESULT Library::clearVariant(PROPVARIANT* v) const { return variantClear_(v); }

// Yields "" for anything but a non-null BSTR and clears the variant on every path, so the caller
// must not clear it again.
std::string Library::takeString(PROPVARIANT& v) const {
    std::string r;
    if (v.vt == VT_BSTR_ && v.bstrVal) r = WideToUtf8(v.bstrVal, sysStringLen_(v.bstrVal));
    variantClear_(&v);
    return r;
}

// The lead byte gives the length: for C3 A9, cp starts at 0x03 and becomes (0x03 << 6) | 0x29 =
// 0xE9. A truncated sequence, a bad continuation byte, an overlong form (C0 80 gives 0, below the
// two-byte minimum 0x80), a surrogate or a value past U+10FFFF yields one U+FFFD and advances one
// byte, so the bytes after it are decoded afresh.
std::wstring Utf8ToWide(const std::string& s) {
    std::wstring out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        uint32_t cp;
        std::size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
        else { out.push_back(0xFFFD); ++i; continue; }
        bool ok = i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) { out.push_back(0xFFFD); ++i; continue; }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

// Each wchar_t is taken as one code point, so the input must hold UTF-32 values.
std::string WideToUtf8(const wchar_t* s, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t cp = static_cast<uint32_t>(s[i]);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        orv::dump::AppendUtf8(out, cp);
    }
    return out;
}

uint64_t PropToUInt64(const PROPVARIANT& v) {
    switch (v.vt) {
        case VT_UI1_: return v.bVal;
        // Signed types are sign-extended first, so a VT_I1 of -1 yields all 64 bits set.
        case VT_I1_: return static_cast<uint64_t>(static_cast<int64_t>(v.cVal));
        case VT_UI2_: return v.uiVal;
        case VT_I2_: return static_cast<uint64_t>(static_cast<int64_t>(v.iVal));
        case VT_UI4_: case VT_UINT_: return v.ulVal;
        case VT_I4_: case VT_INT_: return static_cast<uint64_t>(static_cast<int64_t>(v.lVal));
        // Both 8-byte types read the unsigned member, so a negative VT_I8 comes back as its
        // two's-complement bits.
        case VT_UI8_: case VT_I8_: return v.uhVal;
        case VT_FILETIME_: return (static_cast<uint64_t>(v.filetime.dwHighDateTime) << 32) | v.filetime.dwLowDateTime;
        case VT_BOOL_: return v.boolVal != 0 ? 1 : 0;
        default: return 0;
    }
}

bool PropIsTrue(const PROPVARIANT& v) { return v.vt == VT_BOOL_ && v.boolVal != 0; }

}  // namespace sevenzip
