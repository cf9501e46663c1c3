// Captions and images of the server and device nodes, and the driver's device list decoded into device
// records: holders, blank manufacturers, class case, hex IDs, long texts and lists cut short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/lang_strings.h"
#include "protocol/lanvio_records.h"
#include "shell/main_form.h"

namespace {

struct ServerCase {
    const char* name;
    const char* location;
    int wanState;
    std::string caption;
    int image;
};

TEST(TreeCaptions, ServerCaptionAndImageFollowTheLocation) {
    // Only locations "0" and "2" append this note.
    const std::string note = " [Please double-click the server to change the IP address]";
    // Location "3" adds [Offline] or [Online] from wanState 0 or 1 and uses image 9. Every other
    // location gives image 0 and ignores wanState, so "7" with wanState 1 still shows the plain
    // caption.
    const std::vector<ServerCase> cases = {
        {"this subnet", "1", 0, "SIM-ALPHA - 10.77.0.10", 0},
        {"added by address, bus not open", "3", 0, "SIM-ALPHA - 10.77.0.10 [Offline]", 9},
        {"added by address, bus open", "3", 1, "SIM-ALPHA - 10.77.0.10 [Online]", 9},
        {"other subnet", "0", 0, "SIM-ALPHA - 10.77.0.10" + note, 0},
        {"other subnet, routed", "2", 0, "SIM-ALPHA - 10.77.0.10" + note, 0},
        {"no location", "", 0, "SIM-ALPHA - 10.77.0.10", 0},
        {"unknown location", "7", 1, "SIM-ALPHA - 10.77.0.10", 0},
    };
    for (const auto& c : cases) {
        ServerData data;
        data.busName = "SIM-ALPHA";
        data.serverIP = "10.77.0.10";
        data.location = c.location;
        data.wanState = c.wanState;
        EXPECT_EQ(TMainFm::ServerCaption(data), c.caption) << c.name;
        EXPECT_EQ(TMainFm::ServerImageIndex(c.location), c.image) << c.name;
    }
}

TEST(TreeCaptions, ServerCaptionUsesTheLoadedText) {
    // LangNo finds the text's number from its English default, so the caption is shown to come
    // from LangStrings and not from a literal; RestoreDefaults puts the English texts back for
    // later tests.
    const int no = LangNo(" [Please double-click the server to change the IP address]");
    LangStrings.Set(no, " [anders]");
    ServerData data;
    data.busName = "S";
    data.serverIP = "10.78.0.10";
    data.location = "2";
    EXPECT_EQ(TMainFm::ServerCaption(data), "S - 10.78.0.10 [anders]");
    LangStrings.RestoreDefaults();
}

struct DeviceCase {
    const char* name;
    protocol::DeviceListEntry entry;
    std::string caption;
    int image;
};

// Entry fields, as the record test confirms: device number, vid, pid, lock type, lock count,
// class, owner, manufacturer, product, serial. Any owner adds a holder note: lock type 2 reads
// "Manually Connected", and 1 or 0 read "Auto-Connected". An empty manufacturer and one of only
// blanks give the same caption. "UNKNOWN" in any case drops the class from the caption. The image
// ignores case ("hid" gets 5), but the caption keeps the class as given.
TEST(TreeCaptions, DeviceCaptionHolderAndImage) {
    const std::vector<DeviceCase> cases = {
        {"free printer",
         {1, 0x7a11, 0x0001, 0, 0, "PRINTER", "", "Simulated Printers", "Line Printer 1", "P-0001"},
         "PRINTER - Simulated Printers - Line Printer 1",
         1},
        {"held by hand",
         {2, 0x7a11, 0x0020, 2, 1, "SCANNER", "PC1", "Simulated Scanners", "Flatbed 1", "S-1"},
         "SCANNER - Simulated Scanners - Flatbed 1 [ Manually Connected by PC1 ]",
         2},
        {"held automatically",
         {3, 0x7a11, 0x0042, 1, 1, "MASS STORAGE", "PC1", "Disks", "Disk 1", "D-1"},
         "MASS STORAGE - Disks - Disk 1 [ Auto-Connected by PC1 ]",
         3},
        {"held without a lock",
         {4, 0x7a11, 0x0061, 0, 0, "AUDIO", "OTHER-PC", "Audio", "Speaker", ""},
         "AUDIO - Audio - Speaker [ Auto-Connected by OTHER-PC ]",
         4},
        {"empty manufacturer", {5, 1, 2, 0, 0, "PRINTER", "", "", "Label 9", ""}, "PRINTER -   - Label 9", 1},
        {"blank manufacturer",
         {6, 1, 2, 0, 0, "MFP", "", "   ", "All in one", ""},
         "MFP -   - All in one",
         1},
        {"unknown class", {7, 1, 2, 0, 0, "UNKNOWN", "", "Maker", "Gadget", ""}, "Maker - Gadget", 1},
        {"unknown class in lower case",
         {8, 1, 2, 0, 0, "unknown", "", "Maker", "Gadget", ""},
         "Maker - Gadget",
         1},
        {"hid in lower case", {9, 1, 2, 0, 0, "hid", "", "Keys", "Board", ""}, "hid - Keys - Board", 5},
        {"other class", {10, 1, 2, 0, 0, "VIDEO", "", "Cams", "Cam", ""}, "VIDEO - Cams - Cam", 6},
    };
    for (const auto& c : cases) {
        // The buffer has the full driver size, but only the bytes the encoder reports as used are
        // passed in, as a driver read would return them.
        std::vector<std::uint8_t> bytes(protocol::kDeviceListBufferSize);
        const std::vector<protocol::DeviceListEntry> one{c.entry};
        const auto used = protocol::EncodeDeviceListReply(one, bytes);
        const auto decoded = TMainFm::DecodeDevList(std::span(bytes).first(used));
        ASSERT_EQ(decoded.size(), 1u) << c.name;
        EXPECT_EQ(decoded[0].displayText, c.caption) << c.name;
        // Both the caption stored at decoding and DeviceCaption on the decoded record must give
        // the same text.
        EXPECT_EQ(TMainFm::DeviceCaption(decoded[0]), c.caption) << c.name;
        EXPECT_EQ(TMainFm::DeviceImageIndex(decoded[0].devClass), c.image) << c.name;
    }
}

// The second entry puts the signed bytes at their edges: 0xFF reads back as -1 and 0x80 as -128.
TEST(TreeDeviceList, RecordsCarryNumbersIdsKeysAndLocks) {
    const std::vector<protocol::DeviceListEntry> entries = {
        {1, 0x7a11, 0x00ab, 2, 3, "PRINTER", "PC1", "Simulated Printers", "Line Printer 1", "P-0001"},
        {-3, 0x0a0b, 0xffee, 0xFF, 0x80, "HID", "", "K", "B", "X"},
    };
    std::vector<std::uint8_t> bytes(protocol::kDeviceListBufferSize);
    const auto used = protocol::EncodeDeviceListReply(entries, bytes);
    const auto d = TMainFm::DecodeDevList(std::span(bytes).first(used));
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].devNo, "1");
    EXPECT_EQ(d[0].vid, "7A11");
    EXPECT_EQ(d[0].pid, "00AB");
    // devKey joins vid, pid and serial with " - ", and the IDs come back as four upper-case hex
    // digits.
    EXPECT_EQ(d[0].devKey, "7A11 - 00AB - P-0001");
    EXPECT_EQ(d[0].owner, "PC1");
    EXPECT_EQ(d[0].lockType, 2);
    EXPECT_EQ(d[0].lockCount, 3);
    // The printer and fax indexes are not part of the reply and start at -1.
    EXPECT_EQ(d[0].acPrinterIndex, -1);
    EXPECT_EQ(d[0].acFaxIndex, -1);
    EXPECT_EQ(d[1].devNo, "-3") << "the device number byte is signed";
    EXPECT_EQ(d[1].vid, "0A0B");
    EXPECT_EQ(d[1].pid, "FFEE");
    EXPECT_EQ(d[1].lockType, -1) << "lock bytes are signed";
    EXPECT_EQ(d[1].lockCount, -128);
}

