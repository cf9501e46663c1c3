/*
 * Models the Windows Plug and Play tree for USB devices: ConnectDevice writes each device's Enum
 * keys (hardware and compatible IDs, service, class, driver key) into a RegistryStore and records
 * the device, its interfaces and any print-class children as nodes in an in-memory list. Each
 * DeviceModel puts its Impl on a process-wide stack, and the configuration-manager calls at the
 * end act on the newest model still alive. CM_Locate_DevNodeA turns an instance path into a
 * DEVINST, and CM_Request_Device_EjectA reports the answer set by SetEjectAnswer and, when that
 * answer allows it, marks the node and its descendants absent.
 */
#include "win/device_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "registry_internal.h"

namespace win {

namespace {

// Class GUIDs written as ClassGUID values; each is also the first component of driver keys under
// kClassKey.
constexpr std::string_view kMediaClassGuid = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
constexpr std::string_view kHidClassGuid = "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}";
constexpr std::string_view kDot4ClassGuid = "{48721B56-6795-11D2-B1A8-0080C72E74A2}";

// Paths are compared in this folded form, which makes node lookups and eject answers
// case-insensitive.
std::string Upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), detail::UpperAscii);
    return out;
}

// 32-bit FNV-1a over the upper-cased bytes, so "usb\x" and "USB\X" hash alike and the prefixes and
// instance names built from a path do not change with its case.
std::uint32_t Fnv1a(std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(detail::UpperAscii(c));
        h *= 16777619u;
    }
    return h;
}

// Output longer than 63 characters is cut off by snprintf; arguments the format does not use are
// ignored.
std::string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a, b, c);
    return buf;
}

// "7&1a2b3c4d&0": the prefix Windows gives the instance names of a device's children.
std::string ParentIdPrefixFor(std::string_view instancePath, unsigned level) {
    // The level is the leading field and the hash of the whole instance path the middle one, so
    // one parent always gets the same prefix; the calls below use level 6 for composite devices, 7
    // for print functions, 9 for DOT4 transports and 10 for DOT4 functions.
    return Format("%u&%x&0", level, Fnv1a(instancePath));
}

// Windows takes a serial as the instance name only when every character is printable ASCII other than ','.
// A backslash is refused as well: it would make the serial a path.
bool SerialIsInstanceName(std::string_view serial) {
    // IsSafeKeyName runs first; the lambda then rejects control characters, DEL and above, and
    // commas. A serial such as "A1,B2" fails on the comma, and ConnectDevice gives the device a
    // hashed instance name instead.
    return IsSafeKeyName(serial) && std::all_of(serial.begin(), serial.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return u >= 0x20 && u < 0x7f && c != ',';
           });
}

// Letters, digits, '_' and '-' of a descriptor text, for names of print-class children.
std::string ModelName(std::string_view text) {
    // Every other character is dropped and the loop stops once 40 are kept, e.g. "Ink Jet 5.0"
    // gives "InkJet50".
    std::string out;
    for (const char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-') {
            out += c;
        }
        if (out.size() == 40) {
            break;
        }
    }
    return out;
}

// Compatible IDs from most to least specific in two-digit lowercase hex: class 7, subclass 1,
// protocol 2 gives USB\Class_07&SubClass_01&Prot_02, USB\Class_07&SubClass_01 and USB\Class_07.
std::vector<std::string> ClassIds(const char* prefix, std::uint8_t cls, std::uint8_t sub, std::uint8_t prot) {
    const std::string p = std::string("USB\\") + prefix;
    return {p + Format("_%02x&SubClass_%02x&Prot_%02x", cls, sub, prot),
            p + Format("_%02x&SubClass_%02x", cls, sub), p + Format("_%02x", cls)};
}

// Returns an empty string when the text is shorter than n; used to strip "USB\" from a hardware
// ID.
std::string CutFront(const std::string& text, std::size_t n) {
    return text.size() < n ? std::string() : text.substr(n);
}

// Registry identity of one function; an empty service means Function writes no Service, Class or
// driver key.
struct FunctionKind {
    std::string service;
    std::string className;
    std::string_view classGuid;
};

