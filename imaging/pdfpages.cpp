// Pages and images of the PDF builder: paper sizes, the fitting of an image on its page, the
// image streams in every storage form (soft masks included), the drawing operations and the
// opacity graphics states.
#include "imaging/pdfwriter.h"
#include "imaging/pdfwriter_detail.h"

#include <cmath>
#include <cstring>

#include "imaging/imageview.h"
#include "imaging/jpegwriter.h"
#include "imaging/lzwcodec.h"
#include "imaging/tiffccitt.h"
#include "platform/image/imgstream.h"

using namespace pdfdetail;

// ---------------------------------------------------------------------------------------------
// Paper sizes

const std::array<TImgPDFPaperSizeRow, 13> PDFPaperSizes = {{
    {psA0, "A0", 2380, 3368},
    {psA1, "A1", 1684, 2380},
    {psA2, "A2", 1190, 1684},
    {psA3, "A3", 842, 1190},
    {psA4, "A4", 595, 842},
    {psA5, "A5", 421, 595},
    {psA6, "A6", 297, 421},
    {psB5, "B5", 501, 709},
    {psLetter, "US Letter", 612, 792},
    {psLegal, "US Legal", 612, 1008},
    {psLedger, "US Ledger", 1224, 792},
    {psTabloid, "US Tabloid", 792, 1224},
    {psAuto, "Auto", 0, 0},
}};

// Scans the paper table for the size; landscape swaps the two sides, e.g. A4 gives 842 x 595
// points. psAuto and any size not in the table give {0, 0}.
std::pair<int32_t, int32_t> PaperSizeToPoints(TImgPDFPaperSize size, TImgPageLayout layout) {
    for (const auto& row : PDFPaperSizes) {
        if (row.Size == size) {
            if (layout == plLandscape) return {row.Height, row.Width};
            return {row.Width, row.Height};
        }
    }
    return {0, 0};
}

// Needs an exact match on both sides in the table's orientation. A4 turned to 842 x 595 gives
// psUnknown, while 1224 x 792 and 792 x 1224 find Ledger and Tabloid. 0 x 0 finds psAuto.
TImgPDFPaperSize PaperSizeFromPoints(int32_t width, int32_t height) {
    for (const auto& row : PDFPaperSizes)
        if (row.Width == width && row.Height == height) return row.Size;
    return psUnknown;
}

int32_t PixelsToPoints(int32_t pixels) {
    // Counts 110 pixels per inch and 72 points per inch, e.g. 1100 pixels give 720 points;
    // nearbyint rounds in the current rounding mode.
    return static_cast<int32_t>(std::nearbyint(static_cast<double>(pixels) / 110.0 * 72.0));
}

// ---------------------------------------------------------------------------------------------
// Pixel-format conversion

