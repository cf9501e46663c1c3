#pragma once
// The print spooler of the computer: printers with their ports, attributes, paused state and queues of jobs,
// the ports with their monitors, change notifications, and the caller's access to each printer.
//
// A PrintSpooler object is the spooler of the process while it lives (the newest one when several live); the
// calls below reach it. Records come back typed (no packed buffers), so buffer sizes and the `needed` and
// `returned` counts are in records, not bytes; a buffer too small for what exists fails with
// ERROR_INSUFFICIENT_BUFFER and tells what is needed, as the real calls do.
//
// A job is printed for real: while its printer is neither paused nor offline and the printer's port has a
// writer (the bus driver installs one for the USB printing port of each printer it connects to this
// computer), the spooler hands the first job's bytes to that writer, a block at a time, and takes the job out
// of the queue once the writer has taken all of them. A job for a port without a writer waits in the queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/driver_io.h"
#include "win/registry_store.h"
#include "win/types.h"

namespace win {

// Access rights to a printer or the print server.
inline constexpr DWORD SERVER_ACCESS_ADMINISTER = 0x1;
inline constexpr DWORD PRINTER_ACCESS_ADMINISTER = 0x4;
inline constexpr DWORD PRINTER_ACCESS_USE = 0x8;
inline constexpr DWORD PRINTER_ALL_ACCESS = 0xF000C;

inline constexpr DWORD PRINTER_ATTRIBUTE_LOCAL = 0x40;
inline constexpr DWORD PRINTER_ATTRIBUTE_WORK_OFFLINE = 0x400;
inline constexpr DWORD PRINTER_ATTRIBUTE_ENABLE_BIDI = 0x800;
inline constexpr DWORD PRINTER_STATUS_PAUSED = 0x1;

inline constexpr DWORD PRINTER_CONTROL_PAUSE = 1;
inline constexpr DWORD PRINTER_CONTROL_RESUME = 2;
inline constexpr DWORD JOB_CONTROL_PAUSE = 1;
inline constexpr DWORD JOB_CONTROL_RESUME = 2;
inline constexpr DWORD JOB_CONTROL_CANCEL = 3;
inline constexpr DWORD JOB_CONTROL_DELETE = 5;
inline constexpr DWORD JOB_STATUS_PAUSED = 0x1;
inline constexpr DWORD JOB_STATUS_PRINTING = 0x10;

inline constexpr DWORD PRINTER_CHANGE_SET_PRINTER = 0x2;
inline constexpr DWORD PRINTER_CHANGE_ADD_JOB = 0x100;
inline constexpr DWORD PRINTER_CHANGE_SET_JOB = 0x200;
inline constexpr DWORD PRINTER_CHANGE_DELETE_JOB = 0x400;
inline constexpr DWORD PRINTER_CHANGE_WRITE_JOB = 0x800;

inline constexpr DWORD PRINTER_ENUM_LOCAL = 0x2;

inline constexpr DWORD ERROR_INVALID_HANDLE_SPOOLER = 6;
inline constexpr DWORD ERROR_INVALID_PRINTER_NAME = 1801;
inline constexpr DWORD ERROR_INVALID_PRINTER_COMMAND = 1803;
inline constexpr DWORD ERROR_UNKNOWN_PORT = 1796;
inline constexpr DWORD ERROR_PRINTER_ALREADY_EXISTS = 1802;
inline constexpr DWORD ERROR_INVALID_LEVEL = 124;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_BAD_COMMAND = 22;

struct PRINTER_DEFAULTS {
    const char* pDatatype = nullptr;
    const void* pDevMode = nullptr;
    DWORD DesiredAccess = 0;
};

struct PRINTER_INFO_2 {
    std::string pPrinterName;
    std::string pPortName;
    std::string pDriverName;
    DWORD Attributes = 0;
    DWORD Status = 0;
    DWORD cJobs = 0;
};

struct PRINTER_INFO_5 {
    std::string pPrinterName;
    std::string pPortName;
    DWORD Attributes = 0;
};

struct JOB_INFO_2 {
    DWORD JobId = 0;
    std::string pPrinterName;
    std::string pDocument;
    DWORD Status = 0;
    DWORD Size = 0;  // bytes
};

struct PORT_INFO_2 {
    std::string pPortName;
    std::string pMonitorName;
    std::string pDescription;
    DWORD fPortType = 0;
};

// The well-known port monitors and their port descriptions.
inline constexpr std::string_view kLocalMonitor = "Local Port";
inline constexpr std::string_view kLocalPortDescription = "Local Port";
inline constexpr std::string_view kTcpIpMonitor = "Standard TCP/IP Port";
inline constexpr std::string_view kTcpIpPortDescription = "Standard TCP/IP Port";
inline constexpr std::string_view kUsbMonitor = "USB Monitor";
inline constexpr std::string_view kUsbPortDescription = "Virtual printer port for USB";

// OpenPrinter also opens a port monitor for its transceiver calls: ",XcvMonitor Local Port" and
// ",XcvMonitor Standard TCP/IP Port" (a blank after the comma is allowed), with SERVER_ACCESS_ADMINISTER.
BOOL OpenPrinter(std::string_view printerName, HANDLE* printer, const PRINTER_DEFAULTS* defaults);
BOOL ClosePrinter(HANDLE printer);
// Level 2 only. An empty span asks for the size (*needed = 1, ERROR_INSUFFICIENT_BUFFER).
BOOL GetPrinter(HANDLE printer, DWORD level, std::span<PRINTER_INFO_2> info, DWORD* needed);
// Level 0 with PRINTER_CONTROL_PAUSE or _RESUME, or level 2 with `info` (port and attributes are taken).
// Needs PRINTER_ACCESS_ADMINISTER on the handle.
BOOL SetPrinter(HANDLE printer, DWORD level, const PRINTER_INFO_2* info, DWORD command);
// Jobs in queue order from `firstJob`, at most `noJobs`.
BOOL EnumJobs(HANDLE printer, DWORD firstJob, DWORD noJobs, DWORD level, std::span<JOB_INFO_2> jobs,
              DWORD* needed, DWORD* returned);
// Level 0 with a JOB_CONTROL_ command. Deleting or cancelling needs PRINTER_ACCESS_ADMINISTER unless the job
// is the caller's own (every job of this computer is).
BOOL SetJob(HANDLE printer, DWORD jobId, DWORD level, const void* info, DWORD command);
// PRINTER_ENUM_LOCAL, level 5.
BOOL EnumPrinters(DWORD flags, std::string_view name, DWORD level, std::span<PRINTER_INFO_5> printers,
                  DWORD* needed, DWORD* returned);
// Level 2.
BOOL EnumPorts(std::string_view name, DWORD level, std::span<PORT_INFO_2> ports, DWORD* needed,
               DWORD* returned);
BOOL DeletePort(std::string_view name, HANDLE window, std::string_view portName);
// Transceiver call on a monitor handle: "AddPort" and "DeletePort" with the port name in UTF-16 (with its
// NUL) for the Local Port monitor; "AddPort" and "ConfigPort" with a port record (PORT_DATA_1) for the
// Standard TCP/IP monitor. *status is the monitor's own answer (ERROR_SUCCESS when done).
BOOL XcvData(HANDLE monitor, std::string_view command, std::span<const BYTE> input, std::span<BYTE> output,
             DWORD* needed, DWORD* status);
// The add-port call of the winspool library: level 1 (the port name) with a monitor name.
BOOL AddPortExA(std::string_view name, DWORD level, std::string_view portName, std::string_view monitorName);

// Change notifications: a handle that WaitForSingleObject waits on (time-outs on the installed clock) and
// that FindNextPrinterChangeNotification resets, telling which changes of the filter came since.
inline constexpr HANDLE kInvalidChangeHandle = INVALID_HANDLE_VALUE;
HANDLE FindFirstPrinterChangeNotification(HANDLE printer, DWORD filter, DWORD options,
                                          const void* notifyOptions);
BOOL FindNextPrinterChangeNotification(HANDLE change, DWORD* changes, const void* options, void** info);
BOOL FindClosePrinterChangeNotification(HANDLE change);

// The standard TCP/IP monitor's port record, 964 bytes. Texts are NUL-terminated ASCII in UTF-16 fields.
struct PORT_DATA_1 {
    std::string sztPortName;  // at most 63 characters
    DWORD dwVersion = 1;
    DWORD dwProtocol = 0;  // 1 raw, 2 LPR
    DWORD cbSize = 964;
    DWORD dwReserved = 0;
    std::string sztHostAddress;    // at most 48
    std::string sztSNMPCommunity;  // at most 32
    DWORD dwDoubleSpool = 0;
    std::string sztQueue;      // at most 32
    std::string sztIPAddress;  // at most 15
    DWORD dwPortNumber = 0;
    DWORD dwSNMPEnabled = 0;
    DWORD dwSNMPDevIndex = 0;
};
inline constexpr std::size_t kPortData1Size = 964;
// Each text is cut to its field.
std::vector<BYTE> EncodePortData1(const PORT_DATA_1& data);
bool DecodePortData1(std::span<const BYTE> bytes, PORT_DATA_1& data);

// Hands a job's bytes to the device behind a port; true when the device took all of them.
using PortWriter = std::function<bool(std::span<const std::uint8_t> bytes)>;

struct SpooledJob {
    DWORD id = 0;
    std::string document;
    std::vector<std::uint8_t> bytes;  // a job held in memory (SubmitJob)
    DWORD status = 0;
    std::uint64_t size = 0;  // bytes
    std::string keptAs;      // a job from the spool folder: the file its bytes are kept in until printed
    std::uint64_t keptDevice = 0, keptInode = 0;  // that file's identity when it was kept
};

struct SpooledPrinter {
    std::string name;
    std::string port;
    std::string driver;
    DWORD attributes = PRINTER_ATTRIBUTE_LOCAL;
    bool paused = false;
    std::vector<SpooledJob> jobs;
};

class PrintSpooler {
  public:
    PrintSpooler();
    ~PrintSpooler();
    PrintSpooler(const PrintSpooler&) = delete;
    PrintSpooler& operator=(const PrintSpooler&) = delete;

