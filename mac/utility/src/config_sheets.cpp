/*
 * Runs the server settings flow started from the server tree: a login sheet, a settings sheet for
 * the name and IPv4 addressing, a restart confirmation and a wait sheet, all over one
 * ConfigDialogue. Login sends the name and password, then reads the general block into general and
 * the TCP/IP block into ipStr, submaskStr, gatewayStr and ifDHCP. The settings sheet shows and
 * edits those values, and Apply validates them. Yes writes the general block, writes the TCP/IP
 * block as well unless configGeneralFlag is 1, and then waits RestartTimeout seconds on a timer.
 * Each failure alerts, ends the dialogue and closes the sheets, and stopThread is 1 only between
 * opening and ending a dialogue.
 */
#include "portavo_mac/config_sheets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "appkit/foundation.h"
#include "appkit/workspace.h"
#include "portavo_mac/app_controller.h"
#include "protocol/config_blocks.h"
#include "runtime/clock.h"
#include "runtime/trace.h"

namespace {

using protocol::ConfigMode;
using protocol::ConfigOpcode;

// Seconds allowed for each write's reply, counted from that write's own send because Yes passes no
// start time.
constexpr int kGeneralWriteLimit = 5;
constexpr int kTcpIpWriteLimit = 10;
// Longest server name. Longer input is cut while typing and when the general block is built.
constexpr std::size_t kServerNameMost = 15;

int DotParts(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '.')) + 1;
}

std::uint8_t Octet(std::uint32_t networkOrder, int index) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &networkOrder, 4);
    return b[static_cast<std::size_t>(index)];
}

protocol::Ipv4Bytes BytesOf(std::uint32_t networkOrder) {
    protocol::Ipv4Bytes b{};
    std::memcpy(b.data(), &networkOrder, 4);
    return b;
}

// The request's login texts: ASCII only, anything else becomes '?'.
std::string Ascii(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            c = '?';
        }
    }
    return out;
}

// Allows ASCII letters, digits, '%', '-', '.' and '_'. For example, "Print_01" passes and "Print
// 01" fails.
bool NameCharacterAllowed(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u)) || c == '%' || c == '-' || c == '.' || c == '_';
}

// Takes the status of a decoded reply; callers compare it with kConfigStatusSuccess and the login
// status codes.
std::int32_t StatusOf(std::span<const std::uint8_t> reply) {
    return protocol::DecodeConfigReply(reply)->status;
}

void Wipe(std::string& text) {
    // The characters are overwritten with zero bytes before the clear, so the string's buffer no
    // longer holds the text.
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

}  // namespace

int checkIP1(const std::string& text, std::uint32_t address) {
    if (DotParts(text) != 4) {
        return -1;
    }
    const std::uint8_t first = Octet(address, 0);
    const std::uint8_t last = Octet(address, 3);
    return first != 0 && last != 0 && last != 255 ? 0 : -1;
}

int checkIP2(const std::string& text, std::uint32_t mask) {
    return DotParts(text) == 4 && Octet(mask, 0) != 0 ? 0 : -1;
}

std::optional<std::uint32_t> ParseDotted(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1 || a.s_addr == INADDR_NONE) {
        return std::nullopt;
    }
    return a.s_addr;
}

// Fewer than four bytes give an empty string; any bytes after the fourth are ignored.
std::string DottedText(std::span<const std::uint8_t> four) {
    if (four.size() < 4) {
        return {};
    }
    return std::to_string(four[0]) + "." + std::to_string(four[1]) + "." + std::to_string(four[2]) + "." +
           std::to_string(four[3]);
}

void SetWebOpener(WebOpener opener) {
    appkit::NSWorkspace::sharedWorkspace().SetURLOpener(std::move(opener));
}

// Returns openURL's result, which MvGoHomepage does not check.
bool OpenWebAddress(const std::string& url) {
    return appkit::NSWorkspace::sharedWorkspace().openURL(url);
}

