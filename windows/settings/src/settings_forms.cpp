// The login window, the settings window and its progress window.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/lang_strings.h"
#include "core/program.h"
#include "core/records.h"
#include "link/config_protocol.h"
#include "runtime/trace.h"
#include "settings/settings_forms.h"

// These global pointers are how other code reaches the four windows. This file checks StatusForm
// and RestartingDlg for null before each use, and the restart thread checks PortavoForm the same
// way, so a window that was never created is simply skipped.
TLoginDlg* LoginDlg = nullptr;
TPortavoForm* PortavoForm = nullptr;
TStatusForm* StatusForm = nullptr;
TRestartingDlg* RestartingDlg = nullptr;

namespace {

// Shows a message box under the application title and returns the button that was pressed. When no
// application object exists, no box appears and the caller gets IDOK as the answer.
int Box(const std::string& text, vcl::UINT flags) {
    return vcl::Application != nullptr ? vcl::Application->MessageBox(text, AppTitle.Get(), flags)
                                       : vcl::IDOK;
}

std::string DottedText(const protocol::Ipv4Bytes& b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// An address control holds a complete address: its text is not empty, not 0.0.0.0, and no field is empty.
bool CompleteAddress(const TIPPanel& panel) {
    // The check runs on the trimmed text, so a control that shows only spaces counts as empty.
    const std::string text = Trimmed(panel.GetIPStr());
    if (text.empty() || text == "0.0.0.0") {
        return false;
    }
    // The four fields are numbered 1 to 4. A single empty field makes the whole address
    // incomplete, even when the joined text still looks like an address.
    for (int n = 1; n <= 4; ++n) {
        if (panel.GetMemoText(n).empty()) {
            return false;
        }
    }
    return true;
}

// Runs on every way out of a step: the control's cursor back to the default.
struct CursorScope {
    vcl::TControl& control;
    // The hourglass stays for the whole life of the scope. The destructor puts the default cursor
    // back on every return path, including the early returns in ApplyBtnClick.
    explicit CursorScope(vcl::TControl& c) : control(c) { control.Cursor = vcl::TCursor::crHourGlass; }
    ~CursorScope() { control.Cursor = vcl::TCursor::crDefault; }
    // Copying is deleted, so only one object ever resets the cursor for a given scope.
    CursorScope(const CursorScope&) = delete;
    CursorScope& operator=(const CursorScope&) = delete;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------

std::array<std::uint8_t, 22> EncodeServerAddress(const ServerAddress& address) {
    // The array is value-initialised, so every byte the copies below do not reach stays zero.
    std::array<std::uint8_t, 22> out{};
    // The address text is copied in from byte 0.
    std::copy(address.ipText.begin(), address.ipText.end(), out.begin());
    // The server identity starts at byte 16. A six-byte identity fills bytes 16 to 21, which is
    // the end of the 22-byte array.
    std::copy(address.serverId.begin(), address.serverId.end(), out.begin() + 16);
    return out;
}

bool ValidServerName(std::string_view name) {
    // The emptiness test runs on the trimmed name, but the character test below runs on the
    // untrimmed one. A name with a leading or trailing space passes the first test and then fails
    // the second, because a space is not an allowed character.
    const std::string trimmed = Trimmed(name);
    if (trimmed.empty()) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The cast to unsigned char keeps std::isalnum inside its defined range for bytes of 0x80
        // and above. Those bytes are rejected anyway by the u < 0x80 test.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x80 && std::isalnum(u) != 0) || c == '%' || c == '-' || c == '.' || c == '_';
    });
}

std::optional<protocol::Ipv4Bytes> AddressOfPanel(const TIPPanel& panel) {
    // The address counts as empty only when all four fields are empty. One filled field sends the
    // text on to the parser below.
    bool empty = true;
    for (int n = 1; n <= 4; ++n) {
        empty = empty && panel.GetMemoText(n).empty();
    }
    protocol::Ipv4Bytes out{};
    if (empty) {
        return out;  // shown empty because it was 0.0.0.0: it goes back as 0.0.0.0
    }
    in_addr a{};
    // Partial text such as "10..0.1" is rejected by inet_pton, and so is any field above 255. The
    // caller gets nullopt, and ApplyBtnClick stops without writing anything.
    if (inet_pton(AF_INET, panel.GetIPStr().c_str(), &a) != 1) {
        return std::nullopt;
    }
    std::memcpy(out.data(), &a.s_addr, 4);
    return out;
}

TSettingsWindow::TSettingsWindow(vcl::TComponent* AOwner, std::string name, std::string windowClass)
    : vcl::TForm(AOwner, std::move(name)) {
    // Each window gets its own class name and starts hidden. It is centred on the main form
    // whenever it is shown.
    WindowClass = std::move(windowClass);
    Position = vcl::TPosition::poMainFormCenter;
    SetVisible(false);
}

// --------------------------------------------------------------------------------------------- login

TLoginDlg::TLoginDlg(vcl::TComponent* AOwner) : TSettingsWindow(AOwner, "LoginDlg", "TLoginDlg") {
    SetBounds(0, 0, 300, 140);
    UserLabel = vcl::NewControl<vcl::TLabel>(*this, this, "UserLabel", 16, 20, 100, 13);
    PasswordLabel = vcl::NewControl<vcl::TLabel>(*this, this, "PasswordLabel", 16, 52, 100, 13);
    UserEdit = vcl::NewControl<vcl::TEdit>(*this, this, "UserEdit", 120, 16, 150, 21);
    // The 16-character limit matches the cut to 16 characters made in OKBtnClick.
    UserEdit->MaxLength = 16;
    PasswordEdit = vcl::NewControl<vcl::TEdit>(*this, this, "PasswordEdit", 120, 48, 150, 21);
    PasswordEdit->MaxLength = 16;
    PasswordEdit->PasswordChar = '*';
    OKBtn = vcl::NewControl<vcl::TButton>(*this, this, "OKBtn", 60, 88, 75, 25);
    OKBtn->Default = true;
    OKBtn->ModalResult = vcl::mrOk;
    OKBtn->OnClick = [this](vcl::TObject* s) { OKBtnClick(s); };
    CancelBtn = vcl::NewControl<vcl::TButton>(*this, this, "CancelBtn", 160, 88, 75, 25);
    CancelBtn->Cancel = true;
    CancelBtn->ModalResult = vcl::mrCancel;
    CancelBtn->OnClick = [this](vcl::TObject* s) { CancelBtnClick(s); };
    OnShow = [this](vcl::TObject* s) { FormShow(s); };
    // Any close other than OK, including the window's own close box, drops the credentials. The
    // password edit is emptied on every close, so the typed text never stays in the control.
    OnClose = [this](vcl::TObject*, vcl::TCloseAction&) {
        if (ModalResult() != vcl::mrOk) {
            LoginName.clear();
            Password.clear();
        }
        PasswordEdit->SetText("");
    };
}

void TLoginDlg::FormShow(vcl::TObject*) {
    // Both fields are cleared on every showing, so a new login never starts from the last one's
    // text.
    UserEdit->SetText("");
    PasswordEdit->SetText("");
    UserEdit->SetFocus();
    UserLabel->SetCaption(LangStrings[LangNo("Administrator :")]);
    PasswordLabel->SetCaption(LangStrings[LangNo("Password :")]);
    OKBtn->SetCaption(LangStrings[142]);  // "Login" on the button
    CancelBtn->SetCaption(LangStrings[LangNo("Cancel")]);
    for (vcl::TControl* c :
         std::initializer_list<vcl::TControl*>{UserLabel, PasswordLabel, OKBtn, CancelBtn}) {
        c->Font.Size = CurrentLanguage == "Japanese" ? 10 : 8;
    }
}

void TLoginDlg::OKBtnClick(vcl::TObject*) {
    // The cut to 16 characters also applies to text that reached the edit without being typed.
    // MaxLength only limits typing.
    LoginName = UserEdit->Text().substr(0, 16);
    Password = PasswordEdit->Text().substr(0, 16);
}

void TLoginDlg::CancelBtnClick(vcl::TObject*) {
    LoginName.clear();
    Password.clear();
}

void TLoginDlg::ClearPassword() {
    // The characters are overwritten in the string's own buffer before the string is cleared, and
    // the edit is emptied as well.
    std::fill(Password.begin(), Password.end(), '\0');
    Password.clear();
    PasswordEdit->SetText("");
}

// --------------------------------------------------------------------------------------------- progress

TStatusForm::TStatusForm(vcl::TComponent* AOwner) : TSettingsWindow(AOwner, "StatusForm", "TStatusForm") {
    SetBounds(0, 0, 260, 50);
    // The progress window shows the hourglass for as long as it is on screen. PageControlChange
    // moves its bar in steps of 20 while the pages are read.
    Cursor = vcl::TCursor::crHourGlass;
    ProgressBar = vcl::NewControl<vcl::TProgressBar>(*this, this, "ProgressBar", 8, 12, 240, 17);
}

// --------------------------------------------------------------------------------------------- settings

TPortavoForm::TPortavoForm(vcl::TComponent* AOwner) : TSettingsWindow(AOwner, "PortavoForm", "TPortavoForm") {
    SetBounds(0, 0, 507, 440);
    PageControl = vcl::NewControl<vcl::TPageControl>(*this, this, "PageControl", 4, 4, 499, 392);
    GeneralTabSt = vcl::NewControl<vcl::TTabSheet>(*this, PageControl, "GeneralTabSt", 0, 20, 499, 372);
    ProtocolTabSt = vcl::NewControl<vcl::TTabSheet>(*this, PageControl, "ProtocolTabSt", 0, 20, 499, 372);
    TCPIPTabSt = vcl::NewControl<vcl::TTabSheet>(*this, PageControl, "TCPIPTabSt", 0, 20, 499, 372);
    WirelessTabSt = vcl::NewControl<vcl::TTabSheet>(*this, PageControl, "WirelessTabSt", 0, 20, 499, 372);
    SNMPTabSt = vcl::NewControl<vcl::TTabSheet>(*this, PageControl, "SNMPTabSt", 0, 20, 499, 372);
    EmailTabSt = vcl::NewControl<vcl::TTabSheet>(*this, PageControl, "EmailTabSt", 0, 20, 499, 372);
    UserTabSt = vcl::NewControl<vcl::TTabSheet>(*this, PageControl, "UserTabSt", 0, 20, 499, 372);
    MaintenanceTabSt =
        vcl::NewControl<vcl::TTabSheet>(*this, PageControl, "MaintenanceTabSt", 0, 20, 499, 372);
    // The window's creation hides the last four pages.
    for (vcl::TTabSheet* p : {SNMPTabSt, EmailTabSt, UserTabSt, MaintenanceTabSt}) {
        p->TabVisible = false;
    }
    PageControl->SetActivePage(GeneralTabSt);
    PageControl->OnChange = [this](vcl::TObject* s) { PageControlChange(s); };

    GroupBox_HostInfo =
        vcl::NewControl<vcl::TGroupBox>(*this, GeneralTabSt, "GroupBox_HostInfo", 8, 8, 480, 160);
    IdentifyLabel = vcl::NewControl<vcl::TLabel>(*this, GroupBox_HostInfo, "IdentifyLabel", 12, 18, 450, 13);
    ServerNameLabel =
        vcl::NewControl<vcl::TLabel>(*this, GroupBox_HostInfo, "ServerNameLabel", 12, 42, 120, 13);
    ServerNameEdit =
        vcl::NewControl<vcl::TEdit>(*this, GroupBox_HostInfo, "ServerNameEdit", 140, 38, 150, 21);
    // This limit applies only to typing. Text that the server sends, or that Undo puts back, is
    // judged by ValidServerName.
    ServerNameEdit->MaxLength = 15;
    ServerNameNote =
        vcl::NewControl<vcl::TLabel>(*this, GroupBox_HostInfo, "ServerNameNote", 300, 42, 120, 13);
    WorkgroupLabel =
        vcl::NewControl<vcl::TLabel>(*this, GroupBox_HostInfo, "WorkgroupLabel", 12, 70, 120, 13);
    WorkgroupLabel->SetCaption("Workgroup");
    WorkgroupEdit = vcl::NewControl<vcl::TEdit>(*this, GroupBox_HostInfo, "WorkgroupEdit", 140, 66, 150, 21);
    WorkgroupEdit->MaxLength = 15;
    WorkgroupNote = vcl::NewControl<vcl::TLabel>(*this, GroupBox_HostInfo, "WorkgroupNote", 300, 70, 120, 13);
    WorkgroupNote->SetCaption("15 letters [max]");
    DescriptionLabel =
        vcl::NewControl<vcl::TLabel>(*this, GroupBox_HostInfo, "DescriptionLabel", 12, 98, 120, 13);
    DescriptionLabel->SetCaption("Description (optional)");
    DescriptionEdit =
        vcl::NewControl<vcl::TEdit>(*this, GroupBox_HostInfo, "DescriptionEdit", 140, 94, 150, 21);
    DescriptionEdit->MaxLength = 48;
    DescriptionNote =
        vcl::NewControl<vcl::TLabel>(*this, GroupBox_HostInfo, "DescriptionNote", 300, 98, 120, 13);
    DescriptionNote->SetCaption("48 letters [max]");
    for (vcl::TEdit* e : {WorkgroupEdit, DescriptionEdit}) {
        e->OnChange = [this](vcl::TObject* s) { EnableApplyBtn(s); };
    }
    // fillingName_ is set while the program writes the name itself, so only a change the user
    // makes counts as typed. Each typed change re-arms the invalid-name message by clearing
    // nameSaid_.
    ServerNameEdit->OnChange = [this](vcl::TObject* s) {
        if (!fillingName_) {
            nameTyped_ = true;
            nameSaid_ = false;
        }
        EnableApplyBtn(s);
    };
    // The name is checked on leaving the field, not on each keystroke.
    ServerNameEdit->OnExit = [this](vcl::TObject* s) { ServerNameEditExit(s); };

    GroupBox_CodePage =
        vcl::NewControl<vcl::TGroupBox>(*this, GeneralTabSt, "GroupBox_CodePage", 8, 176, 480, 100);
    CodePageNote = vcl::NewControl<vcl::TLabel>(*this, GeneralTabSt, "CodePageNote", 8, 280, 480, 13);
    static constexpr const char* kCodePages[] = {
        "Western European",    "Central European",   "Greek", "Cyrillic", "Japanese", "Korean",
        "Traditional Chinese", "Simplified Chinese", "Thai",  "Arabic"};
    // The ten buttons sit in two columns. Column i % 2 gives the left edge and row i / 2 gives the
    // top: for example, i = 5 lands at left 242 and top 48.
    for (int i = 0; i < 10; ++i) {
        auto* r = vcl::NewControl<vcl::TRadioButton>(*this, GroupBox_CodePage,
                                                     ("CodePageRadioBtn" + std::to_string(i)).c_str(),
                                                     12 + 230 * (i % 2), 16 + 16 * (i / 2), 220, 17);
        r->SetCaption(kCodePages[i]);
        CodePageRadioBtn[static_cast<std::size_t>(i)] = r;
    }

    GroupBox_TCPIP = vcl::NewControl<vcl::TGroupBox>(*this, TCPIPTabSt, "GroupBox_TCPIP", 8, 8, 480, 300);
    CurrentIPLabel = vcl::NewControl<vcl::TLabel>(*this, GroupBox_TCPIP, "CurrentIPLabel", 12, 20, 70, 13);
    CurrentIPText =
        vcl::NewControl<vcl::TStaticText>(*this, GroupBox_TCPIP, "CurrentIPText", 90, 20, 120, 13);
    AutoIPRadioBtn =
        vcl::NewControl<vcl::TRadioButton>(*this, GroupBox_TCPIP, "AutoIPRadioBtn", 12, 44, 17, 17);
    AutoIPLabel = vcl::NewControl<vcl::TLabel>(*this, GroupBox_TCPIP, "AutoIPLabel", 32, 46, 300, 13);
    StaticIPRadioBtn =
        vcl::NewControl<vcl::TRadioButton>(*this, GroupBox_TCPIP, "StaticIPRadioBtn", 12, 70, 17, 17);
    StaticIPLabel = vcl::NewControl<vcl::TLabel>(*this, GroupBox_TCPIP, "StaticIPLabel", 32, 72, 300, 13);
    AutoIPRadioBtn->SetChecked(true);  // the design's choice until a read says otherwise
    // Both radio buttons share one handler, which reads the checked state itself rather than
    // relying on the sender.
    for (vcl::TRadioButton* r : {AutoIPRadioBtn, StaticIPRadioBtn}) {
        r->OnClick = [this](vcl::TObject* s) { AutoIPRadioBtnClick(s); };
    }
    Panel_StaticIP = vcl::NewControl<vcl::TPanel>(*this, GroupBox_TCPIP, "Panel_StaticIP", 12, 96, 456, 190);
    auto addressRow = [this](const char* labelName, const char* panelName, int top, vcl::TLabel*& label) {
        label = vcl::NewControl<vcl::TLabel>(*this, Panel_StaticIP, labelName, 24, top + 4, 120, 13);
        auto* panel = Own<TIPPanel>(panelName);
        panel->SetParent(Panel_StaticIP);
        panel->SetBounds(160, top, 137, 25);
        panel->SetIPStr("1.0.0.0");
        return panel;
    };
    StaticIPPanel = addressRow("IPAddressLabel", "StaticIPPanel", 8, IPAddressLabel);
    SubMaskPanel = addressRow("SubMaskLabel", "SubMaskPanel", 40, SubMaskLabel);
    GatewayPanel = addressRow("GatewayLabel", "GatewayPanel", 72, GatewayLabel);
    DNSPanel = addressRow("DNSLabel", "DNSPanel", 104, DNSLabel);
    DNSLabel->SetCaption("DNS Server");
    DNSCheckBox = vcl::NewControl<vcl::TCheckBox>(*this, Panel_StaticIP, "DNSCheckBox", 24, 140, 120, 17);
    // The manual-DNS control is built on its own because it sits beside the DNS check box and has
    // no label of its own.
    MDNSPanel = Own<TIPPanel>("MDNSPanel");
    MDNSPanel->SetParent(Panel_StaticIP);
    MDNSPanel->SetBounds(160, 136, 137, 25);
    MDNSPanel->SetIPStr("1.0.0.0");
    // Entering the address control counts as a change. Apply still turns on only when the fields
    // hold this server's reads.
    StaticIPPanel->OnEnter = [this](vcl::TObject* s) { EnableApplyBtn(s); };
    SubMaskPanel->OnEnter = [this](vcl::TObject* s) { SubMaskPanelEnter(s); };

    ResetBtn = vcl::NewControl<vcl::TButton>(*this, this, "ResetBtn", 170, 404, 75, 25);
    ResetBtn->OnClick = [this](vcl::TObject* s) { ResetBtnClick(s); };
    ApplyBtn = vcl::NewControl<vcl::TButton>(*this, this, "ApplyBtn", 250, 404, 75, 25);
    ApplyBtn->OnClick = [this](vcl::TObject* s) { ApplyBtnClick(s); };
    // Apply stays off until an edit, a click or a field entry calls AllowApply.
    ApplyBtn->SetEnabled(false);
    CloseBtn = vcl::NewControl<vcl::TButton>(*this, this, "CloseBtn", 330, 404, 75, 25);
    // Since the button is both default and cancel, Enter and Esc both close the window with mrOk.
    CloseBtn->Default = true;
    CloseBtn->Cancel = true;
    CloseBtn->ModalResult = vcl::mrOk;
    CloseBtn->OnClick = [this](vcl::TObject* s) { CloseBtnClick(s); };
    OnShow = [this](vcl::TObject* s) { FormShow(s); };
}

// The progress window appears at 0. PageControlChange then advances it and closes it once the
// reads are done.
void TPortavoForm::PrepareSettingsPages() {
    if (StatusForm != nullptr) {
        StatusForm->SetCaption(AppTitle.Get());
        StatusForm->ProgressBar->Position = 0;
        StatusForm->Show();
    }
    // With these two tabs hidden, the General page is the only settings page left on show.
    ProtocolTabSt->TabVisible = false;
    TCPIPTabSt->TabVisible = false;
    // The TCP/IP group moves onto the General page, below the server's names.
    GroupBox_HostInfo->SetHeight(108);
    GroupBox_TCPIP->SetParent(GeneralTabSt);
    // The group is placed at top 128, just below the host-information box, which has been shrunk
    // to a height of 108.
    GroupBox_TCPIP->SetBounds(GroupBox_TCPIP->Left(), 128, GroupBox_TCPIP->Width(), 232);
    StaticIPRadioBtn->SetTop(104);
    StaticIPLabel->SetTop(106);
    Panel_StaticIP->SetBounds(Panel_StaticIP->Left(), 128, Panel_StaticIP->Width(), 100);
    for (vcl::TControl* c :
         std::initializer_list<vcl::TControl*>{DNSCheckBox, MDNSPanel, GatewayPanel, DNSPanel, GatewayLabel,
                                               DNSLabel, GroupBox_CodePage, CodePageNote}) {
        // The static block keeps only the address and mask rows. The manual-DNS, gateway, DNS and
        // code-page controls are hidden, although ApplyBtnClick still reads their values.
        c->Hide();
    }
    // The workgroup and description rows are hidden when ConfigdType is 1 or 2 and shown for any
    // other value.
    const bool namesOnly = ConfigdType == 1 || ConfigdType == 2;
    for (vcl::TControl* c :
         std::initializer_list<vcl::TControl*>{WorkgroupEdit, WorkgroupLabel, WorkgroupNote, DescriptionEdit,
                                               DescriptionLabel, DescriptionNote}) {
        c->SetVisible(!namesOnly);
    }
    // Apply is switched off here, before any read has filled the fields.
    ApplyBtn->SetEnabled(false);
}

void TPortavoForm::FormShow(vcl::TObject*) {
    SetCaption(AppTitle.Get());
    GeneralTabSt->SetCaption(LangStrings[LangNo("General Configuration")]);
    GroupBox_HostInfo->SetCaption(LangStrings[LangNo("Server Information")]);
    GroupBox_TCPIP->SetCaption(LangStrings[LangNo("Set TCP/IP Configuration")]);
    IdentifyLabel->SetCaption(
        LangStrings[LangNo("Network PCs use the following information to identify the server")]);
    ServerNameLabel->SetCaption(LangStrings[LangNo("Server Name")]);
    ServerNameNote->SetCaption(LangStrings[LangNo("15 letters [max]")]);
    CurrentIPLabel->SetCaption(LangStrings[LangNo("Current IP :")]);
    // The current-address text follows the label's width, because the translated caption can be
    // longer or shorter than the design's.
    CurrentIPText->SetLeft(CurrentIPLabel->Left() + CurrentIPLabel->Width() + 40);
    AutoIPLabel->SetCaption(LangStrings[LangNo("Automatically get IP by DHCP")]);
    StaticIPLabel->SetCaption(LangStrings[LangNo("IP")]);
    IPAddressLabel->SetCaption(LangStrings[LangNo("IP Address")]);
    SubMaskLabel->SetCaption(LangStrings[LangNo("Subnet Mask")]);
    GatewayLabel->SetCaption(LangStrings[LangNo("Default Gateway")]);
    ResetBtn->SetCaption(LangStrings[LangNo("Reset")]);
    ApplyBtn->SetCaption(LangStrings[LangNo("Apply")]);
    ApplyBtn->Cursor = vcl::TCursor::crDefault;
    CloseBtn->SetCaption(LangStrings[LangNo("Close")]);
    // Japanese takes a larger size on every caption set here, and its own character set on the two radio
    // labels; the window is shown again after a change of language, so the other languages get the design's.
    const bool japanese = CurrentLanguage == "Japanese";
    for (vcl::TControl* c : std::initializer_list<vcl::TControl*>{
             GeneralTabSt, GroupBox_HostInfo, GroupBox_TCPIP, IdentifyLabel, ServerNameLabel, ServerNameNote,
             CurrentIPLabel, AutoIPLabel, StaticIPLabel, IPAddressLabel, SubMaskLabel, GatewayLabel, ResetBtn,
             ApplyBtn, CloseBtn}) {
        c->Font.Size = japanese ? 10 : 8;
    }
    for (vcl::TLabel* l : {AutoIPLabel, StaticIPLabel}) {
        l->Font.Charset = japanese ? 128 : 1;
    }
    // The wireless tab is hidden again on every showing.
    WirelessTabSt->TabVisible = false;
    PageControl->SetActivePage(GeneralTabSt);
    // Calling this reads both pages from the server each time the window is shown, not only when
    // the page changes.
    PageControlChange(PageControl);
    // Each showing starts without the probe being skipped. Only ApplyBtnClick sets it, and only
    // for the time of the restart wait.
    NoProbe = false;
}

void TPortavoForm::PageControlChange(vcl::TObject*) {
    ResetBtn->Show();
    ApplyBtn->Show();
    auto progress = [](int p) {
        if (StatusForm != nullptr) {
            StatusForm->ProgressBar->Position = p;
        }
    };
    progress(20);
    // Filling the fields fires their change events, and those can switch Apply on through
    // EnableApplyBtn.
    ReadGeneralPage();
    progress(40);
    ReadTcpIpPage();
    progress(60);
    // For that reason Apply is switched off again after both reads, so freshly read values never
    // count as edits.
    ApplyBtn->SetEnabled(false);
    ServerNameEdit->SetFocus();
    progress(80);
    // The bar stops at 80 because the window closes straight after that step.
    if (StatusForm != nullptr) {
        StatusForm->Close();
    }
}

void TPortavoForm::ReadGeneralPage() {
    protocol::GeneralSettings block;
    // A non-zero return means no usable reply. The fields then keep their values only if
    // generalFrom_ shows they already came from this server, so another server's name is never
    // shown under this one.
    if (QueryGeneral(ServerAddress.serverId, block) != 0) {
        // Unanswered: what the fields hold stays only when it is this server's.
        if (generalFrom_ != ServerAddress.serverId) {
            ClearGeneralFields();
        }
        return;
    }
    // Each text is read within its own slot; the edits' limits apply to typing only.
    SetServerName(protocol::TextOf(block.serverName));
    WorkgroupEdit->SetText(protocol::TextOf(block.workgroup));
    DescriptionEdit->SetText(protocol::TextOf(block.description));
    if (ConfigdType != 1) {
        // Values outside the ten buttons are clamped to the nearest one. For example, 12 checks
        // the last button and -1 checks the first.
        const auto page = static_cast<std::size_t>(std::clamp(block.codePage, 0, 9));
        CodePageRadioBtn[page]->SetChecked(true);
    }
    // This records which server the fields now come from. HoldsReadsOfThisServer compares it with
    // the current server.
    generalFrom_ = ServerAddress.serverId;
}

void TPortavoForm::ReadTcpIpPage() {
    CurrentIPText->SetCaption(ServerAddress.IpText());
    protocol::TcpIpSettings block;
    if (QueryTcpIp(ServerAddress.serverId, block) != 0) {
        if (tcpipFrom_ != ServerAddress.serverId) {
            ClearTcpIpFields();
        }
        return;
    }
    // Each control is enabled before its text is set. UpdateIpFieldsState then decides the final
    // enabled state from the DHCP choice.
    auto show = [](TIPPanel* panel, const protocol::Ipv4Bytes& address) {
        panel->SetEnabled(true);
        const std::string text = DottedText(address);
        panel->SetIPStr(text == "0.0.0.0" ? std::string() : text);
    };
    show(MDNSPanel, block.manualDns);
    show(StaticIPPanel, block.ipAddress);
    show(SubMaskPanel, block.subnetMask);
    show(GatewayPanel, block.gateway);
    show(DNSPanel, block.dnsServer);
    // The manual-DNS text is kept exactly as shown, so ApplyBtnClick can tell that the hidden
    // control was never changed.
    manualDnsAsRead_ = MDNSPanel->GetIPStr();
    // Only a value of 1 selects DHCP. Any other value, such as 0 or 2, checks the static choice.
    if (block.dhcp == 1) {
        AutoIPRadioBtn->SetChecked(true);
    } else {
        StaticIPRadioBtn->SetChecked(true);
    }
    // Both fields start out equal. AutoIPRadioBtnClick compares later clicks against DhcpAsRead
    // and keeps DhcpChosen current for the no-probe decision.
    DhcpAsRead = DhcpChosen = static_cast<std::int8_t>(block.dhcp);
    DNSCheckBox->SetChecked(block.manualDnsOn != 0);
    UpdateIpFieldsState();
    tcpipFrom_ = ServerAddress.serverId;
}

bool TPortavoForm::HoldsReadsOfThisServer() const {
    // An empty optional never equals an identity, so a page that was never read, or was cleared,
    // keeps Apply off.
    return generalFrom_ == ServerAddress.serverId && tcpipFrom_ == ServerAddress.serverId;
}

void TPortavoForm::AllowApply() {
    // Every change handler goes through this call, so no edit can enable Apply while the fields
    // hold another server's values or none.
    ApplyBtn->SetEnabled(HoldsReadsOfThisServer());
}

void TPortavoForm::ClearGeneralFields() {
    // The owner is dropped first, so the cleared fields never pass as this server's.
    generalFrom_.reset();
    SetServerName("");
    WorkgroupEdit->SetText("");
    DescriptionEdit->SetText("");
    // With no code-page button checked, ApplyBtnClick would send code page 0.
    for (vcl::TRadioButton* r : CodePageRadioBtn) {
        r->SetChecked(false);
    }
}

void TPortavoForm::ClearTcpIpFields() {
    tcpipFrom_.reset();
    for (TIPPanel* p : {MDNSPanel, StaticIPPanel, SubMaskPanel, GatewayPanel, DNSPanel}) {
        p->SetIPStr("");
    }
    manualDnsAsRead_.clear();
    // The cleared TCP/IP state defaults to DHCP, with the recorded read and the choice both set to
    // 1.
    AutoIPRadioBtn->SetChecked(true);
    DhcpAsRead = DhcpChosen = 1;
    DNSCheckBox->SetChecked(false);
    UpdateIpFieldsState();
}

void TPortavoForm::UpdateIpFieldsState() {
    // Under DHCP only the manual-DNS controls can be edited. Under a static address only the four
    // address rows can be edited, and each side is greyed when it is off.
    const bool dhcp = AutoIPRadioBtn->Checked();
    DNSCheckBox->SetEnabled(dhcp);
    MDNSPanel->SetEnabled(dhcp);
    MDNSPanel->SetFontColor(dhcp ? vcl::clWindowText : vcl::clInactiveCaptionText);
    for (TIPPanel* p : {StaticIPPanel, SubMaskPanel, GatewayPanel, DNSPanel}) {
        p->SetEnabled(!dhcp);
        p->SetFontColor(dhcp ? vcl::clInactiveCaptionText : vcl::clWindowText);
    }
    TIPPanel* focus = dhcp ? MDNSPanel : StaticIPPanel;
    // Focus moves only when the control is on screen and its first field is enabled. On the
    // General page the manual-DNS control is hidden, so choosing DHCP moves no focus.
    if (focus->Showing() && focus->Memo1->Enabled()) {
        focus->FocusFirst();
    }
}

void TPortavoForm::EnableApplyBtn(vcl::TObject*) {
    AllowApply();
}

void TPortavoForm::AutoIPRadioBtnClick(vcl::TObject*) {
    // Apply is allowed when the click leaves a choice other than the one read. Clicking back to
    // the read choice leaves Apply as it was.
    if ((DhcpAsRead == 0 && !StaticIPRadioBtn->Checked()) ||
        (DhcpAsRead == 1 && !AutoIPRadioBtn->Checked())) {
        AllowApply();
    }
    DhcpChosen = AutoIPRadioBtn->Checked() ? 1 : 0;
    UpdateIpFieldsState();
}

void TPortavoForm::SubMaskPanelEnter(vcl::TObject*) {
    // On entry, an incomplete mask is replaced with 255.255.255.0. A complete mask the user typed
    // is kept.
    if (!CompleteAddress(*SubMaskPanel)) {
        SubMaskPanel->SetIPStr("255.255.255.0");
    }
    AllowApply();
}

void TPortavoForm::SetServerName(const std::string& name) {
    // The guard makes the edit's change event treat this text as the program's own. Clearing both
    // flags afterwards means a name from the server is never counted as typed.
    fillingName_ = true;
    ServerNameEdit->SetText(name);
    fillingName_ = false;
    nameTyped_ = false;
    nameSaid_ = false;
}

void TPortavoForm::ServerNameEditExit(vcl::TObject*) {
    if (ValidServerName(ServerNameEdit->Text())) {
        return;
    }
    // The server's own name (one with a space, or bytes it sent) is said at Apply, if it would be written;
    // a closed window says nothing, and what was said once is not said at every later change of focus.
    if (!nameTyped_ || nameSaid_ || !Showing()) {
        return;
    }
    nameSaid_ = true;
    Box(LangStrings[LangNo("Server Name is invalid.")], vcl::MB_OK);
    // Undo puts back the text from before the last edit, under the guard so it does not count as
    // typing. ClearUndo then stops a second Undo from bringing the invalid name back.
    fillingName_ = true;
    ServerNameEdit->Undo();
    fillingName_ = false;
    ServerNameEdit->ClearUndo();
    // The window is checked again after the modal message box before focus returns to the name.
    if (Showing()) {
        ServerNameEdit->SetFocus();
    }
}

void TPortavoForm::ResetBtnClick(vcl::TObject*) {
    CursorScope cursor(*ResetBtn);
    // Both pages are read again from the server, and Apply is switched off afterwards because
    // filling the fields can turn it on.
    ReadGeneralPage();
    ReadTcpIpPage();
    ApplyBtn->SetEnabled(false);
}

// Closing comes from the button's ModalResult of mrOk, so this handler adds nothing.
void TPortavoForm::CloseBtnClick(vcl::TObject*) {}

void TPortavoForm::ApplyBtnClick(vcl::TObject*) {
    // Nothing is written unless both pages were read from the server now addressed.
    if (!HoldsReadsOfThisServer()) {
        return;  // another server's settings, or none: nothing of them may reach this one
    }
    // Nothing is written under a name the server would refuse or mangle, whoever put it in the field.
    if (!ValidServerName(ServerNameEdit->Text())) {
        Box(LangStrings[LangNo("Server Name is invalid.")], vcl::MB_OK);
        return;
    }
    CursorScope cursor(*ApplyBtn);
    const std::string confirmation = LangStrings[LangNo("Save the General Configuration ?")] + "\n\n" +
                                     LangStrings[LangNo("This server will restart !")];
    protocol::GeneralSettings general;
    // Each text is cut to its slot with a zero behind it, whatever reached the edit.
    protocol::SetText(general.serverName, ServerNameEdit->Text(), general.serverName.size() - 1);
    protocol::SetText(general.workgroup, WorkgroupEdit->Text(), general.workgroup.size() - 1);
    protocol::SetText(general.description, DescriptionEdit->Text(), general.description.size() - 1);
    if (ConfigdType != 1) {
        general.codePage = 0;
        // The first checked button sets the code page. If none is checked, 0 is sent.
        for (std::size_t i = 0; i < CodePageRadioBtn.size(); ++i) {
            if (CodePageRadioBtn[i]->Checked()) {
                general.codePage = static_cast<std::int32_t>(i);
                break;
            }
        }
    }
    // The manual-DNS control is hidden on this page: when it holds what the server reported (an address of
    // 0.0.0.0 shows as an empty control) the user cannot have left it incomplete, and it goes back as read.
    const bool manualDnsAsRead = !MDNSPanel->Showing() && MDNSPanel->GetIPStr() == manualDnsAsRead_;
    // The manual-DNS address is required only when its check box is ticked. Even then, an
    // unchanged hidden control that still holds the read value passes.
    if (DNSCheckBox->Checked() && !CompleteAddress(*MDNSPanel) && !manualDnsAsRead) {
        vcl::ShowMessage("Please input Manual DNS.");
        return;
    }
    const bool dhcp = AutoIPRadioBtn->Checked();
    // Under a static address, both the address and the mask must be complete and must parse before
    // anything goes further.
    if (!dhcp) {
        if (!CompleteAddress(*StaticIPPanel) || !AddressOfPanel(*StaticIPPanel)) {
            Box(LangStrings[LangNo("Please input IP Address.")], vcl::MB_OK);
            return;
        }
        if (!CompleteAddress(*SubMaskPanel) || !AddressOfPanel(*SubMaskPanel)) {
            Box(LangStrings[LangNo("Please input Subnet Mask.")], vcl::MB_OK);
            return;
        }
    }
    // Every address goes back as its four bytes; one that is not an address stops the step before anything
    // is written.
    const auto manualDns = AddressOfPanel(*MDNSPanel);
    const auto ip = AddressOfPanel(*StaticIPPanel);
    const auto mask = AddressOfPanel(*SubMaskPanel);
    const auto gateway = AddressOfPanel(*GatewayPanel);
    const auto dns = AddressOfPanel(*DNSPanel);
    if (!manualDns || !ip || !mask || !gateway || !dns) {
        Box(LangStrings[LangNo("Please input IP Address.")], vcl::MB_OK);
        return;
    }
    // The user's yes comes only after every check, so a refusal here leaves the server untouched.
    if (Box(confirmation, vcl::MB_YESNO | vcl::MB_ICONQUESTION) != vcl::IDYES) {
        return;
    }
    general.extFlag = 1;
    DebugPrint("test 0");
    // The general block is written first. If it fails, the TCP/IP write is never tried, and the
    // window closes with mrOk.
    if (SetGeneral(ServerAddress.serverId, general) != 0) {
        Box(LangStrings[LangNo("Error in setting General Configuration !")], vcl::MB_OK);
        SetModalResult(vcl::mrOk);
        return;
    }
    DebugPrint("test 1");
    protocol::TcpIpSettings tcpip;
    tcpip.dhcp = dhcp ? 1 : 0;
    tcpip.manualDnsOn = DNSCheckBox->Checked() ? 1 : 0;
    tcpip.manualDns = *manualDns;
    tcpip.ipAddress = *ip;
    tcpip.subnetMask = *mask;
    tcpip.gateway = *gateway;
    tcpip.dnsServer = *dns;
    tcpip.extFlag = 0;
    DebugPrint("test 2");
    // The held address text takes the static address before the write. That copy is what the
    // restart window receives below.
    ServerAddress.SetIpText(DottedText(*ip));
    DebugPrint("test 3");
    // A non-zero result means the server was not told the new TCP/IP settings, so no restart wait
    // is shown.
    const int result = SetTcpIp(ServerAddress.serverId, tcpip);
    DebugPrint("test 4");
    if (result != 0) {
        // Not sent, or refused: no restart follows.
        DebugPrint("test 5");
        Box(LangStrings[LangNo("Error in setting TCP/IP !")], vcl::MB_OK);
        SetModalResult(vcl::mrOk);
        return;
    }
    // When the server is wireless or DHCP was chosen, the restart thread skips the probe and
    // reports success once the wait is over. The flag is read atomically from that thread.
    NoProbe = IsWireless || DhcpChosen != 0;
    if (RestartingDlg != nullptr) {
        RestartingDlg->ServerAddress = ServerAddress;
        // ShowModal blocks until the restart window is closed, and that window enables its close
        // button only after the result is shown.
        RestartingDlg->ShowModal();
    }
    // The flag is cleared again once the wait is over, so a later restart starts with the probe
    // on.
    NoProbe = false;
    SetModalResult(vcl::mrOk);
}
