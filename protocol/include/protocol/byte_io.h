#pragma once
// Messages whose fields follow one another with no fixed offsets: a writer that appends little-endian fields
// to a growing buffer, and a reader that takes them back in the same order. Both go through bytes.h, so every
// field stays inside its buffer.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/bytes.h"

namespace protocol {

class ByteWriter {
  public:
    void U8(std::uint8_t v) { out_.push_back(v); }
    // The offset is taken before the span: Grow resizes out_, and arguments of one call are evaluated in no
    // fixed order.
    void LE16(std::uint16_t v) {
        const std::size_t at = Grow(2);
        PutLE16(out_, at, v);
    }
    void LE32(std::uint32_t v) {
        const std::size_t at = Grow(4);
        PutLE32(out_, at, v);
    }
    void LE64(std::uint64_t v) {
        LE32(static_cast<std::uint32_t>(v));
        LE32(static_cast<std::uint32_t>(v >> 32));
    }
    void Raw(ConstBytes bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    // The characters of a text as they are, with no count and no terminating zero.
    void Chars(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }
    void Zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
    // The bytes written so far; the writer is empty afterwards.
    std::vector<std::uint8_t> Take() { return std::exchange(out_, {}); }

  private:
    // Makes room for n more bytes and says where they start.
    std::size_t Grow(std::size_t n) {
        const std::size_t at = out_.size();
        out_.resize(at + n);
        return at;
    }
    std::vector<std::uint8_t> out_;
};

// Reads fields in order; once a field runs past the bytes every later read fails too, so a chain of reads
// needs only its result checked.
class ByteReader {
  public:
    explicit ByteReader(ConstBytes in) : in_(in) {}
    bool U8(std::uint8_t& v) {
        return Field<std::uint8_t>(1, v, [](ConstBytes b, std::size_t at) { return b[at]; });
    }
    bool LE16(std::uint16_t& v) { return Field<std::uint16_t>(2, v, &GetLE16); }
    bool LE32(std::uint32_t& v) { return Field<std::uint32_t>(4, v, &GetLE32); }
    bool LE64(std::uint64_t& v) {
        std::uint32_t lo = 0;
        std::uint32_t hi = 0;
        if (!LE32(lo) || !LE32(hi)) {
            return false;
        }
        v = (static_cast<std::uint64_t>(hi) << 32) | lo;
        return true;
    }
    // The next n bytes, as a view into the reader's input.
    bool Raw(std::size_t n, ConstBytes& out) {
        if (!Have(n)) {
            return false;
        }
        out = in_.subspan(at_, n);
        at_ += n;
        return true;
    }
    // Whether every read succeeded and they used up the input exactly.
    bool AtEnd() const { return ok_ && at_ == in_.size(); }

  private:
    template <class T, class Get>
    bool Field(std::size_t width, T& v, Get get) {
        ConstBytes bytes;
        if (!Raw(width, bytes)) {
            return false;
        }
        v = get(bytes, 0);
        return true;
    }
    bool Have(std::size_t n) {
        ok_ = ok_ && in_.size() - at_ >= n;
        return ok_;
    }
    ConstBytes in_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace protocol