// Chosen by USB class code; the printer class 0x07 splits on protocol, with 0x03 going to the Dot4
// chain and any other protocol to usbprint. Unlisted classes get an empty kind.
FunctionKind KindOf(std::uint8_t cls, std::uint8_t protocol) {
    switch (cls) {
        case 0x01:
            return {"usbaudio", "MEDIA", kMediaClassGuid};
        case 0x03:
            return {"HidUsb", "HIDClass", kHidClassGuid};
        case 0x06:
            return {"usbscan", "Image", kImageClassGuid};
        case 0x07:
            return protocol == 0x03 ? FunctionKind{"Dot4", "Dot4", kDot4ClassGuid}
                                    : FunctionKind{"usbprint", "USB", kUsbClassGuid};
        case 0x08:
            return {"USBSTOR", "USB", kUsbClassGuid};
        case 0x09:
            return {"usbhub", "USB", kUsbClassGuid};
        default:
            return {};  // no driver installs for it by itself
    }
}

// Nodes are only ever appended and marked absent, never erased, so a DEVINST stays tied to one
// path for the model's lifetime.
struct Node {
    std::string path;
    std::string parent;  // upper-cased path of the parent node, empty for a device
    bool present = false;
};

// Guards the Installed stack, which is shared by every DeviceModel in the process.
std::mutex& InstallMutex() {
    static std::mutex m;
    return m;
}

// Raw Impl pointers of live models, newest last; each destructor removes its own entry.
std::vector<DeviceModel::Impl*>& Installed() {
    static std::vector<DeviceModel::Impl*> stack;
    return stack;
}

}  // namespace

struct DeviceModel::Impl {
    explicit Impl(RegistryStore& r) : registry(r) {}

    RegistryStore& registry;
    mutable std::mutex mutex;
    std::vector<Node> nodes;  // DEVINST = index + 1
    // Keyed by upper-cased instance path; a path with no entry gets a default-constructed
    // EjectAnswer.
    std::map<std::string, EjectAnswer> answers;
    // Every path whose eject was requested on a present node, in call order, whether or not the
    // answer vetoed it.
    std::vector<std::string> ejectRequests;

    static std::string EnumPath(std::string_view instancePath) {
        return std::string(kEnumKey) + "\\" + std::string(instancePath);
    }

    void Put(std::string_view instancePath, std::string_view name, std::string_view text) {
        registry.SetString(HKEY_LOCAL_MACHINE, EnumPath(instancePath), name, text);
    }
    void PutList(std::string_view instancePath, std::string_view name,
                 const std::vector<std::string>& items) {
        registry.SetMultiString(HKEY_LOCAL_MACHINE, EnumPath(instancePath), name, items);
    }
    std::string Get(std::string_view instancePath, std::string_view name) const {
        return registry.GetString(HKEY_LOCAL_MACHINE, EnumPath(instancePath), name);
    }

    // The instance's driver key under Control\Class\{guid}, kept when it has one of that class already.
    std::string DriverKey(std::string_view instancePath, std::string_view classGuid,
                          std::string_view description) {
        const std::string existing = Get(instancePath, "Driver");
        // The class prefix is compared case-insensitively, so a driver "{guid}\0003" of the same
        // class is reused; a driver of another class is replaced by a new key, and the old class
        // key is left in place.
        if (!existing.empty() && detail::EqualNoCase(existing.substr(0, classGuid.size()), classGuid)) {
            return existing;
        }
        const std::string classPath = std::string(kClassKey) + "\\" + std::string(classGuid);
        // Takes the first four-digit index with no key: with 0000 and 0001 present, n ends at 2
        // and the driver is {guid}\0002; a gap such as a missing 0000 is taken before higher
        // numbers.
        unsigned n = 0;
        while (registry.KeyExists(HKEY_LOCAL_MACHINE, classPath + Format("\\%04u", n))) {
            ++n;
        }
        const std::string driver = std::string(classGuid) + Format("\\%04u", n);
        // Writing DriverDesc creates the class key, so the next scan sees this index taken.
        registry.SetString(HKEY_LOCAL_MACHINE, std::string(kClassKey) + "\\" + driver, "DriverDesc",
                           description);
        Put(instancePath, "Driver", driver);
        return driver;
    }