bool ImgConvertToRGB24(const TImgBitmap& src, TImgBitmap& dst) {
    int32_t w = src.Width(), h = src.Height();
    // The destination is reallocated to the source's size; if that fails, nothing is written and
    // false is returned.
    if (!dst.Allocate(w, h, px24RGB)) return false;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src.Scanline(y);
        uint8_t* d = dst.Scanline(y);
        // Every output pixel is written as blue, green, red bytes, the same order this code reads
        // from px24RGB sources.
        for (int32_t x = 0; x < w; ++x, d += 3) {
            uint8_t b = 0, g = 0, r = 0;
            switch (src.PixelFormat()) {
                case px1g:
                    // Bits are packed most significant first, and a set bit becomes white.
                    b = g = r = (s[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
                    break;
                case px8g:
                    b = g = r = s[x];
                    break;
                case px8p: {
                    uint8_t i = s[x];
                    // An index past the end of the palette leaves the pixel black.
                    if (i < src.Palette.size()) {
                        b = src.Palette[i].b;
                        g = src.Palette[i].g;
                        r = src.Palette[i].r;
                    }
                    break;
                }
                case px16g: {
                    uint16_t v;
                    std::memcpy(&v, s + 2 * static_cast<size_t>(x), 2);
                    // Keeps only the high byte of the 16-bit value, read in host byte order.
                    b = g = r = static_cast<uint8_t>(v >> 8);
                    break;
                }
                case px24RGB:
                    b = s[3 * x];
                    g = s[3 * x + 1];
                    r = s[3 * x + 2];
                    break;
                case px32f: {
                    float v;
                    std::memcpy(&v, s + 4 * static_cast<size_t>(x), 4);
                    // The negated test also maps NaN to 0; 0.5 then becomes lround(127.5) = 128.
                    if (!(v > 0)) v = 0;
                    if (v > 1) v = 1;
                    b = g = r = static_cast<uint8_t>(std::lround(v * 255.0f));
                    break;
                }
                case pxCMYK: {
                    // Each sample is stored as 255 minus the ink.
                    const uint8_t* p = s + 4 * static_cast<size_t>(x);
                    // Each channel is scaled by the black sample, e.g. p[0] = 255 (no cyan) and
                    // p[3] = 128 give r = 128.
                    r = static_cast<uint8_t>(p[0] * p[3] / 255);
                    g = static_cast<uint8_t>(p[1] * p[3] / 255);
                    b = static_cast<uint8_t>(p[2] * p[3] / 255);
                    break;
                }
                case px48RGB: {
                    uint16_t v[3];
                    std::memcpy(v, s + 6 * static_cast<size_t>(x), 6);
                    // Unlike the 24-bit layout, the 48-bit layout is read red first.
                    r = static_cast<uint8_t>(v[0] >> 8);
                    g = static_cast<uint8_t>(v[1] >> 8);
                    b = static_cast<uint8_t>(v[2] >> 8);
                    break;
                }
                default:
                    // Formats not listed here come out black.
                    break;
            }
            d[0] = b;
            d[1] = g;
            d[2] = r;
        }
    }
    // The alpha mask is copied, so the result keeps the source's transparency.
    if (src.AlphaChannel) dst.AlphaChannel = std::make_unique<TImgMask>(*src.AlphaChannel);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Run-length coding (RunLengthDecode format)

std::vector<uint8_t> PdfRunLengthEncode(std::span<const uint8_t> in) {
    // Writes RunLengthDecode data: a length byte of 0..127 is followed by that many plus one
    // literal bytes, 129..255 means the next byte is repeated 257 minus the length times, and 128
    // ends the data.
    std::vector<uint8_t> out;
    // Reserves the worst case of one length byte per input byte, plus the end marker.
    out.reserve(in.size() * 2 + 1);
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        if (i + 1 < n && in[i] == in[i + 1]) {
            size_t run = 2;
            while (run < 128 && i + run < n && in[i + run] == in[i]) ++run;
            // A run of 5 equal bytes is written as 252 followed by the byte. Runs are capped at
            // 128, which is written as 129.
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(in[i]);
            i += run;
        } else {
            size_t start = i, count = 0;
            // A literal ends after 128 bytes, or when the byte just taken equals the next one. For
            // A B B B, this gives the literal "1 A B" and then the run "255 B".
            while (count < 128 && i < n) {
                ++count;
                ++i;
                if (i < n && in[i - 1] == in[i]) break;  // the byte just taken stays in the literal
            }
            out.push_back(static_cast<uint8_t>(count - 1));
            out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(start),
                       in.begin() + static_cast<std::ptrdiff_t>(start + count));
        }
    }
    // The end-of-data marker, which is written even for empty input.
    out.push_back(128);
    return out;
}

int TImgPDFBuilder::AddPage(int32_t paperWidth, int32_t paperHeight) {
    return Guard([&] { return AddPageUnguarded(paperWidth, paperHeight); });
}

// Builds a page dictionary that refers to the single shared resources dictionary, with a MediaBox
// of the given size in points and an empty content stream.
int TImgPDFBuilder::AddPageUnguarded(int32_t paperWidth, int32_t paperHeight) {
    auto content = std::make_unique<TImgPDFStreamObject>();
    auto page = std::make_unique<TImgPDFDictionaryObject>();
    page->Add("Type", new TImgPDFNameObject("Page"));
    page->Add("Resources", new TImgPDFRefObject(resources->Index, 0));
    auto* box = new TImgPDFArrayObject();
    page->Add("MediaBox", box);
    box->Add(new TImgPDFIntegerObject(0));
    box->Add(new TImgPDFIntegerObject(0));
    box->Add(new TImgPDFIntegerObject(paperWidth));
    box->Add(new TImgPDFIntegerObject(paperHeight));
    // All vectors are reserved before any object is registered, so the push_backs below never have
    // to grow a vector after registration.
    contentStreams.reserve(contentStreams.size() + 1);
    pages.reserve(pages.size() + 1);
    pagesSizes.reserve(pagesSizes.size() + 1);
    indirectObjects.reserve(indirectObjects.size() + 2);
    // The content stream is registered first, because the page's Contents entry needs its index.
    AddIndirectObject(content.get());
    page->Add("Contents", new TImgPDFRefObject(content->Index, 0));
    AddIndirectObject(page.get());
    contentStreams.push_back(std::move(content));
    pages.push_back(std::move(page));
    pagesSizes.emplace_back(paperWidth, paperHeight);
    // The new page becomes the current page, which later AddImage calls draw on.
    fPageIndex = static_cast<int>(pages.size()) - 1;
    return fPageIndex;
}

int TImgPDFBuilder::AddPage(TImgPDFPaperSize size, TImgPageLayout layout) {
    // psAuto or a size not in the table gives a 0 x 0 MediaBox.
    auto [w, h] = PaperSizeToPoints(size, layout);
    return AddPage(w, h);
}

