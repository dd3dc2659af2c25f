// The PDF object classes, number and text forms, dates and the paper table.
#include <clocale>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/os.h"

#include "tests/imaging/pdf_support.h"

namespace {

// Two bytes are written first, so the object's Position must record its real offset of 2, not 0.
// The returned text is only what the object itself wrote.
std::string Text(TImgPDFObject& o) {
    TImgPDFMemoryOutput out;
    out.Write("xx");
    o.Write(out);
    EXPECT_EQ(o.Position, 2);
    return out.Data.substr(2);
}

// Switches the C and C++ locales to one that writes "," as the decimal separator, when this
// machine can make one; restores "C" afterwards.
class CommaLocale {
public:
    // std::system returns -1 only when no shell could be started, so a failing localedef still
    // goes on. setlocale then fails and active stays false, leaving only the C++ locale switched.
    CommaLocale() {
        std::string dir = orvtest::tempDir() + "/locales";
        if (std::system(("mkdir -p " + dir + " && localedef -i de_DE -f UTF-8 " + dir +
                         "/de_DE.UTF-8 >/dev/null 2>&1").c_str()) != -1) {
            setenv("LOCPATH", dir.c_str(), 1);
            active = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        }
        struct Comma : std::numpunct<char> {
            char do_decimal_point() const override { return ','; }
        };
        // The global C++ locale gets a numpunct facet with ',' as the decimal point, whether or
        // not the C locale could be built. The std::locale takes ownership of the facet.
        std::locale::global(std::locale(std::locale::classic(), new Comma));
    }
    // Both locales and LOCPATH are process-wide, so leaving them set would change number
    // formatting in every later test.
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        std::locale::global(std::locale::classic());
        unsetenv("LOCPATH");
    }
    bool active = false;
};

TEST(PdfObjects, ScalarsWriteTheirExactText) {
    TImgPDFRefObject ref(5, 0);
    TImgPDFBooleanObject t(true), f(false);
    TImgPDFIntegerObject i0(0), neg(-42), big(2147483647);
    EXPECT_EQ(Text(ref), "5 0 R");
    EXPECT_EQ(Text(t), "true");
    EXPECT_EQ(Text(f), "false");
    EXPECT_EQ(Text(i0), "0");
    EXPECT_EQ(Text(neg), "-42");
    EXPECT_EQ(Text(big), "2147483647");
}

TEST(PdfObjects, RealsAreIntegersOrTwoDecimalsWhateverTheLocale) {
    CommaLocale comma;
    if (!comma.active) std::cerr << "note: no de_DE locale could be built; C++ locale only\n";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.2f", 0.5);
    if (comma.active) {
        // Proves that snprintf really writes a comma in this process. The cases below then test
        // the writer's own formatting, not an unchanged locale.
        ASSERT_STREQ(probe, "0,50");  // the trap is really set
    }
    // Whole values are written without decimals, and -0.0 as "0". Other values get exactly two
    // decimals, so 2.999 gives 3.00, and the exact tie 1234567.125 gives the even 1234567.12.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1"}, {0.5, "0.50"}, {-0.5, "-0.50"}, {-0.25, "-0.25"}, {0.0, "0"}, {-0.0, "0"},
        {612.0, "612"}, {1234567.125, "1234567.12"}, {0.502, "0.50"}, {2.999, "3.00"}, {-3.0, "-3"},
    };
    for (auto [v, want] : cases) {
        TImgPDFRealObject r(v);
        EXPECT_EQ(Text(r), want) << v;
    }
    // PdfFormatFixed always keeps two decimals, even for whole numbers, and a tiny negative value
    // that rounds to zero loses its sign.
    EXPECT_EQ(PdfFormatFixed(-0.001), "0.00");
    EXPECT_EQ(PdfFormatFixed(306), "306.00");
}

TEST(PdfObjects, StringsAndNamesAreEscaped) {
    // Parentheses and backslashes are escaped, and so are the five control characters that have
    // short escapes. Other bytes, including \x01 and bytes above 0x7F, are copied unchanged.
    const std::pair<std::string, std::string> strings[] = {
        {"a(b)", "(a\\(b\\))"},
        {"back\\slash", "(back\\\\slash)"},
        {"\n\r\t\b\f", "(\\n\\r\\t\\b\\f)"},
        {"\xC8\x01z", "(\xC8\x01z)"},
        {"", "()"},
    };
    for (const auto& [v, want] : strings) {
        TImgPDFStringObject s(v);
        EXPECT_EQ(Text(s), want);
    }
    // Names get a leading '/'. Space, '#', the PDF delimiters, DEL and bytes above 0x7F become #XX
    // in upper-case hex, while printable characters such as '~' and '!' stay as they are.
    const std::pair<std::string, std::string> names[] = {
        {"lm 1", "/lm#201"},
        {"Catalog", "/Catalog"},
        {"a#b", "/a#23b"},
        {"x/y(z)", "/x#2Fy#28z#29"},
        {"[<>]{}%", "/#5B#3C#3E#5D#7B#7D#25"},
        {"\x7F\xC8~!", "/#7F#C8~!"},
    };
    for (const auto& [v, want] : names) {
        TImgPDFNameObject n(v);
        EXPECT_EQ(Text(n), want) << v;
    }
}

