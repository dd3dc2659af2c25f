// Hand-built TIFF files for what the tools cannot make: chains that loop, IFDs that end at EOF,
// offsets past the end, old-style LZW, odd tag types. Classic or BigTIFF, either byte order.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tiffharness {

class TiffBuilder {
public:
    struct Entry {
        uint16_t Tag = 0, Type = 0;
        uint64_t Count = 0;
        std::vector<uint8_t> Data;  // the values in file byte order
        std::optional<uint64_t> RawField;  // write this value field verbatim (offset tests)
    };
    struct Ifd {
        std::vector<Entry> Entries;
        std::optional<uint64_t> Next;  // explicit next-IFD offset; default: the following IFD or 0
        uint64_t Offset = 0;           // filled by Build
    };

    TiffBuilder(bool LittleEndian, bool Big = false) : Le(LittleEndian), Big(Big) {}

    // Appends bytes (strip data) now and returns their offset.
    uint64_t Blob(const std::vector<uint8_t>& Bytes) {
        Reserve();
        uint64_t at = Out.size();
        Out.insert(Out.end(), Bytes.begin(), Bytes.end());
        if (Out.size() & 1) Out.push_back(0);
        return at;
    }

    Ifd& NewIfd() { return Ifds.emplace_back(); }

    void Put(Ifd& d, uint16_t tag, uint16_t type, const std::vector<uint64_t>& values) {
        Entry e;
        e.Tag = tag;
        e.Type = type;
        e.Count = values.size();
        int len = TypeLen(type);
        for (uint64_t v : values) Append(e.Data, v, type == 5 || type == 10 ? 4 : len, type);
        d.Entries.push_back(e);
    }
    void Short(Ifd& d, uint16_t tag, const std::vector<uint64_t>& v) { Put(d, tag, 3, v); }
    void Long(Ifd& d, uint16_t tag, const std::vector<uint64_t>& v) { Put(d, tag, 4, v); }
    void Rational(Ifd& d, uint16_t tag, uint32_t num, uint32_t den) {
        Entry e;
        e.Tag = tag;
        e.Type = 5;
        e.Count = 1;
        Append(e.Data, num, 4, 4);
        Append(e.Data, den, 4, 4);
        d.Entries.push_back(e);
    }
    void Ascii(Ifd& d, uint16_t tag, const std::string& s) {
        Entry e;
        e.Tag = tag;
        e.Type = 2;
        e.Count = s.size() + 1;
        e.Data.assign(s.begin(), s.end());
        e.Data.push_back(0);
        d.Entries.push_back(e);
    }
    // A minimal image: size, one strip of Data at the given offset, the given compression.
    void Image(Ifd& d, uint32_t w, uint32_t h, uint16_t bps, uint16_t spp, uint16_t photometric, uint16_t compression,
               uint64_t stripOffset, uint64_t stripBytes) {
        Long(d, 256, {w});
        Long(d, 257, {h});
        Short(d, 258, std::vector<uint64_t>(spp, bps));
        Short(d, 259, {compression});
        Short(d, 262, {photometric});
        Long(d, 273, {stripOffset});
        Short(d, 277, {spp});
        Long(d, 278, {h});
        Long(d, 279, {stripBytes});
    }

    // Header, blobs, then the IFDs with their out-of-line values. TruncateAfterLastEntries cuts
    // the file right after the last IFD's entries (no room for its next offset).
    std::vector<uint8_t> Build(bool TruncateAfterLastEntries = false, uint16_t Version = 0) {
        Reserve();
        // Building again (after changing a next offset) lays the IFDs out the same way.
        if (BlobEnd == 0) BlobEnd = Out.size();
        Out.resize(BlobEnd);
        NextAt.clear();
        const size_t field = Big ? 8 : 4;
        for (Ifd& d : Ifds) {
            std::sort(d.Entries.begin(), d.Entries.end(), [](const Entry& a, const Entry& b) { return a.Tag < b.Tag; });
            std::vector<uint64_t> offsets;
            for (Entry& e : d.Entries) {
                if (e.Data.size() > field) {
                    offsets.push_back(Out.size());
                    Out.insert(Out.end(), e.Data.begin(), e.Data.end());
                    if (Out.size() & 1) Out.push_back(0);
                } else {
                    offsets.push_back(UINT64_MAX);
                }
            }
            d.Offset = Out.size();
            Append(Out, d.Entries.size(), Big ? 8 : 2, 0);
            for (size_t i = 0; i < d.Entries.size(); ++i) {
                const Entry& e = d.Entries[i];
                Append(Out, e.Tag, 2, 3);
                Append(Out, e.Type, 2, 3);
                Append(Out, e.Count, Big ? 8 : 4, 0);
                if (e.RawField) Append(Out, *e.RawField, field, 0);
                else if (offsets[i] != UINT64_MAX) Append(Out, offsets[i], field, 0);
                else {
                    std::vector<uint8_t> f = e.Data;
                    f.resize(field, 0);
                    Out.insert(Out.end(), f.begin(), f.end());
                }
            }
            NextAt.push_back(Out.size());
            Append(Out, 0, field, 0);
        }
        for (size_t i = 0; i < Ifds.size(); ++i) {
            uint64_t next = Ifds[i].Next ? *Ifds[i].Next : (i + 1 < Ifds.size() ? Ifds[i + 1].Offset : 0);
            Patch(NextAt[i], next, field);
        }
        // Header.
        Out[0] = Out[1] = Le ? 'I' : 'M';
        Patch(2, Version ? Version : (Big ? 43 : 42), 2);
        if (Big) {
            Patch(4, 8, 2);
            Patch(6, 0, 2);
            Patch(8, Ifds.empty() ? 0 : (FirstOverride ? *FirstOverride : Ifds[0].Offset), 8);
        } else {
            Patch(4, Ifds.empty() ? 0 : (FirstOverride ? *FirstOverride : Ifds[0].Offset), 4);
        }
        if (TruncateAfterLastEntries && !NextAt.empty()) Out.resize(NextAt.back());
        return Out;
    }

    std::optional<uint64_t> FirstOverride;
    std::vector<Ifd> Ifds;

private:
    bool Le, Big;
    std::vector<uint8_t> Out;
    std::vector<size_t> NextAt;
    size_t BlobEnd = 0;

    static int TypeLen(uint16_t t) {
        switch (t) {
            case 3: case 8: return 2;
            case 4: case 9: case 11: case 13: return 4;
            case 5: case 10: case 12: case 16: case 17: case 18: return 8;
            default: return 1;
        }
    }
    void Reserve() {
        if (Out.empty()) Out.resize(Big ? 16 : 8, 0);
    }
    void Append(std::vector<uint8_t>& v, uint64_t x, size_t n, int) {
        for (size_t i = 0; i < n; ++i) v.push_back(uint8_t(Le ? x >> (8 * i) : x >> (8 * (n - 1 - i))));
    }
    void Patch(size_t at, uint64_t x, size_t n) {
        for (size_t i = 0; i < n; ++i) Out[at + i] = uint8_t(Le ? x >> (8 * i) : x >> (8 * (n - 1 - i)));
    }
};

}  // namespace tiffharness
