#pragma once
// The PDF document of scanned pages. This header and its source are kept to C++17: the PDF library's headers
// do not compile as C++20 with every compiler the project builds with.

#include <cstdio>
#include <string>
#include <vector>

namespace scanning_pdf {

// One page: a JPEG picture as its bytes, shown at its own size in points.
struct PdfImage {
    std::string jpeg;
    long long width = 0;
    long long height = 0;
    bool gray = false;
};

// Writes one page per picture into `out` (which stays open; `name` names it in the library's messages); false
// (and nothing thrown) when the library refuses.
bool WritePdf(const std::vector<PdfImage>& images, std::FILE* out, const std::string& name);

}  // namespace scanning_pdf
