// PDF writer: a PDF 1.4 document built in memory as a graph of typed objects and written in
// one pass (header, objects, cross-reference table, trailer), with one image per page.
//
// All text written is 8-bit; numbers are written with "." whatever the process locale; every
// line ends in a single LF. Image data leaves memory as soon as each image is complete: it goes
// to one anonymous spill file per builder (created exclusive, mode 0600, never linked into the
// folder) and is copied back into the output when the file is written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/image/imgbitmap.h"
#include "platform/image/imgparams.h"
#include "platform/image/imgprogress.h"

// ---------------------------------------------------------------------------------------------
// Errors

// An input/output failure of the output or of the spill file: the operation, the path (may be
// empty) and the errno value.
class EImgPDFIOError : public std::runtime_error {
public:
    EImgPDFIOError(const std::string& message, std::string path, int errnum)
        : std::runtime_error(message), Path(std::move(path)), ErrorNumber(errnum) {}
    std::string Path;
    int ErrorNumber;
};

// A document whose file would reach 2 GiB: offsets and lengths are 32-bit signed.
class EImgPDFTooLarge : public std::runtime_error {
public:
    EImgPDFTooLarge(int64_t size, int64_t limit)
        : std::runtime_error("PDF output of " + std::to_string(size) + " bytes exceeds the limit of " +
                             std::to_string(limit) + " bytes"),
          Size(size), Limit(limit) {}
    int64_t Size;
    int64_t Limit;
};

// A builder refusing a call because an earlier step of it failed (the first failure's text).
class EImgPDFBuilderFailed : public std::runtime_error {
public:
    explicit EImgPDFBuilderFailed(const std::string& firstFailure)
        : std::runtime_error("PDF builder refused: an earlier step failed (" + firstFailure + ")"),
          FirstFailure(firstFailure) {}
    std::string FirstFailure;
};

// ---------------------------------------------------------------------------------------------
// Output

// A byte sink that knows its position; Write throws on failure (disk full, no access).
class TImgPDFOutput {
public:
    virtual ~TImgPDFOutput() = default;
    virtual void Write(const void* data, size_t size) = 0;
    virtual int64_t Position() const = 0;
    // A hint of how many bytes more the document will take (an output in memory makes room for
    // them at once instead of growing step by step).
    virtual void Reserve(size_t) {}
    void Write(std::string_view text) { Write(text.data(), text.size()); }
};

class TImgPDFMemoryOutput : public TImgPDFOutput {
public:
    void Write(const void* data, size_t size) override;
    void Reserve(size_t more) override { Data.reserve(Data.size() + more); }
    using TImgPDFOutput::Write;
    int64_t Position() const override { return static_cast<int64_t>(Data.size()); }
    std::string Data;
};

// A file opened by path (created or truncated, mode 0644 before the umask) or over a given
// descriptor (not closed). Writes go straight to the descriptor through a small buffer.
class TImgPDFFileOutput : public TImgPDFOutput {
public:
    explicit TImgPDFFileOutput(const std::string& path);
    ~TImgPDFFileOutput() override;
    TImgPDFFileOutput(const TImgPDFFileOutput&) = delete;
    TImgPDFFileOutput& operator=(const TImgPDFFileOutput&) = delete;
    void Write(const void* data, size_t size) override;
    using TImgPDFOutput::Write;
    int64_t Position() const override { return position_; }
    void Flush();
    // Flushes and closes; throws when the last writes fail. The destructor closes quietly.
    void Close();
    // Closes without flushing and removes the file (a document that was not written whole).
    void Discard() noexcept;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool regular_ = false;  // a regular file: Discard may remove it (never a device or a FIFO)
    int64_t position_ = 0;
    std::string buffer_;
};

// ---------------------------------------------------------------------------------------------
// Spill file

