#pragma once
// Little-endian integers and fixed-width texts at explicit offsets of byte buffers. Every wire record of the
// device server is encoded and decoded through these, never by casting a struct over the bytes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace protocol {

using Bytes = std::span<std::uint8_t>;
using ConstBytes = std::span<const std::uint8_t>;

// Offsets are layout constants and callers check lengths that come from the network before they read, so a
// field outside its buffer is a programming error: it stops the program here instead of corrupting memory.
inline void CheckRange(std::size_t size, std::size_t offset, std::size_t width) {
    if (offset > size || width > size - offset) {
        std::fprintf(stderr, "protocol: field at %zu+%zu outside a buffer of %zu bytes\n", offset, width, size);
        std::abort();
    }
}

inline void PutLE16(Bytes b, std::size_t off, std::uint16_t v) {
    CheckRange(b.size(), off, 2);
    b[off] = static_cast<std::uint8_t>(v);
    b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void PutLE32(Bytes b, std::size_t off, std::uint32_t v) {
    CheckRange(b.size(), off, 4);
    for (std::size_t i = 0; i < 4; ++i) {
        b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

inline std::uint16_t GetLE16(ConstBytes b, std::size_t off) {
    CheckRange(b.size(), off, 2);
    return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}

inline std::uint32_t GetLE32(ConstBytes b, std::size_t off) {
    CheckRange(b.size(), off, 4);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v |= static_cast<std::uint32_t>(b[off + i]) << (8 * i);
    }
    return v;
}

inline std::int32_t GetLE32Signed(ConstBytes b, std::size_t off) { return static_cast<std::int32_t>(GetLE32(b, off)); }

inline void PutBytes(Bytes b, std::size_t off, ConstBytes src) {
    CheckRange(b.size(), off, src.size());
    std::copy(src.begin(), src.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
}

template <std::size_t N>
void GetBytes(ConstBytes b, std::size_t off, std::array<std::uint8_t, N>& out) {
    CheckRange(b.size(), off, N);
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(off), N, out.begin());
}

// A text field of fixed width on the wire: zero padded; it carries a terminating zero only when shorter than
// the field.
template <std::size_t N>
using FixedText = std::array<char, N>;

// The text up to the first zero byte, never past the field.
template <std::size_t N>
std::string TextOf(const FixedText<N>& field) {
    const auto end = std::find(field.begin(), field.end(), '\0');
    return std::string(field.begin(), end);
}

// Sets the field to `text` cut to `max_chars` characters (at most N) and zero pads the rest.
template <std::size_t N>
void SetText(FixedText<N>& field, std::string_view text, std::size_t max_chars = N) {
    field.fill('\0');
    const std::size_t n = std::min({text.size(), max_chars, N});
    std::copy_n(text.begin(), n, field.begin());
}

template <std::size_t N>
void PutText(Bytes b, std::size_t off, const FixedText<N>& field) {
    CheckRange(b.size(), off, N);
    std::copy(field.begin(), field.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
}

template <std::size_t N>
void GetText(ConstBytes b, std::size_t off, FixedText<N>& field) {
    CheckRange(b.size(), off, N);
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(off), N, field.begin());
}

// Whether `text` occurs in `data` before its first zero byte (or its end when it holds none). Never reads past
// `data`.
inline bool ContainsTextBeforeZero(ConstBytes data, std::string_view text) {
    const auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
    const std::string_view hay(reinterpret_cast<const char*>(data.data()),
                               static_cast<std::size_t>(end - data.begin()));
    return hay.find(text) != std::string_view::npos;
}

// Whether `data` begins with exactly the bytes of `text`.
inline bool StartsWithText(ConstBytes data, std::string_view text) {
    return data.size() >= text.size() &&
           std::equal(text.begin(), text.end(), data.begin(),
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

}  // namespace protocol
