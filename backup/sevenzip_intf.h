// The reference-counted interfaces of the 7-Zip library as this program uses them: identifiers,
// method order, the property value and the constants. Declared here from the library's published
// interface description; the binary facts of the library on this platform are checked at load
// (sevenzip_lib.cpp) and pinned by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sevenzip {

using HRESULT = int32_t;
using PROPID = uint32_t;
using VARTYPE = uint16_t;
using BSTR = wchar_t*;  // length-prefixed, allocated by the library's SysAllocString

// BSTR characters are wchar_t, so the library's strings and this program's must both use 4-byte
// units.
static_assert(sizeof(wchar_t) == 4, "the library's strings are 4-byte wchar_t on this platform");

constexpr HRESULT S_OK_ = 0;
constexpr HRESULT S_FALSE_ = 1;  // declines a request / ends an operation early
// The standard COM failure codes; each has the high bit set, so every failure is negative as an
// int32_t while S_OK_ and S_FALSE_ are not.
constexpr HRESULT E_NOINTERFACE_ = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_ABORT_ = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL_ = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY_ = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG_ = static_cast<HRESULT>(0x80070057u);

// An operating-system error as a result code (the Windows "from Win32" form, errno inside).
constexpr HRESULT HResultFromErrno(int e) {
    // The errno is kept in the low 16 bits under 0x80070000, so errno 13 gives 0x8007000D; zero
    // maps to E_FAIL_ so a missing errno still reads as a failure.
    return e == 0 ? E_FAIL_ : static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(e) & 0xFFFFu));
}

// The assert below rules out padding, which lets operator== compare the 16 bytes with memcmp.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// {23170F69-40C1-278A-0000-00gg00ii0000}: the library's interface range.
constexpr GUID Iid(uint8_t group, uint8_t id) { return GUID{0x23170F69u, 0x40C1, 0x278A, {0, 0, 0, group, 0, id, 0, 0}}; }