    // A path already known (case-insensitively) has its existing node revived and reparented
    // instead of a second one added, which keeps its DEVINST across reconnects.
    void AddNode(const std::string& path, const std::string& parent) {
        const std::string upper = Upper(path);
        for (auto& node : nodes) {
            if (Upper(node.path) == upper) {
                node.present = true;
                node.parent = Upper(parent);
                return;
            }
        }
        nodes.push_back(Node{path, Upper(parent), true});
    }

    // Returns the first matching index whether or not that node is present.
    std::optional<std::size_t> FindNode(std::string_view path) const {
        const std::string upper = Upper(path);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (Upper(nodes[i].path) == upper) {
                return i;
            }
        }
        return std::nullopt;
    }

    // Marks the node absent, then recurses into each node whose stored parent is this path, so
    // interfaces, DOT4 transports and functions and print children all go absent with the device.
    // Parents are stored upper-cased, so they are compared against the folded path as they stand.
    void TakeOut(const std::string& path) {
        const std::string upper = Upper(path);
        for (auto& node : nodes) {
            if (Upper(node.path) == upper && node.present) {
                node.present = false;
            }
        }
        for (const auto& node : nodes) {
            if (node.parent == upper) {
                TakeOut(node.path);
            }
        }
    }

    // "USB001" / "DOT4_001": the lowest number no print-class child of that enumerator carries yet.
    std::string NextPortName(std::string_view enumerator, std::string_view stem) const {
        // Reads the number after the last "&" + stem (case-insensitively) in each instance name
        // under every model of the enumerator and returns one past the highest: instances ending
        // in &USB001 and &USB003 give USB004, and numbers below the highest are not refilled. atoi
        // stops at the first non-digit.
        unsigned highest = 0;
        const std::string base = std::string(kEnumKey) + "\\" + std::string(enumerator);
        for (const auto& model : registry.SubKeyNames(HKEY_LOCAL_MACHINE, base)) {
            for (const auto& instance : registry.SubKeyNames(HKEY_LOCAL_MACHINE, base + "\\" + model)) {
                const std::size_t at = Upper(instance).rfind("&" + Upper(stem));
                if (at != std::string::npos) {
                    highest = std::max(
                        highest, static_cast<unsigned>(std::atoi(instance.c_str() + at + 1 + stem.size())));
                }
            }
        }
        return std::string(stem) + Format("%03u", highest + 1);
    }

    // The print-class child (USBPRINT or DOT4PRT) below an instance whose ParentIdPrefix is `prefix`.
    PnpDevice::PrintFunction PrintChild(std::string_view enumerator, std::string_view stem,
                                        const std::string& parent, const std::string& prefix,
                                        const UsbDeviceFacts& device) {
        // Filtered manufacturer and product, then four uppercase hex digits of a hash of both, so
        // two products whose filtered names match can still get separate model keys.
        std::string model = ModelName(device.manufacturer) + ModelName(device.product);
        model += Format("%04X", Fnv1a(device.manufacturer + "|" + device.product) & 0xffff);
        const std::string modelKey = std::string(enumerator) + "\\" + model;
        std::string instance;
        // An instance of this model starting with prefix + "&" is reused (the last one SubKeyNames
        // lists), so reconnecting the same parent keeps its port name; only otherwise is a new
        // port number allocated.
        for (const auto& name : registry.SubKeyNames(HKEY_LOCAL_MACHINE, EnumPath(modelKey))) {
            if (name.rfind(prefix + "&", 0) == 0) {
                instance = name;
            }
        }
        if (instance.empty()) {
            instance = prefix + "&" + NextPortName(enumerator, stem);
        }
        const std::string path = modelKey + "\\" + instance;
        PutList(path, "HardwareID", {std::string(enumerator) + "\\" + model, model});
        Put(path, "DeviceDesc", device.product.empty() ? std::string("Printer") : device.product);
        Put(path, "Class", "Printer");
        Put(path, "ClassGUID", kPrinterClassGuid);
        DriverKey(path, kPrinterClassGuid, device.product);
        AddNode(path, parent);
        // The port name is what follows the prefix and its "&": an instance "7&h&0&USB004" returns
        // "USB004".
        return {path, instance.substr(prefix.size() + 1)};
    }

    // The IEEE 1284.4 chain of a DOT4 printer function at `usbPath`. A composite device's interface gets a
    // DOT4USB transport of its own; a single-function device is its own transport.
    PnpDevice::PrintFunction Dot4Chain(const std::string& usbPath,
                                       const std::vector<std::string>& hardwareIds, const std::string& prefix,
                                       bool composite, const UsbDeviceFacts& device) {
        // Without a composite parent the USB device is its own transport and keeps the print
        // prefix. hardwareIds must hold at least one entry, since front() is read unconditionally.
        std::string transport = usbPath;
        std::string transportPrefix = prefix;
        std::string functionBase = CutFront(hardwareIds.front(), 4);
        if (composite) {
            Put(usbPath, "Service", "Dot4Usb");
            // The interface's first hardware ID without "USB\", plus "&DOT4", names a DOT4USB
            // transport child with its own level-9 prefix; the function below is then named from
            // this key.
            const std::string key = CutFront(hardwareIds.front(), 4) + "&DOT4";
            transport = "DOT4USB\\" + key + "\\" + prefix + "&0";
            transportPrefix = ParentIdPrefixFor(transport, 9);
            PutList(transport, "HardwareID", {"DOT4USB\\" + key});
            Put(transport, "Service", "Dot4");
            Put(transport, "Class", "Dot4");
            Put(transport, "ClassGUID", kDot4ClassGuid);
            Put(transport, "ParentIdPrefix", transportPrefix);
            AddNode(transport, usbPath);
            functionBase = key;
        }
        // Created for both transport kinds, under whichever instance acts as transport.
        registry.CreateKey(HKEY_LOCAL_MACHINE, EnumPath(transport) + "\\Device Parameters\\Functions\\PRINT");
        // The function instance is the transport prefix plus "&0", under DOT4\<base>&PRINT, with a
        // level-10 prefix for its own child.
        const std::string function = "DOT4\\" + functionBase + "&PRINT\\" + transportPrefix + "&0";
        const std::string functionPrefix = ParentIdPrefixFor(function, 10);
        PutList(function, "HardwareID", {"DOT4\\" + functionBase + "&PRINT"});
        Put(function, "Service", "Dot4Prt");
        Put(function, "Class", "Dot4Print");
        Put(function, "ClassGUID", kDot4PrintClassGuid);
        Put(function, "ParentIdPrefix", functionPrefix);
        AddNode(function, transport);
        // The print child hangs below the DOT4 function, under the DOT4PRT enumerator with DOT4_
        // port names.
        return PrintChild("DOT4PRT", "DOT4_", function, functionPrefix, device);
    }

    // Service, class and driver of one function (the device itself, or an interface), and its print child.
    void Function(const std::string& path, std::uint8_t cls, std::uint8_t protocol, bool composite,
                  const UsbDeviceFacts& device, PnpDevice& out) {
        // Only classes KindOf knows get Service, Class, ClassGUID and a driver key; the printer
        // class 0x07 then also gets a ParentIdPrefix and exactly one entry appended to
        // out.printFunctions.
        const FunctionKind kind = KindOf(cls, protocol);
        const std::string description = device.product.empty() ? std::string("USB Device") : device.product;
        if (!kind.service.empty()) {
            Put(path, "Service", kind.service);
            Put(path, "Class", kind.className);
            Put(path, "ClassGUID", kind.classGuid);
            const std::string driver = DriverKey(path, kind.classGuid, description);
            if (cls == 0x06) {
                // A still-image class device is a camera to the still-image architecture.
                const std::string classPath = std::string(kClassKey) + "\\" + driver;
                registry.SetString(HKEY_LOCAL_MACHINE, classPath, "SubClass", "StillImage");
                registry.SetDword(HKEY_LOCAL_MACHINE, classPath, "DeviceType", 2);
                registry.SetString(HKEY_LOCAL_MACHINE, classPath, "FriendlyName", description);
                registry.SetString(HKEY_LOCAL_MACHINE, classPath, "DeviceID", driver);
            }
        }
        if (cls != 0x07) {
            return;
        }
        const std::string prefix = ParentIdPrefixFor(path, 7);
        Put(path, "ParentIdPrefix", prefix);
        if (protocol == 0x03) {
            std::vector<std::string> hardwareIds;
            // HardwareID is read back raw and split at zero bytes, skipping empty pieces, so it
            // relies on the list ConnectDevice wrote for this path just before; data "A\0B\0\0"
            // yields {A, B}.
            const auto value = registry.GetValue(HKEY_LOCAL_MACHINE, EnumPath(path), "HardwareID");
            std::string current;
            for (std::size_t i = 0; value && i < value->data.size(); ++i) {
                if (value->data[i] == 0) {
                    if (!current.empty()) {
                        hardwareIds.push_back(current);
                    }
                    current.clear();
                } else {
                    current += static_cast<char>(value->data[i]);
                }
            }
            out.printFunctions.push_back(Dot4Chain(path, hardwareIds, prefix, composite, device));
        } else {
            out.printFunctions.push_back(PrintChild("USBPRINT", "USB", path, prefix, device));
        }
    }
};

