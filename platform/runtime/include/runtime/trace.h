#pragma once
// Trace output of every unit. Lines go to the installed sinks: tests install a TraceCapture and read what was
// traced; programs write to standard error when PORTAVO_TRACE is set. Never trace secrets (passwords, keys,
// wireless settings blocks, handshake challenges).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One trace line; trailing line breaks are dropped and control characters escaped (runtime::PrintableText).
void DebugLog(std::string_view text);
// printf-style trace line: the program's prefix (runtime::SetDebugPrintPrefix) and the formatted text in a
// 1024-byte buffer; text that does not fit with its terminating zero is cut, never overflowed.
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace runtime {

// The text every DebugPrint line of this program begins with (at most 15 characters; longer is cut). Empty
// until set.
void SetDebugPrintPrefix(std::string_view prefix);

// Collects every trace line while it lives (from any thread). Several may be alive at once.
class TraceCapture {
  public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> Lines() const;
    bool Contains(std::string_view fragment) const;  // any line contains it
    void Clear();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace runtime
