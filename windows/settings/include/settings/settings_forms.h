#pragma once
// Device-server settings: the login window, the settings window that reads and writes a server's general and
// TCP/IP settings over the configuration protocol, its progress window, and the wait for the restarted
// server. The main window's Configure fills their fields and shows them modally; every configuration request
// goes to the server named by ServerAddress over SocketTable[CurrentSocketIndex] as the main window left it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/records.h"
#include "protocol/config_blocks.h"
#include "protocol/discovery.h"
#include "settings/ip_panel.h"
#include "vcl/vcl.h"

// The 22 bytes of the record: the text field, then the identity.
std::array<std::uint8_t, 22> EncodeServerAddress(const ServerAddress& address);

// A window of the settings subsystem, created once by the program's start and shown any number of times.
class TSettingsWindow : public vcl::TForm {
  public:
    TSettingsWindow(vcl::TComponent* AOwner, std::string name, std::string windowClass);
};

class TLoginDlg : public TSettingsWindow {
  public:
    explicit TLoginDlg(vcl::TComponent* AOwner);

    // Filled by OK; emptied by Cancel and by a close. At most 16 characters each.
    std::string LoginName;
    std::string Password;
    // Forgets the password, in the text and in its box; the caller runs it once the login has been sent.
    void ClearPassword();

    vcl::TLabel* UserLabel = nullptr;
    vcl::TLabel* PasswordLabel = nullptr;
    vcl::TEdit* UserEdit = nullptr;
    vcl::TEdit* PasswordEdit = nullptr;
    vcl::TButton* OKBtn = nullptr;
    vcl::TButton* CancelBtn = nullptr;

    void FormShow(vcl::TObject* Sender);
    void OKBtnClick(vcl::TObject* Sender);
    void CancelBtnClick(vcl::TObject* Sender);
};

class TStatusForm : public TSettingsWindow {
  public:
    explicit TStatusForm(vcl::TComponent* AOwner);
    vcl::TProgressBar* ProgressBar = nullptr;
};

class TPortavoForm : public TSettingsWindow {
  public:
    explicit TPortavoForm(vcl::TComponent* AOwner);

    // Set by the caller before PrepareSettingsPages.
    bool UsesTcp = false;
    std::string LoginName;
    std::int32_t UsbPortCount = 0;
    std::int32_t ConfigdType = 0;
    bool IsWireless = false;
    ::ServerAddress ServerAddress;

    // Read by the restart wait's thread while the wait is shown: report success without probing.
    std::atomic<bool> NoProbe{false};
    std::int32_t DhcpAsRead = 0;
    std::int32_t DhcpChosen = 0;

    // Lays out the one page for this server and shows the progress window; the first reading follows when
    // the window is shown.
    void PrepareSettingsPages();

    // ------------------------------------------------------------------ handlers
    void FormShow(vcl::TObject* Sender);
    void PageControlChange(vcl::TObject* Sender);
    void EnableApplyBtn(vcl::TObject* Sender);
    void AutoIPRadioBtnClick(vcl::TObject* Sender);
    void SubMaskPanelEnter(vcl::TObject* Sender);
    void ServerNameEditExit(vcl::TObject* Sender);
    void ResetBtnClick(vcl::TObject* Sender);
    void ApplyBtnClick(vcl::TObject* Sender);
    void CloseBtnClick(vcl::TObject* Sender);
    void ReadGeneralPage();
    void ReadTcpIpPage();
    void UpdateIpFieldsState();
    // True when the fields hold both blocks as read from the server now addressed: only then may Apply write
    // them to it.
    bool HoldsReadsOfThisServer() const;