TEST(PdfObjects, ArraysDictionariesAndOwnership) {
    TImgPDFArrayObject box;
    // The array owns the integers added with new. Each element is written followed by a space,
    // hence the space before ']'; an empty array has none.
    for (int v : {0, 0, 612, 792}) box.Add(new TImgPDFIntegerObject(v));
    EXPECT_EQ(Text(box), "[0 0 612 792 ]");
    TImgPDFArrayObject empty;
    EXPECT_EQ(Text(empty), "[]");

    TImgPDFDictionaryObject none;
    EXPECT_EQ(Text(none), "<< >>");
    TImgPDFDictionaryObject d;
    d.Add("Type", new TImgPDFNameObject("Page"));
    d.Add("K", new TImgPDFIntegerObject(1));
    d.Add("K", new TImgPDFIntegerObject(2));  // two entries, insertion order kept
    // Insert places an entry at the given index, ahead of entries added earlier. Every entry ends
    // with a newline before ">>".
    d.Insert(0, "First", new TImgPDFBooleanObject(false));
    EXPECT_EQ(Text(d), "<< /First false\n/Type /Page\n/K 1\n/K 2\n>>");

    // An object marked DontFree outlives its holder.
    TImgPDFIntegerObject shared(7);
    // Without DontFree, the holder would delete this stack object when it goes out of scope.
    // Writing it afterwards shows it is still intact.
    shared.DontFree = true;
    {
        TImgPDFArrayObject holder;
        holder.Add(&shared);
    }
    EXPECT_EQ(Text(shared), "7");
}

TEST(PdfObjects, StreamsWriteTheirLengthInPlaceAndSpillOnce) {
    TImgPDFStreamObject s("abc", 3);
    // /Length is written first, ahead of any entry added to dict, and is taken from the content
    // size.
    s.dict.Add("Filter", new TImgPDFNameObject("LZWDecode"));
    EXPECT_EQ(Text(s), "<< /Length 3\n/Filter /LZWDecode\n>>\nstream\nabc\nendstream");

    TImgPDFSpill spill(orvtest::tempDir());
    TImgPDFStreamObject a, b;
    std::string big(200000, 'x');
    big[0] = 'A';
    big.back() = 'Z';
    // The 'A' and 'Z' at the two ends show that no byte is lost at the edges of the blocks the
    // content is read back in.
    a.AddContent(big);
    b.AddContent("second");
    a.FlushToCache(spill);
    b.FlushToCache(spill);
    EXPECT_TRUE(a.databuf.empty());
    EXPECT_EQ(a.cacheLength, 200000);
    // Both streams share one spill file. a takes bytes 0 to 199999 and b the next 6, so the size
    // is 200006 and b is read back from offset 200000.
    EXPECT_EQ(spill.Size(), 200006);
    // A stream may be flushed only once. A second flush throws instead of appending its data
    // again.
    EXPECT_THROW(a.FlushToCache(spill), std::logic_error);
    // Read back in blocks from the one spill file, each from its own offset.
    EXPECT_EQ(Text(b), "<< /Length 6\n>>\nstream\nsecond\nendstream");
    EXPECT_EQ(Text(a), "<< /Length 200000\n>>\nstream\n" + big + "\nendstream");
}

TEST(PdfObjects, SpillFileIsPrivateAndNeverLinked) {
    std::string dir = orvtest::tempDir() + "/spill";
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    {
        TImgPDFSpill spill(dir);
        spill.Append("data", 4);
        // ls -A counting no entries shows that the spill file has no name in the folder, even
        // while data is being written to it.
        auto r = orvtest::run({"sh", "-c", "ls -A " + dir + " | wc -l"});
        EXPECT_EQ(r.out, "0\n");  // nothing to find in the folder while it is in use
    }
    {
        // By default the file lies in the private temporary folder: mode 0600, no name.
        const std::string priv = os::privateTempDir();
        TImgPDFSpill spill;
        spill.Append("data", 4);
        int found = 0;
        // Walks the process's open descriptors through /proc and keeps those whose target lies in
        // the private folder. readlink adds no terminator, so n gives the length. Exactly one
        // descriptor must match, with owner-only mode and no links.
        for (int fd = 0; fd < 1024; ++fd) {
            char target[4096];
            std::string link = "/proc/self/fd/" + std::to_string(fd);
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            std::string t(target, static_cast<size_t>(n));
            if (t.rfind(priv, 0) != 0) continue;
            struct stat st {};
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << t;
            EXPECT_EQ(st.st_nlink, 0u) << t;
            ++found;
        }
        EXPECT_EQ(found, 1);
    }
    // Making a spill for a missing folder does not fail yet. The error comes with the first
    // Append, and its message starts with the path of the file it tried to create.
    TImgPDFSpill missing(dir + "/no/such/folder");
    try {
        missing.Append("x", 1);
        FAIL() << "no error";
    } catch (const EImgPDFIOError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unable to create " + dir + "/no/such/folder/~imgtemp-", 0), 0u)
            << e.what();
    }
}

