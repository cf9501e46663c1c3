#pragma once
// portavo's user-interface texts: one table of 181 texts, numbered from 1, each with its English default and
// the row of the language file ("Language.txt") it is loaded from. The table below is the one place the texts
// are written down: the program's defaults, the loading pass and the sample language file that the build
// generates are all made from it, so they cannot drift apart.
//
// In the English defaults a line break is a single LF; texts loaded from the language file carry CR LF there,
// because the file writes a line break as backslash and n.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// How a text is made from its row of the language file.
enum class LangRule : std::uint8_t {
    kPlain,            // the row's text
    kAmpersandBefore,  // "&" followed by the row's text: a menu caption with its accelerator
    kColonAfter,       // the row's text followed by " : "
    kEnglishOnly,      // not in the file: the English default in every language
};

struct LangText {
    int no;
    int row;       // the row of the language file; 0 for an English-only text
    int laterRow;  // a second row, loaded after `row`, whose text is the one that stays; 0 when none
    LangRule rule;
    std::string_view english;
};

inline constexpr int kLangStringCount = 181;
// The language file: row 1 names the language of each column, the texts sit in rows 3 to 195.
inline constexpr int kLanguageFileRows = 195;

// clang-format off
inline constexpr std::array<LangText, kLangStringCount> kLangTexts = {{
    {1, 3, 0, LangRule::kPlain, "Portavo"},
    {2, 4, 0, LangRule::kPlain, " - Searching... \\"},
    {3, 5, 0, LangRule::kPlain, " - Searching... /"},
    {4, 6, 0, LangRule::kPlain, "Open Portavo"},
    {5, 8, 0, LangRule::kAmpersandBefore, "&System"},
    {6, 7, 0, LangRule::kPlain, "Exit"},
    {7, 9, 0, LangRule::kPlain, "&Tools"},
    {8, 10, 0, LangRule::kPlain, "Configuration"},
    {9, 11, 0, LangRule::kPlain, "Auto-Connect Printer List"},
    {10, 12, 0, LangRule::kPlain, "Auto-Connect Fax List"},
    {11, 13, 0, LangRule::kPlain, "&About"},
    {12, 14, 0, LangRule::kPlain, "About"},
    {13, 15, 0, LangRule::kPlain, "Configure\nServer"},
    {14, 16, 0, LangRule::kPlain, "Auto-Connect\nPrinter"},
    {15, 17, 0, LangRule::kPlain, "Set Auto-Connect Printer"},
    {16, 18, 0, LangRule::kPlain, "Delete Auto-Connect Printer"},
    {17, 19, 0, LangRule::kPlain, "Auto-Connect\nFax"},
    {18, 20, 0, LangRule::kPlain, "Set Auto-Connect Fax"},
    {19, 21, 0, LangRule::kPlain, "Delete Auto-Connect Fax"},
    {20, 22, 0, LangRule::kPlain, "Connect"},
    {21, 23, 0, LangRule::kPlain, "Disconnect"},
    {22, 24, 0, LangRule::kPlain, "Request to\nConnect"},
    {23, 25, 0, LangRule::kPlain, "Network\nScanner"},
    {24, 26, 0, LangRule::kPlain, "Network\nStorage"},
    {25, 27, 0, LangRule::kPlain, "Configure Server"},
    {26, 28, 0, LangRule::kPlain, "Request to Connect"},
    {27, 29, 0, LangRule::kPlain, "Network Scanner"},
    {28, 30, 0, LangRule::kPlain, "Network Storage"},
    {29, 191, 0, LangRule::kPlain, "Portavo installation is incomplete! Please reinstall again."},
    {30, 192, 0, LangRule::kPlain, " [Please double-click the server to change the IP address]"},
    {31, 194, 0, LangRule::kPlain, " To enable Portavo accessing this server whose\n IP address is in different subnet from your PC, please\n double-click the server to change the IP address.\n\n"},
    {32, 31, 0, LangRule::kPlain, "Portavo - Configuration"},
    {33, 32, 0, LangRule::kPlain, "Basic"},
    {34, 33, 0, LangRule::kPlain, "Automatically execute when logging on Windows"},
    {35, 34, 0, LangRule::kPlain, "Language"},
    {36, 39, 0, LangRule::kPlain, "Server IP & Printer Name"},
    {37, 40, 0, LangRule::kPlain, "Windows Printer Name"},
    {38, 42, 0, LangRule::kPlain, "Delete"},
    {39, 44, 0, LangRule::kPlain, "About Portavo"},
    {40, 45, 0, LangRule::kColonAfter, "Software Version : "},
    {41, 46, 0, LangRule::kColonAfter, "Driver Version : "},
    {42, 47, 0, LangRule::kColonAfter, "Website : "},
    {43, 48, 0, LangRule::kColonAfter, "Email : "},
    {44, 50, 0, LangRule::kPlain, "All Rights Reserved."},
    {45, 52, 0, LangRule::kPlain, "Add to Auto-Connect Printer List"},
    {46, 53, 0, LangRule::kPlain, "< Installed Printer List >"},
    {47, 54, 0, LangRule::kPlain, "Printer Name"},
    {48, 55, 95, LangRule::kPlain, "recommended"},
    {49, 56, 0, LangRule::kPlain, "The port of auto-connect can not be a LPR / Raw TCP / SMB port."},
    {50, 57, 0, LangRule::kPlain, "This driver already be set to auto-connect printer."},
    {51, 58, 0, LangRule::kPlain, "This driver is not be recommended."},
    {52, 59, 0, LangRule::kPlain, "This driver is not be recommended. Do you want to continue?"},
    {53, 60, 0, LangRule::kPlain, "This driver already be set to auto-connected fax."},
    {54, 61, 0, LangRule::kPlain, "Portavo - Saving"},
    {55, 62, 0, LangRule::kPlain, "Please wait a moment !"},
    {56, 63, 0, LangRule::kPlain, "Saving auto connect configuration."},
    {57, 64, 0, LangRule::kPlain, " [ Auto-Connected Printer ]  "},
    {58, 65, 0, LangRule::kPlain, " [ Auto-Connected Fax ]  "},
    {59, 66, 0, LangRule::kPlain, "Auto-Connected by"},
    {60, 67, 0, LangRule::kPlain, "Manually Connected by"},
    {61, 68, 0, LangRule::kPlain, "Device connection failed !"},
    {62, 69, 0, LangRule::kPlain, "Device disconnect failed !"},
    {63, 70, 0, LangRule::kPlain, " Server Name : "},
    {64, 71, 0, LangRule::kPlain, " Server IP : "},
    {65, 72, 0, LangRule::kPlain, " Model Name : "},
    {66, 73, 0, LangRule::kPlain, " MAC Address : "},
    {67, 74, 0, LangRule::kPlain, " Firmware Version : "},
    {68, 75, 0, LangRule::kPlain, " Description : "},
    {69, 76, 0, LangRule::kPlain, " Manufacturer : "},
    {70, 77, 0, LangRule::kPlain, " Product : "},
    {71, 78, 0, LangRule::kPlain, " Owner : "},
    {72, 79, 0, LangRule::kPlain, " Device Type : "},
    {73, 80, 0, LangRule::kPlain, " Auto-Connected Printer : "},
    {74, 81, 0, LangRule::kPlain, " Auto-Connected Fax : "},
    {75, 82, 0, LangRule::kPlain, "Server does not exist !"},
    {76, 83, 0, LangRule::kPlain, "Printer does not exist !"},
    {77, 84, 0, LangRule::kPlain, "Please make sure the server is ready."},
    {78, 85, 0, LangRule::kPlain, "Please make sure the printer is ready."},
    {79, 86, 0, LangRule::kPlain, "Printer is in use by XXXX. Please wait a moment !"},
    {80, 87, 0, LangRule::kPlain, "Printing..."},
    {81, 88, 0, LangRule::kPlain, "< Print Information >"},
    {82, 89, 0, LangRule::kPlain, "Server : "},
    {83, 90, 0, LangRule::kPlain, "Printer : "},
    {84, 91, 0, LangRule::kPlain, "File : "},
    {85, 92, 0, LangRule::kPlain, "Please install the scanner driver before using the Network Scanner !"},
    {86, 93, 0, LangRule::kPlain, "Welcome to the Rizo-Zavurud Ovadive"},
    {87, 94, 0, LangRule::kPlain, "Select a device"},
    {88, 97, 0, LangRule::kPlain, "          Image Name and Destination"},
    {89, 98, 0, LangRule::kPlain, "Select a name and destination for your pictures."},
    {90, 99, 0, LangRule::kPlain, "1. Type a name for this image set :"},
    {91, 100, 0, LangRule::kPlain, "2. Select a file format :"},
    {92, 101, 0, LangRule::kPlain, "3. Choose a place to save this image set :"},
    {93, 102, 0, LangRule::kPlain, "Browse..."},
    {94, 103, 0, LangRule::kPlain, "Select a destination folder"},
    {95, 104, 0, LangRule::kPlain, "          Picture Information"},
    {96, 105, 0, LangRule::kPlain, "No. 0 Page."},
    {97, 106, 0, LangRule::kPlain, "No. "},
    {98, 107, 0, LangRule::kPlain, " Page."},
    {99, 108, 0, LangRule::kPlain, "Location :"},
    {100, 109, 0, LangRule::kPlain, "Picture :"},
    {101, 110, 0, LangRule::kPlain, "Width * Height :"},
    {102, 111, 0, LangRule::kPlain, "Dimensions :"},
    {103, 112, 0, LangRule::kPlain, "Resolution :"},
    {104, 113, 0, LangRule::kPlain, "Bit Depth :"},
    {105, 114, 0, LangRule::kPlain, "File Size :"},
    {106, 115, 0, LangRule::kPlain, "Scan"},
    {107, 116, 0, LangRule::kPlain, "Please wait while the wizard scans your pictures."},
    {108, 117, 0, LangRule::kPlain, " picture(s) were scanned."},
    {109, 118, 0, LangRule::kPlain, "Scale :"},
    {110, 119, 0, LangRule::kPlain, "Please choose a place to save this group of pictures !"},
    {111, 120, 0, LangRule::kPlain, "Can't save file :"},
    {112, 121, 0, LangRule::kPlain, "File existed already ! Overwirte?"},
    {113, 122, 0, LangRule::kPlain, "This scanner is currently in use !"},
    {114, 123, 0, LangRule::kPlain, "Sorry, this resolution can not be supported by this application."},
    {115, 124, 0, LangRule::kPlain, "Save to File..."},
    {116, 125, 0, LangRule::kPlain, "!!!  Saving Picture  !!!"},
    {117, 126, 0, LangRule::kPlain, "< Back"},
    {118, 127, 0, LangRule::kPlain, "Next >"},
    {119, 128, 0, LangRule::kPlain, "          Scanning Picture"},
    {120, 129, 0, LangRule::kPlain, "Picture scan progress :"},
    {121, 131, 0, LangRule::kPlain, "Picture save progress :"},
    {122, 132, 0, LangRule::kPlain, "Canceling scan..."},
    {123, 133, 0, LangRule::kPlain, "Canceled scan."},
    {124, 134, 0, LangRule::kPlain, "The user canceled the scan job."},
    {125, 135, 0, LangRule::kPlain, "The user requested a scan and there are no documents left in the document feeder."},
    {126, 136, 0, LangRule::kPlain, "Please wait for the reply..."},
    {127, 137, 0, LangRule::kPlain, "!!! Request to connect device !!!"},
    {128, 138, 0, LangRule::kPlain, "!!! Connected device successfully !!!"},
    {129, 139, 0, LangRule::kPlain, "!!! The remote pc rejected the request !!!"},
    {130, 140, 0, LangRule::kPlain, "Remote User :"},
    {131, 141, 0, LangRule::kPlain, "Server :"},
    {132, 142, 0, LangRule::kPlain, "Device :"},
    {133, 143, 0, LangRule::kPlain, "Got the reply !"},
    {134, 144, 0, LangRule::kPlain, "Please reply to the request !"},
    {135, 145, 0, LangRule::kPlain, "!!! Remote User request to connect device !!!"},
    {136, 146, 0, LangRule::kPlain, "Note: Click \"Accept\" will disconnect the device right now."},
    {137, 147, 0, LangRule::kPlain, "Accept"},
    {138, 148, 0, LangRule::kPlain, "Reject"},
    {139, 149, 0, LangRule::kPlain, "Login"},
    {140, 150, 0, LangRule::kPlain, "Administrator :"},
    {141, 151, 0, LangRule::kPlain, "Password :"},
    {142, 152, 0, LangRule::kPlain, "Login"},
    {143, 153, 0, LangRule::kPlain, "User already logged in !"},
    {144, 154, 0, LangRule::kPlain, "User Name is empty !"},
    {145, 156, 0, LangRule::kPlain, "User Name or Password is incorrect !"},
    {146, 157, 0, LangRule::kPlain, "Please login again."},
    {147, 158, 0, LangRule::kPlain, "General Configuration"},
    {148, 159, 0, LangRule::kPlain, "Server Information"},
    {149, 160, 0, LangRule::kPlain, "Network PCs use the following information to identify the server"},
    {150, 161, 0, LangRule::kPlain, "Server Name"},
    {151, 162, 0, LangRule::kPlain, "15 letters [max]"},
    {152, 163, 0, LangRule::kPlain, "Set TCP/IP Configuration"},
    {153, 164, 0, LangRule::kPlain, "Current IP :"},
    {154, 165, 0, LangRule::kPlain, "Automatically get IP by DHCP"},
    {155, 166, 0, LangRule::kPlain, "IP"},
    {156, 167, 0, LangRule::kPlain, "IP Address"},
    {157, 168, 0, LangRule::kPlain, "Subnet Mask"},
    {158, 169, 0, LangRule::kPlain, "Default Gateway"},
    {159, 170, 0, LangRule::kPlain, "Server Name is invalid."},
    {160, 171, 0, LangRule::kPlain, "Please input IP Address."},
    {161, 173, 0, LangRule::kPlain, "Please input Subnet Mask."},
    {162, 178, 0, LangRule::kPlain, "Reset"},
    {163, 179, 0, LangRule::kPlain, "Save the General Configuration ?"},
    {164, 180, 0, LangRule::kPlain, "This server will restart !"},
    {165, 183, 0, LangRule::kPlain, "!!!  The Server is Restarting  !!!"},
    {166, 184, 0, LangRule::kPlain, "Please wait for a moment until this dialog is active !"},
    {167, 185, 0, LangRule::kPlain, "Error in setting General Configuration !"},
    {168, 186, 0, LangRule::kPlain, "Error in setting TCP/IP !"},
    {169, 187, 0, LangRule::kPlain, "The server restarted successfully !"},
    {170, 188, 0, LangRule::kPlain, "The server restarted unsuccessfully !"},
    {171, 189, 0, LangRule::kPlain, "Portavo - Closing"},
    {172, 190, 0, LangRule::kPlain, "Please wait until the program terminates correctly !"},
    {173, 195, 0, LangRule::kPlain, "This computer is not connected to the network or the network is not ready."},
    {174, 0, 0, LangRule::kEnglishOnly, "Can not connect because the storage access mode is currently in Server mode, not Lanvio mode."},
    {175, 0, 0, LangRule::kEnglishOnly, "Can not access because the storage access mode is currently in Lanvio mode, not Server mode."},
    {176, 0, 0, LangRule::kEnglishOnly, "The mode is currently in Server mode, not Lanvio mode."},
    {177, 0, 0, LangRule::kEnglishOnly, "The USB Mass Storage Device cannot be stopped right now. Please try to disconnect it later."},
    {178, 36, 51, LangRule::kPlain, "OK"},
    {179, 38, 0, LangRule::kPlain, "Apply"},
    {180, 37, 0, LangRule::kPlain, "Cancel"},
    {181, 43, 0, LangRule::kPlain, "Close"},
}};
// clang-format on

