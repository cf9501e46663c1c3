// The shared JPEG codec: pictures come back in their shape at every scale, the JFIF block carries the
// resolution only when one is given, and shapes that do not fit their samples or unreadable input are
// refused without a byte written.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "win/jpeg_codec.h"

namespace {

// Each scratch file is closed when its File goes out of scope; a tmpfile is removed by the C
// library when it is closed.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File Scratch() {
    // Can be null if the C library cannot make a temporary file, so each test asserts on it before
    // use.
    return File(std::tmpfile());
}

std::string Contents(std::FILE* f) {
    // Flushing first makes sure bytes still buffered by the encoder are in the file before it is
    // read back.
    std::fflush(f);
    std::rewind(f);
    std::string bytes;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
        bytes.push_back(static_cast<char>(c));
    }
    // Rewinding again leaves the caller at the start, e.g. ready for a decode.
    std::rewind(f);
    return bytes;
}

// A picture of one flat colour per component, so that the lossy round trip can be checked closely.
std::vector<std::uint8_t> Flat(std::uint32_t width, std::uint32_t height, int components) {
    // Converting to size_t before multiplying keeps width * height * components from overflowing
    // 32 bits.
    std::vector<std::uint8_t> samples(static_cast<std::size_t>(width) * height * components);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Samples are interleaved, so i % components is the component; grey gets 40 and RGB gets
        // 40, 120, 200 on every pixel.
        samples[i] = static_cast<std::uint8_t>(40 + 80 * (i % components));
    }
    return samples;
}

TEST(JpegCodec, PicturesComeBackInTheirShapeAtEveryScale) {
    struct Case {
        std::uint32_t width, height;
        int components;
        int denominator;
        std::uint32_t expectWidth, expectHeight;
    };
    // Output size is the input size divided by the denominator, rounded up: 65/4 = 16.25 gives 17,
    // 49/4 = 12.25 gives 13, and 7/8 gives 1.
    const Case cases[] = {
        {64, 48, 3, 1, 64, 48}, {64, 48, 1, 1, 64, 48},
        {64, 48, 3, 2, 32, 24}, {65, 49, 1, 4, 17, 13},  // a part pixel left over counts as a whole one
        {9, 7, 3, 8, 2, 1},     {1, 1, 1, 8, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                     std::to_string(c.components) + " /" + std::to_string(c.denominator));
        const File f = Scratch();
        ASSERT_TRUE(f);
        const auto samples = Flat(c.width, c.height, c.components);
        // Quality 90 and a dpi of 0, so no resolution is written.
        ASSERT_TRUE(win::EncodeJpeg(samples, c.width, c.height, c.components, 90, 0, f.get()));
        // The encoder leaves the file position at the end, so it must be rewound before decoding.
        std::rewind(f.get());
        win::JpegPicture back;
        ASSERT_TRUE(win::DecodeJpeg(f.get(), c.denominator, back));
        EXPECT_EQ(back.width, c.expectWidth);
        EXPECT_EQ(back.height, c.expectHeight);
        EXPECT_EQ(back.components, c.components) << "grey stays grey, colour stays colour";
        ASSERT_EQ(back.samples.size(), static_cast<std::size_t>(back.width) * back.height *
                                           static_cast<std::size_t>(back.components));
        for (std::size_t i = 0; i < back.samples.size(); ++i) {
            // A tolerance of 3 allows for lossy rounding on a flat picture.
            ASSERT_NEAR(back.samples[i], 40 + 80 * (i % c.components), 3) << "sample " << i;
        }
    }
}