// The restart timer's callback is RestartWaitOver. Apply starts disabled until an edit, and the
// wait sheet's Close stays disabled until the timer fires.
ConfigSheets::ConfigSheets(AppController& app) : app_(app), restartTimer_([this] { RestartWaitOver(); }) {
    // The sheets, laid out in points from the top-left corner of their content.
    using appkit::NSRect;
    const auto field = [](std::shared_ptr<appkit::NSTextField>& f, appkit::NSWindow& w, const char* name,
                          NSRect frame, bool secure = false) {
        f = std::make_shared<appkit::NSTextField>(secure);
        w.addControl(name, f.get(), frame);
    };
    const auto message = [](std::shared_ptr<appkit::NSTextField>& f, appkit::NSWindow& w, const char* name,
                            NSRect frame) {
        f = std::make_shared<appkit::NSTextField>();
        f->setEditable(false);
        w.addControl(name, f.get(), frame);
    };
    const auto button = [](std::shared_ptr<appkit::NSButton>& b, appkit::NSWindow& w, const char* name,
                           const char* title, std::function<void()> action, NSRect frame) {
        b = std::make_shared<appkit::NSButton>();
        b->setTitle(title);
        b->setAction(std::move(action));
        w.addControl(name, b.get(), frame);
    };

    MvLoginWindow = std::make_shared<appkit::NSWindow>("MvLoginWindow");
    MvLoginWindow->setTitle("Log In to the Server");
    MvLoginWindow->setContentSize({380, 160});
    MvLoginWindow->addStaticText("Log in to change the server's settings.", {20, 16, 340, 20});
    MvLoginWindow->addStaticText("User name:", {20, 50, 100, 20});
    field(AdminTextField, *MvLoginWindow, "AdminTextField", {124, 48, 236, 24});
    MvLoginWindow->addStaticText("Password:", {20, 82, 100, 20});
    field(PwdTextField, *MvLoginWindow, "PwdTextField", {124, 80, 236, 24}, true);
    button(LoginCancelBtn, *MvLoginWindow, "LoginCancelBtn", "Cancel", [this] { MvLoginCancel(); },
           {156, 120, 100, 28});
    button(LoginBtn, *MvLoginWindow, "LoginBtn", "Login", [this] { MvLogin(); }, {260, 120, 100, 28});

    MvConfigUDSWindow = std::make_shared<appkit::NSWindow>("MvConfigUDSWindow");
    MvConfigUDSWindow->setTitle("Server Settings");
    MvConfigUDSWindow->setContentSize({460, 330});
    MvConfigUDSWindow->addStaticText("Server name:", {30, 52, 110, 20});
    field(UDS_ServerNameTextField, *MvConfigUDSWindow, "UDS_ServerNameTextField", {144, 50, 280, 24});
    message(UDS_CurrentIPTextField, *MvConfigUDSWindow, "UDS_CurrentIPTextField", {30, 84, 394, 20});
    UDS_IPMatrix = std::make_shared<appkit::NSMatrix>();
    UDS_IPMatrix->addCell(
        0, [this] { UDS_DHCPRadioButton(); }, "Obtain an IP address automatically (DHCP)");
    UDS_IPMatrix->addCell(
        1, [this] { UDS_StaticRadioButton(); }, "Use this IP address:");
    MvConfigUDSWindow->addControl("UDS_IPMatrix", UDS_IPMatrix.get(), {30, 108, 394, 48});
    MvConfigUDSWindow->addStaticText("IP address:", {50, 164, 90, 20});
    field(UDS_IPTextField, *MvConfigUDSWindow, "UDS_IPTextField", {144, 162, 280, 24});
    MvConfigUDSWindow->addStaticText("Subnet mask:", {50, 196, 90, 20});
    field(UDS_MaskTextField, *MvConfigUDSWindow, "UDS_MaskTextField", {144, 194, 280, 24});
    MvConfigUDSWindow->addStaticText("Gateway:", {50, 228, 90, 20});
    field(UDS_GatewayTextField2, *MvConfigUDSWindow, "UDS_GatewayTextField2", {144, 226, 280, 24});
    // The read-only current-IP field also gets the callback, but controlTextDidChange matches it
    // to neither branch, so it changes nothing.
    for (const auto& f : {UDS_ServerNameTextField, UDS_CurrentIPTextField, UDS_IPTextField, UDS_MaskTextField,
                          UDS_GatewayTextField2}) {
        f->setTextDidChange([this](appkit::NSTextField& changed) { controlTextDidChange(changed); });
    }
    button(UDS_ConfigResetBtn, *MvConfigUDSWindow, "UDS_ConfigResetBtn", "Reset",
           [this] { MvConfigUDSReset(); }, {20, 290, 100, 28});
    button(UDS_ConfigCloseBtn, *MvConfigUDSWindow, "UDS_ConfigCloseBtn", "Close",
           [this] { MvConfigUDSClose(); }, {236, 290, 100, 28});
    button(UDS_ConfigApplyBtn, *MvConfigUDSWindow, "UDS_ConfigApplyBtn", "Apply",
           [this] { MvConfigUDSApply(); }, {340, 290, 100, 28});
    UDS_ConfigApplyBtn->setEnabled(false);

    MvRestartWindow = std::make_shared<appkit::NSWindow>("MvRestartWindow");
    MvRestartWindow->setTitle("Restart the Server");
    MvRestartWindow->setContentSize({400, 128});
    message(SaveTextField, *MvRestartWindow, "SaveTextField", {20, 18, 360, 44});
    button(RestartNoBtn, *MvRestartWindow, "RestartNoBtn", "No", [this] { MvRestartNo(); },
           {176, 82, 100, 28});
    button(RestartYesBtn, *MvRestartWindow, "RestartYesBtn", "Yes", [this] { MvRestartYes(); },
           {280, 82, 100, 28});

    MvWaitWindow = std::make_shared<appkit::NSWindow>("MvWaitWindow");
    MvWaitWindow->setTitle("Server Restart");
    MvWaitWindow->setContentSize({400, 128});
    message(WaitTextField, *MvWaitWindow, "WaitTextField", {20, 18, 360, 44});
    button(WaitCloseBtn, *MvWaitWindow, "WaitCloseBtn", "Close", [this] { MvWaitClose(); },
           {280, 82, 100, 28});
    WaitCloseBtn->setEnabled(false);
}