    // Fixtures and the user's own additions. False when the name is empty, holds a control character or a
    // backslash (a printer) or exists already.
    bool AddPrinter(const std::string& name, const std::string& port, const std::string& driver = "Generic");
    bool AddPort(const std::string& name, std::string_view monitor, std::string_view description);
    // The most the calling user may do with that printer (PRINTER_ALL_ACCESS by default): an open asking for
    // more fails with ERROR_ACCESS_DENIED.
    void SetCallerAccess(const std::string& printer, DWORD allowed);
    // Submits a job as an application does; its id, 0 when there is no such printer.
    DWORD SubmitJob(const std::string& printer, const std::string& document, std::vector<std::uint8_t> bytes);
    // The next EnumJobs for a size of that printer adds `extra` jobs right after answering, as when jobs
    // arrive between the size call and the data call.
    void GrowQueueAfterSizeCall(const std::string& printer, int extra);

    // The next call of that kind naming `name` (compared without regard to case) fails with `error`, once:
    // "open" (OpenPrinter of a printer or of ",XcvMonitor NAME"), "add" (a port added through a monitor's
    // AddPort or AddPortExA), "config" (the TCP/IP monitor's ConfigPort), "delete" (DeletePort or a monitor's
    // DeletePort), "assign" (SetPrinter level 2 pointing a printer at the port `name`) and "job" (SetJob on a
    // job of the printer `name`). A monitor's transceiver call answers with `error` as its status; the others
    // return FALSE with it as last error. "pass" names a spool folder: the next pass over it ends in
    // std::bad_alloc, as when memory runs out; "pick" names a printer: the worker's next pick of its job
    // does.
    void FailNextCall(std::string_view call, std::string_view name, DWORD error);

