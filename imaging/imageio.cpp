/*
 * Reads TIFF files whole into memory, drives the TIFF reader to fill a single-image object and a
 * multi-frame object, and hands their bitmaps to the PDF builder. TImageIO decodes one frame into
 * Bitmap and Params, then either writes a one-page PDF at once or keeps a builder and a file open
 * across CreatePDFFile, SaveToPDF and ClosePDFFile, which must come in that order. TImageMIO reads
 * frames one by one from a shared chain index under a byte budget and records the frames it leaves
 * out. It stores one parameter object for each run of equal frames, which Params splits off on
 * demand. File outputs are discarded whenever writing throws.
 */
#include "imaging/imageio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imaging/tiffread.h"

// The buffer gets the reported size plus one byte, so the end of file shows up as a read returning
// 0 rather than forcing a regrow; e.g. a 1000-byte file gets 1001 bytes, one read fills 1000 and
// the next returns 0. Files over four times tiffcaps::MaxBlockBytes are refused with EFBIG, both
// up front and while growing.
std::vector<uint8_t> ImgReadWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw EImgPDFIOError("Unable to open " + path + ": " + std::strerror(errno), path, errno);
    std::vector<uint8_t> data;
    struct stat st {};
    size_t expected = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        if (static_cast<uint64_t>(st.st_size) > tiffcaps::MaxBlockBytes * 4ull) {
            ::close(fd);
            throw EImgPDFIOError("File too large: " + path, path, EFBIG);
        }
        expected = static_cast<size_t>(st.st_size);
    }
    // Read straight into the buffer, made at the file's size; a file that grows meanwhile (or
    // reports no size) is read on in steps.
    data.resize(std::max<size_t>(expected, 1) + 1);
    size_t have = 0;
    for (;;) {
        // A full buffer grows by half its size, but by at least 64 KiB; e.g. a file with no
        // reported size starts at 2 bytes and grows to 65538.
        if (have == data.size()) {
            if (data.size() > tiffcaps::MaxBlockBytes * 4ull) {
                ::close(fd);
                throw EImgPDFIOError("File too large: " + path, path, EFBIG);
            }
            data.resize(data.size() + std::max<size_t>(data.size() / 2, 1 << 16));
        }
        ssize_t n = ::read(fd, data.data() + have, data.size() - have);
        if (n < 0) {
            // An interrupted read is retried; errno is saved before close can overwrite it.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw EImgPDFIOError("Unable to read " + path + ": " + std::strerror(err), path, err);
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    // Trims the slack so the size is exactly the bytes read.
    data.resize(have);
    ::close(fd);
    return data;
}

// Passes no bitmap and sets Preview, so the reader only fills params; the abort flag is the only
// failure signal, and the frame count is dropped.
bool TiffFrameParameters(TImgStream& stream, int64_t start, int32_t index, TTiffChainIndex* chain, TImageParams& params) {
    params.TIFF_ImageIndex = index;
    bool abort = false;
    TProgressRec progress;
    progress.Aborting = &abort;
    std::unique_ptr<TImgMask> alpha;
    TTiffReadOptions opts;
    opts.Preview = true;
    opts.Chain = chain;
    int32_t count = 0;
    stream.Seek(start);
    ReadTiffImage(nullptr, stream, count, params, progress, alpha, opts);
    return !abort;
}

namespace {

// Reads one frame; false when the read set the abort flag. The alpha channel, when the frame
// carries real alpha, goes with the bitmap. Chain (may be null) spares the walk of the IFD chain
// for every frame of one file.
bool ReadFrame(TImgStream& stream, int64_t start, TImgBitmap& bitmap, TImageParams& params, int32_t& count,
               TTiffChainIndex* chain = nullptr) {
    bool abort = false;
    TProgressRec progress;
    progress.Aborting = &abort;
    std::unique_ptr<TImgMask> alpha;
    stream.Seek(start);
    // Clears the bitmap and its alpha first, so a failed read leaves no stale image from an
    // earlier frame.
    bitmap.FreeImage();
    bitmap.AlphaChannel.reset();
    TTiffReadOptions opts;
    opts.Chain = chain;
    ReadTiffImage(&bitmap, stream, count, params, progress, alpha, opts);
    // An empty bitmap counts as a failure even when the abort flag was not set.
    if (abort || bitmap.IsEmpty()) {
        bitmap.FreeImage();
        return false;
    }
    // Alpha is kept only when it is present, non-empty and its Full flag is clear.
    if (alpha && !alpha->IsEmpty() && !alpha->Full) bitmap.AlphaChannel = std::move(alpha);
    return true;
}

// The least a frame's bitmap takes (one bit per pixel for bilevel frames, a byte otherwise),
// known from its parameters before it is decoded.
uint64_t LeastFrameBytes(TImgStream& stream, int64_t start, int32_t index, TTiffChainIndex* chain) {
    TImageParams p;
    // Returns 0 when the parameters cannot be read or a dimension is not positive, so the budget
    // check never refuses such a frame and leaves it to ReadFrame.
    if (!TiffFrameParameters(stream, start, index, chain, p) || p.Width <= 0 || p.Height <= 0) return 0;
    uint64_t bits = (p.BitsPerSample == 1 && p.SamplesPerPixel == 1) ? 1 : 8;
    // Rows round up to whole bytes; e.g. a 10x4 bilevel frame gives (10+7)/8 = 2 bytes a row, 8 in
    // all, while any other 10x4 frame gives 40.
    return (uint64_t(p.Width) * bits + 7) / 8 * uint64_t(p.Height);
}

// The six texts come from p, with a default-constructed TPdfDateTime.
void SaveTexts(TImgPDFBuilder& builder, TImgPDFOutput& out, const TImageParams& p) {
    builder.SaveToStream(out, p.PDF_Title, p.PDF_Author, p.PDF_Subject, p.PDF_Keywords, p.PDF_Creator,
                         p.PDF_Producer, TPdfDateTime{});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TImageIO

TImageIO::TImageIO() = default;

TImageIO::~TImageIO() {
    // A page-by-page file that was never closed is not a document: it goes.
    if (pdfFile_) pdfFile_->Discard();
}

bool TImageIO::LoadFromFileTIFF(const std::string& fileName) {
    std::vector<uint8_t> data = ImgReadWholeFile(fileName);
    TImgMemoryView view(data.data(), data.size());
    return LoadFromStreamTIFF(view);
}

// The frame selected by Params.ImageIndex goes to the reader through TIFF_ImageIndex, and reading
// starts at the stream's current position. ImageCount takes the reported count even when the read
// fails.
bool TImageIO::LoadFromStreamTIFF(TImgStream& stream) {
    Params.TIFF_ImageIndex = Params.ImageIndex;
    int32_t count = 0;
    const bool ok = ReadFrame(stream, stream.Position(), Bitmap, Params, count);
    Params.ImageCount = count;
    Aborting = !ok;
    return ok;
}

// OnNewBuilder, when set, adjusts each fresh builder before any page is added.
std::unique_ptr<TImgPDFBuilder> TImageIO::NewBuilder() const {
    auto b = std::make_unique<TImgPDFBuilder>();
    if (OnNewBuilder) OnNewBuilder(*b);
    return b;
}

// An open builder is dropped and an open file discarded first, so a second call abandons the
// earlier document instead of writing it.
void TImageIO::CreatePDFFile(const std::string& fileName) {
    pdfBuilder_.reset();
    if (pdfFile_) pdfFile_->Discard();
    pdfFile_.reset();
    pdfFile_ = std::make_unique<TImgPDFFileOutput>(fileName);
    pdfBuilder_ = NewBuilder();
}

void TImageIO::SaveToPDF() {
    // Valid only between CreatePDFFile and ClosePDFFile.
    if (!pdfBuilder_) throw std::logic_error("TImageIO.SaveToPDF without CreatePDFFile");
    // The writer stores px1g and px24RGB; any other format goes through px24RGB (AddImage).
    pdfBuilder_->AddPageWithImage(Bitmap, Params);
}

void TImageIO::ClosePDFFile() {
    if (!pdfBuilder_) return;
    // Both are moved out first, so PDFFileOpen is false even if writing throws, and the destructor
    // cannot discard the file a second time.
    std::unique_ptr<TImgPDFBuilder> builder = std::move(pdfBuilder_);
    std::unique_ptr<TImgPDFFileOutput> file = std::move(pdfFile_);
    try {
        SaveTexts(*builder, *file, Params);
        builder.reset();
        file->Close();
    } catch (...) {
        // A partly written file is discarded before the error goes on.
        file->Discard();
        throw;
    }
}

// Uses a builder of its own, apart from any page-by-page document in progress.
void TImageIO::SaveToStreamPDF(TImgPDFOutput& out) {
    std::unique_ptr<TImgPDFBuilder> builder = NewBuilder();
    builder->AddPageWithImage(Bitmap, Params);
    SaveTexts(*builder, out, Params);
}

void TImageIO::SaveToFilePDF(const std::string& fileName) {
    std::unique_ptr<TImgPDFBuilder> builder = NewBuilder();
    builder->AddPageWithImage(Bitmap, Params);
    // The file is created only after the page is added, so a failing AddPageWithImage leaves no
    // file behind.
    TImgPDFFileOutput file(fileName);
    try {
        SaveTexts(*builder, file, Params);
        file.Close();
    } catch (...) {
        file.Discard();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// TImageMIO

TImageMIO::TImageMIO() = default;
TImageMIO::~TImageMIO() = default;

// bitmaps_, params_ and index_ move in lockstep, one entry per loaded frame.
void TImageMIO::Clear() {
    bitmaps_.clear();
    params_.clear();
    index_.clear();
    fileFrames_ = 0;
    failed_.clear();
}

// The parameters get an object of their own, never shared with the run before them.
void TImageMIO::AppendImage(const TImgBitmap& bitmap, const TImageParams& params) {
    auto b = std::make_unique<TImgBitmap>();
    b->Assign(bitmap);
    if (bitmap.AlphaChannel) b->AlphaChannel = std::make_unique<TImgMask>(*bitmap.AlphaChannel);
    bitmaps_.push_back(std::move(b));
    params_.push_back(std::make_shared<TImageParams>(params));
    index_.push_back({params.ImageIndex, params.TIFF_ImageIndex});
}

int32_t TImageMIO::LoadFromFileTIFF(const std::string& fileName) {
    std::vector<uint8_t> data = ImgReadWholeFile(fileName);
    TImgMemoryView view(data.data(), data.size());
    return LoadFromStreamTIFF(view);
}

int32_t TImageMIO::LoadFromStreamTIFF(TImgStream& stream) {
    Clear();
    const int64_t start = stream.Position();
    TTiffChainIndex chain;
    int32_t total = 1;  // known after the first read
    uint64_t held = 0;
    for (int32_t i = 0; i < total; ++i) {
        auto bitmap = std::make_unique<TImgBitmap>();
        auto params = std::make_shared<TImageParams>();
        params->ImageIndex = i;
        params->TIFF_ImageIndex = i;
        int32_t count = 0;
        // Frames after the first are first measured from their parameters, so a frame certain to
        // pass the budget is never decoded; e.g. with MaxHeldBytes 100 and 90 held, a frame
        // needing 16 is listed as failed. Frame 0 is always decoded because it supplies the count.
        if (i > 0 && held + LeastFrameBytes(stream, start, i, &chain) > MaxHeldBytes) {
            failed_.push_back(i);
            continue;
        }
        bool ok = ReadFrame(stream, start, *bitmap, *params, count, &chain);
        // Frame 0's count sets the total even when frame 0 fails; a count of 0 ends the loop after
        // it.
        if (i == 0) total = count;
        if (ok && i >= total) ok = false;  // a frame the chain does not count
        // Alpha is counted at one byte per pixel; e.g. a 100x50 frame with alpha adds 5000 to its
        // ByteSize.
        uint64_t bytes = ok ? bitmap->ByteSize() + (bitmap->AlphaChannel ? uint64_t(bitmap->Width()) * uint64_t(bitmap->Height()) : 0) : 0;
        if (ok && held + bytes > MaxHeldBytes) ok = false;
        if (!ok) {
            // Only frame 0 of a file that reports no frames gets here with i >= total, and it is
            // not listed.
            if (i < total) failed_.push_back(i);
            continue;
        }
        held += bytes;
        params->ImageCount = total;
        bitmaps_.push_back(std::move(bitmap));
        // A file of many like frames keeps one parameter object for the run of them.
        const std::shared_ptr<TImageParams>* last = params_.empty() ? nullptr : &params_.back();
        // The new object takes the previous one's indexes, so the equality test ignores them. On a
        // match the shared object is reused, and it keeps the indexes of the run's first frame.
        // The real indexes live in index_.
        if (last) {
            params->ImageIndex = (*last)->ImageIndex;
            params->TIFF_ImageIndex = (*last)->TIFF_ImageIndex;
        }
        index_.push_back({i, i});
        if (last && **last == *params) {
            params_.push_back(*last);
        } else {
            params->ImageIndex = i;
            params->TIFF_ImageIndex = i;
            params_.push_back(std::move(params));
        }
    }
    fileFrames_ = total;
    // Puts the stream back where the load began.
    stream.Seek(start);
    return ImageCount();
}

TImageParams& TImageMIO::Params(int32_t index) {
    // Copy-on-write: a shared object is cloned before a writable reference is handed out, so edits
    // never reach other frames. Its two indexes are then set from index_. A bad index throws from
    // at().
    std::shared_ptr<TImageParams>& p = params_.at(static_cast<size_t>(index));
    if (p.use_count() > 1) p = std::make_shared<TImageParams>(*p);
    p->ImageIndex = index_[static_cast<size_t>(index)].Image;
    p->TIFF_ImageIndex = index_[static_cast<size_t>(index)].Tiff;
    return *p;
}

bool TImageMIO::IsWhole() const {
    if (!failed_.empty()) return false;
    for (const auto& p : params_)
        if (p->TIFF_FrameIncomplete) return false;
    return true;
}

void TImageMIO::DuplicateCompressionInfo() {
    if (params_.empty()) return;
    // first is a copy, held fixed while the loop runs; Params(i) unshares every later frame, so
    // frames share no object afterwards.
    const TImageParams first = Params(0);
    for (int32_t i = 1; i < ParamsCount(); ++i) {
        TImageParams& p = Params(i);
        p.TIFF_Compression = first.TIFF_Compression;
        p.BitsPerSample = first.BitsPerSample;
        p.SamplesPerPixel = first.SamplesPerPixel;
        p.JPEG_Quality = first.JPEG_Quality;
        p.JPEG_ColorSpace = first.JPEG_ColorSpace;
    }
}

// Walking frames in order makes repeats and out-of-range entries harmless; e.g. SelectedFrames {2,
// 0, 2, 9} with three frames gives 0 and 2.
std::vector<size_t> TImageMIO::FramesToSave() const {
    std::vector<size_t> frames;
    for (size_t i = 0; i < bitmaps_.size(); ++i) {
        bool take = !SaveSelectedOnly;
        for (int32_t s : SelectedFrames) take = take || (s >= 0 && static_cast<size_t>(s) == i);
        if (take) frames.push_back(i);
    }
    return frames;
}

void TImageMIO::SaveToStreamPDF(TImgPDFOutput& out) {
    const std::vector<size_t> frames = FramesToSave();
    if (frames.empty()) return;
    auto builder = std::make_unique<TImgPDFBuilder>();
    if (OnNewBuilder) OnNewBuilder(*builder);
    for (size_t i : frames) builder->AddPageWithImage(*bitmaps_[i], Params(static_cast<int32_t>(i)));
    // Params(0) also unshares frame 0.
    SaveTexts(*builder, out, Params(0));
}

void TImageMIO::SaveToFilePDF(const std::string& fileName) {
    // Checked before the file is created, so no empty file is left.
    if (FramesToSave().empty()) return;
    TImgPDFFileOutput file(fileName);
    try {
        SaveToStreamPDF(file);
        file.Close();
    } catch (...) {
        file.Discard();
        throw;
    }
}
