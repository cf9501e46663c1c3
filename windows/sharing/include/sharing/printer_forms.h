#pragma once
// Printing through a server's own network printing: the network-printing window (TAddPrinterForm) names the
// SMB, LPR and Raw TCP ports of a server's USB printer port, and the printer-port window (TPrinterSetupForm)
// makes the chosen port and points an installed Windows printer at it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/portavo_window.h"
#include "core/records.h"
#include "vcl/vcl.h"

// The printer-port window. The network-printing window fills the fields below and shows it modally.
class TPrinterSetupForm : public TPortavoWindow {
  public:
    explicit TPrinterSetupForm(vcl::TComponent* AOwner);

    std::string ServerIPText;
    std::string ServerName;
    std::string QueueName;  // LPR: "USB" + port number + "_LQ"
    int PortMode = 0;       // 0 share path (a Local port), 1 LPR, 2 Raw TCP
    int RawPort = 0;
    bool UseIP = true;  // ports address the server by ServerIPText, else by ServerName

    vcl::TLabel* PortTitleLabel = nullptr;  // "Printer Port :"
    vcl::TLabel* PortNameLabel = nullptr;   // the port to create and assign
    vcl::TLabel* QueueLabel = nullptr;      // empty, "Queue Name : ..." or "Port Number : ..."
    vcl::TListView* PrinterListView = nullptr;
    vcl::TButton* ListPrinterBtn = nullptr;  // Refresh
    vcl::TButton* SetPortBtn = nullptr;
    vcl::TButton* AddNewPrinterBtn = nullptr;
    vcl::TButton* CloseBtn = nullptr;

    void FormShow();
    void ListPrinterBtnClick();
    void SetPortBtnClick();
    void AddNewPrinterBtnClick();
    void PrinterListViewClick();
    void PrinterListViewColumnClick(int column);
    int PrinterListViewCompare(const vcl::TListItem& a, const vcl::TListItem& b) const;
    // The colour a row's text is drawn in: grey for a printer bound for auto-connect printing.
    vcl::TColor PrinterListViewCustomDrawItem(const vcl::TListItem& item) const;

    // 0 no such port; without `remove` 2 for a LAN Manager port, else 1; with `remove` 0 once deleted, -22
    // when the deletion failed.
    int CheckOrDeletePort(const std::string& name, bool remove);
    // 1 when the Local port was made; anything else is a failure.
    int AddLocalPort(const std::string& name);
    // 1 when the Standard TCP/IP port was made (or configured); -1 the monitor did not open, -2 it refused.
    int AddTcpIpPort(const std::string& name, bool configure);
    // 0 ready, 3 ready through the temporary port, -2 failure.
    int PreparePort(const std::string& name);
    // Points the selected printer at the port; false when it could not.
    bool SetPrinterPort(const std::string& name);

    int SortColumn = 0;
    bool SortDescending = false;

  private:
    // What a preparation through "TEMP_PORT" did, so that every way out can undo it.
    bool tempPortMade_ = false;
    std::optional<std::string> movedFromPort_;  // the selected printer's port before it went to TEMP_PORT
    bool setPortReported_ = false;              // SetPrinterPort told the user why it failed
    void UndoTemporaryPort(bool restorePrinter);
};

// The network-printing window. The main window fills ServerName, ServerAddress and UsbPortCount, selects the
// configuration socket, calls FillPortList and shows it modally.
class TAddPrinterForm : public TPortavoWindow {
  public:
    explicit TAddPrinterForm(vcl::TComponent* AOwner);

    std::string ServerName;
    ::ServerAddress ServerAddress;
    int UsbPortCount = 0;

    // The printer reported for USB port 1 and 2, and their Raw TCP port numbers as decimal text (empty when
    // none); both keep their values from an earlier showing for the same server when it does not answer, and
    // start empty for another server.
    std::array<std::string, 2> PortPrinters;
    std::array<std::string, 2> RawPorts;

    vcl::TLabel* IpLabel = nullptr;  // hidden: the server's IPv4 text
    vcl::TListBox* PortComboBox = nullptr;
    vcl::TGroupBox* ProtocolGroup = nullptr;
    vcl::TRadioButton* PathRadioBtn = nullptr;  // SMB
    vcl::TRadioButton* LprRadioBtn = nullptr;
    vcl::TRadioButton* RawRadioBtn = nullptr;
    vcl::TEdit* PathEdit = nullptr;
    vcl::TEdit* LprEdit = nullptr;
    vcl::TEdit* QueueEdit = nullptr;
    vcl::TEdit* RawEdit = nullptr;
    vcl::TLabel* RawPortLabel = nullptr;
    vcl::TRadioButton* IPRBtn = nullptr;
    vcl::TRadioButton* HostRBtn = nullptr;
    vcl::TButton* ApplyBtn = nullptr;
    vcl::TButton* CloseBtn = nullptr;

    void FillPortList();
    void FormShow();
    void PortComboBoxSelect();
    void PathRadioBtnClick();
    void IPHostRBtnClick();
    void ApplyBtnClick();
    void ShowPortNames();

  private:
    int ChosenPort() const;  // 1 or 2
    bool ChosenNameUsable() const;
    void UpdateApply();

    // The server whose answers PortPrinters and RawPorts hold; none before its first answer.
    std::optional<protocol::ServerIdentify> printersFrom_;
    std::optional<protocol::ServerIdentify> rawPortsFrom_;
};

// The longest texts of the names the network-printing window builds: a server name, a printer name of the
// server's reply (its 96-byte slot less the terminating zero), and a Standard TCP/IP port's fields.
inline constexpr std::size_t kServerNameChars = 15;
inline constexpr std::size_t kServerPrinterNameChars = 95;
inline constexpr std::size_t kTcpIpPortNameChars = 63;
inline constexpr std::size_t kTcpIpQueueChars = 32;

// A server's printer name or server name as part of a share path or port name: cut to `maxChars`, or nothing
// when it is empty or holds "\", "/", "," or a control character (it would change the path or name it goes
// into).
std::optional<std::string> NetworkNamePart(std::string_view text, std::size_t maxChars);

extern TPrinterSetupForm* PrinterSetupForm;
extern TAddPrinterForm* AddPrinterForm;