TEST(JpegCodec, TheJfifBlockCarriesTheResolutionOnlyWhenOneIsGiven) {
    struct Case {
        std::uint16_t dpi;
        int unit;  // 0: none, the densities are an aspect ratio; 1: dots per inch
        int density;
    };
    // A dpi of 0 writes unit 0 and a 1:1 aspect ratio; any other dpi writes unit 1 with the dpi as
    // both densities. 1200 exceeds one byte (4 * 256 + 176), which checks the big-endian pair.
    for (const Case c : {Case{0, 0, 1}, Case{75, 1, 75}, Case{300, 1, 300}, Case{1200, 1, 1200}}) {
        SCOPED_TRACE(c.dpi);
        const File f = Scratch();
        ASSERT_TRUE(f);
        ASSERT_TRUE(win::EncodeJpeg(Flat(8, 8, 1), 8, 8, 1, 75, c.dpi, f.get()));
        const std::string bytes = Contents(f.get());
        // Start of image, then the JFIF block: marker, length, "JFIF\0", version, unit, X and Y density.
        ASSERT_GE(bytes.size(), 18u);
        // Bytes 0-1 are the start of image, 2-3 the APP0 marker, 4-5 the block length, 6-10
        // "JFIF\0", 11-12 the version, 13 the unit, 14-15 X and 16-17 Y, so 18 bytes are needed.
        ASSERT_EQ(bytes.substr(0, 4), std::string("\xFF\xD8\xFF\xE0", 4));
        ASSERT_EQ(bytes.substr(6, 5), std::string("JFIF\0", 5));
        const auto at = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(bytes[i])); };
        EXPECT_EQ(at(13), c.unit);
        EXPECT_EQ(at(14) * 256 + at(15), c.density);
        EXPECT_EQ(at(16) * 256 + at(17), c.density);
    }
}

TEST(JpegCodec, ShapesThatDoNotFitTheirSamplesAreRefusedWithNothingWritten) {
    struct Case {
        const char* what;
        std::size_t samples;
        std::uint32_t width, height;
        int components;
    };
    // Only 1 or 3 components with exactly width * height * components samples and non-zero sides
    // are accepted: a 4x3 colour picture needs 36 samples, so 24, 37 and 12 are all refused.
    const Case cases[] = {
        {"a row short", 4 * 3 * 3 - 12, 4, 3, 3},
        {"a sample too many", 4 * 3 * 3 + 1, 4, 3, 3},
        {"grey samples read as colour", 4 * 3, 4, 3, 3},
        {"two components", 4 * 3 * 2, 4, 3, 2},
        {"four components", 4 * 3 * 4, 4, 3, 4},
        {"no width", 0, 0, 3, 1},
        {"no height", 0, 4, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const File f = Scratch();
        ASSERT_TRUE(f);
        const std::vector<std::uint8_t> samples(c.samples, 128);
        EXPECT_FALSE(win::EncodeJpeg(samples, c.width, c.height, c.components, 90, 300, f.get()));
        // Refusal happens before any byte reaches the file.
        EXPECT_TRUE(Contents(f.get()).empty());
    }
}

TEST(JpegCodec, UnreadableInputAndOddScalesAreRefused) {
    const File good = Scratch();
    ASSERT_TRUE(good);
    ASSERT_TRUE(win::EncodeJpeg(Flat(16, 16, 3), 16, 16, 3, 90, 0, good.get()));
    // The valid stream serves only as source bytes for the cut-off and bad-scale cases.
    const std::string jpeg = Contents(good.get());
    struct Case {
        const char* what;
        std::string bytes;
        int denominator;
    };
    const Case cases[] = {
        {"no bytes", "", 1},
        {"not a JPEG", "not a jpeg at all", 1},
        {"cut off after its header", jpeg.substr(0, 20), 1},
        {"scale 1/3", jpeg, 3},
        {"scale 1/0", jpeg, 0},
        {"scale 1/16", jpeg, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const File f = Scratch();
        ASSERT_TRUE(f);
        // Written and then rewound so that the decoder reads from the first byte.
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), f.get());
        std::rewind(f.get());
        win::JpegPicture picture;
        EXPECT_FALSE(win::DecodeJpeg(f.get(), c.denominator, picture));
    }
}

}  // namespace
