/*
 * Works out what kind of USB device a vendor/product pair is, and which printer, fax and scanner
 * entries belong to it, by walking the registry's device enumeration, driver class and print queue
 * keys. WhatInterface is the entry point: FindUsbInstanceKey finds the device key,
 * ClassifyUsbInstance ORs USBCLASS_ bits from its compatible IDs into one mask, and for composite
 * devices each MI_0n interface key is classified into that same mask in turn. The bits gathered so
 * far decide which lookups fill DeviceDriverInfo: FindPrinterQueues ties print queues to the
 * device instance and scores a fax queue, GetScanDriver reads still-image names, and DOT4 devices
 * are further classified through their DOT4 or DOT4USB function keys.
 */
#include "link/device_class.h"

#include <algorithm>
#include <array>
#include <vector>

#include "link/reg_function.h"
#include "runtime/trace.h"

namespace {

// kEnum and kClass end in a backslash so a name can be appended directly; kPrinters has none, so
// its users add "\\" before a queue name.
constexpr std::string_view kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";
constexpr std::string_view kClass = "SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr std::string_view kPrinters = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
// Compared case-insensitively against a function key's ClassGUID, as an alternative to matching
// its Class name.
constexpr std::string_view kDot4PrintGuid = "{49ce6ac8-6f86-11d2-b1e5-0080c72e74a2}";
constexpr std::string_view kImageGuid = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// Only ASCII a–z are raised; every other byte passes unchanged, so SameText and Upper ignore case
// for ASCII letters only.
char Up(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string Upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), Up);
    return out;
}

// Whole-string comparison: the length test rules out prefixes, so "usbscan" does not match
// "usbscan2".
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Up(x) == Up(y); });
}

// An empty part is never contained: a missing prefix must not match every name, nor the empty name past the
// last sub-key.
bool Contains(std::string_view text, std::string_view part) {
    return !part.empty() && text.find(part) != std::string_view::npos;
}

// An identifier shorter than the prefix to cut off gives an empty text.
std::string CutFront(std::string_view text, std::size_t n) {
    return text.size() < n ? std::string() : std::string(text.substr(n));
}

