// TIFF file structure: header, IFD chain walk, tag values, and the frame's parameters.
#include "imaging/tiffread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "imaging/tiffdecode.h"
#include "platform/image/imgsettings.h"

namespace {

// Byte size of one item for each TIFF field type code. Unknown types give 0, which callers treat
// as unreadable: GetItem returns 0, ReadArrayIntegers returns nothing and GetDataLengthInBytes
// returns 0.
int32_t TypeLength(uint32_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: case 14: case 15: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        case 5: case 10: case 12: case 16: case 17: case 18: return 8;
        default: return 0;
    }
}

// Little-endian assembly only. Big-endian data is turned into this order first, by SwapEntries for
// entries and by SwapItem for values.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }
void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void Put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
void Put64(uint8_t* p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i)); }

// Reads Count bytes at Pos; missing bytes are 0. Returns the bytes actually read.
size_t ReadAt(TImgStream& s, uint64_t pos, void* buf, size_t count) {
    // Zero-filling first means a short read, or a position past the end, leaves zeros in the
    // missing bytes, which callers count on.
    std::memset(buf, 0, count);
    int64_t size = s.Size();
    if (pos >= static_cast<uint64_t>(size)) return 0;
    s.Seek(static_cast<int64_t>(pos));
    return s.Read(buf, count);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TImgTIFFIFDReader

void TImgTIFFIFDReader::Clear() {
    // Resetting FSortedFor makes the next FindTAG recheck whether the entries are in tag order.
    IFD.clear();
    BigIFD.clear();
    NumTags = 0;
    FSortedFor = nullptr;
}

// Copies a whole directory, so the main directory can stand in as the EXIF directory. The sort
// cache is reset so FindTAG rechecks on the copy's own buffer.
void TImgTIFFIFDReader::Assign(const TImgTIFFIFDReader& Source) {
    LittleEndian = Source.LittleEndian;
    Stream = Source.Stream;
    NumTags = Source.NumTags;
    StreamBase = Source.StreamBase;
    IsBigTIFF = Source.IsBigTIFF;
    DataPosSize = Source.DataPosSize;
    IFD = Source.IFD;
    BigIFD = Source.BigIFD;
    FSortedFor = nullptr;
}

// Each raw entry is 20 bytes in BigTIFF and 12 in classic TIFF. ReadEntries fills only one of the
// two vectors, and Clear empties both.
const uint8_t* TImgTIFFIFDReader::Entry(int32_t tagIndex) const {
    if (tagIndex < 0 || tagIndex >= NumTags) return nullptr;
    if (!BigIFD.empty()) return BigIFD.data() + static_cast<size_t>(tagIndex) * 20;
    if (!IFD.empty()) return IFD.data() + static_cast<size_t>(tagIndex) * 12;
    return nullptr;
}

// After a big-endian directory is read, the tag, type, count and any out-of-line offset are
// rewritten in place to little-endian order, so that Entry readers can use Get16/32/64 for every
// file.
void TImgTIFFIFDReader::SwapEntries() {
    // Entries are kept little-endian (host order here): tag, type, count, and the value field
    // when it holds an offset. Inline values keep the file's order; GetItem swaps them per value.
    bool big = !BigIFD.empty();
    uint8_t* base = big ? BigIFD.data() : IFD.data();
    size_t esz = big ? 20 : 12;
    auto be16 = [](const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); };
    auto be32 = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
    auto be64 = [&](const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); };
    for (int32_t i = 0; i < NumTags; ++i) {
        uint8_t* e = base + static_cast<size_t>(i) * esz;
        uint16_t tag = be16(e), type = be16(e + 2);
        Put16(e, tag);
        Put16(e + 2, type);
        int64_t len = TypeLength(type);
        if (big) {
            uint64_t cnt = be64(e + 4);
            Put64(e + 4, cnt);
            // The count is checked alone first, so a huge count cannot overflow cnt * len. A SHORT
            // with count 3 (6 bytes) stays inline and unswapped; with count 5 (10 bytes) the field
            // is an offset and is swapped.
            if (cnt > 8 || cnt * uint64_t(len) > 8) Put64(e + 12, be64(e + 12));
        } else {
            int32_t cnt = static_cast<int32_t>(be32(e + 4));
            Put32(e + 4, static_cast<uint32_t>(cnt));
            // A classic count of 2^31 or more reads as negative and is handled as out-of-line. The
            // int64 product avoids overflow. An unknown type (len 0) with count up to 4 is left
            // inline.
            if (cnt < 0 || cnt > 4 || int64_t(cnt) * len > 4) Put32(e + 8, be32(e + 8));
        }
    }
}

