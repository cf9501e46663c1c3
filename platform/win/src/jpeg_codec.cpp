/*
 * Encodes and decodes 8-bit greyscale or RGB JPEG through libjpeg on stdio files. Each function
 * points libjpeg's error manager at OnJpegError, which long-jumps back to the function's setjmp
 * point. There the compressor or decompressor is destroyed and the function returns false. Because
 * of that jump, nothing with a destructor may be created between setjmp and the end of the libjpeg
 * calls.
 */
#include "win/jpeg_codec.h"

#include <csetjmp>

#include <jpeglib.h>

namespace win {

namespace {

// The manager must stay the first member. libjpeg hands back info->err, which points at the
// manager, and the cast turns it back into the whole struct to reach jump.
struct JpegError {
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
};

void OnJpegError(j_common_ptr info) {
    // libjpeg expects error_exit not to return, so control goes back to the setjmp in the function
    // that started the work.
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

}  // namespace

// libjpeg reports errors by a jump; these run with nothing on their frames that needs a destructor.
bool EncodeJpeg(std::span<const std::uint8_t> samples, std::uint32_t width, std::uint32_t height,
                int components, int quality, std::uint16_t dpi, std::FILE* out) {
    // The sample count must match exactly. For example, 4x2 RGB needs 4 * 2 * 3 = 24 bytes, and
    // anything else is refused before libjpeg is touched.
    if (width == 0 || height == 0 || (components != 1 && components != 3) ||
        samples.size() != static_cast<std::size_t>(width) * height * static_cast<std::size_t>(components)) {
        return false;
    }
    // Zero-initialised so that a jump before jpeg_create_compress still hands
    // jpeg_destroy_compress a struct it can take.
    jpeg_compress_struct c{};
    JpegError error;
    c.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnJpegError;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, out);
    c.image_width = width;
    c.image_height = height;
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    // TRUE limits the quantisation tables to baseline-compatible values.
    jpeg_set_quality(&c, quality, TRUE);
    c.write_JFIF_header = TRUE;
    // A dpi of 0 leaves jpeg_set_defaults' density as it is.
    if (dpi != 0) {
        // In JFIF, density unit 1 means dots per inch.
        c.density_unit = 1;
        c.X_density = dpi;
        c.Y_density = dpi;
    }
    jpeg_start_compress(&c, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
    while (c.next_scanline < c.image_height) {
        // libjpeg takes rows as non-const pointers but only reads them.
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + c.next_scanline * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

bool DecodeJpeg(std::FILE* in, int scaleDenominator, JpegPicture& picture) {
    // Only the scales 1/1, 1/2, 1/4 and 1/8 are accepted.
    if (scaleDenominator != 1 && scaleDenominator != 2 && scaleDenominator != 4 && scaleDenominator != 8) {
        return false;
    }
    jpeg_decompress_struct d{};
    JpegError error;
    d.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnJpegError;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, in);
    jpeg_read_header(&d, TRUE);
    d.scale_num = 1;
    d.scale_denom = static_cast<unsigned>(scaleDenominator);
    // Single-component images decode as greyscale and all others are asked for as RGB.
    d.out_color_space = d.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&d);
    // Dimensions after scaling. For example, a 1000x600 image at denominator 4 gives 250x150.
    picture.width = d.output_width;
    picture.height = d.output_height;
    picture.components = d.output_components;
    const std::size_t stride =
        static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.components);
    // One stride per output row, filled a scanline at a time below.
    picture.samples.resize(stride * picture.height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = picture.samples.data() + d.output_scanline * stride;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

}  // namespace win