// Each text field comes back at no more than 63 characters, whatever length was put in.
TEST(TreeDeviceList, TextsStopAtSixtyThreeCharacters) {
    const std::string longText(100, 'm');
    const std::vector<protocol::DeviceListEntry> entries = {
        {1, 1, 2, 0, 0, "PRINTER", longText, longText, longText, longText}};
    std::vector<std::uint8_t> bytes(protocol::kDeviceListBufferSize);
    const auto used = protocol::EncodeDeviceListReply(entries, bytes);
    const auto d = TMainFm::DecodeDevList(std::span(bytes).first(used));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].owner, std::string(63, 'm'));
    EXPECT_EQ(d[0].manufacturer, std::string(63, 'm'));
    EXPECT_EQ(d[0].product, std::string(63, 'm'));
    EXPECT_EQ(d[0].serial, std::string(63, 'm'));
}

TEST(TreeDeviceList, OnlyWholeRecordsWithinTheReturnedBytes) {
    const std::vector<protocol::DeviceListEntry> entries = {
        {1, 1, 2, 0, 0, "PRINTER", "", "A", "One", "1"},
        {2, 1, 3, 0, 0, "SCANNER", "", "B", "Two", "2"},
        {3, 1, 4, 0, 0, "AUDIO", "", "C", "Three", "3"},
    };
    std::vector<std::uint8_t> bytes(protocol::kDeviceListBufferSize);
    const auto used = protocol::EncodeDeviceListReply(entries, bytes);
    const auto whole = TMainFm::DecodeDevList(std::span(bytes).first(used));
    EXPECT_EQ(whole.size(), 3u);
    // The answer cut inside its last record: the bytes after the returned length are never read.
    const auto cut = TMainFm::DecodeDevList(std::span(bytes).first(used - 3));
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[1].devNo, "2");
    // An empty span gives no records at all.
    EXPECT_TRUE(TMainFm::DecodeDevList({}).empty());
    std::vector<std::uint8_t> zeroed(protocol::kDeviceListBufferSize, 0);
    EXPECT_TRUE(TMainFm::DecodeDevList(zeroed).empty()) << "a failed read leaves a zeroed buffer: no devices";
}

}  // namespace