// Walks the IFD chain from Offset, counting frames in ImageCount and keeping the entries of frame
// ImageIndex. Walk false stops after the first counted frame, and Record receives the offset of
// each counted frame. It returns true only when the kept frame has at least one entry.
bool TImgTIFFIFDReader::ReadEntries(uint64_t Offset, bool Classic, int32_t ImageIndex, int32_t& ImageCount,
                                    bool Walk, std::vector<uint64_t>* Record) {
    Clear();
    ImageCount = 0;
    if (!Stream) return false;
    const int64_t size = Stream->Size();
    const size_t esz = Classic ? 12 : 20;
    bool kept = false;
    uint64_t cur = Offset;
    // A next offset seen before ends the walk, so a chain that loops back ends instead of
    // repeating.
    std::unordered_set<uint64_t> visited;
    visited.insert(Offset);
    auto valid = [&](uint64_t next) {
        // Offsets below 8 would point into the header. The sum is checked for wrap-around and must
        // land inside the stream.
        if (next < 8) return false;
        uint64_t abs = static_cast<uint64_t>(StreamBase) + next;
        if (abs < next || abs >= static_cast<uint64_t>(size)) return false;
        return visited.insert(next).second;
    };
    int64_t walked = 0;
    while (cur != 0) {
        // Caps all iterations, empty directories included; those are not counted as frames by
        // MaxFrames below.
        if (++walked > tiffcaps::MaxFrames * 2) break;
        uint64_t pos = static_cast<uint64_t>(StreamBase) + cur;
        if (pos < cur || pos >= static_cast<uint64_t>(size)) break;
        uint8_t buf[8];
        size_t n = ReadAt(*Stream, pos, buf, Classic ? 2 : 8);
        if (n < (Classic ? 2u : 8u)) break;
        uint64_t count;
        // The classic entry count is 16-bit. The BigTIFF count is 64-bit, but only its low 32 bits
        // are used.
        if (Classic) count = LittleEndian ? Get16(buf) : uint16_t(buf[0] << 8 | buf[1]);
        else {
            uint64_t v = Get64(buf);
            if (!LittleEndian) v = __builtin_bswap64(v);
            count = v & 0xFFFFFFFFu;
        }
        pos += Classic ? 2 : 8;
        auto readNext = [&](uint64_t at, uint64_t& next) {
            uint8_t nb[8];
            size_t want = Classic ? 4 : 8;
            if (ReadAt(*Stream, at, nb, want) < want) return false;
            if (Classic) {
                uint32_t v = Get32(nb);
                next = LittleEndian ? v : __builtin_bswap32(v);
            } else {
                uint64_t v = Get64(nb);
                next = LittleEndian ? v : __builtin_bswap64(v);
            }
            return true;
        };
        // A directory with no entries is not a frame. Its next offset is followed, and next == cur
        // ends a directory that points to itself.
        if (count == 0) {
            uint64_t next = 0;
            if (!readNext(pos, next) || next == cur) break;
            cur = valid(next) ? next : 0;
            continue;
        }
        // pos lies inside the stream here, because the count field was read in full.
        uint64_t remaining = static_cast<uint64_t>(size) - pos;
        uint64_t bytes = count * esz;
        if (ImageCount == ImageIndex && !kept) {
            // Keeps no more entries than the file holds and MaxEntries allows. A count of 100 with
            // only 360 bytes left keeps 30 classic entries.
            uint64_t take = std::min<uint64_t>({count, remaining / esz, uint64_t(tiffcaps::MaxEntries)});
            std::vector<uint8_t>& dst = Classic ? IFD : BigIFD;
            dst.assign(static_cast<size_t>(take * esz), 0);
            if (take) ReadAt(*Stream, pos, dst.data(), dst.size());
            NumTags = static_cast<int32_t>(take);
            FSortedFor = nullptr;
            if (take == 0) dst.clear();
            kept = take > 0;
        }
        // An IFD with at least one whole entry in the file is a frame, also when its next-IFD
        // offset (or some of its entries) lie past the end: its frame read finds it.
        if (remaining < esz) break;
        // Offsets are pushed in frame order, so Offsets[i] is frame i for the cached path of
        // ReadIFD.
        if (Record) Record->push_back(cur);
        ++ImageCount;
        if (bytes >= remaining) break;  // no room for the next-IFD offset: the chain ends here
        pos += bytes;
        uint64_t next = 0;
        if (!readNext(pos, next)) break;
        cur = valid(next) ? next : 0;
        // With Walk false, only the directory at Offset is wanted, and ImageCount ends at 1.
        if (!Walk) break;
        if (ImageCount >= tiffcaps::MaxFrames) break;
    }
    // Swapping waits until the walk is over and touches only the kept directory.
    if (kept && !LittleEndian) SwapEntries();
    if (!kept) Clear();
    return kept;
}

// Once a chain index has been filled for the same StreamBase, it jumps straight to the recorded
// offset of the frame, ignores Offset, and reports the frame count from the index. Otherwise it
// walks the whole chain, filling the index on the first call.
bool TImgTIFFIFDReader::ReadIFD(int32_t ImageIndex, uint64_t Offset, int32_t& ImageCount, TTiffChainIndex* Chain) {
    if (Chain && Chain->Walked && Chain->StreamBase == StreamBase) {
        ImageCount = static_cast<int32_t>(Chain->Offsets.size());
        if (ImageIndex < 0 || size_t(ImageIndex) >= Chain->Offsets.size()) {
            Clear();
            return false;
        }
        int32_t one = 0;
        // Reads just the one directory; the count it produces is thrown away, since ImageCount
        // already comes from the index.
        return ReadEntries(Chain->Offsets[size_t(ImageIndex)], !IsBigTIFF, 0, one, false);
    }
    if (!Chain) return ReadEntries(Offset, !IsBigTIFF, ImageIndex, ImageCount, true);
    Chain->Offsets.clear();
    bool kept = ReadEntries(Offset, !IsBigTIFF, ImageIndex, ImageCount, true, &Chain->Offsets);
    Chain->Walked = true;
    Chain->StreamBase = StreamBase;
    return kept;
}

// Used for the EXIF, GPS and interop directories. These are read in classic 12-byte layout with
// 4-byte value fields, and the reader's own state is set to match, even inside a BigTIFF file.
bool TImgTIFFIFDReader::ReadClassicIFDAt(uint64_t Offset) {
    int32_t count = 0;
    IsBigTIFF = false;
    DataPosSize = 4;
    return ReadEntries(Offset, true, 0, count, false);
}

// The sort check is cached by buffer address and entry count and is redone when either changes. In
// both paths the lowest index of the tag comes back, so a duplicated tag always resolves to its
// first entry.
int32_t TImgTIFFIFDReader::FindTAG(uint16_t tagID) const {
    // Writers put the entries in ascending tag order, as the format asks: then a binary search
    // finds the first entry of the tag. Other directories are searched entry by entry.
    const uint8_t* base = BigIFD.empty() ? IFD.data() : BigIFD.data();
    if (FSortedFor != base || FSortedCount != NumTags) {
        FSortedFor = base;
        FSortedCount = NumTags;
        FSorted = true;
        for (int32_t i = 1; i < NumTags && FSorted; ++i) FSorted = Get16(Entry(i - 1)) <= Get16(Entry(i));
    }
    if (!FSorted) {
        for (int32_t i = 0; i < NumTags; ++i)
            if (Get16(Entry(i)) == tagID) return i;
        return -1;
    }
    int32_t lo = 0, hi = NumTags;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (Get16(Entry(mid)) < tagID) lo = mid + 1;
        else hi = mid;
    }
    return lo < NumTags && Get16(Entry(lo)) == tagID ? lo : -1;
}

