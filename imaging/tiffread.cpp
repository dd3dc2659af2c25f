#include "imaging/tiffread.h"

// Placeholder bodies; the reader follows.
TTIFFReaderContext::TTIFFReaderContext()
    : MainIFD(new TImgTIFFIFDReader), ExifIFD(new TImgTIFFIFDReader), GpsIFD(new TImgTIFFIFDReader),
      InteropIFD(new TImgTIFFIFDReader) {}
TTIFFReaderContext::~TTIFFReaderContext() = default;
void TImgTIFFIFDReader::Clear() { IFD.clear(); BigIFD.clear(); NumTags = 0; }

void ReadTiffImage(TImgBitmap*, TImgStream&, int32_t& ImageCount, TImageParams&, TProgressRec& Progress,
                   std::unique_ptr<TImgMask>&, const TTiffReadOptions&) {
    ImageCount = 0;
    Progress.SetAbort();
}

int32_t TiffEnumImages(TImgStream&) { return 0; }