ConfigSheets::~ConfigSheets() {
    restartTimer_.SetEnabled(false);
    if (dialogue.IsOpen()) {
        EndDialogue();
    }
}

std::string ConfigSheets::T(const char* key) const {
    return appkit::Bundle::Main().LocalizedString(key, "");
}

void ConfigSheets::Alert(const std::string& text) const {
    appkit::NSRunAlertPanel(app_.UtilityName, text, app_.Text("OKBtnStr"));
}

// Only top-level rows (level 0) count as servers; a device row gives null.
Record ConfigSheets::SelectedServer() const {
    const auto& tree = *app_.MvServerView;
    const Record item = tree.itemAtRow(tree.selectedRow());
    if (!item || tree.levelForItem(item) != 0) {
        return nullptr;
    }
    return item;
}

void ConfigSheets::CloseSheet(appkit::NSWindow& sheet) {
    appkit::NSApplication::shared().endSheet(sheet);
    sheet.orderOut();
}

// Closes the socket, drops the interfaces and clears the credentials in the request, then marks
// the dialogue as no longer running.
void ConfigSheets::EndDialogue() {
    dialogue.End();
    stopThread = 0;
}

// --- entry from a server row

void ConfigSheets::OpenDialogue() {
    // The login sheet opens even after the no-interface alert; MvLogin queries the interfaces
    // again and fails there if there are still none.
    if (!dialogue.Open()) {
        Alert(app_.Text("AlertStrA"));
    }
    AdminTextField->setStringValue({});
    PwdTextField->setStringValue({});
    stopThread = 1;
    appkit::NSApplication::shared().beginSheet(*MvLoginWindow, *app_.MvWindow);
}

void ConfigSheets::MvGoHomepage() {
    const auto& tree = *app_.MvServerView;
    const Record item = tree.itemAtRow(tree.selectedRow());
    if (!item) {
        return;
    }
    const std::string mark = app_.Text("ServerStatus4");
    // A row whose ServerShowStr contains the ServerStatus4 text goes to the login sheet, and any
    // other row opens its ServerIP in the browser. An empty mark text skips the test.
    if (!mark.empty() && item->Text("ServerShowStr").find(mark) != std::string::npos) {
        OpenDialogue();
        return;
    }
    // The browser's failure is not reported.
    OpenWebAddress("http://" + item->Text("ServerIP"));
}