// The classic count is read as int32, so counts of 2^31 or more come back negative, and callers
// treat them as empty.
int64_t TImgTIFFIFDReader::GetDataNum(int32_t tagIndex) const {
    const uint8_t* e = Entry(tagIndex);
    if (!e) return 0;
    if (!BigIFD.empty()) return static_cast<int64_t>(Get64(e + 4));
    return static_cast<int32_t>(Get32(e + 4));
}

int32_t TImgTIFFIFDReader::GetDataType(int32_t tagIndex) const {
    const uint8_t* e = Entry(tagIndex);
    return e ? Get16(e + 2) : 0;
}

// The raw value field; it is an offset only when the data does not fit inline.
uint64_t TImgTIFFIFDReader::GetDataPos(int32_t tagIndex) const {
    const uint8_t* e = Entry(tagIndex);
    if (!e) return 0;
    return !BigIFD.empty() ? Get64(e + 12) : Get32(e + 8);
}

// Saturates at UINT64_MAX instead of overflowing; an unknown type or a count of zero or less gives
// 0.
uint64_t TImgTIFFIFDReader::GetDataLengthInBytes(int32_t tagIndex) const {
    int64_t n = GetDataNum(tagIndex);
    if (n <= 0) return 0;
    uint64_t len = static_cast<uint64_t>(TypeLength(static_cast<uint32_t>(GetDataType(tagIndex))));
    if (len && static_cast<uint64_t>(n) > UINT64_MAX / len) return UINT64_MAX;
    return static_cast<uint64_t>(n) * len;
}

namespace {
// Swaps one item read in file order. Rationals swap each 32-bit half on its own, so the numerator
// stays low and the denominator high. One-byte types are left as they are.
uint64_t SwapItem(uint64_t v, int32_t type) {
    switch (type) {
        case 3: case 8: return __builtin_bswap16(static_cast<uint16_t>(v));
        case 4: case 9: case 11: case 13: return __builtin_bswap32(static_cast<uint32_t>(v));
        case 5: case 10:
            return uint64_t(__builtin_bswap32(static_cast<uint32_t>(v))) |
                   uint64_t(__builtin_bswap32(static_cast<uint32_t>(v >> 32))) << 32;
        case 12: case 16: case 17: case 18: return __builtin_bswap64(v);
        default: return v;
    }
}
}  // namespace

// One item by index, or 0 when the index is out of range or the type is unknown. Inline values of
// big-endian files were left in file order by SwapEntries, so the per-item swap below handles both
// places alike.
uint64_t TImgTIFFIFDReader::GetItem(int32_t tagIndex, int64_t dataIndex) const {
    const uint8_t* e = Entry(tagIndex);
    if (!e || dataIndex < 0 || dataIndex >= GetDataNum(tagIndex)) return 0;
    int32_t type = GetDataType(tagIndex);
    int32_t L = TypeLength(static_cast<uint32_t>(type));
    if (L == 0) return 0;
    uint8_t b[8] = {};
    // DataPosSize is the width of the value field (4 or 8); longer data lives at the offset, read
    // relative to StreamBase.
    if (GetDataLengthInBytes(tagIndex) > static_cast<uint64_t>(DataPosSize)) {
        uint64_t off = static_cast<uint64_t>(StreamBase) + GetDataPos(tagIndex);
        uint64_t at = off + static_cast<uint64_t>(dataIndex) * static_cast<uint64_t>(L);
        if (at < off || !Stream) return 0;
        ReadAt(*Stream, at, b, static_cast<size_t>(L));
    } else {
        const uint8_t* field = e + (BigIFD.empty() ? 8 : 12);
        std::memcpy(b, field + dataIndex * L, static_cast<size_t>(L));
    }
    // The buffer is zero above L bytes, so a SHORT stored as 0x01 0x02 gives 0x0201.
    uint64_t v = Get64(b);
    if (!LittleEndian) v = SwapItem(v, type);
    return v;
}

// Rationals are divided and truncated toward zero, so 7/2 gives 3. Other types return the raw
// item, so signed types come back as unsigned patterns: an SSHORT of -1 gives 65535.
int64_t TImgTIFFIFDReader::ReadInteger(uint16_t tagID, int64_t idx, int64_t def) const {
    int32_t t = FindTAG(tagID);
    if (t < 0) return def;
    int32_t type = GetDataType(t);
    if (type == 5 || type == 10) return static_cast<int64_t>(ReadRational(tagID, idx, static_cast<double>(def)));
    return static_cast<int64_t>(GetItem(t, idx));
}

// The numerator is the low half and the denominator the high half, both read as signed; a zero
// denominator counts as 1.
double TImgTIFFIFDReader::ReadRational(uint16_t tagID, int64_t idx, double defaultValue) const {
    int32_t t = FindTAG(tagID);
    if (t < 0) return defaultValue;
    uint64_t v = GetItem(t, idx);
    int32_t num = static_cast<int32_t>(v & 0xFFFFFFFFu), den = static_cast<int32_t>(v >> 32);
    if (den == 0) den = 1;
    return static_cast<double>(num) / static_cast<double>(den);
}

// The unsigned form: a numerator of 0xFFFFFFFF over 1 gives 4294967295 rather than -1.
double TImgTIFFIFDReader::ReadURational(uint16_t tagID, int64_t idx, double defaultValue) const {
    int32_t t = FindTAG(tagID);
    if (t < 0) return defaultValue;
    uint64_t v = GetItem(t, idx);
    uint32_t num = static_cast<uint32_t>(v), den = static_cast<uint32_t>(v >> 32);
    if (den == 0) den = 1;
    return static_cast<double>(num) / static_cast<double>(den);
}