// Writes the device first, then either a composite parent with one child per interface or a single
// function on the device itself, and flushes the registry once at the end; the returned PnpDevice
// lists the instance, interface and print-function paths.
PnpDevice DeviceModel::ConnectDevice(const UsbDeviceFacts& device) {
    std::lock_guard lock(impl_->mutex);
    Impl& m = *impl_;
    PnpDevice out;
    // Four lowercase hex digits each: vendor 0x1234 and product 0x00ab give Vid_1234&Pid_00ab.
    const std::string ids = Format("Vid_%04x&Pid_%04x", device.vendorId, device.productId);
    const std::string revision = Format("&Rev_%04x", device.release);
    // A serial that cannot be an instance name is replaced by a hash of location and IDs, so the
    // same device on the same port gets the same path on each connect.
    const std::string instance = SerialIsInstanceName(device.serial)
                                     ? device.serial
                                     : Format("5&%x&0&1", Fnv1a(device.location + "|" + ids));
    out.instancePath = "USB\\" + ids + "\\" + instance;
    const std::string& path = out.instancePath;

    // Class 0x00 or 0xEF with one interface is not composite; the else branch then takes the class
    // of that interface.
    const bool composite =
        (device.deviceClass == 0x00 || device.deviceClass == 0xEF) && device.interfaces.size() > 1;
    m.PutList(path, "HardwareID", {"USB\\" + ids + revision, "USB\\" + ids});
    m.Put(path, "DeviceDesc", device.product.empty() ? std::string("USB Device") : device.product);
    m.Put(path, "Mfg", device.manufacturer);
    // An empty parent makes the device a root, so only TakeOut on this path reaches all its
    // descendants.
    m.AddNode(path, "");
    if (composite) {
        m.PutList(path, "CompatibleIDs",
                  {"USB\\DevClass_00&SubClass_00&Prot_00", "USB\\DevClass_00&SubClass_00", "USB\\DevClass_00",
                   "USB\\COMPOSITE"});
        m.Put(path, "Service", "usbccgp");
        m.Put(path, "Class", "USB");
        m.Put(path, "ClassGUID", kUsbClassGuid);
        m.DriverKey(path, kUsbClassGuid, "USB Composite Device");
        // Interface paths reuse this prefix: interface 2 gives USB\<ids>&MI_02\<prefix>&0002.
        const std::string prefix = ParentIdPrefixFor(path, 6);
        m.Put(path, "ParentIdPrefix", prefix);
        for (const auto& itf : device.interfaces) {
            const std::string mi = Format("&MI_%02X", itf.number);
            const std::string itfPath = "USB\\" + ids + mi + "\\" + prefix + Format("&%04u", itf.number);
            m.PutList(itfPath, "HardwareID", {"USB\\" + ids + revision + mi, "USB\\" + ids + mi});
            m.PutList(itfPath, "CompatibleIDs",
                      ClassIds("Class", itf.interfaceClass, itf.subClass, itf.protocol));
            m.Put(itfPath, "DeviceDesc", device.product.empty() ? std::string("USB Device") : device.product);
            m.AddNode(itfPath, path);
            m.Function(itfPath, itf.interfaceClass, itf.protocol, true, device, out);
            out.interfacePaths.push_back(itfPath);
        }
    } else {
        // A single function: the device's own class, or that of its one interface when the device leaves it
        // to the interface.
        std::uint8_t cls = device.deviceClass;
        std::uint8_t sub = device.deviceSubClass;
        std::uint8_t prot = device.deviceProtocol;
        if ((cls == 0x00 || cls == 0xEF) && !device.interfaces.empty()) {
            cls = device.interfaces.front().interfaceClass;
            sub = device.interfaces.front().subClass;
            prot = device.interfaces.front().protocol;
        }
        m.PutList(path, "CompatibleIDs", ClassIds("Class", cls, sub, prot));
        m.Function(path, cls, prot, false, device, out);
    }
    m.registry.Flush();
    return out;
}