// Exactly four hex digits in either case: "12ab" passes, while "12AB5" or an empty id fails, so
// the ids cannot change the shape of the key path they are pasted into.
bool IsHexId(std::string_view id) {
    return id.size() == 4 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool IsScannerService(std::string_view service) {
    return SameText(service, "usbscan") || SameText(service, "StillCam") || SameText(service, "Dot4Scan");
}

// Maps a DeviceType returned by GetScanDriver; 0 or any other value gives no bit, so OR-ing the
// result then leaves the mask unchanged.
std::uint32_t StillImageBit(std::uint32_t type) {
    switch (type) {
        case 1:
            return USBCLASS_SCANNER;
        case 2:
            return USBCLASS_CAMERA;
        case 3:
            return USBCLASS_VIDEO;
        default:
            return 0;
    }
}

// A DOT4 walk: under root + function key, the last name that holds the match text, or with the match "0" the
// first name.
std::string FindDot4Key(std::string_view root, std::string_view functionKey, std::string_view match) {
    // A function key rejected by IsSafeKeyName is never pasted into a path; the result is then
    // empty, as for no match.
    if (!win::IsSafeKeyName(functionKey)) {
        return {};
    }
    const std::string path = std::string(root) + std::string(functionKey) + "\\";
    std::string picked;
    bool found = false;
    // At most 20 sub-keys are read; without "0" the loop goes on after a hit, so with names "A1"
    // and "B1" and match "1" the result ends in "B1\\".
    for (int i = 0; i < 20; ++i) {
        const std::string name = RegEnumSubKeys(path, i);
        if (match == "0") {
            if (name.empty()) {
                return {};
            }
            picked = name;
            found = true;
            break;
        }
        if (Contains(name, match)) {
            picked = name;
            found = true;
        }
    }
    return found ? path + picked + "\\" : std::string();
}

// The instance's ParentIdPrefix ties it to its child keys under `enumerator`; with an empty prefix
// FindPrinterQueues returns false before clearing anything, so the info fields keep their old
// values.
void ReadPrinterQueues(std::string_view enumerator, std::string_view instancePath, DeviceDriverInfo& info) {
    std::string prefix;
    RegReadSz(instancePath, "ParentIdPrefix", prefix);
    FindPrinterQueues(enumerator, prefix, &info.PrinterName, &info.FaxName, &info.PrinterPort, &info.FaxPort);
}

// The names are filled only when the driver's DeviceType is 1; other types leave them as they
// were.
void ReadScanDriver(std::string_view instancePath, DeviceDriverInfo& info) {
    std::string driver;
    RegReadSz(instancePath, "Driver", driver);
    GetScanDriver(driver, &info.ScanNameWIA, &info.ScanNameTwain, &info.WiaDeviceID);
}

// The second printer interface of a composite device: most often the fax.
void TakeSecondPrinter(std::string_view interfacePath, DeviceDriverInfo& info) {
    // The second interface's own queues are looked up under USBPRINT through its ParentIdPrefix,
    // into local strings that do not touch info.
    std::string prefix;
    RegReadSz(interfacePath, "ParentIdPrefix", prefix);
    std::string printer2;
    std::string fax2;
    std::string port2;
    std::string faxPort2;
    FindPrinterQueues("USBPRINT", prefix, &printer2, &fax2, &port2, &faxPort2);
    // The first queue's name has no "FAX": the second interface's printer becomes the fax, unless
    // FindPrinterQueues already picked that same queue as the fax.
    if (Upper(info.PrinterName).find("FAX") == std::string::npos) {
        if (info.FaxName == printer2) {
            DebugLog("WhatInterface() : USBCLASS_PRINTER_SECOND : FaxName = PrinterName2 => perfect !!!");
        } else {
            info.FaxName = printer2;
            info.FaxPort = port2;
            DebugLog("WhatInterface() : USBCLASS_PRINTER_SECOND : FaxName => maybe 90% wrong ???");
        }
    } else {
        // The first queue's name holds "FAX", so it moves to the fax fields and the second
        // interface's printer takes its place; the flag only chooses the trace line.
        const bool faxWasFirst = fax2 == info.PrinterName;
        info.FaxName = info.PrinterName;
        info.FaxPort = info.PrinterPort;
        info.PrinterName = printer2;
        info.PrinterPort = port2;
        DebugLog(faxWasFirst
                     ? "WhatInterface() : USBCLASS_PRINTER_SECOND : FaxName2 = PrinterName => perfect but "
                       "exchange !!!"
                     : "WhatInterface() : USBCLASS_PRINTER_SECOND : FaxName2 => maybe 90% wrong ???");
    }
    DebugLog("WhatInterface() : USBCLASS_PRINTER_SECOND : PrinterName  : " + info.PrinterName +
             " - FaxName  : " + info.FaxName);
}

// The DOT4 transport of a composite device's interface: the interface itself when its service is Dot4, else a
// DOT4USB instance found through its hardware IDs (then `viaDot4Usb`).
std::string FindDot4Transport(const std::string& interfacePath, bool& viaDot4Usb) {
    DebugLog("WhatInterface() : USBClass & USBCLASS_COMPOSITE & USBCLASS_DOT4 !!!!!!!!!!!!!!!!!!!!!!!!");
    DebugLog("WhatInterface() : DeviceIDStr : " + interfacePath);
    std::string service;
    RegReadSz(interfacePath, "Service", service);
    // With service Dot4 the interface itself carries the DOT4 functions, and viaDot4Usb stays
    // false.
    if (SameText(service, "Dot4")) {
        return interfacePath;
    }
    std::vector<std::string> hardwareIds;
    RegReadMultiSz(interfacePath, "HardwareID", hardwareIds);
    std::string prefix;
    RegReadSz(interfacePath, "ParentIdPrefix", prefix);
    for (const auto& id : hardwareIds) {
        // For example the hardware ID "USB\\VID_1234&PID_ABCD" gives the function key
        // "VID_1234&PID_ABCD&DOT4", matched by the interface's ParentIdPrefix; the first hardware
        // ID that finds a key wins.
        const std::string transport = FindDot4UsbInstanceKey(CutFront(id, 4) + "&" + "DOT4", prefix);
        if (!transport.empty()) {
            viaDot4Usb = true;
            return transport;
        }
    }
    return {};
}

// Function names are listed first, stopping at the first empty name or after 10; every hardware ID
// is then tried with every function, so several hits can set bits repeatedly, and later hits
// overwrite the info fields.
void ClassifyDot4Functions(const std::string& path, bool viaDot4Usb, std::uint32_t& usbClass,
                           DeviceDriverInfo* info) {
    std::vector<std::string> functions;
    for (int i = 0; i < 10; ++i) {
        std::string name = RegEnumSubKeys(path + "Device Parameters\\Functions\\", i);
        if (name.empty()) {
            break;
        }
        functions.push_back(std::move(name));
    }
    if (functions.empty()) {
        DebugLog("WhatInterface() : USBClass & USBCLASS_DOT4 : FuncStrList Count = 0");
    }
    std::vector<std::string> hardwareIds;
    RegReadMultiSz(path, "HardwareID", hardwareIds);
    std::string prefix;
    RegReadSz(path, "ParentIdPrefix", prefix);
    for (const auto& id : hardwareIds) {
        for (const auto& function : functions) {
            const std::string functionPath =
                FindDot4InstanceKey(CutFront(id, viaDot4Usb ? 8 : 4) + "&" + function, prefix);
            if (functionPath.empty()) {
                continue;
            }
            std::string className;
            std::string classGuid;
            RegReadSz(functionPath, "Class", className);
            RegReadSz(functionPath, "ClassGUID", classGuid);
            // A printer function is known by its class name or its class GUID; its queues are
            // looked up under the DOT4PRT enumerator.
            if (SameText(className, "Dot4Print") || SameText(classGuid, kDot4PrintGuid)) {
                usbClass |= USBCLASS_PRINTER;
                if (info != nullptr) {
                    ReadPrinterQueues("DOT4PRT", functionPath, *info);
                }
            } else if (SameText(className, "Image") || SameText(classGuid, kImageGuid)) {
                std::string service;
                RegReadSz(functionPath, "Service", service);
                if (IsScannerService(service)) {
                    usbClass |= USBCLASS_SCANNER;
                }
                std::string driver;
                RegReadSz(functionPath, "Driver", driver);
                // The still-image type is read whether or not the service named a scanner; with
                // null pointers GetScanDriver only returns the type and fills nothing.
                const std::uint32_t type =
                    info != nullptr
                        ? GetScanDriver(driver, &info->ScanNameWIA, &info->ScanNameTwain, &info->WiaDeviceID)
                        : GetScanDriver(driver, nullptr, nullptr, nullptr);
                usbClass |= StillImageBit(type);
            }
        }
    }
}

}  // namespace

