// The scan files: BMP written from a native DIB and read back, resolutions stamped, JPEG through the shared
// codec, the PDF document through qpdf, results opened with argument vectors.

#include "scanning/scan_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "core/lang_strings.h"
#include "pdf_writer.h"
#include "protocol/bytes.h"
#include "win/jpeg_codec.h"
#include "win/known_folders.h"
#include "win/shell_open.h"

namespace {

using protocol::GetLE16;
using protocol::GetLE32;
using protocol::PutLE32;

// kBiRgb and kBiBitfields are the only compression codes treated as uncompressed pixels; with bit
// fields, three 32-bit colour masks give each channel's position.
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
// The file header sits before the DIB on disk; 40 is the smallest info header LayoutOf accepts.
constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;

// The result of fclose is dropped here, so code that must know whether the close succeeded
// releases the pointer and closes it itself, as SaveJpegFile does.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Yields an empty File when fopen fails; each caller tests it before use.
File Open(const std::string& path, const char* mode) {
    return File(std::fopen(path.c_str(), mode));
}

// Header words that the format treats as signed, e.g. 0xFFFFFF38 read as a height, become -200.
std::int32_t Signed(std::uint32_t v) {
    return static_cast<std::int32_t>(v);
}

// The parts of a DIB's info header that its layout depends on.
struct DibLayout {
    std::uint32_t headerSize = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;  // negative: top-down
    std::uint16_t bitCount = 0;
    std::uint32_t compression = 0;
    // Palette entries; LayoutOf replaces a zero here with the full palette size when there are 8
    // bits or fewer.
    std::uint32_t colours = 0;
    std::uint32_t maskBytes = 0;  // bit-field masks after a 40-byte header
    // Bytes per row, padded to a multiple of four.
    std::uint64_t stride = 0;

    // The negation is done in 64 bits, although LayoutOf already refuses INT32_MIN.
    std::uint64_t Rows() const {
        return static_cast<std::uint64_t>(height < 0 ? -std::int64_t{height} : height);
    }
    // Offset of the pixels from the DIB start: the header, then any masks, then 4 bytes per
    // palette entry; a 40-byte header with 256 colours gives 40 + 0 + 1024 = 1064.
    std::uint64_t BitsOffset() const { return headerSize + maskBytes + 4ull * colours; }
};

// Refuses a block under 40 bytes, a header size below 40 or past the block, a width of 0 or less,
// a zero or INT32_MIN height, a bit count outside 1..32, or more than 256 colours; whether the
// pixels fit is left to the callers.
std::optional<DibLayout> LayoutOf(std::span<const std::uint8_t> dib) {
    if (dib.size() < kInfoHeaderSize) {
        return std::nullopt;
    }
    DibLayout l;
    l.headerSize = GetLE32(dib, 0);
    l.width = Signed(GetLE32(dib, 4));
    l.height = Signed(GetLE32(dib, 8));
    l.bitCount = GetLE16(dib, 14);
    l.compression = GetLE32(dib, 16);
    l.colours = GetLE32(dib, 32);
    if (l.headerSize < kInfoHeaderSize || l.headerSize > dib.size() || l.width <= 0 || l.height == 0 ||
        l.height == INT32_MIN || l.bitCount == 0 || l.bitCount > 32 || l.colours > 256) {
        return std::nullopt;
    }
    // For example, 8 bits gives 256 entries and 1 bit gives 2.
    if (l.colours == 0 && l.bitCount <= 8) {
        l.colours = 1u << l.bitCount;
    }
    // Only a header of exactly 40 bytes is counted as followed by separate masks; a larger header
    // is taken to hold them itself.
    l.maskBytes = l.compression == kBiBitfields && l.headerSize == kInfoHeaderSize ? 12 : 0;
    // Rows are padded to 32 bits: a width of 101 at 24 bits gives (2424 + 31) / 32 * 4 = 304
    // bytes.
    l.stride = (static_cast<std::uint64_t>(l.width) * l.bitCount + 31) / 32 * 4;
    return l;
}

// Counts trailing zero bits, e.g. 5 for 0x03E0; a zero mask gives 0.
int MaskShift(std::uint32_t mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// Scales the masked field to 0..255 as field * 255 / field maximum: with mask 0x03E0, a field of
// 31 gives 255 and 16 gives 131; a zero mask gives 0.
std::uint8_t MaskValue(std::uint32_t pixel, std::uint32_t mask) {
    if (mask == 0) {
        return 0;
    }
    const int shift = MaskShift(mask);
    const std::uint32_t top = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / top);
}

}  // namespace