void ConfigSheets::DoubleClickMvServerView() {
    // Model and firmware choose the timeouts before the homepage check. MvConfigServer does not
    // set them, so the dialogue keeps whatever values were last set.
    if (!SelectedServer()) {
        return;
    }
    const Record server = SelectedServer();
    const ModelTimeouts t =
        TimeoutsForModel(server->Text("ServerModelName"), server->Text("ServerFWVersion"));
    dialogue.RecvTimeout = t.RecvTimeout;
    dialogue.RestartTimeout = t.RestartTimeout;
    MvGoHomepage();
}

void ConfigSheets::MvConfigServer() {
    if (!SelectedServer()) {
        return;
    }
    OpenDialogue();
}

// --- login

void ConfigSheets::LoginFailed(const std::string& text) {
    // Empty text closes without an alert; this is used when the selected row is no longer a
    // server.
    if (!text.empty()) {
        Alert(text);
    }
    EndDialogue();
    AdminTextField->setStringValue({});
    PwdTextField->setStringValue({});
    LoginBtn->setEnabled(true);
    CloseSheet(*MvLoginWindow);
}

void ConfigSheets::MvLogin() {
    // Login stays disabled during the blocking waits below and is enabled again on every way out.
    LoginBtn->setEnabled(false);
    if (AdminTextField->stringValue().empty()) {
        Alert(T("LoginErr1"));
        LoginBtn->setEnabled(true);
        return;
    }
    const Record server = SelectedServer();
    if (!server) {
        LoginFailed({});
        return;
    }
    dialogue.targetIP = server->Text("ServerIP");
    dialogue.alertStr2 = appkit::FormatObjects(T("AlertStr2"), {dialogue.targetIP});
    const std::string identity = server->Text("ServerIdentify");
    if (!dialogue.RefreshInterfaces()) {
        LoginFailed(app_.Text("AlertStrA"));
        return;
    }

    // A fresh request clears every field from an earlier dialogue. The server identity is copied
    // only up to the size of serverId.
    dialogue.myReq = protocol::ConfigRequest{};
    std::copy_n(identity.begin(), std::min(identity.size(), dialogue.myReq.serverId.size()),
                dialogue.myReq.serverId.begin());
    {
        // Non-ASCII characters become '?' before the texts go into the request, and the local
        // copies are wiped right after.
        std::string user = Ascii(AdminTextField->stringValue());
        std::string password = Ascii(PwdTextField->stringValue());
        protocol::SetText(dialogue.myReq.userName, user);
        protocol::SetText(dialogue.myReq.password, password);
        Wipe(user);
        Wipe(password);
    }
    const bool sent = dialogue.SendRequest(ConfigOpcode::REQUEST_ID_USER_PASSWORD, ConfigMode::Get);
    // The name and password went out with the login and go nowhere else.
    dialogue.WipeCredentials();
    if (!sent) {
        LoginFailed(dialogue.alertStr2);
        return;
    }
    // One start time covers the login reply and both reads, so all three must arrive within one
    // RecvTimeout.
    const std::uint64_t start = runtime::NowMs();
    const auto login = dialogue.waitForReply(protocol::kConfigReplySize, start, dialogue.RecvTimeout);
    if (!login) {
        LoginFailed(dialogue.alertStr2);
        return;
    }
    // Success continues; bad name or password, already logged in, and any other status each end
    // the dialogue with their own message.
    switch (StatusOf(*login)) {
        case protocol::kConfigStatusSuccess:
            break;
        case protocol::kLoginStatusBadNameOrPassword:
            LoginFailed(T("AlertStr4"));
            return;
        case protocol::kLoginStatusAlreadyLoggedIn:
            LoginFailed(T("LoginErr3"));
            return;
        default:
            LoginFailed(T("LoginErr2"));
            return;
    }

    // The reads share the login's deadline.
    const auto generalReply = dialogue.Exchange(ConfigOpcode::REQUEST_ID_GENERAL, ConfigMode::Get, {},
                                                protocol::kConfigReplySize + protocol::kMacGeneralReadSize,
                                                dialogue.RecvTimeout, start);
    if (!generalReply) {
        LoginFailed(dialogue.alertStr2);
        return;
    }
    if (StatusOf(*generalReply) != protocol::kConfigStatusSuccess) {
        LoginFailed(T("ConfigErr1"));
        return;
    }
    const protocol::ConstBytes generalData = protocol::ConfigReplyData(*generalReply);
    // The general block is kept whole, so Reset and GeneralBlock can decode it again later.
    std::copy(generalData.begin(), generalData.end(), general.begin());

    const auto tcpipReply =
        dialogue.Exchange(ConfigOpcode::REQUEST_ID_TCPIP, ConfigMode::Get, {},
                          protocol::kConfigReplySize + protocol::kMacTcpIpSize, dialogue.RecvTimeout, start);
    if (!tcpipReply) {
        LoginFailed(dialogue.alertStr2);
        return;
    }
    if (StatusOf(*tcpipReply) != protocol::kConfigStatusSuccess) {
        LoginFailed(T("AlertStr3"));
        return;
    }
    const protocol::TcpIpSettings tcpip =
        *protocol::DecodeTcpIpSettings(protocol::ConfigReplyData(*tcpipReply));
    ipStr = DottedText(tcpip.ipAddress);
    submaskStr = DottedText(tcpip.subnetMask);
    gatewayStr = DottedText(tcpip.gateway);
    // Only a dhcp value of 1 counts as DHCP; any other value shows static addressing.
    ifDHCP = tcpip.dhcp == 1 ? 1 : 0;

    UDS_CurrentIPTextField->setStringValue(appkit::FormatObjects(T("CurIPStr"), {dialogue.targetIP}));
    MvConfigUDSReset();
    // Reset leaves the flag at 0; the login does not change what the last edit left.
    AdminTextField->setStringValue({});
    PwdTextField->setStringValue({});
    LoginBtn->setEnabled(true);
    CloseSheet(*MvLoginWindow);
    appkit::NSApplication::shared().beginSheet(*MvConfigUDSWindow, *app_.MvWindow);
}