    // ------------------------------------------------------------------ controls
    vcl::TPageControl* PageControl = nullptr;
    vcl::TTabSheet* GeneralTabSt = nullptr;
    vcl::TTabSheet* ProtocolTabSt = nullptr;
    vcl::TTabSheet* TCPIPTabSt = nullptr;
    vcl::TTabSheet* WirelessTabSt = nullptr;
    vcl::TTabSheet* SNMPTabSt = nullptr;
    vcl::TTabSheet* EmailTabSt = nullptr;
    vcl::TTabSheet* UserTabSt = nullptr;
    vcl::TTabSheet* MaintenanceTabSt = nullptr;
    vcl::TGroupBox* GroupBox_HostInfo = nullptr;
    vcl::TLabel* IdentifyLabel = nullptr;
    vcl::TLabel* ServerNameLabel = nullptr;
    vcl::TLabel* ServerNameNote = nullptr;
    vcl::TEdit* ServerNameEdit = nullptr;
    vcl::TLabel* WorkgroupLabel = nullptr;
    vcl::TLabel* WorkgroupNote = nullptr;
    vcl::TEdit* WorkgroupEdit = nullptr;
    vcl::TLabel* DescriptionLabel = nullptr;
    vcl::TLabel* DescriptionNote = nullptr;
    vcl::TEdit* DescriptionEdit = nullptr;
    vcl::TGroupBox* GroupBox_CodePage = nullptr;
    vcl::TLabel* CodePageNote = nullptr;
    std::array<vcl::TRadioButton*, 10> CodePageRadioBtn{};
    vcl::TGroupBox* GroupBox_TCPIP = nullptr;
    vcl::TLabel* CurrentIPLabel = nullptr;
    vcl::TStaticText* CurrentIPText = nullptr;
    vcl::TRadioButton* AutoIPRadioBtn = nullptr;
    vcl::TLabel* AutoIPLabel = nullptr;
    vcl::TRadioButton* StaticIPRadioBtn = nullptr;
    vcl::TLabel* StaticIPLabel = nullptr;
    vcl::TPanel* Panel_StaticIP = nullptr;
    vcl::TLabel* IPAddressLabel = nullptr;
    TIPPanel* StaticIPPanel = nullptr;
    vcl::TLabel* SubMaskLabel = nullptr;
    TIPPanel* SubMaskPanel = nullptr;
    vcl::TLabel* GatewayLabel = nullptr;
    TIPPanel* GatewayPanel = nullptr;
    vcl::TLabel* DNSLabel = nullptr;
    TIPPanel* DNSPanel = nullptr;
    vcl::TCheckBox* DNSCheckBox = nullptr;
    TIPPanel* MDNSPanel = nullptr;
    vcl::TButton* ResetBtn = nullptr;
    vcl::TButton* ApplyBtn = nullptr;
    vcl::TButton* CloseBtn = nullptr;

  private:
    // Enables Apply, unless the fields do not hold this server's settings.
    void AllowApply();
    void ClearGeneralFields();
    void ClearTcpIpFields();

    // The server whose blocks the fields hold, per block: a window reused for another server whose read
    // fails must not show, nor write back, what it read from the last one.
    std::optional<protocol::ServerIdentify> generalFrom_;
    // The name field is checked for what the user typed: a name the server sent is not the user's typing,
    // and a name once said to be invalid is not said again until the user types again.
    bool nameTyped_ = false;
    bool nameSaid_ = false;
    bool fillingName_ = false;  // the program sets the field: no typing
    void SetServerName(const std::string& name);
    std::optional<protocol::ServerIdentify> tcpipFrom_;
    // What the last TCP/IP read put into the manual-DNS control.
    std::string manualDnsAsRead_;
};

class TRestartingDlg;

// Waits, after settings were written, until the restarted server answers the discovery probe again, and
// hands the outcome to its window.
class TRestartingThread : public vcl::TThread {
  public:
    TRestartingThread(TRestartingDlg& dialog, const ::ServerAddress& address);

    ::ServerAddress ServerAddress;
    // 4 while no answer has come, 0 once the server answered or no probe was wanted.
    std::atomic<int> ProbeResult{4};

  protected:
    void Execute() override;

  private:
    // One probe and up to two receives on adapter `adapter`'s socket; true when the server answered. False
    // with `stop` set when the probe could not be sent.
    bool ProbeOnce(int adapter, bool& stop);
    TRestartingDlg& dialog_;
};

class TRestartingDlg : public TSettingsWindow {
  public:
    explicit TRestartingDlg(vcl::TComponent* AOwner);
    ~TRestartingDlg() override;

    ::ServerAddress ServerAddress;
    vcl::TStaticText* StaticText1 = nullptr;
    vcl::TStaticText* StaticText2 = nullptr;
    vcl::TButton* CloseBtn = nullptr;

    void FormShow(vcl::TObject* Sender);
    // On the user-interface thread: the outcome into the window, and the Close button enabled.
    void ShowRestartResult(int probeResult);
    // The thread of the last showing (tests wait for it).
    TRestartingThread* Thread() const { return thread_.get(); }

  private:
    std::unique_ptr<TRestartingThread> thread_;
};

// Timing of the restart wait.
inline constexpr int kRestartWaitRounds = 500;
inline constexpr std::uint32_t kRestartWaitRoundMs = 200;
inline constexpr int kRestartProbeAttempts = 5;
inline constexpr int kRestartReceivesPerAttempt = 2;

extern TLoginDlg* LoginDlg;
extern TPortavoForm* PortavoForm;
extern TStatusForm* StatusForm;
extern TRestartingDlg* RestartingDlg;

// A server name is valid when, trimmed, it is not empty and is made only of ASCII letters, digits and
// "%", "-", ".", "_".
bool ValidServerName(std::string_view name);
// The four bytes of an address control's dotted text; an empty control is 0.0.0.0. Nothing when the text is
// not an address (an octet above 255).
std::optional<protocol::Ipv4Bytes> AddressOfPanel(const TIPPanel& panel);