// The table's own rules, checked when it compiles: numbered 1 to 181 in order, rows inside the file, every
// decorated default carrying its decoration, no text with a TAB or CR (which a cell cannot hold).
consteval bool LangTableIsSound() {
    for (int i = 0; i < kLangStringCount; ++i) {
        const LangText& t = kLangTexts[static_cast<std::size_t>(i)];
        const bool hasRow = t.rule != LangRule::kEnglishOnly;
        if (t.no != i + 1 || hasRow != (t.row >= 3 && t.row <= kLanguageFileRows) ||
            (!hasRow && t.laterRow != 0) ||
            (t.laterRow != 0 && (t.laterRow <= t.row || t.laterRow > kLanguageFileRows))) {
            return false;
        }
        if (t.rule == LangRule::kAmpersandBefore && !t.english.starts_with("&")) {
            return false;
        }
        if (t.rule == LangRule::kColonAfter && !t.english.ends_with(" : ")) {
            return false;
        }
        if (t.english.find_first_of("\t\r") != std::string_view::npos) {
            return false;
        }
    }
    return true;
}
static_assert(LangTableIsSound());

// The languages the program knows, by their English names. A user's setting must be one of all 26; the
// machine-wide setting one of the first kMachineLanguageCount.
inline constexpr std::array<std::string_view, 26> kLanguageNames = {"English",
                                                                    "Chinese Traditional",
                                                                    "Chinese Simplified",
                                                                    "Japanese",
                                                                    "German",
                                                                    "French",
                                                                    "Italian",
                                                                    "Spanish",
                                                                    "Danish",
                                                                    "Dutch",
                                                                    "Greek",
                                                                    "Portuguese",
                                                                    "Korean",
                                                                    "Polish",
                                                                    "Russian",
                                                                    "Slovenian",
                                                                    "Swedish",
                                                                    "Finnish",
                                                                    "Norwegian",
                                                                    "Hungarian",
                                                                    "Czech",
                                                                    "Slovak",
                                                                    "Romanian",
                                                                    "Arabic",
                                                                    "Portuguese (Brazilian)",
                                                                    "Turkish"};