int TImgPDFBuilder::AddPageWithImage(const TImgBitmap& bitmap, TImageParams& params) {
    TProgressRec progress;
    return AddPageWithImage(bitmap, params, progress);
}

int TImgPDFBuilder::AddPageWithImage(const TImgBitmap& bitmap, TImageParams& params, TProgressRec& progress) {
    return Guard([&] { return AddPageWithImageUnguarded(bitmap, params, progress); });
}

int TImgPDFBuilder::AddPageWithStoredImage(const TImgBitmap& bitmap, TImgPDFStoredImage&& stored,
                                           TImageParams& params) {
    return Guard([&] {
        // CCITT data needs a 1-bit bitmap. JPEG data needs a bitmap that is neither bilevel nor
        // carrying an alpha channel, since no soft mask is made for stored data.
        if (stored.Kind == TImgPDFStoredImage::TKind::Ccitt ? bitmap.PixelFormat() != px1g
                                                             : bitmap.PixelFormat() == px1g || bitmap.HasAlphaChannel())
            throw std::invalid_argument("TImgPDFBuilder.AddPageWithStoredImage: the data does not fit the bitmap");
        TProgressRec progress;
        // stored_ is set only while this call runs. The Reset destructor clears it on return or on
        // a throw, so later images are coded as usual.
        stored_ = &stored;
        struct Reset {
            TImgPDFStoredImage*& p;
            ~Reset() { p = nullptr; }
        } reset{stored_};
        return AddPageWithImageUnguarded(bitmap, params, progress);
    });
}

void TImgPDFBuilder::AddStoredImageStream(TImgPDFStreamObject& stream, const TImgBitmap& bitmap, TImageParams& params) {
    // Requires stored_ to be set. The stored bytes are moved into the stream, and params are
    // rewritten to describe those bytes rather than the bitmap's own format.
    TImgPDFStoredImage& s = *stored_;
    stream.databuf = std::move(s.Data);
    if (s.Kind == TImgPDFStoredImage::TKind::Ccitt) {
        params.BitsPerSample = 1;
        params.SamplesPerPixel = 1;
        stream.dict.Add("Filter", new TImgPDFNameObject("CCITTFaxDecode"));
        auto* parms = new TImgPDFDictionaryObject();
        stream.dict.Add("DecodeParms", parms);
        // K and the alignment flag come from the stored data, while Columns and Rows come from the
        // bitmap, which must therefore match the coded frame.
        parms->Add("K", new TImgPDFIntegerObject(s.K));
        parms->Add("BlackIs1", new TImgPDFBooleanObject(s.BlackIs1));
        parms->Add("Columns", new TImgPDFIntegerObject(bitmap.Width()));
        parms->Add("Rows", new TImgPDFIntegerObject(bitmap.Height()));
        parms->Add("EndOfLine", new TImgPDFBooleanObject(false));
        parms->Add("Uncompressed", new TImgPDFBooleanObject(true));
        parms->Add("EncodedByteAlign", new TImgPDFBooleanObject(s.EncodedByteAlign));
        parms->Add("EndOfBlock", new TImgPDFBooleanObject(false));
        stream.dict.Add("ColorSpace", new TImgPDFNameObject("DeviceGray"));
        stream.dict.Add("BitsPerComponent", new TImgPDFIntegerObject(1));
    } else {
        params.BitsPerSample = 8;
        // The stored Grey flag decides between one grey sample and three RGB samples per pixel.
        params.SamplesPerPixel = s.Grey ? 1 : 3;
        stream.dict.Add("Filter", new TImgPDFNameObject("DCTDecode"));
        stream.dict.Add("ColorSpace", new TImgPDFNameObject(s.Grey ? "DeviceGray" : "DeviceRGB"));
        stream.dict.Add("BitsPerComponent", new TImgPDFIntegerObject(8));
    }
}

