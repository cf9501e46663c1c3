#pragma once
// The Plug and Play side of a Windows computer: the device tree that the configuration-manager calls see, and
// the entries Windows keeps for each USB device under HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet:
//
//   Enum\USB\Vid_vvvv&Pid_pppp\<serial or generated id>        the device
//   Enum\USB\Vid_vvvv&Pid_pppp&MI_nn\<prefix>&00nn             each interface of a composite device
//   Enum\USBPRINT\<model id>\<prefix>&0&USBnnn                 a printer's print-class child
//   Enum\DOT4USB\..., Enum\DOT4\..., Enum\DOT4PRT\...          the IEEE 1284.4 chain of a DOT4 printer
//   Control\Class\{class guid}\nnnn                            driver keys; still-image ones for scanners
//   Control\Print\Printers\<name>                              printers (fixtures), bound through PnPData
//
// ConnectDevice writes these entries from what the descriptors of a device say, as Windows does when it
// installs the device's drivers, and puts the device's nodes into the device tree. RemoveDevice takes the
// nodes out again; the registry entries stay, as they do on Windows, so the same device connected again gets
// the same keys.
//
// A serial is the instance name only when Windows would take it: printable ASCII without ',' and, so that no
// outside text can name a key elsewhere, without '\'. Any other serial gets a generated instance name.
//
// The newest DeviceModel is the device tree of the process while it lives (they end in reverse order).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/registry_store.h"

namespace win {

using DEVINST = std::uint32_t;
using CONFIGRET = std::uint32_t;

inline constexpr CONFIGRET CR_SUCCESS = 0x00;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
inline constexpr CONFIGRET CR_FAILURE = 0x13;
inline constexpr CONFIGRET CR_REMOVE_VETOED = 0x17;
inline constexpr CONFIGRET CR_INVALID_DEVICE_ID = 0x1E;

inline constexpr ULONG CM_LOCATE_DEVNODE_NORMAL = 0;

enum PNP_VETO_TYPE : std::int32_t {
    PNP_VetoTypeUnknown = 0,
    PNP_VetoLegacyDevice = 1,
    PNP_VetoPendingClose = 2,
    PNP_VetoWindowsApp = 3,
    PNP_VetoWindowsService = 4,
    PNP_VetoOutstandingOpen = 5,
    PNP_VetoDevice = 6,
    PNP_VetoDriver = 7,
    PNP_VetoIllegalDeviceRequest = 8,
    PNP_VetoInsufficientPower = 9,
    PNP_VetoNonDisableable = 10,
    PNP_VetoLegacyDriver = 11,
    PNP_VetoInsufficientRights = 12,
};

// Finds the present device node of an instance path ("USB\Vid_04b8&Pid_0005\ABC"; case does not matter).
CONFIGRET CM_Locate_DevNodeA(DEVINST* devInst, std::string_view deviceId, ULONG flags);
// Asks for the eject of a node. On a refusal the veto type and, when there is room, the NUL-terminated name
// of who refused come back.
CONFIGRET CM_Request_Device_EjectA(DEVINST devInst, PNP_VETO_TYPE* vetoType, std::span<char> vetoName,
                                   ULONG flags);

// Well-known setup classes.
inline constexpr std::string_view kUsbClassGuid = "{36FC9E60-C465-11CF-8056-444553540000}";
inline constexpr std::string_view kPrinterClassGuid = "{4D36E979-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view kImageClassGuid = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
inline constexpr std::string_view kDot4PrintClassGuid = "{49CE6AC8-6F86-11D2-B1E5-0080C72E74A2}";
inline constexpr std::string_view kEnumKey = "SYSTEM\\CurrentControlSet\\Enum";
inline constexpr std::string_view kClassKey = "SYSTEM\\CurrentControlSet\\Control\\Class";
inline constexpr std::string_view kPrintersKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";

struct UsbInterfaceFacts {
    std::uint8_t number = 0;
    std::uint8_t interfaceClass = 0;
    std::uint8_t subClass = 0;
    std::uint8_t protocol = 0;
};

// What the descriptors of a device say, as the bus driver reads them.
struct UsbDeviceFacts {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t release = 0x0100;  // bcdDevice
    std::uint8_t deviceClass = 0;
    std::uint8_t deviceSubClass = 0;
    std::uint8_t deviceProtocol = 0;
    std::string serial;  // the serial-number string; empty when the device has none
    std::string manufacturer;
    std::string product;
    std::vector<UsbInterfaceFacts> interfaces;  // of the configuration in use
    std::string
        location;  // where it is attached (server and port): names the instance of a serial-less device
};

// What ConnectDevice wrote. Instance paths are relative to Enum ("USB\Vid_04b8&Pid_0005\ABC").
struct PnpDevice {
    std::string instancePath;
    std::vector<std::string> interfacePaths;  // composite devices: one per interface
    struct PrintFunction {
        std::string instancePath;  // the USBPRINT or DOT4PRT child a printer binds to
        std::string portName;      // "USB001", "DOT4_001"
    };
    std::vector<PrintFunction> printFunctions;  // in interface order
};

// A printer queue (Control\Print\Printers\<name>).
struct PrinterQueue {
    std::string name;
    std::string driver;  // "Printer Driver"
    std::string port;
    std::string boundTo;  // instance path of its print-class child; empty for a printer bound to no device
};

// A still-image driver installed for a device or an interface.
struct ScannerSource {
    std::uint32_t deviceType = 1;  // 1 scanner, 2 camera, 3 streaming video
    std::string friendlyName;      // the WIA name
    std::string twainSource;       // TwainDS; empty for none
    std::string service = "usbscan";
};

struct EjectAnswer {
    CONFIGRET result = CR_SUCCESS;
    PNP_VETO_TYPE veto = PNP_VetoTypeUnknown;
    std::string vetoName;
};

class DeviceModel {
  public:
    explicit DeviceModel(RegistryStore& registry);
    ~DeviceModel();
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    PnpDevice ConnectDevice(const UsbDeviceFacts& device);
    // Takes the device's nodes (and those below them) out of the tree; its registry entries stay.
    void RemoveDevice(const PnpDevice& device);

    // Fixtures. False when a name would not be a single key name.
    bool AddPrinter(const PrinterQueue& printer);
    bool AddScannerSource(std::string_view instancePath, const ScannerSource& source);
    // The driver key of an instance ("{class guid}\\nnnn"); empty when it has none.
    std::string DriverOf(std::string_view instancePath) const;

    // How the next eject requests of a node answer; by default they succeed and take the node out of the
    // tree.
    void SetEjectAnswer(std::string_view instancePath, const EjectAnswer& answer);
    bool IsPresent(std::string_view instancePath) const;
    // Instance paths of every eject request, in order.
    std::vector<std::string> EjectRequests() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace win