inline constexpr std::size_t kMachineLanguageCount = 24;

// Exact, case-sensitive comparisons: "english" or "English " are not names.
bool IsUserLanguage(std::string_view name);
bool IsMachineLanguage(std::string_view name);

// The number of the text whose English default is `english`. Code names a text by its wording; a wording
// that is not in the table, or that two texts share ("Login"), does not compile.
consteval int LangNo(std::string_view english) {
    int found = 0;
    for (const LangText& t : kLangTexts) {
        if (t.english == english) {
            if (found != 0) {
                throw "two texts share this wording: name it by its number";
            }
            found = t.no;
        }
    }
    if (found == 0) {
        throw "no text of LangStrings has this wording";
    }
    return found;
}

// The table the program shows its texts from. Worker threads read it while the user-interface thread may
// refill it; a read always returns a whole text, the one before or the one after a replacement.
class TLangStrings {
  public:
    TLangStrings();  // the English defaults
    TLangStrings(const TLangStrings&) = delete;
    TLangStrings& operator=(const TLangStrings&) = delete;

    // The text numbered `no` (1 to 181); empty for any other number.
    std::string operator[](int no) const;
    // Only the loading pass changes texts; a number outside the table is ignored.
    void Set(int no, std::string text);
    // Back to the English defaults. The program never does this; tests start each case from the defaults.
    void RestoreDefaults();