int64_t TImgTIFFIFDReader::ReadArrayIntegers(std::vector<int64_t>& ar, uint16_t tagID) const {
    int32_t t = FindTAG(tagID);
    if (t < 0) return 0;
    int64_t n = GetDataNum(t);
    int32_t type = GetDataType(t);
    int32_t L = TypeLength(static_cast<uint32_t>(type));
    if (n <= 0 || L == 0) {
        ar.clear();
        return 0;
    }
    bool outOfLine = GetDataLengthInBytes(t) > static_cast<uint64_t>(DataPosSize);
    // Cap the count by what the stream could hold (items past the end read as 0 anyway).
    int64_t streamSize = Stream ? Stream->Size() : 0;
    // Out-of-line arrays cannot hold more items than the stream has bytes for. A 1000-byte stream
    // with 4-byte items allows 251; an inline count already fits the field.
    int64_t cap = std::min<int64_t>(tiffcaps::MaxArrayItems, outOfLine ? streamSize / L + 1 : n);
    n = std::min(n, cap);
    ar.assign(static_cast<size_t>(n), 0);
    if (outOfLine && Stream) {
        // One read covers the whole array, and the items are then split and swapped in memory.
        std::vector<uint8_t> raw(static_cast<size_t>(n) * static_cast<size_t>(L));
        ReadAt(*Stream, static_cast<uint64_t>(StreamBase) + GetDataPos(t), raw.data(), raw.size());
        for (int64_t i = 0; i < n; ++i) {
            uint8_t b[8] = {};
            std::memcpy(b, raw.data() + i * L, static_cast<size_t>(L));
            uint64_t v = Get64(b);
            if (!LittleEndian) v = SwapItem(v, type);
            ar[static_cast<size_t>(i)] = static_cast<int64_t>(v);
        }
    } else {
        for (int64_t i = 0; i < n; ++i) ar[static_cast<size_t>(i)] = static_cast<int64_t>(GetItem(t, i));
    }
    return n;
}

// Refuses counts that are negative or not below the stream size, then returns the raw bytes.
std::vector<uint8_t> TImgTIFFIFDReader::ReadRawData(uint16_t tagID) const {
    int32_t t = FindTAG(tagID);
    if (t < 0 || !Stream) return {};
    int64_t n = GetDataNum(t);
    if (n < 0 || n >= Stream->Size()) return {};
    return ReadRawDataAsArrayOfByte(tagID);
}

// Inline data is copied from the entry's value field. Out-of-line data is read only when its
// length is at most the stream size, and bytes past the end read as zero. Multi-byte items stay in
// file order.
std::vector<uint8_t> TImgTIFFIFDReader::ReadRawDataAsArrayOfByte(uint16_t tagID) const {
    int32_t t = FindTAG(tagID);
    if (t < 0) return {};
    uint64_t len = GetDataLengthInBytes(t);
    if (len == 0) return {};
    if (len <= static_cast<uint64_t>(DataPosSize)) {
        const uint8_t* field = Entry(t) + (BigIFD.empty() ? 8 : 12);
        return std::vector<uint8_t>(field, field + len);
    }
    if (!Stream || len > static_cast<uint64_t>(Stream->Size())) return {};
    std::vector<uint8_t> out(static_cast<size_t>(len));
    ReadAt(*Stream, static_cast<uint64_t>(StreamBase) + GetDataPos(t), out.data(), out.size());
    return out;
}

// Like ReadRawDataAsArrayOfByte, but capped at MaxMetadataBytes, and an out-of-line block must lie
// wholly inside the stream. Each sum and difference is checked so that no value wraps.
std::vector<uint8_t> TImgTIFFIFDReader::ReadBlock(uint16_t tagID) const {
    int32_t t = FindTAG(tagID);
    if (t < 0) return {};
    uint64_t len = GetDataLengthInBytes(t);
    if (len == 0 || len > uint64_t(tiffcaps::MaxMetadataBytes)) return {};
    if (len > static_cast<uint64_t>(DataPosSize)) {
        if (!Stream) return {};
        uint64_t at = static_cast<uint64_t>(StreamBase) + GetDataPos(t);
        if (at < GetDataPos(t) || at > static_cast<uint64_t>(Stream->Size()) ||
            len > static_cast<uint64_t>(Stream->Size()) - at)
            return {};  // points past the file: not trusted
    }
    return ReadRawDataAsArrayOfByte(tagID);
}

// One-byte types are copied raw. For other types each item is read and only its low 8 bits are
// kept per character.
std::string TImgTIFFIFDReader::ReadString(uint16_t tagID, bool truncToEZ) const {
    int32_t t = FindTAG(tagID);
    if (t < 0 || !Stream) return {};
    int64_t n = GetDataNum(t);
    if (n <= 0 || n >= Stream->Size()) return {};
    std::string s;
    if (TypeLength(static_cast<uint32_t>(GetDataType(t))) == 1) {
        std::vector<uint8_t> raw = ReadRawDataAsArrayOfByte(tagID);
        s.assign(raw.begin(), raw.end());
    } else {
        s.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>(GetItem(t, i));
    }
    if (truncToEZ) {
        size_t z = s.find('\0');
        if (z != std::string::npos) s.resize(z);
    }
    return s;
}

// The count is taken as a byte count that ends in a two-byte terminator, so 10 bytes give 4
// characters, read low byte first. A count of 1 gives none.
std::u16string TImgTIFFIFDReader::ReadWideString(uint16_t tagID) const {
    int32_t t = FindTAG(tagID);
    if (t < 0 || !Stream) return {};
    int64_t n = GetDataNum(t);
    if (n <= 0 || n >= Stream->Size()) return {};
    std::vector<uint8_t> raw = ReadRawDataAsArrayOfByte(tagID);
    int64_t chars = (n - 2) / 2;
    std::u16string s;
    for (int64_t i = 0; i < chars && size_t(2 * i + 1) < raw.size(); ++i)
        s.push_back(static_cast<char16_t>(raw[size_t(2 * i)] | raw[size_t(2 * i + 1)] << 8));
    return s;
}

// ---------------------------------------------------------------------------------------------
// TTIFFReaderContext