// Returns null when open or fdopen fails, and the caller then owns the stream; NewOnly fails with
// EEXIST when anything is at the path, while MayReplace truncates an existing file.
std::FILE* CreateScanFile(const std::string& path, FileCreation how) {
    // O_EXCL also refuses a link planted at the path, whatever it points to.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how == FileCreation::NewOnly ? O_EXCL : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        return nullptr;
    }
    // On failure the descriptor is closed here; on success the stream owns it.
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        ::close(fd);
    }
    return f;
}

// Writes a 14-byte file header and then the DIB itself, after patching the DIB's image-size field
// in place for uncompressed formats.
bool WriteBmpFile(std::span<std::uint8_t> dib, std::FILE* file) {
    const auto layout = LayoutOf(dib);
    if (!layout || file == nullptr) {
        return false;
    }
    std::uint64_t sizeImage = GetLE32(dib, 20);
    if (layout->compression == kBiRgb || layout->compression == kBiBitfields) {
        // E.g. a stride of 304 and 200 rows gives 60800.
        sizeImage = layout->stride * layout->Rows();
        if (sizeImage > UINT32_MAX) {
            return false;
        }
        PutLE32(dib, 20, static_cast<std::uint32_t>(sizeImage));
    } else if (sizeImage == 0) {
        return false;
    }
    // E.g. 14 + 1064 = 1078 for 8 bits with a full palette.
    const std::uint64_t offBits = kFileHeaderSize + layout->BitsOffset();
    const std::uint64_t fileSize = offBits + sizeImage;
    // Never past the DIB's own block, whatever its header claims.
    if (fileSize - kFileHeaderSize > dib.size() || fileSize > UINT32_MAX) {
        return false;
    }
    // Bytes 6 to 9 stay zero.
    std::array<std::uint8_t, kFileHeaderSize> header{};
    header[0] = 'B';
    header[1] = 'M';
    PutLE32(header, 2, static_cast<std::uint32_t>(fileSize));
    PutLE32(header, 10, static_cast<std::uint32_t>(offBits));
    const std::size_t body = static_cast<std::size_t>(fileSize - kFileHeaderSize);
    // The flush brings write errors out here; the stream stays open for the caller.
    return std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
           std::fwrite(dib.data(), 1, body, file) == body && std::fflush(file) == 0;
}

// Returns 0 when written, -3 when the locked block has no bytes, and -4 when writing fails; the
// block is unlocked on both write outcomes.
int SaveDibToBmpFile(win::HGLOBAL dib, std::FILE* file) {
    const std::span<win::BYTE> memory = win::GlobalLock(dib);
    if (memory.empty()) {
        return -3;
    }
    const bool written = WriteBmpFile(memory, file);
    win::GlobalUnlock(dib);
    return written ? 0 : -4;
}

// Offsets 38 and 42 are the info header's horizontal and vertical pixels-per-metre fields after
// the file header; 300 dpi gives 300 * 39.37 + 0.5 = 11811.5, stored as 11811. Failures are
// silent, and a failed first write leaves the second unwritten.
void WriteBmpDensity(const std::string& path, int dpi) {
    const File f = Open(path, "r+b");
    if (!f) {
        return;
    }
    std::array<std::uint8_t, 4> value{};
    PutLE32(value, 0, static_cast<std::uint32_t>(static_cast<std::int32_t>(dpi * 39.37 + 0.5)));
    for (const long at : {38L, 42L}) {
        if (std::fseek(f.get(), at, SEEK_SET) != 0 || std::fwrite(value.data(), 1, 4, f.get()) != 4) {
            return;
        }
    }
}

// Reads only the vertical field at offset 42 and multiplies it by the inverse of 39.37, truncating
// toward zero; a missing file or one shorter than 46 bytes gives 0.
int ReadBmpDensity(const std::string& path) {
    const File f = Open(path, "rb");
    std::array<std::uint8_t, 46> head{};
    if (!f || std::fread(head.data(), 1, head.size(), f.get()) != head.size()) {
        return 0;
    }
    return static_cast<int>(Signed(GetLE32(head, 42)) * 0.0254000508001016);
}

