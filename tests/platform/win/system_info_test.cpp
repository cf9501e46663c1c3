// The computer's name and version queries: buffer sizes, record sizes and refusals.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "win/sockets.h"
#include "win/system_info.h"
#include "win/test_hooks.h"

namespace {

// Tests check the computer-name and version queries against answers forced by scoped test hooks,
// and against the real system. The name query treats its size argument as both input and output.
// On overflow it fails with ERROR_BUFFER_OVERFLOW and reports the length including the terminating
// zero. On success it reports the length without the zero. A refused name makes both
// GetComputerNameA and gethostname fail, and GetVersionExA chooses which record to fill from the
// size the caller stores in it first.
TEST(GetComputerNameA, TheSizeIsInAndOut) {
    const win::testing::ScopedComputerName name(std::string("DESK-7"));
    std::array<char, 6> small{};
    win::DWORD size = small.size();
    // "DESK-7" has 6 characters, so a 6-byte buffer lacks the seventh byte for the zero.
    EXPECT_EQ(win::GetComputerNameA(small.data(), &size), 0) << "no room for the terminating zero";
    EXPECT_EQ(win::GetLastError(), win::ERROR_BUFFER_OVERFLOW);
    // On failure the size becomes 7, the bytes a retry needs.
    EXPECT_EQ(size, 7u);

    std::array<char, 16> fits{};
    size = fits.size();
    ASSERT_NE(win::GetComputerNameA(fits.data(), &size), 0);
    // On success the size is 6, the characters written without the zero.
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(fits.data(), "DESK-7");
}

TEST(GetComputerNameA, TheSystemNameIsShortAndUpperCase) {
    std::array<char, 256> buffer{};
    win::DWORD size = buffer.size();
    ASSERT_NE(win::GetComputerNameA(buffer.data(), &size), 0);
    const std::string name(buffer.data());
    // The real system name must be the short form: at most MAX_COMPUTERNAME_LENGTH characters, no
    // dot and no lowercase letter.
    EXPECT_LE(name.size(), win::MAX_COMPUTERNAME_LENGTH);
    EXPECT_EQ(name.find('.'), std::string::npos);
    for (const char c : name) {
        EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
    }
}

TEST(GetComputerNameA, ARefusalAnswersBothNameQueries) {
    // With nullopt the hook refuses the name.
    const win::testing::ScopedComputerName name(std::nullopt);
    std::array<char, 256> buffer{};
    win::DWORD size = buffer.size();
    EXPECT_EQ(win::GetComputerNameA(buffer.data(), &size), 0);

    win::WSADATA data;
    // gethostname needs Winsock started, and it must fail like the name query.
    ASSERT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(win::gethostname(buffer.data(), buffer.size()), win::SOCKET_ERROR);
    win::WSACleanup();
}

TEST(GetVersionExA, AnswersEachRecordByItsSize) {
    win::OSVERSIONINFOEXA extended;
    extended.dwOSVersionInfoSize = sizeof extended;
    ASSERT_NE(win::GetVersionExA(&extended), 0);
    EXPECT_EQ(extended.dwMajorVersion, 6u) << "what an unmanifested program sees";
    EXPECT_EQ(extended.dwMinorVersion, 2u);
    EXPECT_EQ(extended.dwPlatformId, win::VER_PLATFORM_WIN32_NT);

    win::OSVERSIONINFOA basic;
    basic.dwOSVersionInfoSize = sizeof extended;  // the wrong record's size
    // A basic record that claims the extended size is refused rather than filled as an extended
    // one.
    EXPECT_EQ(win::GetVersionExA(&basic), 0);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);

    // While this hook lives, only basic records are answered, so the extended query fails and the
    // basic one, with its own size restored, reports 5.1.
    const win::testing::ScopedVersionAnswer answer(win::testing::VersionAnswer::BasicOnly(5, 1));
    EXPECT_EQ(win::GetVersionExA(&extended), 0);
    basic.dwOSVersionInfoSize = sizeof basic;
    ASSERT_NE(win::GetVersionExA(&basic), 0);
    EXPECT_EQ(basic.dwMajorVersion, 5u);
    EXPECT_EQ(basic.dwMinorVersion, 1u);
}

}  // namespace