// The newest DeviceModel is the one the configuration-manager calls below use.
DeviceModel::DeviceModel(RegistryStore& registry) : impl_(std::make_unique<Impl>(registry)) {
    std::lock_guard lock(InstallMutex());
    Installed().push_back(impl_.get());
}

// Removes by pointer, so destroying an older model leaves the newest current, and destroying the
// newest makes the previous one current again.
DeviceModel::~DeviceModel() {
    std::lock_guard lock(InstallMutex());
    auto& stack = Installed();
    stack.erase(std::remove(stack.begin(), stack.end(), impl_.get()), stack.end());
}

// Only the in-memory nodes change; the Enum keys stay in the registry, and a later ConnectDevice
// of the same path revives the node.
void DeviceModel::RemoveDevice(const PnpDevice& device) {
    std::lock_guard lock(impl_->mutex);
    impl_->TakeOut(device.instancePath);
}

bool DeviceModel::AddPrinter(const PrinterQueue& printer) {
    // Checked before taking the lock because the name becomes a key name; a rejected name writes
    // nothing.
    if (!IsSafeKeyName(printer.name)) {
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    RegistryStore& r = impl_->registry;
    const std::string key = std::string(kPrintersKey) + "\\" + printer.name;
    r.SetString(HKEY_LOCAL_MACHINE, key, "Name", printer.name);
    r.SetString(HKEY_LOCAL_MACHINE, key, "Port", printer.port);
    r.SetString(HKEY_LOCAL_MACHINE, key, "Printer Driver", printer.driver);
    // PnPData is written only for a printer bound to a device instance.
    if (!printer.boundTo.empty()) {
        r.SetString(HKEY_LOCAL_MACHINE, key + "\\PnPData", "DeviceInstanceId", printer.boundTo);
    }
    r.Flush();
    return true;
}

bool DeviceModel::AddScannerSource(std::string_view instancePath, const ScannerSource& source) {
    std::lock_guard lock(impl_->mutex);
    Impl& m = *impl_;
    const std::string enumPath = Impl::EnumPath(instancePath);
    // Fails without writing when the path does not split as a key path or its Enum key does not
    // exist, so the device must have been connected first.
    if (!detail::SplitKeyPath(instancePath) || !m.registry.KeyExists(HKEY_LOCAL_MACHINE, enumPath)) {
        return false;
    }
    // Reuses an Image-class driver key or creates one, so an instance whose driver belongs to
    // another class gets a new Image key.
    const std::string driver = m.DriverKey(instancePath, kImageClassGuid, source.friendlyName);
    const std::string classPath = std::string(kClassKey) + "\\" + driver;
    m.registry.SetString(HKEY_LOCAL_MACHINE, classPath, "SubClass", "StillImage");
    m.registry.SetDword(HKEY_LOCAL_MACHINE, classPath, "DeviceType", source.deviceType);
    m.registry.SetString(HKEY_LOCAL_MACHINE, classPath, "FriendlyName", source.friendlyName);
    m.registry.SetString(HKEY_LOCAL_MACHINE, classPath, "DeviceID", driver);
    if (!source.twainSource.empty()) {
        m.registry.SetString(HKEY_LOCAL_MACHINE, classPath + "\\DeviceData", "TwainDS", source.twainSource);
    }
    m.Put(instancePath, "Service", source.service);
    m.Put(instancePath, "Class", "Image");
    m.Put(instancePath, "ClassGUID", kImageClassGuid);
    m.registry.Flush();
    return true;
}

std::string DeviceModel::DriverOf(std::string_view instancePath) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->Get(instancePath, "Driver");
}