int TImgPDFBuilder::AddPageWithImageUnguarded(const TImgBitmap& bitmap, TImageParams& params,
                                              TProgressRec& progress) {
    const int32_t m = params.PDF_PageMargin;
    int32_t W = params.PDF_PaperWidth, H = params.PDF_PaperHeight;
    const int32_t w = bitmap.Width(), h = bitmap.Height();
    // Without a paper size, the page is the image size at 110 pixels per inch plus the margin on
    // each side, so the image fills the area exactly.
    if (W < 1 || H < 1) {
        W = PixelsToPoints(w) + 2 * m;
        H = PixelsToPoints(h) + 2 * m;
    }
    // Fit w x h into the image area.
    const double aw = static_cast<double>(W) - 2.0 * m, ah = static_cast<double>(H) - 2.0 * m;
    // With pioShrinkOnly set, an image that already fits keeps its pixel size instead of being
    // enlarged.
    const bool enlarge = (params.PDF_ImageOptions & pioShrinkOnly) == 0;
    const bool centre = (params.PDF_ImageOptions & pioCentered) != 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    // If any size is zero, the box stays 0 x 0. AddImage then reads the 0 width and height as the
    // bitmap's own size.
    if (w != 0 && h != 0 && aw != 0 && ah != 0) {
        // The image is fitted along the side that overflows more. For example, with W = 595, H =
        // 842 and m = 36, the area is 523 x 770. A 1000 x 500 image is wide (1.91 > 0.65), so the
        // factor is 0.523, giving 523 x 262. Centring then gives left 0 and top trunc(385 - 131) =
        // 254.
        const bool wide = static_cast<double>(w) / aw > static_cast<double>(h) / ah;
        double factor = 1.0;
        bool scale = false;
        if (wide) {
            factor = aw / w;
            scale = w > aw || enlarge;
        } else {
            factor = ah / h;
            scale = h > ah || enlarge;
        }
        int32_t fw = w, fh = h;
        if (scale) {
            fw = static_cast<int32_t>(std::nearbyint(w * factor));
            fh = static_cast<int32_t>(std::nearbyint(h * factor));
        }
        if (centre) {
            left = static_cast<int32_t>(std::trunc(aw / 2 - fw / 2.0));
            top = static_cast<int32_t>(std::trunc(ah / 2 - fh / 2.0));
        }
        right = left + fw;
        bottom = top + fh;
    }
    int index = AddPageUnguarded(W, H);
    // The y passed is the image's top edge measured down from the page top; AddImageUnguarded
    // flips it with ToPageY.
    AddImageUnguarded(m + left, m + top, right - left, bottom - top, bitmap, 0.0, 1.0, params, progress);
    return index;
}

int TImgPDFBuilder::AddPageWithLayers(const std::vector<const TImgLayer*>& layers, TImageParams& params) {
    TProgressRec progress;
    return AddPageWithLayers(layers, params, progress);
}

int TImgPDFBuilder::AddPageWithLayers(const std::vector<const TImgLayer*>& layers, TImageParams& params,
                                      TProgressRec& progress) {
    return Guard([&] {
        // The first layer must exist, because its drawn size sets the page size when no paper size
        // is given. There, the margin is added to the pixel size before conversion to points.
        if (layers.empty() || !layers.front()) throw std::invalid_argument("TImgPDFBuilder.AddPageWithLayers: no layer");
        const int32_t m = params.PDF_PageMargin;
        int32_t W = params.PDF_PaperWidth, H = params.PDF_PaperHeight;
        if (W < 1 || H < 1) {
            W = PixelsToPoints(layers.front()->DrawnWidth() + 2 * m);
            H = PixelsToPoints(layers.front()->DrawnHeight() + 2 * m);
        }
        const int index = AddPageUnguarded(W, H);
        const int32_t count = static_cast<int32_t>(layers.size());
        for (int32_t i = 0; i < count; ++i) {
            const TImgLayer* layer = layers[static_cast<size_t>(i)];
            // Progress is i * 100 / (count + 1), so it never reaches 100 here; three layers report
            // 0, 25 and 50.
            if (progress.fOnProgress) progress.fOnProgress(progress.Sender, i * 100 / (count + 1));
            // Null, hidden, mask and empty layers are skipped but still counted for progress.
            if (!layer || !layer->Visible || layer->IsMask || layer->Bitmap.IsEmpty()) continue;
            layer->DrawToPDF(*this, m, params, progress);
        }
        return index;
    });
}

// Flips a top-down y into PDF's bottom-up space using the page's height; at() throws
// std::out_of_range for a bad page index.
double TImgPDFBuilder::ToPageY(int pageIndex, double y) const { return pagesSizes.at(pageIndex).second - y; }

void TImgPDFBuilder::AddImage(double x, double y, int32_t width, int32_t height, const TImgBitmap& bitmap,
                              double rotation, double opacity, TImgPDFCompression compression) {
    TImageParams params;
    params.PDF_Compression = compression;
    TProgressRec progress;
    AddImage(x, y, width, height, bitmap, rotation, opacity, params, progress);
}