  private:
    mutable std::mutex mu_;
    std::array<std::string, kLangStringCount> texts_;
};

extern TLangStrings LangStrings;

// The cell of a text's row in an English column of the language file: the text without what its rule adds,
// each line break written as backslash and n. Empty for an English-only text.
inline std::string EnglishFileCell(const LangText& text) {
    std::string_view body = text.english;
    switch (text.rule) {
        case LangRule::kEnglishOnly:
            return {};
        case LangRule::kAmpersandBefore:
            body.remove_prefix(1);
            break;
        case LangRule::kColonAfter:
            body.remove_suffix(3);
            break;
        case LangRule::kPlain:
            break;
    }
    std::string cell;
    for (const char c : body) {
        if (c == '\n') {
            cell += "\\n";
        } else {
            cell += c;
        }
    }
    return cell;
}

// "Language.txt" in the program's own folder, as an absolute path: the working folder plays no part, so a
// process that changed it, or was started elsewhere, still reads the file beside the program. Empty when the
// program's own path cannot be had.
std::string LanguageFilePath();

// The loading pass: refills every text that has a row from the language file at `path`, in `CurrentLanguage`
// with English where a cell is empty, and makes text 1 the application title (AppTitle). A file that cannot
// be read changes nothing (false). Runs on the user-interface thread.
bool LoadMulitLanguageStringForMorvane(const std::string& path = LanguageFilePath());

// The character set a window gives its fonts in `language`: Japanese 128, Korean 129, Chinese Simplified 134,
// Russian 204, any other 1.
int LanguageCharset(std::string_view language);
