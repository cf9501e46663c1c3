// The scan files: BMP headers for every DIB shape a source hands over, resolutions stamped and read, JPEG
// written and read back, and the PDF checked by independent readers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "protocol/bytes.h"
#include "scanning/scan_files.h"
#include "test_support/run_program.h"
#include "test_support/scratch.h"

namespace {

using protocol::GetLE32;
using protocol::PutLE16;
using protocol::PutLE32;

// One row of the BMP table: the header fields MakeDib writes, and the bfOffBits and biSizeImage
// the written file must carry. For example, 8 bits with no colour count gives an offset of 14 + 40
// + 256 * 4 = 1078.
struct DibShape {
    const char* name;
    std::uint32_t headerSize;
    std::int32_t width;
    std::int32_t height;
    std::uint16_t bits;
    std::uint32_t compression;
    std::uint32_t colours;        // biClrUsed
    std::uint32_t expectOffBits;  // of the file
    std::uint32_t expectImage;    // biSizeImage written back
};

// A DIB of that shape; its block is exactly as large as the shape needs, plus `extra` bytes (negative:
// shorter than it claims).
std::vector<std::uint8_t> MakeDib(const DibShape& s, long extra = 0) {
    // Compression 3 is BI_BITFIELDS. Only a 40-byte header has its three 4-byte masks stored after
    // it. With larger headers the masks sit inside the header, so no bytes are added.
    const std::uint32_t masks = s.compression == 3 && s.headerSize == 40 ? 12 : 0;
    // A colour count of 0 means the full table for 8 bits or fewer. For example, 8 bits gives 256
    // entries of 4 bytes, which is 1024 bytes. Deeper pixels get no table unless a count is given.
    const std::uint32_t table = 4 * (s.colours != 0 ? s.colours : (s.bits <= 8 ? 1u << s.bits : 0));
    // A negative height marks a top-down DIB, so the row count is its absolute value.
    const std::uint32_t rows = static_cast<std::uint32_t>(s.height < 0 ? -s.height : s.height);
    // Each row is rounded up to a multiple of 4 bytes. For example, 101 pixels at 24 bits is 2424
    // bits, and (2424 + 31) / 32 * 4 = 304 bytes. Ten rows give the 3040 expected.
    const std::uint32_t stride = (static_cast<std::uint32_t>(s.width) * s.bits + 31) / 32 * 4;
    // The size is summed as a long so that a negative `extra` can make the block shorter than its
    // header claims.
    std::vector<std::uint8_t> dib(
        static_cast<std::size_t>(static_cast<long>(s.headerSize + masks + table + stride * rows) + extra), 0);
    // The BITMAPINFOHEADER fields sit at fixed offsets, with planes always 1. biSizeImage at
    // offset 20 stays 0, so the writer must work the image size out itself. The pixel bytes stay
    // zero.
    PutLE32(dib, 0, s.headerSize);
    PutLE32(dib, 4, static_cast<std::uint32_t>(s.width));
    PutLE32(dib, 8, static_cast<std::uint32_t>(s.height));
    PutLE16(dib, 12, 1);
    PutLE16(dib, 14, s.bits);
    PutLE32(dib, 16, s.compression);
    PutLE32(dib, 32, s.colours);
    if (masks != 0) {
        // The red, green and blue masks follow directly after the 40-byte header.
        PutLE32(dib, 40, 0xFF0000);
        PutLE32(dib, 44, 0x00FF00);
        PutLE32(dib, 48, 0x0000FF);
    }
    return dib;
}

// Deleter for unique_ptr, so each file is closed when its scope ends.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads the whole file as text and turns it into bytes for the little-endian readers.
std::vector<std::uint8_t> Bytes(const std::filesystem::path& p) {
    const std::string text = test_support::ReadText(p);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(ScanFilesBmp, HeadersFitEveryShapeOfDib) {
    test_support::ScratchFolder dir;
    // In the 1-bit row, 9 pixels round up to 4 bytes per row, and 3 rows give 12 bytes; the offset
    // is 14 + 40 + 2 * 4 = 62. In the 124-byte row, 5 * 24 bits round up to 16 bytes per row,
    // giving 80 bytes and an offset of 14 + 124 = 138.
    const DibShape shapes[] = {
        {"8 bits, no colour count", 40, 4, 2, 8, 0, 0, 1078, 8},
        {"24 bits, 101 wide", 40, 101, 10, 24, 0, 0, 54, 3040},
        {"24 bits, top-down", 40, 101, -10, 24, 0, 0, 54, 3040},
        {"1 bit, two colours", 40, 9, 3, 1, 0, 2, 62, 12},
        {"32 bits with bit-field masks", 40, 3, 2, 32, 3, 0, 66, 24},
        {"a 124-byte header", 124, 5, 5, 24, 0, 0, 138, 80},
    };
    for (const DibShape& s : shapes) {
        auto dib = MakeDib(s);
        const auto path = dir / (std::string(s.name) + ".bmp");
        {
            // The inner block closes the file before it is read back.
            std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
            ASSERT_TRUE(WriteBmpFile(dib, f.get())) << s.name;
        }
        const auto file = Bytes(path);
        ASSERT_GE(file.size(), 54u) << s.name;
        EXPECT_EQ(file[0], 'B');
        EXPECT_EQ(file[1], 'M');
        // bfOffBits is at offset 10 of the 14-byte file header. biSizeImage is 20 bytes into the
        // info header, which begins at offset 14.
        EXPECT_EQ(GetLE32(file, 10), s.expectOffBits) << s.name;
        EXPECT_EQ(GetLE32(file, 14 + 20), s.expectImage) << s.name;
        // bfSize at offset 2 must be the offset plus the image, and equal to the file's real
        // length.
        EXPECT_EQ(GetLE32(file, 2), s.expectOffBits + s.expectImage) << s.name;
        EXPECT_EQ(file.size(), s.expectOffBits + s.expectImage) << s.name;
        EXPECT_TRUE(LoadBmpFile(path).has_value()) << s.name << ": the file reads back";
    }
}

TEST(ScanFilesBmp, RefusesDibsThatClaimMoreThanTheyHold) {
    test_support::ScratchFolder dir;
    const auto path = dir / "x.bmp";
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
    // The expected values are unused here. With extra set to -1, the block ends one byte before
    // its last row does.
    auto shortDib = MakeDib({"short", 40, 101, 10, 24, 0, 0, 0, 0}, -1);
    EXPECT_FALSE(WriteBmpFile(shortDib, f.get())) << "one byte short of its rows";
    // Compression 1 is RLE8: with biSizeImage 0, the writer cannot know how long the pixels are.
    auto compressed = MakeDib({"rle", 40, 4, 4, 8, 1, 0, 0, 0});
    EXPECT_FALSE(WriteBmpFile(compressed, f.get())) << "compressed without an image size";
    auto hugeHeader = MakeDib({"header", 40, 4, 4, 24, 0, 0, 0, 0});
    // The header claims 100000 bytes, far more than the block holds.
    PutLE32(hugeHeader, 0, 100000);
    EXPECT_FALSE(WriteBmpFile(hugeHeader, f.get()));
    // Twenty bytes are too few to hold even a 40-byte header.
    std::vector<std::uint8_t> tiny(20, 0);
    EXPECT_FALSE(WriteBmpFile(tiny, f.get()));

    // Through a memory handle.
    EXPECT_EQ(SaveDibToBmpFile(0x12345, f.get()), -3) << "no such block";
    // The short DIB is copied into a movable global block and unlocked before the handle is
    // passed. It must give -4, which the test tells apart from -3, the result for a handle that
    // names no block.
    const win::HGLOBAL h = win::GlobalAlloc(win::GHND, shortDib.size());
    std::copy(shortDib.begin(), shortDib.end(), win::GlobalLock(h).begin());
    win::GlobalUnlock(h);
    EXPECT_EQ(SaveDibToBmpFile(h, f.get()), -4);
    win::GlobalFree(h);
}

// Both DIBs are 2 by 2 at 24 bits, so each row is (48 + 31) / 32 * 4 = 8 bytes and the second
// stored row starts at 40 + 8. Byte 40 is the blue byte of a row's first pixel.
TEST(ScanFilesBmp, TopDownAndBottomUpGiveTheSamePicture) {
    test_support::ScratchFolder dir;
    auto up = MakeDib({"up", 40, 2, 2, 24, 0, 0, 0, 0});
    auto down = MakeDib({"down", 40, 2, 2, 24, 0, 0, 0, 0});
    // A height of -2 makes `down` top-down, so its first stored row is the top one.
    PutLE32(down, 8, static_cast<std::uint32_t>(-2));
    // Bottom-up: the first stored row is the bottom one.
    up[40] = 0x11;        // bottom-left blue
    up[40 + 8] = 0x22;    // top-left blue
    down[40] = 0x22;      // top-left blue
    down[40 + 8] = 0x11;  // bottom-left blue
    const auto a = PictureOfDib(up);
    const auto b = PictureOfDib(down);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->pixels, b->pixels);
    // The test expects index 2, the top-left pixel's third byte, to hold the top-left blue.
    EXPECT_EQ(a->pixels[2], 0x22) << "the top row comes first";
}

TEST(ScanFilesDensity, StampsAndReadsResolutions) {
    test_support::ScratchFolder dir;
    const auto bmp = (dir / "p.bmp").string();
    {
        auto dib = MakeDib({"p", 40, 2, 2, 24, 0, 0, 0, 0});
        std::unique_ptr<std::FILE, FileCloser> f(std::fopen(bmp.c_str(), "wb"));
        ASSERT_TRUE(WriteBmpFile(dib, f.get()));
    }
    struct Case {
        int dpi;
        std::uint32_t perMetre;
    };
    // Pixels per metre is dots per inch divided by 0.0254, rounded. For example, 300 gives
    // 11811.02, so 11811; 150 gives 5905.5, so 5906; 72 gives 2834.6, so 2835.
    for (const Case c : {Case{300, 11811}, Case{150, 5906}, Case{72, 2835}}) {
        WriteBmpDensity(bmp, c.dpi);
        const auto file = Bytes(bmp);
        // Offsets 38 and 42 are biXPelsPerMeter and biYPelsPerMeter, 24 and 28 bytes into the info
        // header.
        EXPECT_EQ(GetLE32(file, 38), c.perMetre) << c.dpi;
        EXPECT_EQ(GetLE32(file, 42), c.perMetre) << c.dpi;
        EXPECT_EQ(ReadBmpDensity(bmp), c.dpi);
    }
    // A file that cannot be opened reads as 0.
    EXPECT_EQ(ReadBmpDensity((dir / "missing.bmp").string()), 0);

    // JFIF blocks where a writer puts them, and files without one.
    struct Jfif {
        const char* name;
        std::size_t at;  // where "JFIF" begins; 0: nowhere
        int dpi;
        int expectRead;
    };
    // Each file is 80 zero bytes with at most the four marker letters set. The third case has no
    // marker, and the test expects 0 from it and no change to the file.
    for (const Jfif j : {Jfif{"at 6", 6, 600, 600}, Jfif{"at 60", 60, 300, 300}, Jfif{"none", 0, 300, 0}}) {
        std::string bytes(80, '\0');
        if (j.at != 0) {
            // Only the marker is placed, so the units and density bytes start as zeros.
            bytes.replace(j.at, 4, "JFIF");
        }
        const auto path = dir / (std::string(j.name) + ".jpg");
        test_support::WriteText(path, bytes);
        WriteJfifDensity(path.string(), j.dpi);
        const auto after = Bytes(path);
        EXPECT_EQ(ReadJfifDensity(path.string()), j.expectRead) << j.name;
        if (j.at != 0) {
            // After "JFIF", its zero byte and two version bytes comes the units byte at +7 (1
            // means dots per inch). Big-endian X and Y densities follow. For example, 600 is
            // 0x0258, giving the bytes 2 and 0x58.
            const std::vector<std::uint8_t> block(after.begin() + static_cast<long>(j.at) + 7,
                                                  after.begin() + static_cast<long>(j.at) + 12);
            EXPECT_EQ(block,
                      (std::vector<std::uint8_t>{
                          1, static_cast<std::uint8_t>(j.dpi >> 8), static_cast<std::uint8_t>(j.dpi & 0xFF),
                          static_cast<std::uint8_t>(j.dpi >> 8), static_cast<std::uint8_t>(j.dpi & 0xFF)}))
                << j.name;
        } else {
            // With no marker, the file must be left byte for byte as it was.
            EXPECT_EQ(after, std::vector<std::uint8_t>(bytes.begin(), bytes.end())) << "nothing written";
        }
    }
    // A writer that stamps two densities: the vertical one is read.
    {
        std::string bytes(80, '\0');
        bytes.replace(6, 4, "JFIF");
        // The block goes at 6 + 7 = 13. 0x012C is 300 and 0x00C8 is 200, so the test expects the Y
        // value.
        const std::string block{1, 0x01, 0x2C, 0x00, static_cast<char>(0xC8)};  // X 300, Y 200
        bytes.replace(13, block.size(), block);
        const auto path = dir / "two.jpg";
        test_support::WriteText(path, bytes);
        EXPECT_EQ(ReadJfifDensity(path.string()), 200) << "the Y density, not the X one";
    }
    const auto late = dir / "late.jpg";
    std::string bytes(80, '\0');
    // The marker starts at byte 61, one past the latest start position the reader searches.
    bytes.replace(61, 4, "JFIF");
    test_support::WriteText(late, bytes);
    EXPECT_EQ(ReadJfifDensity(late.string()), 0) << "a block beginning after byte 60 is not looked at";
}

TEST(ScanFilesDensity, FixedPointNumbers) {
    // 0x8000 in Frac is one half, so 299.5 becomes 299. The next check expects -3 + 0.5 = -2.5 to
    // become -2.
    EXPECT_EQ(Fix32ToInt(win::TW_FIX32{299, 0x8000}), 299);
    EXPECT_EQ(Fix32ToInt(win::TW_FIX32{-3, 0x8000}), -2) << "truncated toward zero";
    EXPECT_EQ(Fix32ToInt(IntToFix32(600)), 600);
    // 70000 does not fit the 16-bit Whole; only its low 16 bits are kept, giving 70000 - 65536 =
    // 4464.
    EXPECT_EQ(IntToFix32(70000).Whole, static_cast<std::int16_t>(70000 & 0xFFFF));
}

// Pixels are interleaved row by row. Channel 0 ramps with x as x * 255 / w, channel 1 ramps with
// y, and any further channel is 128. A one-channel picture therefore holds just the x ramp.
ScanPicture Gradient(std::uint32_t w, std::uint32_t h, int channels) {
    ScanPicture p;
    p.width = w;
    p.height = h;
    p.channels = channels;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < channels; ++c) {
                p.pixels.push_back(
                    static_cast<std::uint8_t>(c == 0 ? x * 255 / w : (c == 1 ? y * 255 / h : 128)));
            }
        }
    }
    return p;
}