void ConfigSheets::MvLoginCancel() {
    AdminTextField->setStringValue({});
    PwdTextField->setStringValue({});
    EndDialogue();
    CloseSheet(*MvLoginWindow);
}

// --- settings sheet

void ConfigSheets::SetAddressFieldsEnabled(bool enabled) {
    UDS_IPTextField->setEnabled(enabled);
    UDS_MaskTextField->setEnabled(enabled);
    UDS_GatewayTextField2->setEnabled(enabled);
}

// A server name edit sets configGeneralFlag to 1, so Yes writes only the general block; longer
// text is cut, so typing 16 characters leaves 15. An address edit sets the flag to 0, so the
// TCP/IP block is written too.
void ConfigSheets::controlTextDidChange(appkit::NSTextField& field) {
    if (&field == UDS_ServerNameTextField.get()) {
        if (field.stringValue().size() > kServerNameMost) {
            field.setStringValue(field.stringValue().substr(0, kServerNameMost));
        }
        configGeneralFlag = 1;
        UDS_ConfigApplyBtn->setEnabled(true);
    } else if (&field == UDS_IPTextField.get() || &field == UDS_MaskTextField.get() ||
               &field == UDS_GatewayTextField2.get()) {
        configGeneralFlag = 0;
        UDS_ConfigApplyBtn->setEnabled(true);
    }
}

void ConfigSheets::UDS_DHCPRadioButton() {
    // Switching between DHCP and static addressing counts as a TCP/IP change, so Yes writes both
    // blocks.
    configGeneralFlag = 0;
    SetAddressFieldsEnabled(false);
    UDS_ConfigApplyBtn->setEnabled(true);
}

void ConfigSheets::UDS_StaticRadioButton() {
    configGeneralFlag = 0;
    SetAddressFieldsEnabled(true);
    UDS_ConfigApplyBtn->setEnabled(true);
}