void TImgPDFBuilder::AddCcittImageStream(TImgPDFStreamObject& stream, const TImgBitmap& bitmap, bool group4,
                                         TProgressRec& progress) {
    TImgMemoryStream coded;
    TCcittEncoderState state;
    bool abort = false;
    const uint32_t w = static_cast<uint32_t>(bitmap.Width());
    const size_t rowLen = bitmap.RowLen();
    // Each packed row, most significant bit first, is fed into one encoder state. The empty call
    // afterwards finishes the coded data.
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        std::span<const uint8_t> row(bitmap.Scanline(y), rowLen);
        if (group4)
            CcittEncodeG4(row, w, coded, state, abort, TFillOrder::MsbFirst);
        else
            CcittEncodeG3(row, w, coded, state, abort, TFillOrder::MsbFirst);
    }
    if (group4)
        CcittEncodeG4({}, 0, coded, state, abort, TFillOrder::MsbFirst);
    else
        CcittEncodeG3({}, 0, coded, state, abort, TFillOrder::MsbFirst);
    // A failed encoder only marks the progress record as aborted; the stream is still filled and
    // described.
    if (abort) progress.SetAbort();
    stream.databuf = std::move(coded.Bytes);
    stream.dict.Add("Filter", new TImgPDFNameObject("CCITTFaxDecode"));
    auto* parms = new TImgPDFDictionaryObject();
    stream.dict.Add("DecodeParms", parms);
    // K = -1 declares Group 4 coding, and K = 1 declares mixed one- and two-dimensional Group 3
    // coding.
    parms->Add("K", new TImgPDFIntegerObject(group4 ? -1 : 1));
    parms->Add("BlackIs1", new TImgPDFBooleanObject(true));
    parms->Add("Columns", new TImgPDFIntegerObject(bitmap.Width()));
    parms->Add("Rows", new TImgPDFIntegerObject(bitmap.Height()));
    parms->Add("EndOfLine", new TImgPDFBooleanObject(false));
    parms->Add("Uncompressed", new TImgPDFBooleanObject(true));
    parms->Add("EncodedByteAlign", new TImgPDFBooleanObject(false));
    parms->Add("EndOfBlock", new TImgPDFBooleanObject(false));
}

void TImgPDFBuilder::AddImage(double x, double y, int32_t width, int32_t height, const TImgBitmap& source,
                              double rotation, double opacity, TImageParams& params, TProgressRec& progress) {
    Guard([&] { AddImageUnguarded(x, y, width, height, source, rotation, opacity, params, progress); });
}