// Index -1 selects the device key and 0 or above an interface key: vendor "1234", product "ABCD"
// and index 2 give "...Enum\\USB\\Vid_1234&Pid_ABCD&MI_02\\". Bad ids or an index below -1 give an
// empty result.
std::string FindUsbInstanceKey(std::string_view vendorId, std::string_view productId, int index,
                               std::string_view match) {
    if (index < -1 || !IsHexId(vendorId) || !IsHexId(productId)) {
        return {};
    }
    std::string base =
        std::string(kEnum) + "USB\\Vid_" + std::string(vendorId) + "&Pid_" + std::string(productId);
    base += index == -1 ? std::string("\\") : "&MI_0" + std::to_string(index) + "\\";
    // A match of "0" means no serial is known: only the first sub-key is taken, and an empty first
    // name means no instance.
    const bool noSerial = match == "0";
    // Two models whose instance names do not carry their serial: any name that does not begin with it is
    // theirs.
    const bool anyOtherName =
        (vendorId == "04B8" && productId == "085C") || (vendorId == "04E8" && productId == "3413");
    std::string picked;
    bool found = false;
    for (int i = 0; i < 20; ++i) {
        // Past the last sub-key the name is empty, and takes part in the tests like any other.
        const std::string name = RegEnumSubKeys(base, i);
        if (index == -1) {
            if (noSerial) {
                if (i == 0) {
                    if (name.empty()) {
                        return {};
                    }
                    picked = name;
                    found = true;
                    break;
                }
            } else if (!match.empty() && name == match) {
                picked = name;
                found = true;
                break;
            } else if (anyOtherName && name.compare(0, match.size(), match) != 0) {
                picked = name;
                found = true;
                break;
            }
        } else if (Contains(name, match)) {
            picked = name;
            found = true;
        }
    }
    return found ? base + picked + "\\" : std::string();
}