TEST(ScanFilesJpeg, WritesAndReadsBackAtFullAndReducedScale) {
    test_support::ScratchFolder dir;
    for (const int channels : {3, 1}) {
        const auto path = (dir / ("g" + std::to_string(channels) + ".jpg")).string();
        const ScanPicture p = Gradient(160, 96, channels);
        ASSERT_TRUE(SaveJpegFile(p, path, 75));
        const auto full = LoadJpegFile(path);
        ASSERT_TRUE(full);
        EXPECT_EQ(full->width, 160u);
        EXPECT_EQ(full->height, 96u);
        EXPECT_EQ(full->channels, channels) << "grey stays grey";
        int worst = 0;
        // The largest difference of any single byte between the saved and decoded picture.
        for (std::size_t i = 0; i < p.pixels.size(); ++i) {
            worst = std::max(worst, std::abs(int{p.pixels[i]} - int{full->pixels[i]}));
        }
        EXPECT_LT(worst, 40) << "quality 75 keeps a smooth gradient close";
        // A scale of 8 divides each side: 160 / 8 = 20 and 96 / 8 = 12.
        const auto eighth = LoadJpegFile(path, 8);
        ASSERT_TRUE(eighth);
        EXPECT_EQ(eighth->width, 20u);
        EXPECT_EQ(eighth->height, 12u);
    }
    // Saving must fail when the folder the file would go in does not exist.
    EXPECT_FALSE(SaveJpegFile(Gradient(4, 4, 3), (dir / "no" / "such" / "x.jpg").string(), 75));
    EXPECT_FALSE(LoadJpegFile((dir / "g3.jpg").string(), 3)) << "only 1, 2, 4 and 8";
    test_support::WriteText(dir / "bad.jpg", "not a jpeg at all");
    EXPECT_FALSE(LoadJpegFile((dir / "bad.jpg").string()));
}