void TImgPDFBuilder::AddImageUnguarded(double x, double y, int32_t width, int32_t height, const TImgBitmap& source,
                                       double rotation, double opacity, TImageParams& params,
                                       TProgressRec& progress) {
    // A page must have been added first, because drawing goes to the current page's content
    // stream.
    if (fPageIndex < 0) throw std::logic_error("TImgPDFBuilder.AddImage without a page");
    if (source.IsEmpty()) throw std::invalid_argument("TImgPDFBuilder.AddImage: the bitmap is empty");
    // Only the bilevel and the 24-bit layouts can be stored; other formats go through 24-bit.
    TImgBitmap converted;
    const TImgBitmap* bm = &source;
    // Stored data is described by the bitmap and never converted, so its pixel format is kept as
    // it is.
    if (!stored_ && source.PixelFormat() != px1g && source.PixelFormat() != px24RGB) {
        if (!ImgConvertToRGB24(source, converted)) throw std::bad_alloc();
        bm = &converted;
    }
    const TImgBitmap& bitmap = *bm;
    const int32_t bw = bitmap.Width(), bh = bitmap.Height();

    // 1. Soft mask.
    TImgPDFStreamObject* mask = nullptr;
    // The alpha channel becomes a separate 8-bit DeviceGray image linked through SMask. Bilevel
    // and stored images get no mask.
    if (bitmap.HasAlphaChannel() && bitmap.PixelFormat() != px1g && !stored_) {
        const TImgMask& alpha = *bitmap.AlphaChannel;
        auto s = std::make_unique<TImgPDFStreamObject>();
        s->databuf.reserve(static_cast<size_t>(alpha.Width()) * static_cast<size_t>(alpha.Height()));
        for (int32_t r = 0; r < alpha.Height(); ++r)
            s->AddContent(alpha.Scanline(r), static_cast<size_t>(alpha.Width()));
        s->dict.Add("Type", new TImgPDFNameObject("XObject"));
        s->dict.Add("Subtype", new TImgPDFNameObject("Image"));
        s->dict.Add("ColorSpace", new TImgPDFNameObject("DeviceGray"));
        s->dict.Add("BitsPerComponent", new TImgPDFIntegerObject(8));
        s->dict.Add("Width", new TImgPDFIntegerObject(alpha.Width()));
        s->dict.Add("Height", new TImgPDFIntegerObject(alpha.Height()));
        // The mask's bytes are moved out to spill_ before registration, just as the image's bytes
        // are below.
        s->FlushToCache(*spill_);
        images.reserve(images.size() + 1);
        indirectObjects.reserve(indirectObjects.size() + 1);
        AddIndirectObject(s.get());
        mask = s.get();
        images.push_back(std::move(s));
    }

    // 2. Sample layout.
    if (bitmap.PixelFormat() == px1g) {
        params.BitsPerSample = 1;
        params.SamplesPerPixel = 1;
    } else {
        params.BitsPerSample = 8;
        params.SamplesPerPixel = 3;
    }

    auto image = std::make_unique<TImgPDFStreamObject>();
    TImgPDFStreamObject& st = *image;
    if (stored_) {
        // 3, 4. The data as it was coded for the frame.
        AddStoredImageStream(st, bitmap, params);
    } else if (params.BitsPerSample == 1 && params.SamplesPerPixel == 1) {
        // 3. Bilevel.
        const size_t rowLen = (static_cast<size_t>(bw) + 7) / 8;
        // JPEG cannot code bilevel data, so it falls back to Group 3 2D, and the caller's params
        // show that change.
        if (params.PDF_Compression == imPDF_JPEG) params.PDF_Compression = imPDF_G3FAX2D;
        switch (params.PDF_Compression) {
            case imPDF_RLE: {
                std::vector<uint8_t> all;
                all.reserve(rowLen * static_cast<size_t>(bh));
                // Rows are padded to whole bytes and joined, then run-length coded as one block.
                for (int32_t r = 0; r < bh; ++r) all.insert(all.end(), bitmap.Scanline(r), bitmap.Scanline(r) + rowLen);
                st.databuf = PdfRunLengthEncode(all);
                auto* filters = new TImgPDFArrayObject();
                st.dict.Add("Filter", filters);
                filters->Add(new TImgPDFNameObject("RunLengthDecode"));
                break;
            }
            case imPDF_G4FAX:
                AddCcittImageStream(st, bitmap, true, progress);
                break;
            case imPDF_G3FAX2D:
                AddCcittImageStream(st, bitmap, false, progress);
                break;
            case imPDF_LZW: {
                TImgMemoryStream coded;
                TLzwEncoderHandle state;
                bool ok = true;
                for (int32_t r = 0; r < bh; ++r)
                    ok &= LzwCompress(std::span<const uint8_t>(bitmap.Scanline(r), rowLen), coded, state);
                ok &= LzwCompress({}, coded, state);
                if (!ok) progress.SetAbort();
                st.databuf = std::move(coded.Bytes);
                st.dict.Add("Filter", new TImgPDFNameObject("LZWDecode"));
                break;
            }
            // Any other compression value stores the packed rows uncompressed.
            default:  // uncompressed
                st.databuf.reserve(rowLen * static_cast<size_t>(bh));
                for (int32_t r = 0; r < bh; ++r) st.AddContent(bitmap.Scanline(r), rowLen);
                break;
        }
        st.dict.Add("ColorSpace", new TImgPDFNameObject("DeviceGray"));
        st.dict.Add("BitsPerComponent", new TImgPDFIntegerObject(1));
    } else {
        // 4. Colour: rows in red, green, blue order.
        const size_t rowLen = static_cast<size_t>(bw) * 3;
        std::vector<uint8_t> rgb(rowLen);
        // The source rows are blue, green, red, so each row is swapped into the reused buffer. The
        // returned span is valid only until the next call.
        auto rgbRow = [&](int32_t r) {
            const uint8_t* s = bitmap.Scanline(r);
            for (size_t i = 0; i < rowLen; i += 3) {
                rgb[i] = s[i + 2];
                rgb[i + 1] = s[i + 1];
                rgb[i + 2] = s[i];
            }
            return std::span<const uint8_t>(rgb);
        };
        if (params.PDF_Compression == imPDF_LZW) {
            TImgMemoryStream coded;
            TLzwEncoderHandle state;
            bool ok = true;
            for (int32_t r = 0; r < bh; ++r) ok &= LzwCompress(rgbRow(r), coded, state);
            ok &= LzwCompress({}, coded, state);
            if (!ok) progress.SetAbort();
            st.databuf = std::move(coded.Bytes);
            st.dict.Add("Filter", new TImgPDFNameObject("LZWDecode"));
            st.dict.Add("ColorSpace", new TImgPDFNameObject("DeviceRGB"));
        } else if (params.PDF_Compression == imPDF_JPEG) {
            // The JPEG path encodes straight from the bitmap; asking for grey stores one channel
            // and declares DeviceGray.
            const bool grey = params.JPEG_ColorSpace == imJPEG_GRAYLEV;
            if (!JpegEncodeBitmap(bitmap, params.JPEG_Quality, grey, st.databuf)) progress.SetAbort();
            st.dict.Add("Filter", new TImgPDFNameObject("DCTDecode"));
            st.dict.Add("ColorSpace", new TImgPDFNameObject(grey ? "DeviceGray" : "DeviceRGB"));
        } else {
            st.databuf.reserve(rowLen * static_cast<size_t>(bh));
            for (int32_t r = 0; r < bh; ++r) {
                auto row = rgbRow(r);
                st.AddContent(row.data(), row.size());
            }
            st.dict.Add("ColorSpace", new TImgPDFNameObject("DeviceRGB"));
        }
        st.dict.Add("BitsPerComponent", new TImgPDFIntegerObject(8));
    }

    // 5. Dictionary.
    st.dict.Insert(0, "Type", new TImgPDFNameObject("XObject"));
    st.dict.Insert(1, "Subtype", new TImgPDFNameObject("Image"));
    st.dict.Add("Width", new TImgPDFIntegerObject(bw));
    st.dict.Add("Height", new TImgPDFIntegerObject(bh));
    if (mask) st.dict.Add("SMask", new TImgPDFRefObject(mask->Index, 0));

    // 6. Register; the data leaves memory.
    st.FlushToCache(*spill_);
    images.reserve(images.size() + 1);
    indirectObjects.reserve(indirectObjects.size() + 1);
    AddIndirectObject(image.get());
    const int32_t imageNumber = image->Index;
    // The name counts the images registered so far, masks included, so each is distinct. A first
    // image without a mask is "lm0", and one with a mask is "lm1".
    const std::string name = "lm" + IntText(static_cast<int64_t>(images.size()));
    images.push_back(std::move(image));

    // 7. Normalise the drawn size.
    if (width == -1)
        width = bh ? static_cast<int32_t>(static_cast<int64_t>(height) * bw / bh) : bw;
    else if (width == 0)
        width = bw;
    else if (width < 0)
        width = -width;
    // -1 keeps the aspect ratio from the other side, e.g. a 400 x 200 bitmap drawn 100 high is 200
    // wide. 0 means the bitmap's size, and other negative values use their magnitude. The final
    // clamps keep both sides at least 1.
    if (height == -1)
        height = bw ? static_cast<int32_t>(static_cast<int64_t>(width) * bh / bw) : bh;
    else if (height == 0)
        height = bh;
    else if (height < 0)
        height = -height;
    if (width < 1) width = 1;
    if (height < 1) height = 1;

    // 8, 9. Content.
    y = ToPageY(fPageIndex, y);
    std::string s;
    SaveGraphicsState(s);
    // The origin moves to the centre of the box, the axes are rotated about that centre, and the
    // unit square is scaled to width x height. It is then shifted by half so the image square is
    // centred. For example, x = 36 and a flipped y of 552 put the centre at (36 + width/2, 552 -
    // height/2).
    TranslateOrigin(s, x + width / 2.0, y - height / 2.0);
    RotateAxes(s, rotation);
    ScaleAxes(s, width, height);
    TranslateOrigin(s, -0.5, -0.5);
    // Opacity is applied through a named ExtGState, which is created the first time that level is
    // used.
    SetFillOpacity(s, opacity);
    PaintXObject(s, name);
    RestoreGraphicsState(s);
    GetContentStream(fPageIndex)->AddContent(s);
    // The image is entered in the shared resources' XObject dictionary under the name used by Do.
    SubDictionary("XObject")->Add(name, new TImgPDFRefObject(imageNumber, 0));
}