// One anonymous temporary file per builder holding the data of every finished image stream.
class TImgPDFSpill {
public:
    // folder: where the file lies; empty = the private temporary folder of the platform.
    explicit TImgPDFSpill(std::string folder = {});
    ~TImgPDFSpill();
    TImgPDFSpill(const TImgPDFSpill&) = delete;
    TImgPDFSpill& operator=(const TImgPDFSpill&) = delete;
    // Appends the bytes and returns their offset in the file. Opens the file on first use.
    int64_t Append(const void* data, size_t size);
    // Reads exactly size bytes at offset.
    void ReadAt(int64_t offset, void* data, size_t size) const;
    int64_t Size() const { return size_; }
    bool IsOpen() const { return fd_ >= 0; }
    // True once a write failed: every later Append throws.
    bool Failed() const { return failed_; }

private:
    void Open();
    std::string folder_;
    int fd_ = -1;
    int64_t size_ = 0;
    bool failed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Object model

class TImgPDFObject {
public:
    virtual ~TImgPDFObject() = default;
    // Appends the object's PDF text; first sets Position to the output position.
    virtual void Write(TImgPDFOutput& out) = 0;
    int32_t Index = 0;      // object number once registered as indirect; 0 for a direct object
    int32_t Position = 0;   // offset in the output (of the "N 0 obj" line for indirect objects)
    bool DontFree = false;  // a holding array or dictionary does not free it
};

class TImgPDFRefObject : public TImgPDFObject {
public:
    TImgPDFRefObject(int32_t objectNumber, int32_t generationNumber = 0)
        : ObjectNumber(objectNumber), GenerationNumber(generationNumber) {}
    void Write(TImgPDFOutput& out) override;
    int32_t ObjectNumber;
    int32_t GenerationNumber;
};

class TImgPDFBooleanObject : public TImgPDFObject {
public:
    explicit TImgPDFBooleanObject(bool value) : Value(value) {}
    void Write(TImgPDFOutput& out) override;
    bool Value;
};

class TImgPDFIntegerObject : public TImgPDFObject {
public:
    explicit TImgPDFIntegerObject(int32_t value) : Value(value) {}
    void Write(TImgPDFOutput& out) override;
    int32_t Value;
};

class TImgPDFRealObject : public TImgPDFObject {
public:
    explicit TImgPDFRealObject(double value) : Value(value) {}
    void Write(TImgPDFOutput& out) override;
    double Value;
};

class TImgPDFStringObject : public TImgPDFObject {
public:
    explicit TImgPDFStringObject(std::string value) : Value(std::move(value)) {}
    void Write(TImgPDFOutput& out) override;
    std::string Value;  // 8-bit bytes, escaped when written
};

class TImgPDFNameObject : public TImgPDFObject {
public:
    explicit TImgPDFNameObject(std::string value) : Value(std::move(value)) {}
    void Write(TImgPDFOutput& out) override;
    std::string Value;  // without the leading "/"
};

class TImgPDFArrayObject : public TImgPDFObject {
public:
    ~TImgPDFArrayObject() override;
    void Write(TImgPDFOutput& out) override;
    // Takes ownership (unless the item's DontFree is set).
    TImgPDFObject* Add(TImgPDFObject* item);
    std::vector<TImgPDFObject*> Items;
};

class TImgPDFDictionaryObject : public TImgPDFObject {
public:
    struct Entry {
        std::string Key;
        TImgPDFObject* Value;
    };
    ~TImgPDFDictionaryObject() override;
    void Write(TImgPDFOutput& out) override;
    // Appends an entry (a key added twice gives two entries); takes ownership of the value.
    TImgPDFObject* Add(const std::string& key, TImgPDFObject* value);
    // Inserts an entry at position pos (0 = first).
    TImgPDFObject* Insert(size_t pos, const std::string& key, TImgPDFObject* value);
    // The first entry's value for the key, or nullptr.
    TImgPDFObject* Find(std::string_view key) const;
    // Replaces the value of the first entry with the key (freeing the old one) or appends it.
    void Replace(const std::string& key, TImgPDFObject* value);
    size_t Count() const { return items.size(); }
    std::vector<Entry> items;
};

class TImgPDFStreamObject : public TImgPDFObject {
public:
    TImgPDFStreamObject();
    TImgPDFStreamObject(const void* data, size_t length);  // CreateCopy
    void Write(TImgPDFOutput& out) override;
    void AddContent(const void* data, size_t length);
    void AddContent(std::string_view text) { AddContent(text.data(), text.size()); }
    // Moves databuf into the spill file. Called at most once per stream.
    void FlushToCache(TImgPDFSpill& spill);
    // The data length the stream will write.
    int64_t DataLength() const;
    bool Cached() const { return cache != nullptr; }