TEST(PdfText, AsciiAsGivenOtherTextAsUtf16WithByteOrderMark) {
    // Pure ASCII is returned as given, with no escaping; escaping is left to the string object.
    EXPECT_EQ(PdfTextString("Scan (1) \\ ok"), "Scan (1) \\ ok");
    // Any other text becomes UTF-16 big-endian behind the FE FF byte-order mark. A code point
    // beyond the BMP becomes a surrogate pair, and invalid UTF-8 becomes U+FFFD.
    EXPECT_EQ(PdfTextString("\xE0\xB9\x84" "A"), std::string("\xFE\xFF\x0E\x44\x00\x41", 6));  // Thai SARA AI MAIMALAI
    EXPECT_EQ(PdfTextString("\xF0\x9F\x98\x80"), std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6));  // outside the BMP
    EXPECT_EQ(PdfTextString("\xFF"), std::string("\xFE\xFF\xFF\xFD", 4));                      // bad UTF-8
}

TEST(PdfDates, OffsetsAndDateTexts) {
    // The bias is in minutes, with the opposite sign to the written offset, so -420 gives +07'00'.
    // The separator '\'' gives the PDF form, and any other character gives the colon form, as 'x'
    // shows.
    const std::tuple<int, char, const char*> zones[] = {
        {0, '\'', "+00'00'"}, {-420, '\'', "+07'00'"}, {210, '\'', "-03'30'"},
        {-345, ':', "+05:45"}, {60, 'x', "-01:00"},
    };
    for (auto [bias, sep, want] : zones) EXPECT_EQ(FormatTimeZoneOffset(bias, sep), want) << bias;
    const TPdfDateTime when{2026, 12, 14, 21, 55, 0};
    EXPECT_EQ(FormatPdfDate(when, -420), "D:20261214215500+07'00'");
    // A zero date is written as an empty string rather than as a year-0 date.
    EXPECT_EQ(FormatPdfDate(TPdfDateTime{}, -420), "");
    EXPECT_EQ(ParsePdfDate("D:20261214215500+07'00'"), when);
    // Parsing accepts a missing "D:", surrounding spaces and a 'Z' suffix. The offset is not
    // applied to the time, so +07'00' and Z both yield the same value.
    EXPECT_EQ(ParsePdfDate("  20261214215500Z "), when);
    // Each of these gives the zero date: too short, a month of 13, a letter among the digits, and
    // 30 February.
    for (const char* bad : {"", "D:", "D:2026", "D:2026121421550", "D:20261314215500", "D:2026121421x500",
                            "D:20260230000000"})
        EXPECT_TRUE(ParsePdfDate(bad).IsZero()) << bad;
}