TTIFFReaderContext::TTIFFReaderContext()
    : MainIFD(new TImgTIFFIFDReader), ExifIFD(new TImgTIFFIFDReader), GpsIFD(new TImgTIFFIFDReader),
      InteropIFD(new TImgTIFFIFDReader) {}

TTIFFReaderContext::~TTIFFReaderContext() = default;

// With a header given by the caller, its 8 bytes are taken as a classic header and the version is
// not checked. From the stream, version 43 marks BigTIFF, which must be followed by an offset size
// of 8 and a zero. The offset check uses the stream size without StreamBase.
bool TTIFFReaderContext::ReadTiffHeader(uint64_t& FirstIFD) {
    TImgTIFFIFDReader& m = *MainIFD;
    const int64_t size = Stream->Size();
    if (Opts.ProvidedHeader) {
        const uint8_t* h = Opts.ProvidedHeader;
        m.LittleEndian = h[0] == 'I' && h[1] == 'I';
        uint32_t v = Get32(h + 4);
        FirstIFD = m.LittleEndian ? v : __builtin_bswap32(v);
        m.IsBigTIFF = false;
        m.DataPosSize = 4;
        bool bom = (h[0] == 'I' && h[1] == 'I') || (h[0] == 'M' && h[1] == 'M');
        return bom && static_cast<int64_t>(FirstIFD) < size;
    }
    uint8_t h[16];
    size_t got = ReadAt(*Stream, static_cast<uint64_t>(m.StreamBase), h, sizeof h);
    if (got < 8) return false;
    bool le = h[0] == 'I' && h[1] == 'I';
    bool be = h[0] == 'M' && h[1] == 'M';
    if (!le && !be) return false;
    m.LittleEndian = le;
    auto g16 = [&](const uint8_t* p) { return le ? Get16(p) : uint16_t(p[0] << 8 | p[1]); };
    uint16_t version = g16(h + 2);
    if (version == 43) {
        if (got < 16 || g16(h + 4) != 8 || g16(h + 6) != 0) return false;
        uint64_t v = Get64(h + 8);
        FirstIFD = le ? v : __builtin_bswap64(v);
        m.IsBigTIFF = true;
        m.DataPosSize = 8;
    } else {
        uint32_t v = Get32(h + 4);
        FirstIFD = le ? v : __builtin_bswap32(v);
        m.IsBigTIFF = false;
        m.DataPosSize = 4;
    }
    return FirstIFD > 0 && FirstIFD < static_cast<uint64_t>(size);
}

// An absent tag means 1 bit. Every value must match, or false fails the read; the last value is
// used. {8,8,8} gives 8 and true, {8,8,16} gives 16 and false. A count of zero reads item 0, which
// is 0.
bool TTIFFReaderContext::ReadBitsPerSample() {
    TImgTIFFIFDReader& m = *MainIFD;
    int32_t t = m.FindTAG(258);
    if (t < 0) {
        BitsPerSample = 1;
        return true;
    }
    int64_t n = std::min<int64_t>(m.GetDataNum(t), 65536);
    bool ok = true;
    int64_t prev = 0;
    for (int64_t i = 0; i < std::max<int64_t>(n, 1); ++i) {
        int64_t v = static_cast<int64_t>(m.GetItem(t, i));
        if (i > 0 && v != prev) ok = false;
        prev = v;
    }
    BitsPerSample = static_cast<int32_t>(std::min<int64_t>(prev, INT32_MAX));
    return ok;
}

namespace {

// A table of three values for each sample value (ColorMap, TransferFunction): `num` becomes
// 2^bitsPerSample and v its 3 * num values, padded with zeros; num stays 0 when the tag is
// absent or the depth is outside 1..16.
void ReadPerValueTable(const TImgTIFFIFDReader& m, uint16_t tag, int32_t bitsPerSample, int32_t& num,
                       std::vector<int64_t>& v) {
    num = 0;
    if (m.FindTAG(tag) < 0 || bitsPerSample < 1 || bitsPerSample > 16) return;
    // An 8-bit depth gives 256 entries and 768 values.
    num = 1 << bitsPerSample;
    m.ReadArrayIntegers(v, tag);
    v.resize(static_cast<size_t>(3 * num), 0);
}

}  // namespace

// The values are laid out as all reds, then all greens, then all blues. When every value is below
// 256 they are taken as 8-bit as they are; otherwise the high byte is kept, so 65535 gives 255.
void TTIFFReaderContext::ReadColorMap() {
    ColorMap.clear();
    std::vector<int64_t> v;
    ReadPerValueTable(*MainIFD, 320, BitsPerSample, ColorMap_Num, v);
    if (ColorMap_Num == 0) return;
    int64_t mx = 0;
    for (int64_t x : v) mx = std::max(mx, x);
    int shift = mx < 256 ? 0 : 8;
    ColorMap.resize(static_cast<size_t>(ColorMap_Num));
    for (int32_t i = 0; i < ColorMap_Num; ++i) {
        ColorMap[size_t(i)].r = static_cast<uint8_t>(v[size_t(i)] >> shift);
        ColorMap[size_t(i)].g = static_cast<uint8_t>(v[size_t(i + ColorMap_Num)] >> shift);
        ColorMap[size_t(i)].b = static_cast<uint8_t>(v[size_t(i + 2 * ColorMap_Num)] >> shift);
    }
}

void TTIFFReaderContext::ReadExtraSamples() {
    TImgTIFFIFDReader& m = *MainIFD;
    int32_t t = m.FindTAG(338);
    ExtraSamplesCount = 0;
    if (t < 0) return;
    // At most 10 values are read, however many the tag lists.
    ExtraSamplesCount = static_cast<int32_t>(std::clamp<int64_t>(m.GetDataNum(t), 0, 10));
    for (int32_t i = 0; i < ExtraSamplesCount; ++i) ExtraSamplesVal[i] = static_cast<int32_t>(m.GetItem(t, i));
}

