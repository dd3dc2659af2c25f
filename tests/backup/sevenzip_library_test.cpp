// The binary facts this binding relies on about /usr/lib/p7zip/7z.so. A library build that
// changes any of them must fail here, not corrupt memory in an archive run.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "backup/Archiver7z.h"
#include "backup/sevenzip_intf.h"
#include "backup/sevenzip_lib.h"

using namespace sevenzip;

TEST(SevenZipLibrary, BinaryFactsOfTheLibraryBuild) {
    static_assert(sizeof(wchar_t) == 4);
    static_assert(sizeof(PROPVARIANT) == 16);
    static_assert(offsetof(PROPVARIANT, ulVal) == 8);
    Library lib(k7zLibraryPath);
    EXPECT_EQ(lib.interfaceType(), 0u);  // IUnknown without a virtual destructor

    // GetModuleProp fills 16 bytes: type at 0, value at 8, nothing behind.
    unsigned char raw[32];
    std::memset(raw, 0xAB, sizeof raw);
    raw[0] = raw[1] = 0;  // VT_EMPTY in
    ASSERT_EQ(lib.moduleProp(0, reinterpret_cast<PROPVARIANT*>(raw)), 0);
    uint16_t vt;
    std::memcpy(&vt, raw, 2);
    EXPECT_EQ(vt, VT_UI4_);
    uint32_t type;
    std::memcpy(&type, raw + 8, 4);
    EXPECT_EQ(type, 0u);
    for (int i = 16; i < 32; ++i) EXPECT_EQ(raw[i], 0xAB) << "byte " << i;

    // The library's version (property 1) is 26.x: major in the high 16 bits.
    PROPVARIANT ver{};
    ASSERT_EQ(lib.moduleProp(1, &ver), 0);
    ASSERT_EQ(ver.vt, VT_UI4_);
    EXPECT_EQ(ver.ulVal >> 16, 26u);

    // Library strings hold 4-byte characters with a length prefix; the library allocates them.
    BSTR s = lib.allocString(L"ab\u0E44");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(lib.stringLen(s), 3u);
    EXPECT_EQ(lib.stringByteLen(s), 12u);
    EXPECT_EQ(std::wcscmp(s, L"ab\u0E44"), 0);
    PROPVARIANT v{};
    v.vt = VT_BSTR_;
    v.bstrVal = s;
    EXPECT_EQ(lib.takeString(v), "ab\xE0\xB9\x84");
    EXPECT_EQ(v.vt, VT_EMPTY_);

    // The 7z handler answers the interfaces the component asks for, 32-bit results included.
    ComPtr<IInArchive> in;
    ComPtr<IOutArchive> out;
    ASSERT_EQ(lib.createObject(CLSID_Format7z, IID_IInArchive, reinterpret_cast<void**>(in.receive())), 0);
    ASSERT_EQ(lib.createObject(CLSID_Format7z, IID_IOutArchive, reinterpret_cast<void**>(out.receive())), 0);
    ComPtr<ISetProperties> sp;
    EXPECT_EQ(out->QueryInterface(IID_ISetProperties, reinterpret_cast<void**>(sp.receive())), 0);
    EXPECT_TRUE(sp);
    uint32_t n = 12345;
    EXPECT_EQ(in->GetNumberOfItems(&n), 0);
    EXPECT_EQ(n, 0u);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(in->QueryInterface(IID_IOutStream, &none), E_NOINTERFACE_);
}

TEST(SevenZipLibrary, OurOwnBinaryDefinesNoneOfTheLibrarysExports) {
    // dlsym on our own program finds the library's string functions only if we defined them.
    void* self = dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    for (const char* name : {"SysAllocString", "SysAllocStringLen", "SysFreeString", "SysStringLen",
                             "VariantClear", "CreateObject", "GetModuleProp"})
        EXPECT_EQ(dlsym(self, name), nullptr) << name;
    dlclose(self);
}

TEST(SevenZipLibrary, LoadFailuresNameTheFileTried) {
    struct Case {
        std::string path, secondLine;
    } cases[] = {
        {"/nonexistent/7z.so", "Perhaps /nonexistent/7z.so not found"},
        {"libz.so.1", "Perhaps libz.so.1 not found"},  // loads, but has no CreateObject
    };
    for (const auto& c : cases) {
        try {
            T7zArchiver a(nullptr, c.path);
            ADD_FAILURE() << "loaded " << c.path;
        } catch (const E7zLibraryError& e) {
            EXPECT_EQ(std::string(e.what()), "Could not load CreateObject function from " + c.path + "\r\n" + c.secondLine);
        }
    }
    T7zArchiver ok;
    EXPECT_EQ(ok.LibraryPath(), k7zLibraryPath);
}
