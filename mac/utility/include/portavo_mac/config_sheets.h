#pragma once
// Configuring a server from the Mac utility: the login sheet, the settings sheet with its checks, the restart
// question, the writes and the wait for the restart, and the two commands that lead there from a server row
// (the home page, the double click). The sheets lie on the main window; the talk with the server is the
// configuration dialogue's (config_client.h).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "appkit/appkit.h"
#include "portavo_mac/config_client.h"
#include "portavo_mac/lanvio.h"
#include "runtime/message_loop.h"

class AppController;

// 0 when `text` has four dotted parts and `address` (network order) neither starts with 0 nor ends with 0 or
// 255; -1 otherwise.
int checkIP1(const std::string& text, std::uint32_t address);
// 0 when `text` has four dotted parts and `mask` does not start with 0; -1 otherwise.
int checkIP2(const std::string& text, std::uint32_t mask);
// A dotted IPv4 text in network order; nothing for a text that is not one or for 255.255.255.255.
std::optional<std::uint32_t> ParseDotted(const std::string& text);
std::string DottedText(std::span<const std::uint8_t> four);

// What opens a web address: true when it was started. Empty: the desktop's opener.
using WebOpener = std::function<bool(const std::string& url)>;
void SetWebOpener(WebOpener opener);
// Opens an http:// or https:// address of printable characters without blanks; anything else is refused.
bool OpenWebAddress(const std::string& url);

class ConfigSheets {
  public:
    explicit ConfigSheets(AppController& app);
    ~ConfigSheets();
    ConfigSheets(const ConfigSheets&) = delete;
    ConfigSheets& operator=(const ConfigSheets&) = delete;

    // --- entry from a server row
    void MvGoHomepage();
    void DoubleClickMvServerView();
    // The configure command: the login sheet for the selected server row whatever its subnet mark, with the
    // time-outs the last double click left.
    void MvConfigServer();
    // The opening of a dialogue: interfaces, socket, empty login fields, the event thread paused, the
    // login sheet.
    void OpenDialogue();

    // --- login sheet
    void MvLogin();
    void MvLoginCancel();

    // --- settings sheet
    void controlTextDidChange(appkit::NSTextField& field);
    void UDS_DHCPRadioButton();
    void UDS_StaticRadioButton();
    void MvConfigUDSReset();
    void MvConfigUDSApply();
    void MvRestartNo();
    void MvConfigUDSClose();

    // --- writing and the restart wait
    void MvRestartYes();
    void MvWaitClose();
    bool RestartWaitRunning() const { return restartTimer_.Enabled(); }

    // The general and TCP/IP blocks the write sends, from the sheet and the login's values.
    std::array<std::uint8_t, protocol::kMacGeneralWriteSize> GeneralBlock() const;
    std::array<std::uint8_t, protocol::kMacTcpIpSize> TcpIpBlock() const;

    ConfigDialogue dialogue;

    std::shared_ptr<appkit::NSWindow> MvLoginWindow;
    std::shared_ptr<appkit::NSTextField> AdminTextField, PwdTextField;
    std::shared_ptr<appkit::NSButton> LoginBtn, LoginCancelBtn;

    std::shared_ptr<appkit::NSWindow> MvConfigUDSWindow;
    std::shared_ptr<appkit::NSTextField> UDS_ServerNameTextField, UDS_CurrentIPTextField, UDS_IPTextField,
        UDS_MaskTextField, UDS_GatewayTextField2;
    std::shared_ptr<appkit::NSMatrix> UDS_IPMatrix;
    std::shared_ptr<appkit::NSButton> UDS_ConfigApplyBtn, UDS_ConfigResetBtn, UDS_ConfigCloseBtn;

    std::shared_ptr<appkit::NSWindow> MvRestartWindow;
    std::shared_ptr<appkit::NSTextField> SaveTextField;
    std::shared_ptr<appkit::NSButton> RestartYesBtn, RestartNoBtn;

    std::shared_ptr<appkit::NSWindow> MvWaitWindow;
    std::shared_ptr<appkit::NSTextField> WaitTextField;
    std::shared_ptr<appkit::NSButton> WaitCloseBtn;

    // What the login read.
    std::array<std::uint8_t, protocol::kMacGeneralReadSize> general{};
    std::string ipStr, submaskStr, gatewayStr;
    int ifDHCP = 0;
    // What the sheet's edits and the last Apply left.
    int configGeneralFlag = 0;
    std::uint32_t ipValue = 0, submaskValue = 0, gatewayValue = 0;

  private:
    std::string T(const char* key) const;
    void Alert(const std::string& text) const;
    Record SelectedServer() const;
    void EndDialogue();
    void LoginFailed(const std::string& text);
    void WriteFailed(const std::string& text);
    void CloseSheet(appkit::NSWindow& sheet);
    void SetAddressFieldsEnabled(bool enabled);
    void RestartWaitOver();

    AppController& app_;
    runtime::Timer restartTimer_;
};