namespace {

// Where "JFIF" begins within the first 64 bytes (at 60 at the latest); none when it does not.
std::optional<long> JfifAt(std::FILE* f) {
    std::array<char, 64> head{};
    const std::size_t n = std::fread(head.data(), 1, head.size(), f);
    // Reads from the start of the freshly opened file and leaves the position after the read, so
    // callers seek before using the result.
    for (std::size_t p = 0; p <= 60 && p + 4 <= n; ++p) {
        if (std::memcmp(head.data() + p, "JFIF", 4) == 0) {
            return static_cast<long>(p);
        }
    }
    return std::nullopt;
}

}  // namespace

// Does nothing when no "JFIF" is found; the write's result is not checked.
void WriteJfifDensity(const std::string& path, int dpi) {
    const File f = Open(path, "r+b");
    if (!f) {
        return;
    }
    const auto at = JfifAt(f.get());
    if (!at) {
        return;
    }
    const auto hi = static_cast<std::uint8_t>((dpi >> 8) & 0xFF);
    const auto lo = static_cast<std::uint8_t>(dpi & 0xFF);
    // A units byte of 1 (dots per inch), then X and Y density big-endian: 300 dpi is hi 1, lo 44.
    const std::array<std::uint8_t, 5> block{1, hi, lo, hi, lo};
    // "JFIF", its terminating zero and two version bytes put the units byte 7 past the match.
    if (std::fseek(f.get(), *at + 7, SEEK_SET) == 0) {
        std::fwrite(block.data(), 1, block.size(), f.get());
    }
}

// Returns the Y density from bytes 3 and 4 (1 and 44 give 300) without checking the units byte; 0
// on any failure.
int ReadJfifDensity(const std::string& path) {
    const File f = Open(path, "rb");
    if (!f) {
        return 0;
    }
    const auto at = JfifAt(f.get());
    std::array<std::uint8_t, 5> block{};
    if (!at || std::fseek(f.get(), *at + 7, SEEK_SET) != 0 ||
        std::fread(block.data(), 1, block.size(), f.get()) != block.size()) {
        return 0;
    }
    return block[3] * 256 + block[4];
}

// Truncates toward zero: Whole 300 with Frac 32768 is 300.5, giving 300.
int Fix32ToInt(const win::TW_FIX32& fix) {
    return static_cast<int>(fix.Whole + fix.Frac / 65536.0);
}

// Only the low 16 bits are kept, with no fraction, so 70000 becomes 4464.
win::TW_FIX32 IntToFix32(int n) {
    return win::TW_FIX32{static_cast<win::TW_INT16>(n & 0xFFFF), 0};
}