// Returns false, with the mask untouched, when the key has no CompatibleIDs; otherwise adds at
// least one bit and returns true. Only the first recognised ID counts, because of the break.
bool ClassifyUsbInstance(std::string_view instancePath, std::uint32_t& usbClass) {
    std::vector<std::string> ids;
    RegReadMultiSz(instancePath, "CompatibleIDs", ids);
    if (ids.empty()) {
        return false;
    }
    const std::uint32_t before = usbClass;
    for (const auto& id : ids) {
        std::uint32_t bit = 0;
        if (SameText(id, "USB\\COMPOSITE")) {
            bit = USBCLASS_COMPOSITE;
        } else if (SameText(id, "USB\\Class_07&SubClass_01&Prot_03")) {
            bit = USBCLASS_DOT4;
        } else if (SameText(id, "USB\\Class_07")) {
            // The first printer class seen sets PRINTER and a later one sets PRINTER_SECOND, so in
            // a composite with printer interfaces MI_00 and MI_01 the second becomes
            // PRINTER_SECOND.
            bit = (usbClass & USBCLASS_PRINTER) == 0 ? USBCLASS_PRINTER : USBCLASS_PRINTER_SECOND;
        } else if (SameText(id, "USB\\Class_08")) {
            bit = USBCLASS_MASS_STORAGE;
        } else if (SameText(id, "USB\\Class_01")) {
            bit = USBCLASS_AUDIO;
        } else if (SameText(id, "USB\\Class_03")) {
            bit = USBCLASS_HID;
        } else if (SameText(id, "USB\\Class_09")) {
            bit = USBCLASS_HUB;
        }
        if (bit != 0) {
            usbClass |= bit;
            break;
        }
    }
    // The whole mask is compared, so an ID whose bit was already set counts as nothing new: a
    // second Class_08 interface goes on to the scanner tests and may end as UNKNOWN.
    if (usbClass == before) {
        std::string service;
        RegReadSz(instancePath, "Service", service);
        if (IsScannerService(service)) {
            usbClass |= USBCLASS_SCANNER;
        } else {
            std::string driver;
            RegReadSz(instancePath, "Driver", driver);
            usbClass |= StillImageBit(GetScanDriver(driver, nullptr, nullptr, nullptr));
        }
    }
    if (usbClass == before) {
        usbClass |= USBCLASS_UNKNOWN;
    }
    return true;
}

// `driverKey` is appended to the Class root; the SubClass test is case-sensitive and must equal
// "StillImage". Any still-image key returns its DeviceType, but only type 1 fills the names, each
// cleared first and skipped when its pointer is null.
std::uint32_t GetScanDriver(std::string_view driverKey, std::string* wiaName, std::string* twainName,
                            std::string* wiaDeviceId) {
    if (driverKey.empty()) {
        return 0;
    }
    const std::string key = std::string(kClass) + std::string(driverKey);
    std::string subClass;
    RegReadSz(key, "SubClass", subClass);
    if (subClass != "StillImage") {
        DebugLog("GetScanDriver() : SubClass : " + subClass);
        return 0;
    }
    std::uint32_t type = 0;
    RegReadDword(key, "DeviceType", type);
    if (type == 1) {
        if (wiaName != nullptr) {
            wiaName->clear();
            RegReadSz(key, "FriendlyName", *wiaName);
        }
        if (twainName != nullptr) {
            twainName->clear();
            RegReadSz(key + "\\DeviceData", "TwainDS", *twainName);
        }
        if (wiaDeviceId != nullptr) {
            wiaDeviceId->clear();
            RegReadSz(key, "DeviceID", *wiaDeviceId);
        }
    }
    return type;
}