inline constexpr GUID CLSID_Format7z{0x23170F69u, 0x40C1, 0x278A, {0x10, 0x00, 0x00, 0x01, 0x10, 0x07, 0x00, 0x00}};
// The standard COM identifier of IUnknown, outside the library's range.
inline constexpr GUID IID_IUnknown{0x00000000u, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// Each Iid(group, id) fills bytes 3 and 5 of Data4: IID_IProgress = Iid(0x00, 0x05) gives Data4
// {0,0,0,0,0,5,0,0}.
inline constexpr GUID IID_IProgress = Iid(0x00, 0x05);
inline constexpr GUID IID_ISequentialInStream = Iid(0x03, 0x01);
inline constexpr GUID IID_ISequentialOutStream = Iid(0x03, 0x02);
inline constexpr GUID IID_IInStream = Iid(0x03, 0x03);
inline constexpr GUID IID_IOutStream = Iid(0x03, 0x04);
inline constexpr GUID IID_IStreamGetSize = Iid(0x03, 0x06);
inline constexpr GUID IID_ICryptoGetTextPassword = Iid(0x05, 0x10);
inline constexpr GUID IID_ICryptoGetTextPassword2 = Iid(0x05, 0x11);
inline constexpr GUID IID_ISetProperties = Iid(0x06, 0x03);
inline constexpr GUID IID_IArchiveOpenCallback = Iid(0x06, 0x10);
inline constexpr GUID IID_IArchiveExtractCallback = Iid(0x06, 0x20);
inline constexpr GUID IID_IInArchive = Iid(0x06, 0x60);
inline constexpr GUID IID_IArchiveUpdateCallback = Iid(0x06, 0x80);
inline constexpr GUID IID_IOutArchive = Iid(0x06, 0xA0);

// The 7z signature at the start of every 7z archive.
inline constexpr uint8_t k7zSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

// Property value: a 16-bit type code, three reserved words, the value at offset 8.
enum : VARTYPE { VT_EMPTY_ = 0, VT_I4_ = 3, VT_BSTR_ = 8, VT_BOOL_ = 11, VT_I1_ = 16, VT_UI1_ = 17,
                 VT_UI2_ = 18, VT_UI4_ = 19, VT_I8_ = 20, VT_UI8_ = 21, VT_INT_ = 22, VT_UINT_ = 23,
                 VT_FILETIME_ = 64, VT_I2_ = 2 };

// A file time split into two 32-bit halves, low half first.
struct FILETIME_ {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

// Only the union member chosen by vt holds a value; readers such as GetStream check vt
// (VT_FILETIME_ for the modification time) before using it.
struct PROPVARIANT {
    VARTYPE vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union {
        int8_t cVal;
        uint8_t bVal;
        int16_t iVal;
        uint16_t uiVal;
        int32_t lVal;
        uint32_t ulVal;
        int64_t hVal;
        uint64_t uhVal;
        int16_t boolVal;  // -1 true, 0 false
        BSTR bstrVal;
        FILETIME_ filetime;
    };
};
static_assert(sizeof(PROPVARIANT) == 16, "the library's PROPVARIANT is 16 bytes");
static_assert(offsetof(PROPVARIANT, uhVal) == 8, "the library's PROPVARIANT holds its value at offset 8");

// Property identifiers.
enum : PROPID {
    // GetStream asks the archive for path, size, attributes, modification time and folder flag by
    // these numbers.
    kpidPath = 3,
    kpidIsDir = 6,
    kpidSize = 7,
    kpidPackSize = 8,
    kpidAttrib = 9,
    kpidCTime = 10,
    kpidATime = 11,
    kpidMTime = 12,
    kpidCRC = 19,
    kpidIsAnti = 21,
    kpidMethod = 22,
};

// Extraction ask modes and operation results.
enum : int32_t { kAskExtract = 0, kAskTest = 1, kAskSkip = 2 };
// SetOperationResult maps 1 and 3 to their own codes and treats 2 and any other value as a data
// error.
enum : int32_t { kOpOK = 0, kOpUnsupportedMethod = 1, kOpDataError = 2, kOpCRCError = 3 };

// The basic interface. There is no virtual destructor: the library reports interface type 0
// ("IUnknown without virtual destructor"), checked at load. Objects are never deleted through it.
class IUnknown {
public:
    // The virtual methods of each interface are called by slot position, so their order and the
    // base each interface derives from must match the library; inserting or reordering a method
    // shifts every later call.
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    // Protected and non-virtual: no one deletes through an interface pointer, and lifetime ends
    // through Release.
    ~IUnknown() = default;
};

class IProgress : public IUnknown {
public:
    // SetCompleted then receives a running position, not a step; Progress derives the step from
    // the previous value.
    virtual HRESULT SetTotal(uint64_t total) = 0;
    virtual HRESULT SetCompleted(const uint64_t* completeValue) = 0;

protected:
    ~IProgress() = default;
};

class ISequentialInStream : public IUnknown {
public:
    // processedSize reports how many bytes were actually moved, which may be fewer than size.
    virtual HRESULT Read(void* data, uint32_t size, uint32_t* processedSize) = 0;

protected:
    ~ISequentialInStream() = default;
};

class IInStream : public ISequentialInStream {
public:
    virtual HRESULT Seek(int64_t offset, uint32_t seekOrigin, uint64_t* newPosition) = 0;

protected:
    ~IInStream() = default;
};

class IStreamGetSize : public IUnknown {
public:
    virtual HRESULT GetSize(uint64_t* size) = 0;

protected:
    ~IStreamGetSize() = default;
};

class ISequentialOutStream : public IUnknown {
public:
    // Mirrors Read: processedSize tells how many of the size bytes were taken.
    virtual HRESULT Write(const void* data, uint32_t size, uint32_t* processedSize) = 0;

protected:
    ~ISequentialOutStream() = default;
};

class IOutStream : public ISequentialOutStream {
public:
    virtual HRESULT Seek(int64_t offset, uint32_t seekOrigin, uint64_t* newPosition) = 0;
    virtual HRESULT SetSize(uint64_t newSize) = 0;

protected:
    ~IOutStream() = default;
};

class ICryptoGetTextPassword : public IUnknown {
public:
    virtual HRESULT CryptoGetTextPassword(BSTR* password) = 0;

protected:
    ~ICryptoGetTextPassword() = default;
};

class ICryptoGetTextPassword2 : public IUnknown {
public:
    // Unlike CryptoGetTextPassword, this form also tells through passwordIsDefined whether a
    // password is set.
    virtual HRESULT CryptoGetTextPassword2(int32_t* passwordIsDefined, BSTR* password) = 0;

protected:
    ~ICryptoGetTextPassword2() = default;
};

class IArchiveOpenCallback : public IUnknown {
public:
    virtual HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) = 0;
    virtual HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) = 0;

protected:
    ~IArchiveOpenCallback() = default;
};

