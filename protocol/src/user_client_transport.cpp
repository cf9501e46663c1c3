#include "protocol/user_client_transport.h"

namespace protocol {

namespace {

class Writer {
  public:
    void U8(std::uint8_t v) { out_.push_back(v); }
    void U16(std::uint16_t v) {
        const std::size_t at = Grow(2);
        PutLE16(out_, at, v);
    }
    void U32(std::uint32_t v) {
        const std::size_t at = Grow(4);
        PutLE32(out_, at, v);
    }
    void U64(std::uint64_t v) {
        U32(static_cast<std::uint32_t>(v));
        U32(static_cast<std::uint32_t>(v >> 32));
    }
    void Raw(ConstBytes bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    std::vector<std::uint8_t> Take() { return std::move(out_); }

  private:
    std::size_t Grow(std::size_t n) {
        out_.resize(out_.size() + n);
        return out_.size() - n;
    }
    std::vector<std::uint8_t> out_;
};

// Reads fields in order; once a field runs past the bytes every later read fails too.
class Reader {
  public:
    explicit Reader(ConstBytes in) : in_(in) {}
    bool U8(std::uint8_t& v) {
        if (!Have(1)) {
            return false;
        }
        v = in_[at_++];
        return true;
    }
    bool U16(std::uint16_t& v) {
        if (!Have(2)) {
            return false;
        }
        v = GetLE16(in_, at_);
        at_ += 2;
        return true;
    }
    bool U32(std::uint32_t& v) {
        if (!Have(4)) {
            return false;
        }
        v = GetLE32(in_, at_);
        at_ += 4;
        return true;
    }
    bool U64(std::uint64_t& v) {
        std::uint32_t lo = 0;
        std::uint32_t hi = 0;
        if (!U32(lo) || !U32(hi)) {
            return false;
        }
        v = (static_cast<std::uint64_t>(hi) << 32) | lo;
        return true;
    }
    bool Raw(std::size_t n, ConstBytes& out) {
        if (!Have(n)) {
            return false;
        }
        out = in_.subspan(at_, n);
        at_ += n;
        return true;
    }
    bool AtEnd() const { return ok_ && at_ == in_.size(); }