void ConfigSheets::MvConfigUDSReset() {
    // Restores every field and the radio selection from the values read at login. Address fields
    // are enabled only for static addressing, and Apply is disabled until the next edit.
    protocol::GeneralSettings g = *protocol::DecodeGeneralSettings(general);
    UDS_ServerNameTextField->setStringValue(protocol::TextOf(g.serverName));
    UDS_IPTextField->setStringValue(ipStr);
    UDS_MaskTextField->setStringValue(submaskStr);
    UDS_GatewayTextField2->setStringValue(gatewayStr);
    UDS_IPMatrix->selectCellWithTag(ifDHCP == 1 ? 0 : 1);
    SetAddressFieldsEnabled(ifDHCP != 1);
    configGeneralFlag = 0;
    UDS_ConfigApplyBtn->setEnabled(false);
}

void ConfigSheets::MvConfigUDSApply() {
    const std::string name = UDS_ServerNameTextField->stringValue();
    // The name is always checked. The address fields are checked only when static addressing (tag
    // 1) is selected, so DHCP skips them.
    if (name.empty() || !std::all_of(name.begin(), name.end(), NameCharacterAllowed)) {
        Alert(T("ConfigErr3"));
        return;
    }
    if (UDS_IPMatrix->selectedTag() != 0) {
        const std::string ip = UDS_IPTextField->stringValue();
        const std::string mask = UDS_MaskTextField->stringValue();
        const std::string gateway = UDS_GatewayTextField2->stringValue();
        if (ip.empty()) {
            Alert(T("AlertStr5"));
            return;
        }
        if (mask.empty()) {
            Alert(T("AlertStr9"));
            return;
        }
        // The parsed words are stored even when the check below fails. The restart sheet, which is
        // the only way to reach Yes, opens only after every check passes.
        ipValue = ParseDotted(ip).value_or(INADDR_NONE);
        if (!ParseDotted(ip) || checkIP1(ip, ipValue) != 0) {
            Alert(T("AlertStr6"));
            return;
        }
        submaskValue = ParseDotted(mask).value_or(INADDR_NONE);
        if (!ParseDotted(mask) || checkIP2(mask, submaskValue) != 0) {
            Alert(T("AddressErr1"));
            return;
        }
        // The gateway word carries the gateway field: empty is 0.0.0.0, anything else must be an address.
        if (gateway.empty()) {
            gatewayValue = 0;
        } else if (const auto g = ParseDotted(gateway)) {
            gatewayValue = *g;
        } else {
            Alert(T("AlertStr6"));
            return;
        }
    }
    UDS_ConfigApplyBtn->setEnabled(false);
    SaveTextField->setStringValue(T("RestartStr1"));
    // The restart sheet opens over the settings sheet, not over the main window.
    appkit::NSApplication::shared().beginSheet(*MvRestartWindow, *MvConfigUDSWindow);
}

void ConfigSheets::MvRestartNo() {
    CloseSheet(*MvRestartWindow);
    // Apply is enabled again so the same settings can be sent later.
    UDS_ConfigApplyBtn->setEnabled(true);
}

void ConfigSheets::MvConfigUDSClose() {
    // Closing ends the dialogue without writing anything.
    configGeneralFlag = 0;
    UDS_ConfigApplyBtn->setEnabled(false);
    EndDialogue();
    CloseSheet(*MvConfigUDSWindow);
}

// --- writing

std::array<std::uint8_t, protocol::kMacGeneralWriteSize> ConfigSheets::GeneralBlock() const {
    // Starts from the general block read at login and replaces only the name, cut to 15
    // characters. extFlag is 1 unless the last edit was to the name. Only the first
    // kMacGeneralWriteSize bytes of the encoded block are sent.
    protocol::GeneralSettings g = *protocol::DecodeGeneralSettings(general);
    protocol::SetText(g.serverName, UDS_ServerNameTextField->stringValue(), kServerNameMost);
    g.extFlag = configGeneralFlag != 1 ? 1 : 0;
    const auto whole = protocol::EncodeGeneralSettings(g);
    std::array<std::uint8_t, protocol::kMacGeneralWriteSize> out{};
    std::copy_n(whole.begin(), out.size(), out.begin());
    return out;
}

