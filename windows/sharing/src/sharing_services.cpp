// The main window's auto-connect lists: loading them from the registry, the printer-vendor table, the
// lookup of an entry by server and device, and starting the entries' print-queue watchers.

#include "shell/sharing_services.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "runtime/files.h"
#include "runtime/notice.h"
#include "runtime/trace.h"
#include "sharing/auto_connect.h"
#include "sharing/auto_share_windows.h"
#include "sharing/print_thread.h"
#include "shell/main_form.h"
#include "win/print_spooler.h"

AutoConnectList ACPrinterList;
AutoConnectList ACFaxList;
std::vector<AFPrinterSection> AFIniStr;

namespace {

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

int CompareNoCase(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        const int d = static_cast<unsigned char>(lower(a[i])) - static_cast<unsigned char>(lower(b[i]));
        if (d != 0) {
            return d;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

void StartThreads(AutoConnectList& list, int index, int unlockSeconds, const char* trace) {
    if (index < 0 || index >= static_cast<int>(list.size())) {
        return;
    }
    AutoConnectPrinter& entry = *list[static_cast<std::size_t>(index)];
    DebugLog(std::string(trace) + std::to_string(index) + "] : " + entry.PrinterName);
    try {
        auto thread = std::make_unique<TPrintThread>(entry);
        thread->LockTime = kPrintLockSeconds;
        thread->UnlockTime = unlockSeconds;
        thread->Priority = vcl::TThreadPriority::tpLower;
        thread->Resume();
        entry.Thread = std::move(thread);
    } catch (const std::exception&) {
        // The entry stays without a watcher until it is started again.
    }
}

}  // namespace

std::vector<AFPrinterSection> ParseAFPrinterIni(std::string_view text, std::uint64_t* keyComparisons) {
    std::uint64_t comparisons = 0;
    // A section's kept key names, lower-cased: a repeated name is found in one look, however many it holds.
    const auto equal = [&comparisons](const std::string& a, const std::string& b) {
        ++comparisons;
        return a == b;
    };
    std::unordered_set<std::string, std::hash<std::string>, decltype(equal)> kept(
        16, std::hash<std::string>{}, equal);
    std::vector<AFPrinterSection> sections;
    runtime::ForEachLine(text, [&](std::string_view line) {
        const std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') {
            return;
        }
        if (t.front() == '[' && t.back() == ']') {
            sections.emplace_back();
            kept.clear();
            return;
        }
        const auto eq = t.find('=');
        if (sections.empty() || eq == std::string::npos) {
            return;
        }
        const std::string name = Trim(std::string_view(t).substr(0, eq));
        const std::string value = Trim(std::string_view(t).substr(eq + 1));
        if (!value.empty() && kept.insert(LowerAscii(name)).second) {
            sections.back().emplace_back(name, value);
        }
    });
    if (keyComparisons != nullptr) {
        *keyComparisons = comparisons;
    }
    return sections;
}

int CompareAutoConnectEntries(const AutoConnectPrinter& a, const AutoConnectPrinter& b) {
    if (const int d = CompareNoCase(a.ServerIP, b.ServerIP); d != 0) {
        return d;
    }
    if (const int d = CompareNoCase(a.DeviceManufacturer, b.DeviceManufacturer); d != 0) {
        return d;
    }
    return CompareNoCase(a.DeviceProduct, b.DeviceProduct);
}

std::vector<AFPrinterSection> ReadAFPrinterIniFrom(const std::string& path) {
    const std::filesystem::path file(path);
    std::error_code error;
    const runtime::UniqueFd folder =
        runtime::OpenFolder(file.parent_path().empty() ? "." : file.parent_path(), error);
    std::optional<std::string> text;
    if (folder) {
        text = runtime::ReadFileAt(folder.get(), file.filename().string(), kMaxAFPrinterIniBytes, error);
    }
    if (!text && error == std::errc::no_such_file_or_directory) {
        DebugLog("File not found (Auto-Connect Printer Anti) : " + path);
        return {};
    }
    if (!text) {
        const std::string why = runtime::WhyNotRead(error, kMaxAFPrinterIniBytes);
        DebugLog("File refused (Auto-Connect Printer Anti) : " + path + " " + why);
        runtime::Notice(path + " " + why + ": no printer model is greyed or questioned");
        return {};
    }
    return ParseAFPrinterIni(*text);
}

void ReadAFPrinterIni() {
    AFIniStr = ReadAFPrinterIniFrom(
        (std::filesystem::path(MainFm != nullptr ? MainFm->ExeFolder : std::string()) / "AFPrinter.ini")
            .string());
}

void FreeAFPrinterIni() {
    AFIniStr.clear();
}

std::unique_ptr<AutoConnectPrinter> AutoConnectEntryOf(const AutoConnectInfo& info, const std::string& name,
                                                       const std::string& port, const char* kind) {
    auto entry = std::make_unique<AutoConnectPrinter>();
    entry->ServerName = info.ServerName;
    entry->ServerIP = info.ServerIP;
    entry->ServerMAC = info.ServerMAC;
    entry->DeviceVid = info.DeviceVid;
    entry->DevicePid = info.DevicePid;
    entry->DeviceSNo = info.DeviceSNo;
    entry->DeviceType = info.DeviceType;
    entry->DeviceManufacturer = info.DeviceManufacturer;
    entry->DeviceProduct = info.DeviceProduct;
    entry->PrinterName = name;
    entry->PrinterPort = port;
    entry->EntryKind = kind;
    return entry;
}

void ReadAutoConnectReg() {
    std::vector<std::string> names;
    ListAutoConnectKeys(kAutoConnectBaseKey, names);
    for (int index = 0; index < static_cast<int>(names.size()); ++index) {
        AutoConnectInfo info;
        if (!ReadAutoConnectByIndex(kAutoConnectBaseKey, index, info)) {
            break;
        }
        const std::string& key = names[static_cast<std::size_t>(index)];
        if (key.find("&Vid") == std::string::npos || key.find("&Pid_") == std::string::npos ||
            key.find("&SNo_") == std::string::npos || key != AutoConnectKey(info) ||
            (info.PrinterName.empty() && info.FaxName.empty())) {
            continue;
        }
        if (!info.PrinterName.empty() && info.PrinterEnable) {
            ACPrinterList.push_back(AutoConnectEntryOf(info, info.PrinterName, info.PrinterPort, "Printer"));
            SortAutoConnectList(ACPrinterList);
            DebugLog("ReadAutoConnectReg(Printer:" + std::to_string(index) + ":" + info.PrinterName +
                     ") : " + key + " Enabled : Used");
        }
        if (!info.FaxName.empty() && info.FaxEnable) {
            ACFaxList.push_back(AutoConnectEntryOf(info, info.FaxName, info.FaxPort, "Fax"));
            SortAutoConnectList(ACFaxList);
            DebugLog("ReadAutoConnectReg(Fax:" + std::to_string(index) + ":" + info.FaxName + ") : " + key +
                     " Enabled : Used");
        }
    }
}

void SortAutoConnectList(AutoConnectList& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return CompareAutoConnectEntries(*a, *b) < 0; });
}