// ---------------------------------------------------------------------------------------------
// Drawing operations

void TImgPDFBuilder::SaveGraphicsState(std::string& s) { s += "\nq"; }
void TImgPDFBuilder::RestoreGraphicsState(std::string& s) { s += "\nQ"; }

void TImgPDFBuilder::TranslateOrigin(std::string& s, double x, double y) {
    s += "\n1. 0. 0. 1. ";
    AppendFixed(s, x);
    s.push_back(' ');
    AppendFixed(s, y);
    s += " cm";
}

void TImgPDFBuilder::ScaleAxes(std::string& s, double sx, double sy) {
    s.push_back('\n');
    AppendFixed(s, sx);
    s += " 0. 0. ";
    AppendFixed(s, sy);
    s += " 0. 0. cm";
}

void TImgPDFBuilder::RotateAxes(std::string& s, double angle) {
    // A zero angle writes nothing. Otherwise the matrix [cos sin -sin cos 0 0] turns the axes
    // counter-clockwise, e.g. 90 degrees gives about 0 1 -1 0.
    if (angle == 0) return;
    const double a = angle * M_PI / 180.0, c = std::cos(a), n = std::sin(a);
    s.push_back('\n');
    AppendFixed(s, c);
    s.push_back(' ');
    AppendFixed(s, n);
    s.push_back(' ');
    AppendFixed(s, -n);
    s.push_back(' ');
    AppendFixed(s, c);
    s += " 0 0 cm";
}

void TImgPDFBuilder::SetFillOpacity(std::string& s, double opacity) {
    // The gs operator refers to a named ExtGState resource, which GetFillOpacityName adds the
    // first time a level is used.
    s += "\n/" + GetFillOpacityName(opacity) + " gs";
}

void TImgPDFBuilder::SetStrokeOpacity(std::string& s, double opacity) {
    s += "\n/" + GetStrokeOpacityName(opacity) + " gs";
}

void TImgPDFBuilder::PaintXObject(std::string& s, std::string_view name) {
    s += "\n/";
    AppendName(s, name);
    s += " Do";
}

