// T7zArchiver (first cut: the interface only; the library binding follows).
#include "backup/Archiver7z.h"

struct T7zArchiver::Impl {};

void TWideStringList_::RemoveString(const std::string&) {}

T7zArchiver::T7zArchiver(void*, const std::string& libraryPath) : FLibraryPath(libraryPath) {}
T7zArchiver::~T7zArchiver() = default;
const char* T7zArchiver::ErrorText(int32_t) { return ""; }
void T7zArchiver::SetSFXCreate(bool) {}
void T7zArchiver::SetVolumeSize(int32_t n) { FVolumeSize = n; }
int32_t T7zArchiver::Add() { return -1; }
int32_t T7zArchiver::List() { return -1; }
int32_t T7zArchiver::Extract(bool) { return -1; }
int32_t T7zArchiver::GetIndexByFilename(const std::string&) { return -1; }
bool T7zArchiver::SFXCheck(const std::string&) { return false; }
bool T7zArchiver::ConvertSFXto7z(const std::string&) { return false; }
bool T7zArchiver::Convert7ztoSFX(const std::string&) { return false; }
int32_t T7zArchiver::FindItemIndex(const std::string&) { return -1; }
uint32_t T7zArchiver::CompressionLevel(TCompressStrength) { return 0; }
void T7zArchiver::SetError(int32_t, const std::string&) {}