void TTIFFReaderContext::ReadTransferFunction() {
    TransferFunction.clear();
    std::vector<int64_t> v;
    ReadPerValueTable(*MainIFD, 301, BitsPerSample, Transferfunction_Num, v);
    if (Transferfunction_Num == 0) return;
    // Entry i takes values 3i to 3i+2, cut to 16 bits; when the tag has fewer values, the padding
    // gives zeros.
    TransferFunction.resize(static_cast<size_t>(Transferfunction_Num));
    for (int32_t i = 0; i < Transferfunction_Num; ++i)
        for (int k = 0; k < 3; ++k) TransferFunction[size_t(i)].v[k] = static_cast<uint16_t>(v[size_t(3 * i + k)]);
}

namespace {
int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
}  // namespace

// Reads the frame's layout tags from the selected directory into the context. When a single tile
// is asked for (TIFF_GetTile not -1) and both tile sizes are present, the frame's size is the
// tile's size.
void TTIFFReaderContext::ReadTags() {
    TImgTIFFIFDReader& m = *MainIFD;
    TImageParams& p = *RefParams;
    TileWidth = Clamp32(m.ReadInteger(322, 0, -1));
    TileLength = Clamp32(m.ReadInteger(323, 0, -1));
    bool oneTile = p.TIFF_GetTile != -1 && m.FindTAG(322) >= 0 && m.FindTAG(323) >= 0;
    ImageWidth = oneTile ? TileWidth : Clamp32(m.ReadInteger(256, 0, 0));
    ImageHeight = oneTile ? TileLength : Clamp32(m.ReadInteger(257, 0, 0));
    SamplesPerPixel = Clamp32(m.ReadInteger(277, 0, 1));
    // BitsPerSample is read by the caller (its failure aborts before the hand-back).
    int64_t rps = m.ReadInteger(278, 0, ImageHeight);
    // A value of zero or less, or one above the height, means the whole frame is one strip.
    RowsPerStrip = (rps <= 0 || rps > ImageHeight) ? ImageHeight : static_cast<int32_t>(rps);
    SampleFormat = static_cast<uint16_t>(m.ReadInteger(339, 0, 1));
    PhotometricInterpretation = static_cast<uint16_t>(m.ReadInteger(262, 0, 2));
    PlanarConfiguration = static_cast<uint16_t>(m.ReadInteger(284, 0, 1));
    Orientation = static_cast<uint16_t>(m.ReadInteger(274, 0, 1));
    Compression = static_cast<uint16_t>(m.ReadInteger(259, 0, 1));
    Predictor = Clamp32(m.ReadInteger(317, 0, 1));
    T4Options = Clamp32(m.ReadInteger(292, 0, 0));
    T6Options = Clamp32(m.ReadInteger(293, 0, 0));
    FillOrder = Clamp32(m.ReadInteger(266, 0, 1));
    if (FillOrder != 1 && FillOrder != 2) FillOrder = 1;
    Software = m.ReadString(305, true);
    JPEGProc = Clamp32(m.ReadInteger(512, 0, 0));
    JPEGInterchangeFormat = Clamp32(m.ReadInteger(513, 0, 0));
    JPEGInterchangeFormatLength = Clamp32(m.ReadInteger(514, 0, 0));
    JPEGRestartInterval = Clamp32(m.ReadInteger(515, 0, 0));
    // Per-component JPEG values are read for at most 7 components.
    for (int32_t i = 0; i < std::min(SamplesPerPixel, 7); ++i) {
        JPEGLosslessPredictors[i] = Clamp32(m.ReadInteger(517, i, 0));
        JPEGPointTransforms[i] = Clamp32(m.ReadInteger(518, i, 0));
        JPEGQTables[i] = Clamp32(m.ReadInteger(519, i, 0));
        JPEGDCTables[i] = Clamp32(m.ReadInteger(520, i, 0));
        JPEGACTables[i] = Clamp32(m.ReadInteger(521, i, 0));
    }
    ExtraSamples = Clamp32(m.ReadInteger(338, 0, 0));
    ReadExtraSamples();
    YCbCrSubSampling[0] = Clamp32(m.ReadInteger(530, 0, 2));
    YCbCrSubSampling[1] = Clamp32(m.ReadInteger(530, 1, 2));
    for (int32_t& v : YCbCrSubSampling)
        if (v == 0) v = 2;
    // Each count is the length of the array read, capped as ReadArrayIntegers caps it.
    StripOffsets_Num = m.ReadArrayIntegers(StripOffsets, 273);
    StripByteCounts_Num = m.ReadArrayIntegers(StripByteCounts, 279);
    TileOffsets_Num = m.ReadArrayIntegers(TileOffsets, 324);
    TileByteCounts_Num = m.ReadArrayIntegers(TileByteCounts, 325);
}

namespace {
// Bit 0 of T4Options selects the two-dimensional G3 coding.
TImgTIFFCompression TiffCompressionToParam(int32_t c, int32_t t4) {
    switch (c) {
        case 1: return imTIFF_UNCOMPRESSED;
        case 2: return imTIFF_CCITT1D;
        case 3: return (t4 & 1) ? imTIFF_G3FAX2D : imTIFF_G3FAX1D;
        case 4: return imTIFF_G4FAX;
        case 5: return imTIFF_LZW;
        case 6: return imTIFF_OLDJPEG;
        case 7: return imTIFF_JPEG;
        case 8: return imTIFF_DEFLATE;
        case 32773: return imTIFF_PACKBITS;
        case 32946: return imTIFF_ZIP;
        default: return imTIFF_UNKNOWN;
    }
}

// Value 0 and every unknown value both map to white-is-zero.
TImgTIFFPhotometric TiffPhotometricToParam(int32_t p) {
    switch (p) {
        case 1: return imTIFF_BLACKISZERO;
        case 2: return imTIFF_RGB;
        case 3: return imTIFF_RGBPALETTE;
        case 4: return imTIFF_TRANSPMASK;
        case 5: return imTIFF_CMYK;
        case 6: return imTIFF_YCBCR;
        case 8: return imTIFF_CIELAB;
        default: return imTIFF_WHITEISZERO;
    }
}
}  // namespace

