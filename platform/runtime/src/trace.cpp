#include "runtime/trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "runtime/notice.h"

namespace runtime {

struct TraceCapture::Impl {
    mutable std::mutex mu;
    std::vector<std::string> lines;
};

namespace {

// Captures register here for their lifetime; a line is handed to each under the registry lock, so a capture
// being destroyed on another thread never sees a half-delivered line.
struct Registry {
    std::mutex mu;
    std::vector<TraceCapture::Impl*> captures;
};

Registry& TheRegistry() {
    static Registry r;
    return r;
}

struct PrintPrefix {
    std::mutex mu;
    std::string text;
};

PrintPrefix& ThePrintPrefix() {
    static PrintPrefix p;
    return p;
}

bool TraceToStderr() {
    const char* v = std::getenv("PORTAVO_TRACE");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace

void SetDebugPrintPrefix(std::string_view prefix) {
    PrintPrefix& p = ThePrintPrefix();
    std::lock_guard lock(p.mu);
    p.text.assign(prefix.substr(0, 15));
}

TraceCapture::TraceCapture() : impl_(std::make_shared<Impl>()) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    r.captures.push_back(impl_.get());
}

TraceCapture::~TraceCapture() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    r.captures.erase(std::remove(r.captures.begin(), r.captures.end(), impl_.get()), r.captures.end());
}

std::vector<std::string> TraceCapture::Lines() const {
    std::lock_guard lock(impl_->mu);
    return impl_->lines;
}

bool TraceCapture::Contains(std::string_view fragment) const {
    std::lock_guard lock(impl_->mu);
    return std::any_of(impl_->lines.begin(), impl_->lines.end(),
                       [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
}

void TraceCapture::Clear() {
    std::lock_guard lock(impl_->mu);
    impl_->lines.clear();
}

}  // namespace runtime

void DebugLog(std::string_view text) {
    // One line per call: a caller's trailing line break is part of its habit, not of the line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    // Lines carry names and texts that came from the network: a control character in them could end the
    // line early or drive the terminal, so each is escaped.
    const std::string line_text = runtime::PrintableText(text);
    runtime::Registry& r = runtime::TheRegistry();
    {
        std::lock_guard lock(r.mu);
        for (runtime::TraceCapture::Impl* capture : r.captures) {
            std::lock_guard capture_lock(capture->mu);
            capture->lines.push_back(line_text);
        }
    }
    if (runtime::TraceToStderr()) {
        std::string line(line_text);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

void DebugPrint(const char* format, ...) {
    char buffer[1024] = {};
    std::size_t prefix_len = 0;
    {
        runtime::PrintPrefix& p = runtime::ThePrintPrefix();
        std::lock_guard lock(p.mu);
        prefix_len = p.text.size();
        std::copy(p.text.begin(), p.text.end(), buffer);
    }
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer + prefix_len, sizeof buffer - prefix_len, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    // vsnprintf cut the output to what is left of the buffer and terminated it; n is what it would have
    // written.
    const std::size_t len =
        prefix_len + std::min(static_cast<std::size_t>(n), sizeof buffer - prefix_len - 1);
    DebugLog(std::string_view(buffer, len));
}
