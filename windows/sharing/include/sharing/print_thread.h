#pragma once
// The print-queue watcher's helpers that the main window shares, and the printer list with its port kinds.

#include <string>
#include <string_view>

#include "vcl/vcl.h"
#include "win/driver_io.h"

// Sets the printer's work-offline attribute and its paused state as asked and returns its port name ("0"
// when the printer cannot be read, or for a null handle).
std::string SetPrinterOnline(win::HANDLE printer, bool offline, bool pause);
// Whether a printer port may serve auto-connect printing: not a Local, Standard TCP/IP, LAN Manager or
// Internet port, unless its name is a serial port's.
bool IsUSBPrintPort(std::string_view portName);
// `text` with the first `token` replaced; an empty replacement also takes the one character after it.
std::string ReplaceToken(std::string_view text, std::string_view token, std::string_view replacement);

// Port kinds of a printer port.
inline constexpr int kPortOther = 0, kPortLocal = 1, kPortLanManager = 2, kPortTcpIp = 3, kPortInternet = 4,
                     kPortFile = 5, kPortParallel = 6, kPortSerial = 7, kPortFpr = 8, kPortPdf = 9,
                     kPortMicrosoft = 10, kPortXps = 11, kPortMissing = -1, kPortNoMemory = -10,
                     kPortListFailed = -20;
// The kind of the port of that name (compared without regard to case).
int GetPortKind(std::string_view portName);
// Clears the view and fills it with the local printers that may be shown: caption the printer's name, first
// sub-item its port, second its port kind (absent when negative); rows in the reverse order of the spooler's.
void ListPrinters(vcl::TListView& view);

// The watcher's lock and pause times, and how often a server whose bus cannot be built is tried before the
// job's pop-up says it does not exist.
inline constexpr int kPrintLockSeconds = 1200;
inline constexpr int kBusBuildTries = 3;