// Must follow ReadTags and ReadBitsPerSample. ReadExifValues afterwards copies
// TIFF_ImageDescription, which is set here.
void TTIFFReaderContext::HandBackParams(int32_t ImageCount) {
    TImgTIFFIFDReader& m = *MainIFD;
    TImageParams& p = *RefParams;
    p.BitsPerSample = BitsPerSample;
    p.SamplesPerPixel = SamplesPerPixel;
    p.Width = p.OriginalWidth = ImageWidth;
    p.Height = p.OriginalHeight = ImageHeight;
    p.TIFF_BigTIFF = m.IsBigTIFF;
    p.TIFF_ByteOrder = m.LittleEndian ? imLittleEndian : imBigEndian;
    p.ImageCount = ImageCount;
    p.TIFF_Orientation = Orientation;
    p.TIFF_Compression = TiffCompressionToParam(Compression, T4Options);
    p.TIFF_PhotometInterpret = TiffPhotometricToParam(PhotometricInterpretation);
    p.TIFF_PlanarConf = PlanarConfiguration;
    p.TIFF_DocumentName = m.ReadString(269, true);
    p.TIFF_ImageDescription = m.ReadString(270, true);
    p.TIFF_PageName = m.ReadString(285, true);
    p.TIFF_PageNumber = Clamp32(m.ReadInteger(297, 0, 0));
    p.TIFF_PageCount = Clamp32(m.ReadInteger(297, 1, 0));
    p.TIFF_FillOrder = FillOrder;
    p.TIFF_NewSubfileType = Clamp32(m.ReadInteger(254, 0, 0));
}

// Unit 3 is per centimetre and is turned into per inch by 2.54, so 118.11 per cm gives 300 dpi. A
// resolution that rounds to 0 falls back to the global default.
void TTIFFReaderContext::ReadResolution() {
    TImgTIFFIFDReader& m = *MainIFD;
    TImageParams& p = *RefParams;
    p.ColorMap.clear();
    if (ColorMap_Num > 0) p.ColorMap = ColorMap;
    const TImgGlobalSettings& g = ImgGlobalSettings();
    double xr = m.ReadRational(282, 0, g.DefaultDpiX);
    double yr = m.ReadRational(283, 0, g.DefaultDpiY);
    p.EXIF_ResolutionUnit = Clamp32(m.ReadInteger(296, 0, 2));
    double f = p.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
    auto round = [](double v) {
        // Non-finite values, or values outside the int32 range, give 0, which then becomes the
        // default.
        if (!std::isfinite(v) || std::fabs(v) > 2e9) return int32_t(0);
        return static_cast<int32_t>(std::nearbyint(v));
    };
    p.DpiX = round(xr * f);
    p.DpiY = round(yr * f);
    if (p.DpiX == 0) p.DpiX = g.DefaultDpiX;
    if (p.DpiY == 0) p.DpiY = g.DefaultDpiY;
    p.EXIF_XResolution = xr * f;
    p.EXIF_YResolution = yr * f;
    auto trunc = [](double v) {
        if (!std::isfinite(v) || std::fabs(v) > 2e9) return int32_t(0);
        return static_cast<int32_t>(v);
    };
    p.TIFF_XPos = trunc(m.ReadRational(286, 0, 0) * f);
    p.TIFF_YPos = trunc(m.ReadRational(287, 0, 0) * f);
}

// Runs the whole read in order: header, directory choice, SubIFD, EXIF, GPS and interop
// directories, tags, tables and metadata, hand-back to the params, and then the decode unless only
// a preview is wanted. A failure sets the progress abort and returns.
void TTIFFReaderContext::ReadStream(TImgBitmap* Bitmap_, TImgStream& Stream_, int32_t& ImageCount,
                                    TImageParams& ImageParams, TProgressRec& Progress_,
                                    std::unique_ptr<TImgMask>& AlphaChannel_, const TTiffReadOptions& Options) {
    ImageCount = 0;
    RefParams = &ImageParams;
    jpgDecompressor = nullptr;
    Bitmap = Bitmap_;
    Stream = &Stream_;
    Progress = &Progress_;
    Opts = Options;
    ImageParams.TIFF_FrameIncomplete = false;
    TImgTIFFIFDReader& m = *MainIFD;
    m.Stream = &Stream_;
    // With TranslateBase, every offset counts from the stream's current position, so a TIFF inside
    // a larger stream reads as a file of its own.
    m.StreamBase = Options.TranslateBase ? Stream_.Position() : 0;

    uint64_t first = 0;
    if (!ReadTiffHeader(first)) {
        Progress_.SetAbort();
        return;
    }
    LittleEndian = m.LittleEndian;
    // A missing frame returns without setting the abort; ImageCount still holds the frames
    // counted.
    if (!m.ReadIFD(ImageParams.TIFF_ImageIndex, first, ImageCount, Options.Chain)) return;

    if (ImageParams.TIFF_SubIndex >= 0) {
        const int32_t t = m.FindTAG(330);
        int64_t sub = m.ReadInteger(330, ImageParams.TIFF_SubIndex, 0);
        // A sub-image the frame lists but that cannot be reached fails the read; a frame
        // without SubIFDs stays the frame itself.
        if (t >= 0 && ImageParams.TIFF_SubIndex >= m.GetDataNum(t)) {
            Progress_.SetAbort();
            return;
        }
        // A positive sub-image offset replaces the main directory's entries with the sub-image's.
        // An offset of 0 while the SubIFDs tag is present fails the read.
        if (sub > 0) {
            int32_t discard = 0;
            if (!m.ReadIFD(0, static_cast<uint64_t>(sub), discard)) {
                Progress_.SetAbort();
                return;
            }
        } else if (t >= 0) {
            Progress_.SetAbort();
            return;
        }
    }
    // EXIF, GPS and interoperability directories (their values come with the metadata reader).
    int64_t exif = m.ReadInteger(34665, 0, 0);
    if (exif > 0) {
        ExifIFD->LittleEndian = m.LittleEndian;
        ExifIFD->Stream = m.Stream;
        // The EXIF directory's offsets count from the base only when the stream is EXIF data. The
        // GPS and interop directories always use base 0.
        ExifIFD->StreamBase = Options.IsEXIFData ? m.StreamBase : 0;
        ExifIFD->ReadClassicIFDAt(static_cast<uint64_t>(exif));
        ImageParams.EXIF_HasEXIFData = true;
    } else if (Options.IsEXIFData) {
        // EXIF data with no EXIF pointer uses the main directory itself as the EXIF directory.
        ExifIFD->Assign(m);
    }
    int64_t gps = m.ReadInteger(34853, 0, 0);
    if (gps > 0) {
        GpsIFD->LittleEndian = m.LittleEndian;
        GpsIFD->Stream = m.Stream;
        GpsIFD->StreamBase = 0;
        GpsIFD->ReadClassicIFDAt(static_cast<uint64_t>(gps));
    }
    // The interop pointer is looked up in the EXIF directory, not the main one.
    int64_t interop = ExifIFD->ReadInteger(40965, 0, 0);
    if (interop > 0) {
        InteropIFD->LittleEndian = ExifIFD->LittleEndian;
        InteropIFD->Stream = ExifIFD->Stream;
        InteropIFD->StreamBase = 0;
        InteropIFD->ReadClassicIFDAt(static_cast<uint64_t>(interop));
    }

    ReadTags();
    if (!ReadBitsPerSample()) {
        Progress_.SetAbort();
        return;
    }
    // Bilevel data that is uncompressed or CCITT-coded and marked as RGB is taken as
    // white-is-zero.
    if (SamplesPerPixel == 1 && BitsPerSample == 1 && Compression >= 1 && Compression <= 4 &&
        PhotometricInterpretation == 2)
        PhotometricInterpretation = 0;

    // ReadRawData refuses a count not below the stream size, so such tables come out empty.
    std::vector<uint8_t> tables = m.ReadRawData(347);
    JPEGTables = std::move(tables);
    JPEGTablesSize = static_cast<int32_t>(JPEGTables.size());
    ReadColorMap();
    ReadTransferFunction();
    ReadMetadataBlocks();

    HandBackParams(ImageCount);
    ReadExifValues();
    ReadResolution();

    // A zero width or height fails the read unless the stream is an EXIF thumbnail.
    if ((ImageWidth == 0 || ImageHeight == 0) && !Options.IsExifThumb) {
        Progress_.SetAbort();
        return;
    }
    // The stored strip is copied before the preview return, so preview reads get it too.
    if (Options.Stored) KeepStoredStrip(*Options.Stored);
    if (Options.Preview) return;
    TiffDecodeFrame(*this, AlphaChannel_);
}

