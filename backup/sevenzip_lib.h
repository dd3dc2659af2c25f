// The loaded 7-Zip library: dlopen'ed once per owner, its factory and string functions, and the
// conversions between the program's UTF-8 texts and the library's 4-byte wide strings.
#pragma once

#include <cstdint>
#include <string>

#include "backup/sevenzip_intf.h"

namespace sevenzip {

class Library {
public:
    // Loads the library (RTLD_NOW | RTLD_LOCAL) and checks that it is one this binding fits:
    // it exports CreateObject, GetModuleProp and the string functions, and GetModuleProp(0)
    // reports interface type 0. Raises E7zLibraryError otherwise; the message names `path`.
    explicit Library(const std::string& path);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const std::string& path() const { return path_; }
    uint32_t interfaceType() const { return interfaceType_; }

    HRESULT createObject(const GUID& clsid, const GUID& iid, void** out) const;
    HRESULT moduleProp(PROPID id, PROPVARIANT* value) const;

    // Library strings, allocated and freed by the library's own allocator.
    BSTR allocString(const std::wstring& s) const;
    BSTR allocUtf8(const std::string& s) const;
    void freeString(BSTR s) const;
    uint32_t stringLen(BSTR s) const;
    uint32_t stringByteLen(BSTR s) const;
    HRESULT clearVariant(PROPVARIANT* v) const;

    // Reads a property value the library filled, then clears it.
    std::string takeString(PROPVARIANT& v) const;

private:
    std::string path_;
    void* handle_ = nullptr;
    uint32_t interfaceType_ = 0;
    HRESULT (*createObject_)(const GUID*, const GUID*, void**) = nullptr;
    HRESULT (*getModuleProp_)(PROPID, PROPVARIANT*) = nullptr;
    BSTR (*sysAllocStringLen_)(const wchar_t*, uint32_t) = nullptr;
    void (*sysFreeString_)(BSTR) = nullptr;
    uint32_t (*sysStringLen_)(BSTR) = nullptr;
    uint32_t (*sysStringByteLen_)(BSTR) = nullptr;
    HRESULT (*variantClear_)(PROPVARIANT*) = nullptr;
};

// UTF-8 <-> wide (UTF-32 in wchar_t). Bytes that are not UTF-8 become U+FFFD.
std::wstring Utf8ToWide(const std::string& s);
std::string WideToUtf8(const wchar_t* s, std::size_t n);
inline std::string WideToUtf8(const std::wstring& s) { return WideToUtf8(s.data(), s.size()); }

// A number from a property value of any integer type (0 when empty or not a number).
uint64_t PropToUInt64(const PROPVARIANT& v);
bool PropIsTrue(const PROPVARIANT& v);

// Property values we hand to the library.
inline void PropSetUInt32(PROPVARIANT* v, uint32_t x) { v->vt = VT_UI4_; v->ulVal = x; }
inline void PropSetUInt64(PROPVARIANT* v, uint64_t x) { v->vt = VT_UI8_; v->uhVal = x; }
inline void PropSetBool(PROPVARIANT* v, bool b) { v->vt = VT_BOOL_; v->boolVal = b ? -1 : 0; }
inline void PropSetFileTime(PROPVARIANT* v, uint64_t ft) {
    v->vt = VT_FILETIME_;
    v->filetime.dwLowDateTime = static_cast<uint32_t>(ft);
    v->filetime.dwHighDateTime = static_cast<uint32_t>(ft >> 32);
}

}  // namespace sevenzip
