#pragma once
// Baseline JPEG through libjpeg, for the scanner drivers that deliver JPEG pages and for the scan files. The
// pictures are 8-bit samples, grey (one component) or RGB (three), rows top down without padding.

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

namespace win {

struct JpegPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 3;
    std::vector<std::uint8_t> samples;
};

// Writes `samples` to `out` as a JPEG with a JFIF block at `quality` (1..100). A `dpi` of 0 leaves the
// block's density at its default (no unit, 1:1); any other stamps it in dots per inch both ways. False when
// the shape does not fit the samples or libjpeg fails.
bool EncodeJpeg(std::span<const std::uint8_t> samples, std::uint32_t width, std::uint32_t height,
                int components, int quality, std::uint16_t dpi, std::FILE* out);

// Reads a JPEG from `in`, scaled down by `scaleDenominator` (1, 2, 4 or 8); grey stays grey, anything else
// becomes RGB. False for anything libjpeg does not read.
bool DecodeJpeg(std::FILE* in, int scaleDenominator, JpegPicture& picture);

}  // namespace win