// The four numbers pdfinfo prints for a page's box; empty when it prints none.
std::vector<double> Box(const std::string& out, std::size_t page, const std::string& kind) {
    // The page number is right-aligned: four spaces before one digit and three before two, as in
    // "Page    1 MediaBox:".
    const std::string head =
        "Page" + std::string(page < 10 ? 4 : 3, ' ') + std::to_string(page) + " " + kind + ":";
    const auto at = out.find(head);
    std::vector<double> v(4);
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at + head.size(), "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]) != 4) {
        // A missing line, or fewer than four numbers after it, gives an empty vector.
        return {};
    }
    return v;
}

TEST(ScanFilesPdf, OnePagePerJpegWithBothBoxesThePictureSize) {
    test_support::ScratchFolder dir;
    std::vector<PdfPage> pages;
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{120, 80}, {64, 200}, {90, 90}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto path = (dir / ("p" + std::to_string(i) + ".jpg")).string();
        // The third page is saved in grey, so the document mixes one-channel and three-channel
        // JPEGs.
        ASSERT_TRUE(SaveJpegFile(Gradient(sizes[i].first, sizes[i].second, i == 2 ? 1 : 3), path, 75));
        pages.push_back({path, sizes[i].first, sizes[i].second});
    }
    const auto target = (dir / "scan.pdf").string();
    ASSERT_TRUE(WritePdfOfJpegs(pages, target));

    // qpdf exits 0 only when it finds no structural errors in the file.
    const auto check = test_support::RunProgram("/usr/bin/qpdf", {"--check", target});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    const auto info = test_support::RunProgram("/usr/bin/pdfinfo", {"-f", "1", "-l", "3", "-box", target});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("Pages:           3"), std::string::npos) << info.out;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::vector<double> expected{0, 0, static_cast<double>(sizes[i].first),
                                           static_cast<double>(sizes[i].second)};
        // Each box must run from 0,0 to the picture's pixel width and height. For example, the
        // first page's boxes are 0 0 120 80.
        EXPECT_EQ(Box(info.out, i + 1, "MediaBox"), expected) << "page " << i + 1;
        EXPECT_EQ(Box(info.out, i + 1, "CropBox"), expected) << "page " << i + 1;
    }
    const auto images = test_support::RunProgram("/usr/bin/pdfimages", {"-list", target});
    ASSERT_EQ(images.exitCode, 0);
    std::size_t jpegs = 0;
    // Each " jpeg " counted in the image list is one embedded image that pdfimages reports with
    // that type.
    for (std::size_t at = images.out.find(" jpeg "); at != std::string::npos;
         at = images.out.find(" jpeg ", at + 1)) {
        ++jpegs;
    }
    EXPECT_EQ(jpegs, 3u) << "each page's picture is embedded as JPEG data:\n" << images.out;

    // A page that cannot be read: no document at all, not one with a page missing.
    pages[1].jpegPath = (dir / "gone.jpg").string();
    const auto broken = (dir / "broken.pdf").string();
    EXPECT_FALSE(WritePdfOfJpegs(pages, broken));
    EXPECT_FALSE(std::filesystem::exists(broken));
    // No temporary file may be left at the target name with ".part" added.
    EXPECT_FALSE(std::filesystem::exists(broken + ".part"));
}

