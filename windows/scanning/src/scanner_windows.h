#pragma once
// The scanner software's own windows, which its source dialog opens, brought before the scan window.

namespace scan_windows {

// Walks the top-level windows above the application's window and keeps each whose caption names both the
// scanner's maker and TWAIN above the others, without moving or sizing it.
void RaiseScannerSoftwareWindows();

}  // namespace scan_windows