// Deriving from IProgress puts SetTotal and SetCompleted ahead of GetStream, PrepareOperation and
// SetOperationResult in the slot order.
class IArchiveExtractCallback : public IProgress {
public:
    // askExtractMode is kAskExtract, kAskTest or kAskSkip; the callbacks here leave outStream null
    // to take no data.
    virtual HRESULT GetStream(uint32_t index, ISequentialOutStream** outStream, int32_t askExtractMode) = 0;
    virtual HRESULT PrepareOperation(int32_t askExtractMode) = 0;
    virtual HRESULT SetOperationResult(int32_t opRes) = 0;

protected:
    ~IArchiveExtractCallback() = default;
};

class IArchiveUpdateCallback : public IProgress {
public:
    virtual HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProps,
                                      uint32_t* indexInArchive) = 0;
    virtual HRESULT GetProperty(uint32_t index, PROPID propID, PROPVARIANT* value) = 0;
    virtual HRESULT GetStream(uint32_t index, ISequentialInStream** inStream) = 0;
    virtual HRESULT SetOperationResult(int32_t operationResult) = 0;

protected:
    ~IArchiveUpdateCallback() = default;
};

class IInArchive : public IUnknown {
public:
    virtual HRESULT Open(IInStream* stream, const uint64_t* maxCheckStartPosition,
                         IArchiveOpenCallback* openCallback) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT GetNumberOfItems(uint32_t* numItems) = 0;
    virtual HRESULT GetProperty(uint32_t index, PROPID propID, PROPVARIANT* value) = 0;
    virtual HRESULT Extract(const uint32_t* indices, uint32_t numItems, int32_t testMode,
                            IArchiveExtractCallback* extractCallback) = 0;
    virtual HRESULT GetArchiveProperty(PROPID propID, PROPVARIANT* value) = 0;
    virtual HRESULT GetNumberOfProperties(uint32_t* numProps) = 0;
    virtual HRESULT GetPropertyInfo(uint32_t index, BSTR* name, PROPID* propID, VARTYPE* varType) = 0;
    virtual HRESULT GetNumberOfArchiveProperties(uint32_t* numProps) = 0;
    virtual HRESULT GetArchivePropertyInfo(uint32_t index, BSTR* name, PROPID* propID, VARTYPE* varType) = 0;

protected:
    ~IInArchive() = default;
};

class IOutArchive : public IUnknown {
public:
    virtual HRESULT UpdateItems(ISequentialOutStream* outStream, uint32_t numItems,
                                IArchiveUpdateCallback* updateCallback) = 0;
    virtual HRESULT GetFileTimeType(uint32_t* type) = 0;

protected:
    ~IOutArchive() = default;
};

class ISetProperties : public IUnknown {
public:
    // names and values are parallel arrays with numProps entries each.
    virtual HRESULT SetProperties(const wchar_t* const* names, const PROPVARIANT* values, int32_t numProps) = 0;

protected:
    ~ISetProperties() = default;
};

// Holds one reference to a library object or one of ours.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    // The explicit constructor takes a reference of its own; the caller keeps whatever reference
    // it held.
    explicit ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    // Moving takes the reference over and leaves the source empty, with no change to the count.
    ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    // The parameter is taken by value, so copying adds a reference and the old pointer is released
    // when o is destroyed; self-assignment and moves go through the same path.
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { reset(); }
    // p_ is cleared before Release, so a Release that reaches this ComPtr again finds it empty.
    void reset() {
        if (p_) {
            T* p = p_;
            p_ = nullptr;
            p->Release();
        }
    }
    // Takes over a reference the library has already counted (an out argument).
    T** receive() {
        // The slot is emptied first, then filled by the callee without AddRef, because the out
        // argument already carries a reference.
        reset();
        return &p_;
    }
    // get, -> and * lend the pointer and take no reference.
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace sevenzip
