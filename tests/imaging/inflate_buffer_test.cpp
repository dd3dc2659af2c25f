// InflateBuffer over zlib: exact sizes, damaged streams give what came before the damage, the
// caller's limit bounds the output.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "imaging/inflate.h"

namespace {
using Bytes = std::vector<uint8_t>;

Bytes Deflate(const Bytes& In, int Level = 6) {
    uLongf n = compressBound(static_cast<uLong>(In.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, In.data(), static_cast<uLong>(In.size()), Level), Z_OK);
    out.resize(n);
    return out;
}

Bytes Sample(size_t Size, bool Random) {
    std::mt19937 rng(5);
    Bytes b(Size);
    for (size_t i = 0; i < Size; ++i) b[i] = Random ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i / 1000);
    return b;
}
}  // namespace

TEST(InflateBuffer, WholeStreamsGiveTheirExactSize) {
    struct Case {
        size_t size;
        bool random;
        size_t initial;
    } cases[] = {{0, false, 0}, {1, true, 0}, {5000, true, 0}, {3'000'000, false, 0}, {70000, false, 70000}, {70000, true, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes plain = Sample(c.size, c.random);
        Bytes out{1, 2, 3};
        TInflateResult r = InflateBuffer(Deflate(plain), out, 1u << 30, c.initial);
        EXPECT_EQ(r.Status, TInflateStatus::Complete);
        EXPECT_EQ(r.Size, plain.size());
        EXPECT_TRUE(out == plain);
    }
}

TEST(InflateBuffer, DamagedInputGivesTheBytesBeforeTheDamage) {
    Bytes plain = Sample(200000, false);
    Bytes z = Deflate(plain);
    Bytes out;

    // empty and non-zlib input: nothing, no exception
    EXPECT_EQ(InflateBuffer({}, out, 1 << 20).Size, 0u);
    const Bytes junk{1, 2, 3, 4, 5, 6, 7, 8};
    TInflateResult r = InflateBuffer(junk, out, 1 << 20);
    EXPECT_EQ(r.Size, 0u);
    EXPECT_EQ(r.Status, TInflateStatus::Truncated);

    // truncated: a prefix of the data
    Bytes half(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2));
    r = InflateBuffer(half, out, 1 << 20);
    EXPECT_EQ(r.Status, TInflateStatus::Truncated);
    EXPECT_GT(r.Size, 0u);
    EXPECT_LT(r.Size, plain.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin()));

    // corrupted checksum: every byte inflated, reported as damaged
    Bytes bad = z;
    bad.back() ^= 0xFF;
    r = InflateBuffer(bad, out, 1 << 20);
    EXPECT_EQ(r.Status, TInflateStatus::Truncated);
    EXPECT_EQ(r.Size, plain.size());
}

TEST(InflateBuffer, LimitBoundsTheOutput) {
    Bytes bomb(50'000'000, 0);  // deflates to a few tens of kilobytes
    Bytes z = Deflate(bomb, 9);
    Bytes out;
    TInflateResult r = InflateBuffer(z, out, 1'000'000);
    EXPECT_EQ(r.Status, TInflateStatus::LimitReached);
    EXPECT_EQ(r.Size, 1'000'000u);
    EXPECT_LE(out.capacity(), 1'000'000u);

    // A stream exactly as long as the limit is whole, one byte longer is not.
    Bytes plain = Sample(300000, true);
    r = InflateBuffer(Deflate(plain), out, plain.size(), plain.size());
    EXPECT_EQ(r.Status, TInflateStatus::Complete);
    EXPECT_TRUE(out == plain);
    r = InflateBuffer(Deflate(plain), out, plain.size() - 1);
    EXPECT_EQ(r.Status, TInflateStatus::LimitReached);
    EXPECT_EQ(r.Size, plain.size() - 1);
}