// Keeps the compressed bytes of a single-strip, chunky frame, and only for bilevel CCITT G3/G4 or
// 8-bit grey or RGB new-style JPEG. The bounds are checked by subtraction so no sum can wrap.
// Anything else leaves out empty with Present false.
void TTIFFReaderContext::KeepStoredStrip(TTiffStoredStrip& out) const {
    out = TTiffStoredStrip{};
    const bool ccitt = (Compression == 3 || Compression == 4) && SamplesPerPixel == 1 && BitsPerSample == 1;
    const bool jpeg = Compression == 7 && BitsPerSample == 8 && (SamplesPerPixel == 1 || SamplesPerPixel == 3);
    if (!(ccitt || jpeg) || PlanarConfiguration != 1 || StripOffsets_Num != 1 || StripByteCounts_Num != 1 ||
        TileOffsets_Num != 0 || StripOffsets.size() != 1 || StripByteCounts.size() != 1)
        return;
    const int64_t offset = StripOffsets[0], count = StripByteCounts[0];
    const int64_t size = Stream->Size(), base = MainIFD->StreamBase;
    if (offset < 0 || count <= 0 || count > tiffcaps::MaxBlockBytes || base < 0 || base > size ||
        offset > size - base || count > size - base - offset)
        return;
    out.Data.resize(static_cast<size_t>(count));
    if (const uint8_t* mem = Stream->Memory()) {
        std::memcpy(out.Data.data(), mem + base + offset, out.Data.size());
    } else {
        // The stream position is restored after the copy, so the read leaves the caller's position
        // unchanged; a short read leaves Data empty.
        const int64_t at = Stream->Position();
        Stream->Seek(base + offset);
        const size_t got = Stream->Read(out.Data.data(), out.Data.size());
        Stream->Seek(at);
        if (got != out.Data.size()) {
            out.Data.clear();
            return;
        }
    }
    out.Present = true;
    out.Compression = Compression;
    out.Photometric = PhotometricInterpretation;
    out.Orientation = Orientation;
    out.T4Options = T4Options;
    out.FillOrder = FillOrder;
    out.SamplesPerPixel = SamplesPerPixel;
    out.BitsPerSample = BitsPerSample;
    out.Width = ImageWidth;
    out.Height = ImageHeight;
    if (jpeg) out.JPEGTables = JPEGTables;
}

// A null bitmap forces a preview read, so no decoding is attempted; each call uses a fresh
// context.
void ReadTiffImage(TImgBitmap* Bitmap, TImgStream& Stream, int32_t& ImageCount, TImageParams& ImageParams,
                   TProgressRec& Progress, std::unique_ptr<TImgMask>& AlphaChannel, const TTiffReadOptions& Options) {
    TTiffReadOptions opts = Options;
    if (!Bitmap) opts.Preview = true;
    auto ctx = std::make_unique<TTIFFReaderContext>();
    ctx->ReadStream(Bitmap, Stream, ImageCount, ImageParams, Progress, AlphaChannel, opts);
}

// Runs a preview read only for its frame count, then puts the stream back at its starting
// position.
int32_t TiffEnumImages(TImgStream& Stream) {
    TImageParams params;
    TProgressRec progress;
    bool abort = false;
    progress.Aborting = &abort;
    int32_t count = 0;
    std::unique_ptr<TImgMask> mask;
    TTiffReadOptions opts;
    opts.Preview = true;
    int64_t pos = Stream.Position();
    ReadTiffImage(nullptr, Stream, count, params, progress, mask, opts);
    Stream.Seek(pos);
    return count;
}