void DeviceModel::SetEjectAnswer(std::string_view instancePath, const EjectAnswer& answer) {
    std::lock_guard lock(impl_->mutex);
    // Replaces any earlier answer for the same path, whatever its case.
    impl_->answers[Upper(instancePath)] = answer;
}

// An unknown path counts as not present.
bool DeviceModel::IsPresent(std::string_view instancePath) const {
    std::lock_guard lock(impl_->mutex);
    const auto i = impl_->FindNode(instancePath);
    return i && impl_->nodes[*i].present;
}

std::vector<std::string> DeviceModel::EjectRequests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ejectRequests;
}

// ---------------------------------------------------------------------------------------------------------------
// The configuration-manager calls.

namespace {

// Newest installed model, or null when no DeviceModel exists.
DeviceModel::Impl* CurrentModel() {
    std::lock_guard lock(InstallMutex());
    return Installed().empty() ? nullptr : Installed().back();
}

}  // namespace

CONFIGRET CM_Locate_DevNodeA(DEVINST* devInst, std::string_view deviceId, ULONG /*flags*/) {
    if (devInst == nullptr) {
        return CR_INVALID_POINTER;
    }
    *devInst = 0;
    if (deviceId.empty() || !detail::SplitKeyPath(deviceId)) {
        return CR_INVALID_DEVICE_ID;
    }
    DeviceModel::Impl* m = CurrentModel();
    if (m == nullptr) {
        return CR_NO_SUCH_DEVNODE;
    }
    std::lock_guard lock(m->mutex);
    const auto i = m->FindNode(deviceId);
    // A path that was connected and since removed gives the same error as one never seen.
    if (!i || !m->nodes[*i].present) {
        return CR_NO_SUCH_DEVNODE;
    }
    *devInst = static_cast<DEVINST>(*i + 1);
    return CR_SUCCESS;
}

