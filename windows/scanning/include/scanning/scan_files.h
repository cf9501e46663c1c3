#pragma once
// The file-level work every scanning road shares: a native DIB written as a ".bmp" file, the resolution
// stamped into and read from BMP and JPEG files, TWAIN fixed-point numbers, pictures read from BMP and JPEG
// files, JPEG files written, a PDF document assembled from JPEG pages, and a result shown to the user.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "win/global_memory.h"
#include "win/twain.h"

// How the scan makes a file: only as a new one, never over anything that exists already (a file of the
// user's, a link); or over an existing file, where the user agreed to replace it.
enum class FileCreation { NewOnly, MayReplace };
// Opens `path` for writing from its start, as `how` allows; nullptr (errno set) when it may not or cannot.
std::FILE* CreateScanFile(const std::string& path, FileCreation how);

// Writes a file header and the packed DIB (info header, masks, colour table, pixels) into the open `file`.
// The image size is worked out for uncompressed and bit-field DIBs (top-down ones too) and written back into
// the DIB's own header; false when the DIB is malformed, claims more than its block holds, or a write fell
// short.
bool WriteBmpFile(std::span<std::uint8_t> dib, std::FILE* file);
// Locks the DIB's memory and writes it: 0 done, -3 the handle cannot be locked, -4 writing failed. The caller
// keeps and frees the handle.
int SaveDibToBmpFile(win::HGLOBAL dib, std::FILE* file);

// Both BMP resolution fields := trunc(dpi x 39.37 + 0.5) pixels per metre; failures are ignored.
void WriteBmpDensity(const std::string& path, int dpi);
// The vertical BMP resolution in dots per inch; 0 when the file cannot be read.
int ReadBmpDensity(const std::string& path);
// Units 1 (dots per inch) and both densities := dpi, in the JFIF block within the first 64 bytes; nothing
// when there is none or the file cannot be opened.
void WriteJfifDensity(const std::string& path, int dpi);
// The JFIF Y density; 0 when the file cannot be read or has no JFIF block in its first 64 bytes.
int ReadJfifDensity(const std::string& path);

int Fix32ToInt(const win::TW_FIX32& fix);
win::TW_FIX32 IntToFix32(int n);

// A picture in memory: rows top to bottom, 1 (grey) or 3 (red, green, blue) bytes a pixel.
struct ScanPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 3;
    int bitDepth = 24;  // of the file it came from
    std::vector<std::uint8_t> pixels;
};

// Reads a BMP file of 1, 4, 8, 16, 24 or 32 bits (uncompressed or bit fields), bottom-up or top-down.
std::optional<ScanPicture> LoadBmpFile(const std::string& path);
// The picture of a DIB in memory, as LoadBmpFile reads one.
std::optional<ScanPicture> PictureOfDib(std::span<const std::uint8_t> dib);
// A baseline JPEG file with a JFIF block; grey pictures stay grey. False when it cannot be written, or may
// not (NewOnly and the path exists: that file is left as it is).
bool SaveJpegFile(const ScanPicture& picture, const std::string& path, int quality,
                  FileCreation how = FileCreation::MayReplace);
// Decodes a JPEG file, scaled down by 1, 2, 4 or 8.
std::optional<ScanPicture> LoadJpegFile(const std::string& path, int scaleDenominator = 1);

// One page of a PDF: a JPEG file embedded unchanged at its natural size (one pixel to one point).
struct PdfPage {
    std::string jpegPath;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// Writes a document of these pages, each page's media box and crop box "0 0 width height"; false (and no
// file) when a page cannot be read or the document cannot be written. The document is made beside the
// target under a name of its own and put in place whole; with NewOnly never over an existing target.
bool WritePdfOfJpegs(const std::vector<PdfPage>& pages, const std::string& target,
                     FileCreation how = FileCreation::MayReplace);

// The folder chooser of the scan windows: true with the folder's path and its displayed name when one was
// picked.
bool BrowseForFolder(const std::string& initialFolder, std::string& path, std::string& displayName);

// Shows a result: a PDF in its viewer, a picture in the picture viewer, a folder in the file manager. The
// path goes to the program as one argument of an argument vector.
void OpenScanFile(const std::string& folder, const std::string& fileName);
void OpenScanFolder(const std::string& folder);
