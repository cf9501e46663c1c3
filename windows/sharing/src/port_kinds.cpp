/*
 * Sorts the spooler's ports into kinds and lists local printers for the binding window. Every port
 * lookup goes through ReadPorts, which asks for the needed size with an empty buffer and then
 * fills it, retrying up to five times. Port names are compared whole after upper-casing, so
 * "com3:" finds "COM3:". ListPrinters reads the full port list again for each printer, through
 * GetPortKind.
 */
#include <algorithm>
#include <vector>

#include "sharing/print_thread.h"
#include "win/print_spooler.h"

namespace {

// Upper-cases ASCII letters only; other bytes pass through unchanged.
std::string Upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return out;
}

bool Contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

// The port list, size first; false when it cannot be read (`empty` set when the spooler has none).
bool ReadPorts(std::vector<win::PORT_INFO_2>& ports, bool& empty) {
    empty = false;
    for (int tries = 0; tries < 5; ++tries) {
        win::DWORD needed = 0, returned = 0;
        if (!win::EnumPorts("", 2, {}, &needed, &returned) &&
            win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
            return false;
        }
        // A zero size after the probe means there are no ports. This sets `empty` while still
        // reporting failure, and IsUSBPrintPort turns that into true.
        if (needed == 0) {
            empty = true;
            return false;
        }
        ports.assign(needed, {});
        // If the list grew since the probe, the fill fails with ERROR_INSUFFICIENT_BUFFER and the
        // loop probes again; any other error ends it.
        if (win::EnumPorts("", 2, ports, &needed, &returned)) {
            ports.resize(returned);
            return true;
        }
        if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
            return false;
        }
    }
    return false;
}

// The description decides first. TCP/IP, LAN Manager and Internet descriptions return at once,
// while a Local Port description only sets the fallback, so the name words still win. For example,
// "COM3:" described as Local Port gives kPortSerial, while "NUL:" with the same description gives
// kPortLocal.
int KindOf(const win::PORT_INFO_2& port) {
    const std::string description = Upper(port.pDescription);
    int kind = kPortOther;
    if (Contains(description, "LOCAL PORT")) {
        kind = kPortLocal;
    } else if (Contains(description, "TCP/IP")) {
        return kPortTcpIp;
    } else if (Contains(description, "LAN MANAGER")) {
        return kPortLanManager;
    } else if (Contains(description, "INTERNET PORT")) {
        return kPortInternet;
    }
    const std::string name = Upper(port.pPortName);
    const std::pair<const char*, int> words[] = {
        {"FILE:", kPortFile}, {"LPT", kPortParallel},        {"COM", kPortSerial}, {"FPR", kPortFpr},
        {"PDF", kPortPdf},    {"MICROSOFT", kPortMicrosoft}, {"XPSPORT", kPortXps}};
    // Words are matched by containment in the listed order, and the first hit wins.
    for (const auto& [word, k] : words) {
        if (Contains(name, word)) {
            return k;
        }
    }
    return kind;
}

}  // namespace

// Gives kPortListFailed when the port list cannot be read, an empty list included, and
// kPortMissing when no port has this name.
int GetPortKind(std::string_view portName) {
    std::vector<win::PORT_INFO_2> ports;
    bool empty = false;
    if (!ReadPorts(ports, empty)) {
        return kPortListFailed;
    }
    const std::string wanted = Upper(portName);
    for (const auto& port : ports) {
        if (Upper(port.pPortName) == wanted) {
            return KindOf(port);
        }
    }
    return kPortMissing;
}

// Returns true for an empty port list, an unknown port, and a port whose description names none of
// the four kinds below. For those four kinds, only a name containing COM counts. Any other read
// failure gives false.
bool IsUSBPrintPort(std::string_view portName) {
    std::vector<win::PORT_INFO_2> ports;
    bool empty = false;
    if (!ReadPorts(ports, empty)) {
        return empty;
    }
    const std::string wanted = Upper(portName);
    for (const auto& port : ports) {
        if (Upper(port.pPortName) != wanted) {
            continue;
        }
        const std::string& d = port.pDescription;
        if (Contains(d, "Local Port") || Contains(d, "TCP/IP Port") || Contains(d, "LAN Manager") ||
            Contains(d, "Internet Port")) {
            return Contains(wanted, "COM");
        }
        return true;
    }
    return true;
}

// The view is cleared first, so an empty or unreadable printer list leaves it empty.
void ListPrinters(vcl::TListView& view) {
    view.Clear();
    std::vector<win::PRINTER_INFO_5> printers;
    for (int tries = 0; tries < 5; ++tries) {
        win::DWORD needed = 0, returned = 0;
        win::EnumPrinters(win::PRINTER_ENUM_LOCAL, "", 5, {}, &needed, &returned);
        if (needed == 0) {
            return;
        }
        printers.assign(needed, {});
        if (win::EnumPrinters(win::PRINTER_ENUM_LOCAL, "", 5, printers, &needed, &returned)) {
            printers.resize(returned);
            break;
        }
        if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER || tries == 4) {
            return;
        }
    }
    for (const auto& printer : printers) {
        if (printer.pPrinterName.empty()) {
            continue;
        }
        // Printers on Internet, FPR, PDF, Microsoft or XPS ports, or on a port not found, are left
        // out.
        const int kind = GetPortKind(printer.pPortName);
        if (kind == kPortInternet || kind == kPortFpr || kind == kPortPdf || kind == kPortMicrosoft ||
            kind == kPortXps || kind == kPortMissing) {
            continue;
        }
        // Inserting at 0 puts each printer above the one before, so the rows end up in reverse
        // enumeration order.
        vcl::TListItem* row = view.Insert(0);
        row->Caption = printer.pPrinterName;
        row->SubItems.Add(printer.pPortName);
        // Only a non-negative kind is stored as the second sub-item; otherwise the row holds the
        // port alone.
        if (kind >= 0) {
            row->SubItems.Add(std::to_string(kind));
        }
    }
}