// Converts an uncompressed DIB into top-down rows of 8-bit grey or RGB samples; anything else
// LayoutOf accepts, such as 16 bits with RGB compression using default masks, is handled, while
// other compressions, odd bit counts and sides over 65535 are refused.
std::optional<ScanPicture> PictureOfDib(std::span<const std::uint8_t> dib) {
    const auto l = LayoutOf(dib);
    if (!l || (l->compression != kBiRgb && l->compression != kBiBitfields) ||
        (l->compression == kBiBitfields && l->bitCount != 16 && l->bitCount != 32)) {
        return std::nullopt;
    }
    const std::uint16_t bits = l->bitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        return std::nullopt;
    }
    // Checked once up front, so every row subspan below stays inside the block.
    const std::uint64_t need = l->BitsOffset() + l->stride * l->Rows();
    if (need > dib.size() || l->Rows() > 65535 || l->width > 65535) {
        return std::nullopt;
    }
    std::uint32_t masks[3] = {0, 0, 0};
    if (l->compression == kBiBitfields) {
        for (int i = 0; i < 3; ++i) {
            masks[i] = GetLE32(dib, kInfoHeaderSize + 4 * static_cast<std::size_t>(i));
        }
    } else if (bits == 16) {
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else {
        masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
    }
    // Palette entries are blue, green, red, reserved.
    const auto palette = dib.subspan(l->headerSize + l->maskBytes, 4ull * l->colours);
    // Grey only when paletted and every entry has equal blue, green and red; 16, 24 and 32 bits
    // always give three channels.
    bool grey = bits <= 8;
    for (std::uint32_t i = 0; i < l->colours && grey; ++i) {
        grey = palette[4 * i] == palette[4 * i + 1] && palette[4 * i + 1] == palette[4 * i + 2];
    }
    ScanPicture p;
    p.width = static_cast<std::uint32_t>(l->width);
    p.height = static_cast<std::uint32_t>(l->Rows());
    p.channels = grey ? 1 : 3;
    // Keeps the DIB's bit count even though the samples are always 8 bits per channel.
    p.bitDepth = bits;
    p.pixels.resize(static_cast<std::size_t>(p.width) * p.height * p.channels);
    const auto rows = dib.subspan(l->BitsOffset());
    for (std::uint32_t y = 0; y < p.height; ++y) {
        // A positive height means bottom-up storage, so the last stored row becomes output row 0.
        const std::uint64_t fileRow = l->height < 0 ? y : p.height - 1 - y;
        const auto row = rows.subspan(fileRow * l->stride, l->stride);
        for (std::uint32_t x = 0; x < p.width; ++x) {
            std::uint8_t rgb[3] = {0, 0, 0};
            if (bits <= 8) {
                // Packed from the high bit: at 4 bits, x = 3 reads byte 1 with shift 8 - 4 * 2 =
                // 0, the low nibble.
                const std::uint32_t perByte = 8 / bits;
                const std::uint8_t byte = row[x / perByte];
                const std::uint32_t shift = 8 - bits * (x % perByte + 1);
                const std::uint32_t index = (byte >> shift) & ((1u << bits) - 1);
                // An index past the palette leaves the pixel black.
                if (index < l->colours) {
                    rgb[0] = palette[4 * index + 2];
                    rgb[1] = palette[4 * index + 1];
                    rgb[2] = palette[4 * index];
                }
            } else if (bits == 24) {
                // Stored as blue, green, red.
                rgb[0] = row[3 * x + 2];
                rgb[1] = row[3 * x + 1];
                rgb[2] = row[3 * x];
            } else {
                const std::uint32_t pixel = bits == 16 ? GetLE16(row, 2 * x) : GetLE32(row, 4 * x);
                for (int c = 0; c < 3; ++c) {
                    rgb[c] = MaskValue(pixel, masks[c]);
                }
            }
            const std::size_t at = (static_cast<std::size_t>(y) * p.width + x) * p.channels;
            if (grey) {
                // For a grey palette, rgb[0] equals the other two channels.
                p.pixels[at] = rgb[0];
            } else {
                std::copy(rgb, rgb + 3, p.pixels.begin() + static_cast<std::ptrdiff_t>(at));
            }
        }
    }
    return p;
}

// An unreadable file yields no bytes and so no picture; offBits must equal the computed layout, so
// the pixels are parsed in place from the DIB.
std::optional<ScanPicture> LoadBmpFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    if (bytes.size() < kFileHeaderSize + kInfoHeaderSize || bytes[0] != 'B' || bytes[1] != 'M') {
        return std::nullopt;
    }
    const auto dib = std::span(bytes).subspan(kFileHeaderSize);
    const auto l = LayoutOf(dib);
    const std::uint32_t offBits = GetLE32(bytes, 10);
    // The pixels must sit where the header says, after the colour table.
    if (!l || offBits != kFileHeaderSize + l->BitsOffset()) {
        return std::nullopt;
    }
    return PictureOfDib(dib);
}

// ---- JPEG

bool SaveJpegFile(const ScanPicture& picture, const std::string& path, int quality, FileCreation how) {
    // The buffer must match the shape exactly: 100 by 50 in RGB needs 15000 bytes.
    if (picture.width == 0 || picture.height == 0 || (picture.channels != 1 && picture.channels != 3) ||
        picture.pixels.size() !=
            static_cast<std::size_t>(picture.width) * picture.height * picture.channels) {
        return false;
    }
    File out(CreateScanFile(path, how));
    if (!out) {
        return false;
    }
    const bool encoded = win::EncodeJpeg(picture.pixels, picture.width, picture.height, picture.channels,
                                         quality, 0, out.get());
    // Released before closing, so the close result counts; on any failure whatever was written at
    // the path is removed.
    const bool closed = std::fclose(out.release()) == 0;
    if (!encoded || !closed) {
        std::remove(path.c_str());
        return false;
    }
    return true;
}

