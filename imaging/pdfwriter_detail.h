// Pieces the two halves of the PDF writer share (the object model and file writer, the pages
// and images): number and name texts, and the builder's failure guard.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "imaging/pdfwriter.h"

namespace pdfdetail {

void AppendInt(std::string& s, int64_t v);
std::string IntText(int64_t v);
// "%f" with two decimals and "." whatever the locale; -0.00 is written 0.00.
void AppendFixed(std::string& s, double v);
// A name's bytes: 33..126 as themselves, except "#" and the delimiters; others as #XX.
void AppendName(std::string& s, std::string_view value);

}  // namespace pdfdetail

// Runs one step of the builder: refused after an earlier failure; a failure marks the builder.
template <typename F>
auto TImgPDFBuilder::Guard(F&& step) -> decltype(step()) {
    if (failed_) throw EImgPDFBuilderFailed(failure_);
    try {
        return step();
    } catch (const std::exception& e) {
        failed_ = true;
        failure_ = e.what();
        throw;
    } catch (...) {
        failed_ = true;
        failure_ = "unknown error";
        throw;
    }
}