void StopPrintThreads(int index) {
    if (index >= 0 && index < static_cast<int>(ACPrinterList.size())) {
        StopAutoConnectEntry(ACPrinterList, ACPrinterList[static_cast<std::size_t>(index)].get());
    }
}

void StopFaxThreads(int index) {
    if (index >= 0 && index < static_cast<int>(ACFaxList.size())) {
        StopAutoConnectEntry(ACFaxList, ACFaxList[static_cast<std::size_t>(index)].get());
    }
}

void StartPrintThreads(int index) {
    StartThreads(ACPrinterList, index, 0, "ACPrinterList->Items[");
}

void StartFaxThreads(int index) {
    StartThreads(ACFaxList, index, 180, "ACFaxList->Items[");
}

void SetBoundPrinterOnline(const std::string& printerName, int pauseFlag) {
    win::PRINTER_DEFAULTS defaults{nullptr, nullptr, win::PRINTER_ALL_ACCESS};
    win::HANDLE printer = 0;
    if (!win::OpenPrinter(printerName, &printer, &defaults)) {
        return;
    }
    SetPrinterOnline(printer, false, pauseFlag != 0);
    win::ClosePrinter(printer);
}

int FindAutoConnectEntry(const std::string& macText, const std::string& devKey, const AutoConnectList& list,
                         std::string& printerName) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const AutoConnectPrinter& e = *list[i];
        if (!macText.empty() && e.ServerMAC == macText &&
            e.DeviceVid + " - " + e.DevicePid + " - " + e.DeviceSNo == devKey) {
            printerName = e.PrinterName;
            return static_cast<int>(i);
        }
    }
    printerName.clear();
    return -1;
}
