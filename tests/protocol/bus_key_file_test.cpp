// The bus key file: read only when its owner alone may read it and it holds exactly two 16-byte values.

#include "protocol/bus_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_support/hex.h"

using namespace protocol;
using test_support::Hex;

namespace {

// The first value is written in lowercase and the second in uppercase, so every case also checks
// that hex digits of either case are accepted; Hex prints the loaded bytes in lowercase.
constexpr const char* kFirst = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kSecond = "69C4E0D86A7B0430D8CDB78070B4C55A";

// Each test works in its own directory from mkdtemp, so runs cannot collide, and TearDown removes
// the key file before the directory because rmdir refuses a directory that is not empty.
class KeyFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bus_key_file_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/bus.key";
    }
    void TearDown() override {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    // The old file is unlinked first, because a previous case may have left it 0400 and opening
    // that for writing would fail. The new file is created 0600 and only then changed with chmod.
    // That way the process umask, which applies to open's mode but not to chmod, cannot alter the
    // mode under test.
    void Write(const std::string& text, mode_t mode) {
        ::unlink(path_.c_str());
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    }

    std::string dir_;
    std::string path_;
};

}  // namespace

// Every accepted file has exactly two 32-digit lines; a final newline may be missing, and CR LF
// line ends are taken too.
TEST_F(KeyFileTest, ReadsTwoLinesOfHexFromAnOwnerOnlyFile) {
    const struct {
        const char* name;
        std::string text;
        mode_t mode;
    } cases[] = {
        {"0600 with a final newline", std::string(kFirst) + "\n" + kSecond + "\n", 0600},
        {"0400 without a final newline", std::string(kFirst) + "\n" + kSecond, 0400},
        {"CR LF lines", std::string(kFirst) + "\r\n" + kSecond + "\r\n", 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.text, c.mode);
        const BusKeyFileResult r = LoadBusKeyFile(path_);
        // On failure, the loader's error text is printed so the reason for refusing shows in the
        // test output.
        ASSERT_TRUE(r.material.has_value()) << r.error;
        EXPECT_TRUE(r.error.empty());
        EXPECT_EQ(Hex(r.material->keyEncryptionKey.bytes()),
                  "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
        EXPECT_EQ(Hex(r.material->wrappedKey.bytes()), "69 c4 e0 d8 6a 7b 04 30 d8 cd b7 80 70 b4 c5 5a");
    }
}

TEST_F(KeyFileTest, RefusesWithAClearMessageThatShowsNoKey) {
    const std::string good = std::string(kFirst) + "\n" + kSecond + "\n";
    const struct {
        const char* name;
        std::string text;
        mode_t mode;
        // The fragment the error must contain; the mode cases expect the found mode in octal, and
        // 0700 shows that even an owner's execute bit is refused.
        const char* says;
    } cases[] = {
        {"readable by the group", good, 0640, "found 0640"},
        {"readable by everyone", good, 0644, "found 0644"},
        {"executable", good, 0700, "found 0700"},
        {"one line", std::string(kFirst) + "\n", 0600, "two lines"},
        {"three lines", good + kFirst + "\n", 0600, "two lines"},
        {"31 digits", std::string(kFirst).substr(1) + "\n" + kSecond + "\n", 0600, "two lines"},
        {"a non-hex digit", std::string(kFirst).replace(5, 1, "g") + "\n" + kSecond + "\n", 0600,
         "two lines"},
        {"a blank line between", std::string(kFirst) + "\n\n" + kSecond + "\n", 0600, "two lines"},
        {"too long", good + std::string(300, ' '), 0600, "too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.text, c.mode);
        const BusKeyFileResult r = LoadBusKeyFile(path_);
        EXPECT_FALSE(r.material.has_value());
        // Each refusal must name the file's path, so a reader can tell which file was rejected.
        EXPECT_NE(r.error.find(path_), std::string::npos) << r.error;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
        // These fragments come from inside the two key lines, as written, so any key digits echoed
        // into the message would fail here.
        EXPECT_EQ(r.error.find("0a0b0c"), std::string::npos) << r.error;
        EXPECT_EQ(r.error.find("D8CDB7"), std::string::npos) << r.error;
    }
}

TEST_F(KeyFileTest, RefusesWhatIsNotAFile) {
    const BusKeyFileResult missing = LoadBusKeyFile(dir_ + "/none");
    EXPECT_FALSE(missing.material.has_value());
    EXPECT_NE(missing.error.find("cannot open"), std::string::npos) << missing.error;

    // The directory is given an owner-only mode, yet the refusal must still be about its type.
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    const BusKeyFileResult directory = LoadBusKeyFile(dir_);
    EXPECT_FALSE(directory.material.has_value());
    EXPECT_NE(directory.error.find("not a regular file"), std::string::npos) << directory.error;

    // A FIFO without a writer would block a plain open for good.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With no writer on the FIFO, the test only finishes if this call returns a refusal instead of
    // waiting.
    const BusKeyFileResult pipe = LoadBusKeyFile(fifo);
    ::unlink(fifo.c_str());
    EXPECT_FALSE(pipe.material.has_value());
    EXPECT_NE(pipe.error.find("not a regular file"), std::string::npos) << pipe.error;
}