    std::vector<uint8_t> databuf;
    TImgPDFDictionaryObject dict;
    TImgPDFSpill* cache = nullptr;  // not owned: the builder's spill file
    int64_t cacheOffset = 0;
    int32_t cacheLength = 0;
};

// PDF literal-string escaping: LF \n, CR \r, TAB \t, BS \b, FF \f, ( \(, ) \), \ \\.
std::string EscapePdfString(std::string_view value);
// A document text (UTF-8 inside the program) as PDF string bytes: as given when ASCII, else
// UTF-16BE with a byte-order mark.
std::string PdfTextString(std::string_view utf8);
// Number texts, independent of the locale: "%f" (two decimals) and the real object's form.
std::string PdfFormatFixed(double value);
std::string PdfFormatReal(double value);

// ---------------------------------------------------------------------------------------------
// Dates

// A local calendar date and time; all zero is the null date (Delphi's 0).
struct TPdfDateTime {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    bool IsZero() const { return Year == 0 && Month == 0 && Day == 0 && Hour == 0 && Minute == 0 && Second == 0; }
    bool operator==(const TPdfDateTime&) const = default;
};

// The current local time and its bias (minutes, UTC minus local time).
struct TPdfClockReading {
    TPdfDateTime Local;
    int BiasMinutes = 0;
};
TPdfClockReading PdfSystemClock();

// "+07'00'" (separator "'") or "+07:00" (any other separator) for a bias in minutes.
std::string FormatTimeZoneOffset(int biasMinutes, char separator);
// The bias of the current time zone; 0 when it cannot be had.
int CurrentTimeZoneBias();
// "" for the null date, else "D:yyyymmddhhmmss" + the offset of the given (or the current) zone.
std::string FormatPdfDate(const TPdfDateTime& dateTime, int biasMinutes);
std::string FormatPdfDate(const TPdfDateTime& dateTime);
// The local date-time of a PDF date text; the zone part is ignored; the null date on failure.
TPdfDateTime ParsePdfDate(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Paper sizes, layout, compression

// TImgPDFPaperSize, TImgPageLayout, TImgPDFCompression and the PDF_ImageOptions bits are the
// parameter object's (platform/image/imgparams.h).
struct TImgPDFPaperSizeRow {
    TImgPDFPaperSize Size;
    const char* Name;
    int32_t Width;
    int32_t Height;
};
extern const std::array<TImgPDFPaperSizeRow, 13> PDFPaperSizes;

std::pair<int32_t, int32_t> PaperSizeToPoints(TImgPDFPaperSize size, TImgPageLayout layout);
TImgPDFPaperSize PaperSizeFromPoints(int32_t width, int32_t height);
// Pixels at 110 pixels per inch in points, rounded half to even.
int32_t PixelsToPoints(int32_t pixels);

// A copy of any bitmap in px24RGB (blue, green, red), alpha channel included; false when the
// copy cannot be allocated.
bool ImgConvertToRGB24(const TImgBitmap& source, TImgBitmap& destination);

// The PDF RunLengthDecode coding of a buffer (at most twice its size plus one byte).
std::vector<uint8_t> PdfRunLengthEncode(std::span<const uint8_t> data);

// ---------------------------------------------------------------------------------------------
// Builder

class TImgLayer;  // a viewer's layer (imaging/imageview.h)

// A page image's data already coded, stored in the page as it is in place of coding the bitmap:
// a frame's CCITT fax data (DeviceGray, 1 bit) or its JPEG stream (DCTDecode, DeviceGray or
// DeviceRGB). Its width and height are those of the bitmap it shows.
struct TImgPDFStoredImage {
    enum class TKind { Ccitt, Jpeg };
    TKind Kind = TKind::Ccitt;
    std::vector<uint8_t> Data;
    int32_t K = -1;                 // CCITT: < 0 Group 4, 0 one-dimensional, > 0 mixed
    bool BlackIs1 = false;          // CCITT: the code's black runs decode to 1 bits
    bool EncodedByteAlign = false;  // CCITT: each row begins on a byte boundary
    bool Grey = false;              // JPEG: one component
};

class TImgPDFBuilder {
public:
    TImgPDFBuilder();
    ~TImgPDFBuilder();
    TImgPDFBuilder(const TImgPDFBuilder&) = delete;
    TImgPDFBuilder& operator=(const TImgPDFBuilder&) = delete;

    // Registers an indirect object (numbers follow registration, generation 0).
    void AddIndirectObject(TImgPDFObject* object);

    int GetPageCount() const { return static_cast<int>(pages.size()); }
    TImgPDFStreamObject* GetContentStream(int i) const { return contentStreams.at(i).get(); }
    void AppendContent(int i, std::string_view text);

    // Pages and images.
    int AddPage(int32_t paperWidth, int32_t paperHeight);
    int AddPage(TImgPDFPaperSize size, TImgPageLayout layout);
    int AddPageWithImage(const TImgBitmap& bitmap, TImageParams& params, TProgressRec& progress);
    int AddPageWithImage(const TImgBitmap& bitmap, TImageParams& params);
    // A page laid out for the bitmap as AddPageWithImage lays it out, whose image is `stored`
    // (moved into the builder) in place of the bitmap's own coding; the bitmap gives the size.
    int AddPageWithStoredImage(const TImgBitmap& bitmap, TImgPDFStoredImage&& stored, TImageParams& params);
    void AddImage(double x, double y, int32_t width, int32_t height, const TImgBitmap& bitmap,
                  double rotation, double opacity, TImageParams& params, TProgressRec& progress);
    void AddImage(double x, double y, int32_t width, int32_t height, const TImgBitmap& bitmap,
                  double rotation, double opacity, TImgPDFCompression compression);
    // A page of the viewer's layers: sized from PDF_PaperWidth x PDF_PaperHeight, or when either
    // is below 1 from the first layer plus the margin on each side (pixels); every visible layer
    // that is not a mask draws itself, in order, with the progress at index x 100 / (count + 1).
    int AddPageWithLayers(const std::vector<const TImgLayer*>& layers, TImageParams& params, TProgressRec& progress);
    int AddPageWithLayers(const std::vector<const TImgLayer*>& layers, TImageParams& params);

    double ToPageY(int pageIndex, double y) const;

    // Drawing operations on a content text.
    static void SaveGraphicsState(std::string& s);
    static void RestoreGraphicsState(std::string& s);
    static void TranslateOrigin(std::string& s, double x, double y);
    static void ScaleAxes(std::string& s, double sx, double sy);
    static void RotateAxes(std::string& s, double angle);
    void SetFillOpacity(std::string& s, double opacity);
    void SetStrokeOpacity(std::string& s, double opacity);
    static void PaintXObject(std::string& s, std::string_view name);
    static void SetFillColor(std::string& s, uint8_t red, uint8_t green, uint8_t blue);
    static void SetStrokeColor(std::string& s, uint8_t red, uint8_t green, uint8_t blue);
    static void SetLineWidth(std::string& s, double width);
    static void SetLineCap(std::string& s, int cap);
    static void ShowText(std::string& s, int fontNumber, double size, int renderMode, std::string_view text);
    static void AppendPolyline(std::string& s, const std::vector<std::pair<double, double>>& points);
    static void MoveTo(std::string& s, double x, double y);
    static void CurveTo(std::string& s, double x1, double y1, double x2, double y2, double x3, double y3);
    static void ClosePath(std::string& s);
    static void StrokePath(std::string& s);
    static void FillStrokePath(std::string& s);

    std::string GetFillOpacityName(double opacity);
    std::string GetStrokeOpacityName(double opacity);
    void AddExtGState(const std::string& name, const std::string& key, double opacity);

    // Writing.
    void SaveToStream(TImgPDFOutput& fs, const std::string& PDF_Title, const std::string& PDF_Author,
                      const std::string& PDF_Subject, const std::string& PDF_Keywords,
                      const std::string& PDF_Creator, const std::string& PDF_Producer,
                      const TPdfDateTime& CreationDateTime);
    void SaveToFile(const std::string& fileName, const std::string& PDF_Title, const std::string& PDF_Author,
                    const std::string& PDF_Subject, const std::string& PDF_Keywords,
                    const std::string& PDF_Creator, const std::string& PDF_Producer,
                    const TPdfDateTime& CreationDateTime);

    // Deterministic switches (tests): the clock, the document ID, the spill folder and the
    // size limit of the output.
    std::function<TPdfClockReading()> Clock = PdfSystemClock;
    std::function<std::array<uint8_t, 16>()> NewDocumentId;
    void SetSpillFolder(const std::string& folder);
    int64_t MaxOutputSize = INT32_MAX;

    // Read access for tests and callers.
    const std::vector<TImgPDFObject*>& IndirectObjects() const { return indirectObjects; }
    TImgPDFDictionaryObject* Catalog() const { return catalog.get(); }
    TImgPDFDictionaryObject* Resources() const { return resources.get(); }
    TImgPDFDictionaryObject* Info() const { return info.get(); }
    const TImgPDFSpill& Spill() const { return *spill_; }
    int CurrentPage() const { return fPageIndex; }
    // True once a page, an image, a content or the save failed part-way (a full disk): every
    // later call then throws EImgPDFBuilderFailed and nothing more is written.
    bool Failed() const { return failed_; }

private:
    template <typename F>
    auto Guard(F&& step) -> decltype(step());
    int AddPageUnguarded(int32_t paperWidth, int32_t paperHeight);
    int AddPageWithImageUnguarded(const TImgBitmap& bitmap, TImageParams& params, TProgressRec& progress);
    void AddImageUnguarded(double x, double y, int32_t width, int32_t height, const TImgBitmap& bitmap,
                           double rotation, double opacity, TImageParams& params, TProgressRec& progress);
    void SaveToStreamUnguarded(TImgPDFOutput& fs, const std::string& PDF_Title, const std::string& PDF_Author,
                               const std::string& PDF_Subject, const std::string& PDF_Keywords,
                               const std::string& PDF_Creator, const std::string& PDF_Producer,
                               const TPdfDateTime& CreationDateTime);
    void CreateCatalog();
    void FillInfo(const std::string& title, const std::string& author, const std::string& subject,
                  const std::string& keywords, const std::string& creator, const std::string& producer,
                  const TPdfDateTime& creationDateTime);
    std::unique_ptr<TImgPDFDictionaryObject> CreatePagesTree();
    void WriteHeader(TImgPDFOutput& out);
    void WriteObjects(TImgPDFOutput& out);
    void WriteXrefAndTrailer(TImgPDFOutput& out);
    void AddCcittImageStream(TImgPDFStreamObject& stream, const TImgBitmap& bitmap, bool group4,
                             TProgressRec& progress);
    void AddStoredImageStream(TImgPDFStreamObject& stream, const TImgBitmap& bitmap, TImageParams& params);
    TImgPDFDictionaryObject* SubDictionary(const char* key) const;
    // The graphics state "<prefix><level>" that sets `key` to the opacity, added on first use.
    std::string GetOpacityName(double opacity, const char* prefix, const char* key, std::array<bool, 256>& used);

    std::vector<TImgPDFObject*> indirectObjects;  // not owned
    std::vector<std::unique_ptr<TImgPDFDictionaryObject>> pages;
    std::vector<std::unique_ptr<TImgPDFStreamObject>> images;
    std::vector<std::unique_ptr<TImgPDFStreamObject>> contentStreams;
    std::unique_ptr<TImgPDFDictionaryObject> resources;
    std::unique_ptr<TImgPDFDictionaryObject> catalog;
    std::vector<std::string> fonts;
    std::unique_ptr<TImgPDFDictionaryObject> info;
    std::array<bool, 256> usedStrokeTransps{};
    std::array<bool, 256> usedFillTransps{};
    std::vector<std::pair<double, double>> pagesSizes;
    int fPageIndex = -1;
    std::unique_ptr<TImgPDFSpill> spill_;
    TImgPDFStoredImage* stored_ = nullptr;  // the image of the page being added, when stored
    bool saved_ = false;
    bool failed_ = false;
    std::string failure_;
};