    // The writer of a port's device (none: jobs there wait).
    void SetPortWriter(const std::string& port, PortWriter writer);
    void RemovePortWriter(const std::string& port);

    // State as a test reads it.
    std::vector<SpooledPrinter> Printers() const;
    std::vector<PORT_INFO_2> Ports() const;
    bool Paused(const std::string& printer) const;
    DWORD Attributes(const std::string& printer) const;
    std::size_t QueueLength(const std::string& printer) const;
    // Every printer control and job control, in order: "pause NAME", "resume NAME", "delete JOB", "cancel
    // JOB".
    std::vector<std::string> Controls() const;
    // Documents printed (handed to a port writer whole), in order.
    std::vector<std::string> Printed() const;
    // The record a Standard TCP/IP port was added or configured with.
    std::optional<PORT_DATA_1> TcpIpPortData(const std::string& port) const;

    // The spool folder through which a user (or a script) adds printers and prints, as applications would:
    //   FOLDER/printers           lines "NAME = PORT" (blank lines and lines that begin with '#' skipped), a
    //                             regular file (not a link) of at most kMaxPrintersFileBytes
    //   FOLDER/jobs/NAME/FILE     a regular file is a job for printer NAME named FILE, taken once it is
    //                             complete: once no program has it open for writing (a read lease is granted
    //                             only then), or, where no lease can be had, once its size and times have
    //                             held still for kUnchangedMs and no program seen opening it has it open
    //                             still. Names that begin with '.' are never taken: a program writes such a
    //                             name and renames the file when it is done.
    //   FOLDER/queue/N.job, N.info the jobs taken (moved there, never copied) and what they are, kept until
    //                             their last byte was handed to the port's writer or they are deleted (N, 20
    //                             digits, counts up, so the names give the order in which jobs were taken);
    //                             a kept job that is no longer the regular file it was kept as is set aside
    //                             as N.job.set-aside and said
    // Whatever is refused (a file over kMaxSpoolFileBytes, a link, anything but a regular file, a jobs/NAME
    // that is no folder or names no printer, a printers line) is left where it is and said once, on standard
    // error and in the trace.
    // LoadSpoolFolder reads the printers file (false when it cannot be read) and queues again the jobs an
    // earlier run kept, in their order; PollSpoolFolder takes the jobs complete now (their number).
    bool LoadSpoolFolder(const std::string& folder);
    int PollSpoolFolder(const std::string& folder);
    // Polls the folder once a second on the real clock until the spooler ends.
    void WatchSpoolFolder(const std::string& folder);
    // Judges every job file as one on which no lease can be had (a file system without leases, a file of
    // another user): by its size and times, and the opens of it seen.
    void JudgeJobFilesByStillness();
    // How often printer names were compared to find printers (the cost of the lookups).
    std::uint64_t PrinterNameComparisons() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// The most a job file and the printers file may hold, and how long a job file must hold still where only
// its size and times can tell that it is complete.
inline constexpr std::uintmax_t kMaxSpoolFileBytes = 64u << 20;
inline constexpr std::size_t kMaxPrintersFileBytes = 1u << 20;
inline constexpr std::uint64_t kUnchangedMs = 5000;
// The spool folder of the program: PORTAVO_SPOOL_DIR, else "spool" in the user's portavo settings folder.
std::string DefaultSpoolFolder();

// The spooler of the process, or null.
PrintSpooler* CurrentSpooler();

namespace detail {
// WaitForSingleObject's road for change handles: none when `handle` is no change handle.
bool IsPrinterChangeHandle(HANDLE handle);
DWORD WaitPrinterChange(HANDLE handle, DWORD milliseconds);
}  // namespace detail

}  // namespace win