  private:
    bool Have(std::size_t n) {
        ok_ = ok_ && in_.size() - at_ >= n;
        return ok_;
    }
    ConstBytes in_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

ConstBytes AsBytes(const std::string& text) {
    return ConstBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool ReadName(Reader& r, std::string& name) {
    std::uint16_t n = 0;
    ConstBytes bytes;
    if (!r.U16(n) || n > kMaxClassNameLength || !r.Raw(n, bytes)) {
        return false;
    }
    name.assign(bytes.begin(), bytes.end());
    return true;
}

bool ReadScalars(Reader& r, std::vector<std::uint64_t>& scalars) {
    std::uint32_t k = 0;
    if (!r.U32(k) || k > kMaxCallScalars) {
        return false;
    }
    scalars.resize(k);
    for (std::uint64_t& v : scalars) {
        if (!r.U64(v)) {
            return false;
        }
    }
    return true;
}

bool ReadStructure(Reader& r, std::vector<std::uint8_t>& structure) {
    std::uint32_t n = 0;
    ConstBytes bytes;
    if (!r.U32(n) || n > kMaxCallStructure || !r.Raw(n, bytes)) {
        return false;
    }
    structure.assign(bytes.begin(), bytes.end());
    return true;
}

// The head every message starts with: its operation and its call id. The operation is taken as it stands;
// the caller's switch refuses one it does not know.
bool ReadHead(Reader& r, UserClientOp& op, std::uint32_t& id) {
    std::uint8_t code = 0;
    if (!r.U8(code) || !r.U32(id)) {
        return false;
    }
    op = static_cast<UserClientOp>(code);
    return true;
}

// The counterparts of ReadScalars and ReadStructure; the callers have checked the sizes against the limits.
void WriteScalars(Writer& w, const std::vector<std::uint64_t>& scalars) {
    w.U32(static_cast<std::uint32_t>(scalars.size()));
    for (std::uint64_t v : scalars) {
        w.U64(v);
    }
}

void WriteStructure(Writer& w, const std::vector<std::uint8_t>& structure) {
    w.U32(static_cast<std::uint32_t>(structure.size()));
    w.Raw(structure);
}

}  // namespace

std::vector<std::uint8_t> EncodeUserClientRequest(const UserClientRequest& q) {
    if (q.className.size() > kMaxClassNameLength || q.scalarInput.size() > kMaxCallScalars ||
        q.structureInput.size() > kMaxCallStructure || q.scalarOutputCount > kMaxCallScalars ||
        q.structureOutputSize > kMaxCallStructure) {
        return {};
    }
    Writer w;
    w.U8(static_cast<std::uint8_t>(q.op));
    w.U32(q.id);
    switch (q.op) {
        case UserClientOp::Open:
            w.U32(q.type);
            [[fallthrough]];
        case UserClientOp::Match:
            w.U16(static_cast<std::uint16_t>(q.className.size()));
            w.Raw(AsBytes(q.className));
            break;
        case UserClientOp::Call:
            w.U32(q.selector);
            WriteScalars(w, q.scalarInput);
            WriteStructure(w, q.structureInput);
            w.U32(q.scalarOutputCount);
            w.U32(q.structureOutputSize);
            break;
        case UserClientOp::Close:
            break;
        default:
            return {};
    }
    return w.Take();
}

std::optional<UserClientRequest> DecodeUserClientRequest(ConstBytes datagram) {
    Reader r(datagram);
    UserClientRequest q;
    if (!ReadHead(r, q.op, q.id)) {
        return std::nullopt;
    }
    bool ok = false;
    switch (q.op) {
        case UserClientOp::Open:
            ok = r.U32(q.type) && ReadName(r, q.className);
            break;
        case UserClientOp::Match:
            ok = ReadName(r, q.className);
            break;
        case UserClientOp::Call:
            ok = r.U32(q.selector) && ReadScalars(r, q.scalarInput) && ReadStructure(r, q.structureInput) &&
                 r.U32(q.scalarOutputCount) && q.scalarOutputCount <= kMaxCallScalars &&
                 r.U32(q.structureOutputSize) && q.structureOutputSize <= kMaxCallStructure;
            break;
        case UserClientOp::Close:
            ok = true;
            break;
        default:
            break;
    }
    if (!ok || !r.AtEnd()) {
        return std::nullopt;
    }
    return q;
}

std::vector<std::uint8_t> EncodeUserClientReply(const UserClientReply& p) {
    if (p.scalarOutput.size() > kMaxCallScalars || p.structureOutput.size() > kMaxCallStructure) {
        return {};
    }
    Writer w;
    w.U8(static_cast<std::uint8_t>(p.op));
    w.U32(p.id);
    w.U32(static_cast<std::uint32_t>(p.result));
    switch (p.op) {
        case UserClientOp::CallReply:
            WriteScalars(w, p.scalarOutput);
            WriteStructure(w, p.structureOutput);
            break;
        case UserClientOp::MatchReply:
        case UserClientOp::OpenReply:
        case UserClientOp::CloseReply:
            break;
        default:
            return {};
    }
    return w.Take();
}

std::optional<UserClientReply> DecodeUserClientReply(ConstBytes datagram) {
    Reader r(datagram);
    UserClientReply p;
    std::uint32_t result = 0;
    if (!ReadHead(r, p.op, p.id) || !r.U32(result)) {
        return std::nullopt;
    }
    p.result = static_cast<std::int32_t>(result);
    bool ok = false;
    switch (p.op) {
        case UserClientOp::CallReply:
            ok = ReadScalars(r, p.scalarOutput) && ReadStructure(r, p.structureOutput);
            break;
        case UserClientOp::MatchReply:
        case UserClientOp::OpenReply:
        case UserClientOp::CloseReply:
            ok = true;
            break;
        default:
            break;
    }
    if (!ok || !r.AtEnd()) {
        return std::nullopt;
    }
    return p;
}

}  // namespace protocol