std::array<std::uint8_t, protocol::kMacTcpIpSize> ConfigSheets::TcpIpBlock() const {
    protocol::TcpIpSettings t;
    if (UDS_IPMatrix->selectedTag() == 0) {
        // DHCP: the addresses this dialogue read at login, not what an earlier dialogue's Apply parsed.
        t.ipAddress = BytesOf(ParseDotted(ipStr).value_or(0));
        t.subnetMask = BytesOf(ParseDotted(submaskStr).value_or(0));
        t.gateway = BytesOf(ParseDotted(gatewayStr).value_or(0));
        t.dhcp = 1;
    } else {
        // Static addressing sends the words that Apply parsed and checked just before the restart
        // sheet opened.
        t.ipAddress = BytesOf(ipValue);
        t.subnetMask = BytesOf(submaskValue);
        t.gateway = BytesOf(gatewayValue);
        t.dhcp = 0;
    }
    const auto whole = protocol::EncodeTcpIpSettings(t);
    std::array<std::uint8_t, protocol::kMacTcpIpSize> out{};
    std::copy_n(whole.begin(), out.size(), out.begin());
    return out;
}

void ConfigSheets::WriteFailed(const std::string& text) {
    Alert(text);
    EndDialogue();
    // The restart sheet is closed before the settings sheet beneath it.
    CloseSheet(*MvRestartWindow);
    CloseSheet(*MvConfigUDSWindow);
}

void ConfigSheets::MvRestartYes() {
    const Record server = SelectedServer();
    // With no server selected, nothing is written and the restart sheet stays open.
    if (!server) {
        return;
    }
    dialogue.targetIP = server->Text("ServerIP");
    dialogue.alertStr2 = appkit::FormatObjects(T("AlertStr2"), {dialogue.targetIP});

    const auto generalAnswer =
        dialogue.Exchange(ConfigOpcode::REQUEST_ID_GENERAL, ConfigMode::Set, GeneralBlock(),
                          protocol::kConfigReplySize, kGeneralWriteLimit);
    if (!generalAnswer) {
        WriteFailed(dialogue.alertStr2);
        return;
    }
    if (StatusOf(*generalAnswer) != protocol::kConfigStatusSuccess) {
        WriteFailed(T("ConfigErr1"));
        return;
    }
    // When only the name changed, the TCP/IP write is skipped and the general block alone is sent.
    if (configGeneralFlag != 1) {
        const auto tcpipAnswer =
            dialogue.Exchange(ConfigOpcode::REQUEST_ID_TCPIP, ConfigMode::Set, TcpIpBlock(),
                              protocol::kConfigReplySize, kTcpIpWriteLimit);
        if (!tcpipAnswer) {
            WriteFailed(dialogue.alertStr2);
            return;
        }
        if (StatusOf(*tcpipAnswer) != protocol::kConfigStatusSuccess) {
            WriteFailed(T("AlertStr3"));
            return;
        }
    }
    // The dialogue ends before the wait, so no socket or credentials remain while the server
    // restarts.
    EndDialogue();
    CloseSheet(*MvRestartWindow);
    WaitCloseBtn->setEnabled(false);
    appkit::NSApplication::shared().beginSheet(*MvWaitWindow, *MvConfigUDSWindow);
    // The wait runs on a timer: the main thread keeps serving the window and the driver's events meanwhile.
    restartTimer_.SetInterval(static_cast<std::uint32_t>(std::max(dialogue.RestartTimeout, 0)) * 1000);
    restartTimer_.SetEnabled(true);
}

void ConfigSheets::RestartWaitOver() {
    // The timer disables itself, so the wait ends once and Close becomes available.
    restartTimer_.SetEnabled(false);
    WaitTextField->setStringValue(T("AlertStr7"));
    WaitCloseBtn->setEnabled(true);
}

void ConfigSheets::MvWaitClose() {
    WaitTextField->setStringValue(T("AlertStr8"));
    WaitCloseBtn->setEnabled(false);
    // The wait sheet closes first, then the settings sheet it was shown over.
    CloseSheet(*MvWaitWindow);
    CloseSheet(*MvConfigUDSWindow);
}