namespace {
void AppendColour(std::string& s, uint8_t r, uint8_t g, uint8_t b, const char* op) {
    s.push_back('\n');
    // Each 0..255 channel becomes a 0..1 fraction, e.g. 255 becomes 1 and 51 becomes 0.2.
    AppendFixed(s, r / 255.0);
    s.push_back(' ');
    AppendFixed(s, g / 255.0);
    s.push_back(' ');
    AppendFixed(s, b / 255.0);
    s += op;
}
int OpacityLevel(double opacity) {
    // Truncation maps 0.5 to level 127. NaN and negative values give 0, and values above 1 give
    // 255.
    double v = std::trunc(opacity * 255.0);
    if (!(v > 0)) return 0;
    if (v > 255) return 255;
    return static_cast<int>(v);
}
}  // namespace

void TImgPDFBuilder::SetFillColor(std::string& s, uint8_t r, uint8_t g, uint8_t b) { AppendColour(s, r, g, b, " rg"); }
void TImgPDFBuilder::SetStrokeColor(std::string& s, uint8_t r, uint8_t g, uint8_t b) { AppendColour(s, r, g, b, " RG"); }

void TImgPDFBuilder::SetLineWidth(std::string& s, double width) {
    s.push_back('\n');
    AppendFixed(s, width);
    s += " w";
}

void TImgPDFBuilder::SetLineCap(std::string& s, int cap) {
    s.push_back('\n');
    AppendInt(s, cap);
    s += " J";
}

void TImgPDFBuilder::ShowText(std::string& s, int fontNumber, double size, int renderMode, std::string_view text) {
    // Selects the font resource named F followed by the number, sets the text render mode, and
    // shows the text as an escaped literal string inside its own BT/ET block.
    s += "\nBT\n/F";
    AppendInt(s, fontNumber);
    s.push_back(' ');
    AppendFixed(s, size);
    s += " Tf\n";
    AppendInt(s, renderMode);
    s += " Tr\n(" + EscapePdfString(text) + ") Tj\nET";
}

void TImgPDFBuilder::AppendPolyline(std::string& s, const std::vector<std::pair<double, double>>& points) {
    // The first point starts a subpath with m, and each later point adds a line with l. Nothing is
    // closed or painted, and an empty list writes nothing.
    for (size_t i = 0; i < points.size(); ++i) {
        if (i == 0) s.push_back('\n');
        AppendFixed(s, points[i].first);
        s.push_back(' ');
        AppendFixed(s, points[i].second);
        s += i == 0 ? " m " : " l ";
    }
}

void TImgPDFBuilder::MoveTo(std::string& s, double x, double y) {
    s.push_back('\n');
    AppendFixed(s, x);
    s.push_back(' ');
    AppendFixed(s, y);
    s += " m";
}

void TImgPDFBuilder::CurveTo(std::string& s, double x1, double y1, double x2, double y2, double x3, double y3) {
    s.push_back('\n');
    for (double v : {x1, y1, x2, y2, x3, y3}) {
        AppendFixed(s, v);
        s.push_back(' ');
    }
    // The operator follows the trailing space left after the last coordinate.
    s += "c";
}

void TImgPDFBuilder::ClosePath(std::string& s) { s += "\nh"; }
void TImgPDFBuilder::StrokePath(std::string& s) { s += "\nS"; }
void TImgPDFBuilder::FillStrokePath(std::string& s) { s += "\nB"; }

void TImgPDFBuilder::AddExtGState(const std::string& name, const std::string& key, double opacity) {
    auto* gs = new TImgPDFDictionaryObject();
    SubDictionary("ExtGState")->Add(name, gs);
    // The opacity is stored exactly as given, not as its rounded level.
    gs->Add(key, new TImgPDFRealObject(opacity));
}

std::string TImgPDFBuilder::GetOpacityName(double opacity, const char* prefix, const char* key,
                                           std::array<bool, 256>& used) {
    // States are shared per level, so the first opacity seen at a level is the one stored. For
    // example, 0.5 and 0.501 both reach level 127 and both use GSF127 with ca 0.5.
    const int level = OpacityLevel(opacity);
    std::string name = prefix + IntText(level);
    if (!used[static_cast<size_t>(level)]) {
        AddExtGState(name, key, opacity);
        used[static_cast<size_t>(level)] = true;
    }
    return name;
}

std::string TImgPDFBuilder::GetFillOpacityName(double opacity) {
    // ca is the fill opacity key; fill and stroke track their levels in separate arrays.
    return GetOpacityName(opacity, "GSF", "ca", usedFillTransps);
}

std::string TImgPDFBuilder::GetStrokeOpacityName(double opacity) {
    // CA is the stroke opacity key, so stroke states never reuse a fill state's name.
    return GetOpacityName(opacity, "GSS", "CA", usedStrokeTransps);
}