CONFIGRET CM_Request_Device_EjectA(DEVINST devInst, PNP_VETO_TYPE* vetoType, std::span<char> vetoName,
                                   ULONG /*flags*/) {
    DeviceModel::Impl* m = CurrentModel();
    if (m == nullptr) {
        return CR_INVALID_DEVNODE;
    }
    std::lock_guard lock(m->mutex);
    // A DEVINST of 0, past the node count or naming an absent node fails here and is not recorded
    // as a request.
    if (devInst == 0 || devInst > m->nodes.size() || !m->nodes[devInst - 1].present) {
        return CR_INVALID_DEVNODE;
    }
    const std::string path = m->nodes[devInst - 1].path;
    // Recorded before the answer is applied, so vetoed requests are listed too.
    m->ejectRequests.push_back(path);
    EjectAnswer answer;
    if (const auto it = m->answers.find(Upper(path)); it != m->answers.end()) {
        answer = it->second;
    }
    if (vetoType != nullptr) {
        *vetoType = answer.veto;
    }
    if (!vetoName.empty()) {
        // One byte is kept for the terminator: a 4-byte buffer and the name "Explorer" give "Exp".
        const std::size_t n = std::min(answer.vetoName.size(), vetoName.size() - 1);
        std::copy_n(answer.vetoName.begin(), n, vetoName.begin());
        vetoName[n] = '\0';
    }
    // The node and its descendants leave the tree only when the answer's result is CR_SUCCESS and
    // its veto type is PNP_VetoTypeUnknown; the stored result is returned either way.
    if (answer.result == CR_SUCCESS && answer.veto == PNP_VetoTypeUnknown) {
        m->TakeOut(path);
    }
    return answer.result;
}

}  // namespace win