// The offset comes from the process's time zone, daylight-saving time included.
TEST(PdfDates, BiasOfTheSystemTimeZone) {
    const char* saved = std::getenv("TZ");
    const std::string keep = saved ? saved : "";
    // A POSIX TZ offset is what is added to local time to get UTC. So "ICT-7" is seven hours ahead
    // of UTC with bias -420, and "NST+3:30" gives 210. None of these strings has daylight-saving
    // rules, so the bias doesn't depend on the date.
    const std::pair<const char*, int> zones[] = {{"ICT-7", -420}, {"NST+3:30", 210}, {"UTC0", 0}};
    for (auto [tz, bias] : zones) {
        setenv("TZ", tz, 1);
        tzset();
        EXPECT_EQ(CurrentTimeZoneBias(), bias) << tz;
    }
    setenv("TZ", "ICT-7", 1);
    tzset();
    const std::string d = FormatPdfDate(PdfSystemClock().Local);
    // 23 characters: "D:", fourteen digits and the seven characters of the offset.
    EXPECT_EQ(d.size(), 23u) << d;
    EXPECT_TRUE(d.starts_with("D:") && d.ends_with("+07'00'")) << d;
    // TZ is process-wide, so the earlier value, or its absence, is put back, and tzset rereads it
    // for later tests.
    if (saved) setenv("TZ", keep.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(PdfPaper, TableLookupsAndPixelsToPoints) {
    // Lookup matches exact width and height in points, and orientation counts. 792 x 1224 is
    // tabloid and the turned size is ledger, while A4 turned (842 x 595) is not found. 0 x 0 means
    // auto.
    EXPECT_EQ(PaperSizeFromPoints(792, 1224), psTabloid);
    EXPECT_EQ(PaperSizeFromPoints(1224, 792), psLedger);
    EXPECT_EQ(PaperSizeFromPoints(842, 595), psUnknown);
    EXPECT_EQ(PaperSizeFromPoints(0, 0), psAuto);
    EXPECT_EQ(PaperSizeToPoints(psA4, plLandscape), std::make_pair(842, 595));
    EXPECT_EQ(PaperSizeToPoints(psLetter, plPortrait), std::make_pair(612, 792));
    EXPECT_EQ(PaperSizeToPoints(psAuto, plLandscape), std::make_pair(0, 0));
    EXPECT_EQ(PaperSizeToPoints(psUnknown, plPortrait), std::make_pair(0, 0));
    // Pixels become points at 72 per 110, rounded: 2480 * 72 / 110 = 1623.3 gives 1623, and 3508
    // gives 2296.1, so 2296.
    EXPECT_EQ(PixelsToPoints(2480), 1623);
    EXPECT_EQ(PixelsToPoints(3508), 2296);
    EXPECT_EQ(PixelsToPoints(110), 72);
    EXPECT_EQ(PixelsToPoints(1), 1);  // 0.65 -> 1
    // The parameter object's paper property agrees with the writer's table.
    for (const auto& row : PDFPaperSizes) {
        TImageParams p;
        p.SetPDF_PaperSize(row.Size);
        EXPECT_EQ(std::make_pair(p.PDF_PaperWidth, p.PDF_PaperHeight), std::make_pair(row.Width, row.Height)) << row.Name;
    }
}

// The run-length coder against an independent RunLengthDecode reading.
std::vector<uint8_t> RunLengthDecode(const std::vector<uint8_t>& in) {
    // Decodes by the PDF RunLengthDecode rules. A length byte below 128 copies the next n + 1
    // bytes, one above 128 repeats the next byte 257 - n times, and 128 ends the data. An end byte
    // before the last byte fails the test.
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < in.size()) {
        uint8_t n = in[i++];
        if (n == 128) {
            EXPECT_EQ(i, in.size()) << "data after the end byte";
            break;
        }
        if (n < 128) {
            out.insert(out.end(), in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + n + 1));
            i += n + 1u;
        } else {
            out.insert(out.end(), static_cast<size_t>(257 - n), in[i++]);
        }
    }
    return out;
}

TEST(PdfRunLength, RoundTripsAndStaysWithinBounds) {
    std::vector<std::vector<uint8_t>> inputs = {
        {}, {7}, {7, 7}, {1, 2}, {1, 2, 2, 3}, std::vector<uint8_t>(129, 0xFF), std::vector<uint8_t>(300, 0),
    };
    // i * 7 modulo 256 never makes two neighbouring bytes equal. The encoder thus gets 300 bytes
    // of pure literal data, longer than one 128-byte chunk.
    std::vector<uint8_t> literal(300);
    for (size_t i = 0; i < literal.size(); ++i) literal[i] = static_cast<uint8_t>(i * 7);
    inputs.push_back(literal);
    std::vector<uint8_t> mixed;
    // Runs of 1 to 5 equal bytes, each followed by a different byte, mix short runs with literals.
    for (int k = 0; k < 50; ++k) {
        mixed.insert(mixed.end(), static_cast<size_t>(k % 5 + 1), static_cast<uint8_t>(k));
        mixed.push_back(static_cast<uint8_t>(255 - k));
    }
    inputs.push_back(mixed);
    for (const auto& in : inputs) {
        auto enc = PdfRunLengthEncode(in);
        // The encoding is at most 2n + 1 bytes, end byte included, and always ends with 128.
        EXPECT_LE(enc.size(), 2 * in.size() + 1);
        EXPECT_EQ(enc.back(), 128);
        EXPECT_EQ(RunLengthDecode(enc), in) << in.size();
    }
    EXPECT_EQ(PdfRunLengthEncode(std::vector<uint8_t>{}), std::vector<uint8_t>{128});
    // 129 equal bytes become a full run of 128 (length byte 129), then a one-byte literal (length
    // byte 0).
    EXPECT_EQ(PdfRunLengthEncode(std::vector<uint8_t>(129, 9)), (std::vector<uint8_t>{129, 9, 0, 9, 128}));
    // Two equal bytes after a different one are not made into a run. The output is a two-byte
    // literal 1, 2, then a one-byte literal 2.
    EXPECT_EQ(PdfRunLengthEncode(std::vector<uint8_t>{1, 2, 2}), (std::vector<uint8_t>{1, 1, 2, 0, 2, 128}));
}

}  // namespace
