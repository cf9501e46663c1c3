// The printer-model table "AFPrinter.ini": one pass over its text whatever a section holds (a repeated key is
// found in one look, not by comparing it with every key kept), and only a regular file within its bound is
// read, opened without blocking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "runtime/trace.h"
#include "sharing/auto_connect.h"
#include "test_support/scratch.h"
#include "test_support/stderr_capture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Three section sizes, each twice the last. A parser that compared each new key with every kept
// key would make about keys²/2 comparisons, 12.5 million for 5000. That is far above the bound of
// `keys` checked below.
TEST(AFPrinterIni, ARepeatedKeyIsFoundInOneLookWhateverTheSectionHolds) {
    for (const int keys : {5000, 10000, 20000}) {
        SCOPED_TRACE(keys);
        std::string text = "[Simulated]\nVid=7A11\n";
        for (int i = 0; i < keys; ++i) {
            text += "Model" + std::to_string(i) + "=Line Printer " + std::to_string(i) + "\n";
        }
        // Repeats, in another case, keep the first value; an empty value is not kept.
        text += "MODEL7=Repeated\nmodel0=Repeated\nEmpty=\n[Other]\nVid=04F9\nModel7=Elsewhere\n";
        std::uint64_t comparisons = 0;
        // The parser reports its key comparisons through the pointer. The count starts at zero
        // here, so the bound covers only this one parse.
        const auto sections = ParseAFPrinterIni(text, &comparisons);
        ASSERT_EQ(sections.size(), 2U);
        // The section holds Vid plus the `keys` Model lines. None of the three extra lines adds a
        // key: MODEL7 and model0 repeat existing keys in another case, and Empty has no value. So
        // 5000 keys give 5001 entries.
        ASSERT_EQ(sections[0].size(), static_cast<std::size_t>(keys) + 1);
        // Vid is at index 0 and Model0 at 1, so Model7 sits at 1 + 7 = 8. It keeps its own
        // spelling and its first value, not "Repeated".
        EXPECT_EQ(sections[0][8], (std::pair<std::string, std::string>{"Model7", "Line Printer 7"}));
        // In [Other], Vid is at 0 and its Model7 at 1. It is kept as a key of that section, not
        // dropped as a repeat of the first section's Model7.
        EXPECT_EQ(sections[1][1], (std::pair<std::string, std::string>{"Model7", "Elsewhere"}))
            << "each section keeps its own keys";
        EXPECT_LE(comparisons, static_cast<std::uint64_t>(keys)) << "keys compared with every kept key";
    }
}

TEST(AFPrinterIni, OnlyARegularFileWithinItsBoundIsRead) {
    test_support::ScratchFolder folder;
    const fs::path file = folder / "AFPrinter.ini";
    // Each case builds one state of the path through `make`. It then gives the expected section
    // count, a text the trace must contain, and the single line expected on standard error.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::size_t sections;
        std::string traced;
        std::string said;  // on standard error; empty: nothing
    };
    const Case cases[] = {
        {"a sample", [&] { std::ofstream(file) << "[Simulated]\nVid=7A11\nModel=Line\n"; }, 1, "", ""},
        {"no file", [] {}, 0, "File not found (Auto-Connect Printer Anti) : " + file.string(), ""},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, 0, "is not a regular file",
         "AFPrinter.ini is not a regular file"},
        {"a folder", [&] { fs::create_directory(file); }, 0, "is not a regular file",
         "AFPrinter.ini is not a regular file"},
        {"a file over its bound",
         [&] {
             // The start of a valid sample is written, then the file is padded to one byte past
             // the bound. Only the size can make the reader refuse it.
             std::ofstream(file) << "[Simulated]\nVid=7A11\nModel=";
             fs::resize_file(file, kMaxAFPrinterIniBytes + 1);
         },
         0, "is larger than 1048576 bytes", "AFPrinter.ini is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A previous case may have left a file, a FIFO or a folder here, and remove_all takes each
        // of them. This also has to come before mkfifo, which fails on an existing path.
        fs::remove_all(file);
        c.make();
        // Both captures start after `make`, so they hold only what the reader itself traces and
        // prints.
        const runtime::TraceCapture trace;
        const test_support::StderrCapture err;
        std::vector<AFPrinterSection> sections;
        // A FIFO opened for reading in blocking mode waits for a writer, and no writer ever comes
        // here. The read must return within 20 seconds.
        ASSERT_TRUE(test_support::ReturnsWithoutAWriter(
            file, [&] { sections = ReadAFPrinterIniFrom(file.string()); }, 20s))
            << "the file held the reader up";
        EXPECT_EQ(sections.size(), c.sections);
        if (!c.traced.empty()) {
            EXPECT_TRUE(trace.Contains(c.traced));
        }
        // With no expected line, the test counts lines naming AFPrinter.ini and wants none. For
        // the sample and for the missing file, nothing is printed; the missing file is only
        // traced.
        EXPECT_EQ(err.LinesWith(c.said.empty() ? "AFPrinter.ini" : c.said), c.said.empty() ? 0 : 1)
            << err.Text();
    }
}

}  // namespace