std::optional<ScanPicture> LoadJpegFile(const std::string& path, int scaleDenominator) {
    const File in = Open(path, "rb");
    win::JpegPicture decoded;
    if (!in || !win::DecodeJpeg(in.get(), scaleDenominator, decoded)) {
        return std::nullopt;
    }
    ScanPicture p;
    p.width = decoded.width;
    p.height = decoded.height;
    p.channels = decoded.components;
    // 8 bits per component: 8 for grey, 24 for colour.
    p.bitDepth = 8 * decoded.components;
    p.pixels = std::move(decoded.samples);
    return p;
}

// ---- PDF

namespace {

// Moves a finished file to its name. NewOnly never replaces what is there: the move is refused by the file
// system itself where it can, else by a hard link, which cannot replace either.
bool MoveIntoPlace(const std::string& from, const std::string& to, FileCreation how) {
    // rename replaces any existing target.
    if (how == FileCreation::MayReplace) {
        return std::rename(from.c_str(), to.c_str()) == 0;
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // EINVAL or ENOSYS mean the no-replace rename is unavailable, so the hard link is tried; any
    // other error fails.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;  // EEXIST among them
    }
    // link fails when the target exists; once linked, the source name is dropped and the unlink
    // result is ignored.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

}  // namespace

// Every page is read as bytes and also decoded at 1/8 scale, only to learn whether it is grey; any
// unreadable page fails before a file is made.
bool WritePdfOfJpegs(const std::vector<PdfPage>& pages, const std::string& target, FileCreation how) {
    if (pages.empty()) {
        return false;
    }
    std::vector<scanning_pdf::PdfImage> images;
    images.reserve(pages.size());
    for (const PdfPage& page : pages) {
        std::ifstream in(page.jpegPath, std::ios::binary);
        std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto decoded = LoadJpegFile(page.jpegPath, 8);
        if (!in || jpeg.empty() || !decoded) {
            return false;
        }
        // The size comes from the page record, not from the scaled decode.
        images.push_back({std::move(jpeg), static_cast<long long>(page.width),
                          static_cast<long long>(page.height), decoded->channels == 1});
    }
    // A name of its own beside the target, made new, so that no file of the user's is written over meanwhile.
    std::string partial;
    std::FILE* out = nullptr;
    // Tries target.part, then target.1.part up to target.99.part; any error other than EEXIST ends
    // the attempt at once.
    for (int n = 0; n < 100 && out == nullptr; ++n) {
        partial = target + (n == 0 ? std::string() : "." + std::to_string(n)) + ".part";
        out = CreateScanFile(partial, FileCreation::NewOnly);
        if (out == nullptr && errno != EEXIST) {
            return false;
        }
    }
    if (out == nullptr) {
        return false;
    }
    const bool written = scanning_pdf::WritePdf(images, out, target);
    const bool closed = std::fclose(out) == 0;
    // On failure the partial file is removed, and the target is touched only by a successful move.
    if (!written || !closed || !MoveIntoPlace(partial, target, how)) {
        ::unlink(partial.c_str());
        return false;
    }
    return true;
}

// ---- showing results

void OpenScanFile(const std::string& folder, const std::string& fileName) {
    // The name is appended directly, so the folder must end in a separator.
    win::OpenPath(folder + fileName);
}

void OpenScanFolder(const std::string& folder) {
    win::OpenPath(folder);
}

// False when nothing is picked; displayName is the last component after trailing slashes are
// trimmed, so "/data/Scans/" gives "Scans", and "/" gives an empty name.
bool BrowseForFolder(const std::string& initialFolder, std::string& path, std::string& displayName) {
    const auto picked =
        win::BrowseForFolderPath(initialFolder, LangStrings[LangNo("Select a destination folder")]);
    if (!picked || picked->empty()) {
        return false;
    }
    path = *picked;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    displayName = trimmed.substr(trimmed.find_last_of('/') + 1);
    return true;
}