// Returns false without touching the outputs on an empty prefix or a null pointer; after clearing
// them it returns false when no instance or no queue is found, and true once a queue is found,
// with or without a fax.
bool FindPrinterQueues(std::string_view enumerator, std::string_view parentPrefix, std::string* printerName,
                       std::string* faxName, std::string* printerPort, std::string* faxPort) {
    if (parentPrefix.empty() || printerName == nullptr || faxName == nullptr || printerPort == nullptr ||
        faxPort == nullptr) {
        return false;
    }
    printerName->clear();
    faxName->clear();
    printerPort->clear();
    faxPort->clear();

    const std::string root = std::string(kEnum) + std::string(enumerator);
    std::string child;
    // Up to 100 hardware IDs times 10 instances are searched; the first instance whose name
    // contains the prefix and has a Driver value is taken, and the outer test ends the search
    // there.
    for (int h = 0; h < 100 && child.empty(); ++h) {
        const std::string hardwareId = RegEnumSubKeys(root, h);
        if (hardwareId.empty()) {
            break;
        }
        for (int j = 0; j < 10; ++j) {
            const std::string instance = RegEnumSubKeys(root + "\\" + hardwareId, j);
            if (instance.empty()) {
                break;
            }
            if (!Contains(instance, parentPrefix)) {
                continue;
            }
            std::string driver;
            RegReadSz(root + "\\" + hardwareId + "\\" + instance, "Driver", driver);
            if (!driver.empty()) {
                // `child` is built relative to the Enum root, the form it is compared with in each
                // queue's PnPData DeviceInstanceId below.
                child = std::string(enumerator) + "\\" + hardwareId + "\\" + instance;
                break;
            }
        }
    }
    if (child.empty()) {
        return false;
    }

    std::string printerDriver;
    bool matched = false;
    // Every queue is scanned without stopping, so when several queues point at the same instance
    // the last one wins.
    for (int p = 0; p < 100; ++p) {
        const std::string name = RegEnumSubKeys(kPrinters, p);
        if (name.empty()) {
            break;
        }
        const std::string key = std::string(kPrinters) + "\\" + name;
        std::string instanceId;
        RegReadSz(key + "\\PnPData", "DeviceInstanceId", instanceId);
        if (SameText(instanceId, child)) {
            *printerName = name;
            RegReadSz(key, "Port", *printerPort);
            RegReadSz(key, "Printer Driver", printerDriver);
            matched = true;
        }
    }
    if (!matched) {
        return false;
    }

    // A fax printer of the same model carries most words of the printer's driver name; "Series" says nothing.
    std::vector<std::string> words;
    std::size_t start = 0;
    // For example "AB CD Series" splits into "AB" and "CD"; an empty driver name gives one empty
    // word, which Contains never matches.
    while (start <= printerDriver.size()) {
        const std::size_t end = std::min(printerDriver.find(' ', start), printerDriver.size());
        std::string word = printerDriver.substr(start, end - start);
        if (Upper(word).find("SERIES") == std::string::npos) {
            words.push_back(std::move(word));
        }
        start = end + 1;
    }
    int best = 0;
    std::string faxDriver;
    for (int p = 0; p < 100; ++p) {
        const std::string name = RegEnumSubKeys(kPrinters, p);
        if (name.empty()) {
            break;
        }
        const std::string key = std::string(kPrinters) + "\\" + name;
        std::string driver;
        std::string port;
        RegReadSz(key, "Printer Driver", driver);
        RegReadSz(key, "Port", port);
        // The printer's own driver, drivers without "FAX" and queues without a port are never fax
        // candidates.
        if (SameText(driver, printerDriver) || Upper(driver).find("FAX") == std::string::npos ||
            port.empty()) {
            continue;
        }
        // The score counts the printer's words found in this driver, case-sensitively; a candidate
        // must score higher than the best so far, so a tie keeps the earlier queue.
        const int score = static_cast<int>(std::count_if(
            words.begin(), words.end(), [&](const std::string& w) { return Contains(driver, w); }));
        if (score > 0 && score > best) {
            best = score;
            *faxName = name;
            *faxPort = port;
            faxDriver = driver;
        }
    }
    DebugLog("USBPRINT : FaxName : " + *faxName + " : FaxDriver : " + faxDriver +
             " maxCount : " + std::to_string(best));
    // A single shared word is not enough: against printer "AB CD 100", a fax driver "AB FAX"
    // scores 1 and is dropped, while "AB CD FAX" scores 2 and is kept.
    if (best == 1) {
        faxName->clear();
        faxPort->clear();
    }
    return true;
}