// What the scan writes as new files never goes over anything at the name, a file of the user's or a link
// planted there (its target stays as it was); where the user agreed to replace, it does.
TEST(ScanFilesCreation, NewFilesNeverReplaceWhatIsThere) {
    test_support::ScratchFolder dir;
    const auto page = (dir / "page.jpg").string();
    ASSERT_TRUE(SaveJpegFile(Gradient(16, 8, 3), page, 75));
    const std::vector<PdfPage> pages = {{page, 16, 8}};
    struct Case {
        const char* name;
        // Each case writes one kind of file at a path, with the given rule for a name that is
        // already taken.
        std::function<bool(const std::string&, FileCreation)> write;
    };
    const Case cases[] = {
        {"a JPEG file", [](const std::string& path,
                           FileCreation how) { return SaveJpegFile(Gradient(8, 8, 1), path, 75, how); }},
        {"a PDF document",
         [&](const std::string& path, FileCreation how) { return WritePdfOfJpegs(pages, path, how); }},
        {"a page file",
         [](const std::string& path, FileCreation how) {
             std::FILE* f = CreateScanFile(path, how);
             // Success needs the file to be created, the text to be written and the close to
             // succeed.
             return f != nullptr && std::fputs("page", f) >= 0 && std::fclose(f) == 0;
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so the final listing shows only what that case left.
        const auto folder = dir / ("case" + std::to_string(n++));
        std::filesystem::create_directories(folder);
        const auto own = folder / "own";
        const auto link = folder / "link";
        const auto elsewhere = folder / "elsewhere";
        test_support::WriteText(own, "the user's own");
        test_support::WriteText(elsewhere, "what the link points to");
        // The link points at `elsewhere`, whose content must survive every refused write through
        // the link.
        std::filesystem::create_symlink(elsewhere, link);
        // NewOnly must refuse both an existing file and an existing symbolic link.
        EXPECT_FALSE(c.write(own.string(), FileCreation::NewOnly));
        EXPECT_FALSE(c.write(link.string(), FileCreation::NewOnly));
        EXPECT_EQ(test_support::ReadText(own), "the user's own");
        EXPECT_EQ(test_support::ReadText(elsewhere), "what the link points to");
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_TRUE(c.write((folder / "new").string(), FileCreation::NewOnly)) << "a free name is written";
        // MayReplace overwrites the existing file, so its old text must be gone.
        EXPECT_TRUE(c.write(own.string(), FileCreation::MayReplace)) << "replaced where the user agreed";
        EXPECT_NE(test_support::ReadText(own), "the user's own");
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        // Exactly the four names may remain, which shows no temporary or extra file was left
        // behind.
        EXPECT_EQ(names, (std::vector<std::string>{"elsewhere", "link", "new", "own"}))
            << "nothing left over";
    }
}

}  // namespace