std::string FindDot4InstanceKey(std::string_view functionKey, std::string_view match) {
    return FindDot4Key(std::string(kEnum) + "DOT4\\", functionKey, match);
}

std::string FindDot4UsbInstanceKey(std::string_view functionKey, std::string_view match) {
    return FindDot4Key(std::string(kEnum) + "DOT4USB\\", functionKey, match);
}

// Returns 0 when no device key is found; a false `useSerial` searches with "0", taking the first
// instance. With a null `info` only the class mask is computed.
std::uint32_t WhatInterface(std::string_view vendorId, std::string_view productId, std::string_view serial,
                            bool useSerial, DeviceDriverInfo* info) {
    std::uint32_t usbClass = 0;
    bool viaDot4Usb = false;
    const std::string devicePath = FindUsbInstanceKey(vendorId, productId, -1, useSerial ? serial : "0");
    if (devicePath.empty()) {
        return 0;
    }
    ClassifyUsbInstance(devicePath, usbClass);
    std::string current = devicePath;

    // The three branches exclude each other: a device key already classified as printer or scanner
    // is never walked as a composite.
    if ((usbClass & USBCLASS_PRINTER) != 0 && info != nullptr) {
        ReadPrinterQueues("USBPRINT", devicePath, *info);
        if (!info->FaxName.empty()) {
            DebugLog("WhatInterface () : USBCLASS_PRINTER : only printer : but FaxName :" + info->FaxName);
        }
    } else if ((usbClass & USBCLASS_SCANNER) != 0 && info != nullptr) {
        ReadScanDriver(devicePath, *info);
    } else if ((usbClass & USBCLASS_COMPOSITE) != 0) {
        std::string prefix;
        RegReadSz(devicePath, "ParentIdPrefix", prefix);
        bool printerDone = false;
        bool secondPrinterDone = false;
        bool scannerDone = false;
        std::string transport;
        // Interfaces 0 to 9 are looked up through the device's ParentIdPrefix, and each one's bits
        // go into the same mask, so the tests below see bits from all interfaces so far; the done
        // flags run each lookup once, on the interface where its bit first appears.
        for (int n = 0; n < 10; ++n) {
            const std::string interfacePath = FindUsbInstanceKey(vendorId, productId, n, prefix);
            current = interfacePath;
            if (!interfacePath.empty()) {
                ClassifyUsbInstance(interfacePath, usbClass);
            }
            if (!printerDone && (usbClass & USBCLASS_PRINTER) != 0) {
                printerDone = true;
                if (info != nullptr) {
                    ReadPrinterQueues("USBPRINT", interfacePath, *info);
                }
            }
            if (!secondPrinterDone && (usbClass & USBCLASS_PRINTER_SECOND) != 0) {
                secondPrinterDone = true;
                if (info != nullptr) {
                    TakeSecondPrinter(interfacePath, *info);
                }
            }
            if (!scannerDone && (usbClass & USBCLASS_SCANNER) != 0) {
                scannerDone = true;
                if (info != nullptr) {
                    ReadScanDriver(interfacePath, *info);
                }
            }
            if ((usbClass & USBCLASS_DOT4) != 0 && transport.empty()) {
                transport = FindDot4Transport(interfacePath, viaDot4Usb);
            }
        }
        // DOT4 functions are then read from the transport when one was found, otherwise from
        // `current`: the last interface path tried, or the device key itself for a non-composite
        // device.
        if (!transport.empty()) {
            current = transport;
            DebugLog("WhatInterface() : DeviceIDStr : " + current);
        }
    }

    if ((usbClass & USBCLASS_DOT4) != 0) {
        ClassifyDot4Functions(current, viaDot4Usb, usbClass, info);
    }
    if (vendorId == "04E8") {
        usbClass |= USBCLASS_SCANNER;
    }
    return usbClass;
}
