// The network-printing window: asks a server which printer hangs on each of its USB ports and which Raw TCP
// port serves each, names the SMB, LPR and Raw TCP ports of the chosen USB port, and hands the chosen one to
// the printer-port window.
#include <algorithm>
#include <charconv>
#include <string>

#include "link/config_protocol.h"
#include "link/host_info.h"
#include "protocol/bytes.h"
#include "sharing/printer_forms.h"

// Stays null until the program's start makes the window.
TAddPrinterForm* AddPrinterForm = nullptr;

namespace {

// FormShow tests this bit of WinVersionFlags; when it is clear, only the share-path option is kept
// on the window.
constexpr std::uint32_t kVersionXpVista7 = 2;  // Windows 5.x, 6.0 and 6.1

// Makes a control owned by `form` under `name` but placed inside `parent`. Controls inside a group
// box therefore differ in owner and parent, and FindComponent on the form still finds them by
// name.
template <class T>
T* Child(vcl::TWinControl& parent, vcl::TForm& form, const char* name, const char* caption = "") {
    T* control = form.Own<T>(name);
    control->SetParent(&parent);
    control->SetCaption(caption);
    return control;
}

// The name fields are read-only, so ApplyBtnClick hands on only texts that ShowPortNames wrote.
vcl::TEdit* ReadOnlyField(vcl::TWinControl& parent, vcl::TForm& form, const char* name) {
    auto* edit = Child<vcl::TEdit>(parent, form, name);
    edit->ReadOnly = true;
    return edit;
}

// A Raw TCP port number the server reported, or nothing for an empty or out-of-range text.
std::optional<int> RawPortNumber(const std::string& text) {
    // from_chars must consume the whole text. For example, "9100" gives 9100, while "9100x", "0",
    // "70000" or a value overflowing int give nothing.
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Every character is checked before the cut, so a forbidden character beyond `maxChars` still
// rejects the text. For example, a 20-character server name becomes its first 15 characters, and
// "A/B" gives nothing.
std::optional<std::string> NetworkNamePart(std::string_view text, std::size_t maxChars) {
    if (text.empty()) {
        return std::nullopt;
    }
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '/' || c == ',' || u < 0x20 || u == 0x7f) {
            return std::nullopt;
        }
    }
    return std::string(text.substr(0, maxChars));
}

TAddPrinterForm::TAddPrinterForm(vcl::TComponent* AOwner)
    : TPortavoWindow(AOwner, "AddPrinterForm", "TAddPrinterForm") {
    IpLabel = Child<vcl::TLabel>(*this, *this, "IpLabel");
    IpLabel->SetVisible(false);
    PortComboBox = Child<vcl::TListBox>(*this, *this, "PortComboBox");
    ProtocolGroup = Child<vcl::TGroupBox>(*this, *this, "ProtocolGroup");
    PathRadioBtn =
        Child<vcl::TRadioButton>(*ProtocolGroup, *this, "PathRadioBtn", "Print with Network Path (SMB)");
    PathEdit = ReadOnlyField(*ProtocolGroup, *this, "PathEdit");
    LprRadioBtn = Child<vcl::TRadioButton>(*ProtocolGroup, *this, "LprRadioBtn",
                                           "Print with LPR (Line Printer Remote)");
    LprEdit = ReadOnlyField(*ProtocolGroup, *this, "LprEdit");
    QueueEdit = ReadOnlyField(*ProtocolGroup, *this, "QueueEdit");
    RawRadioBtn =
        Child<vcl::TRadioButton>(*ProtocolGroup, *this, "RawRadioBtn", "Print with Raw TCP/JetDirect Mode");
    RawEdit = ReadOnlyField(*ProtocolGroup, *this, "RawEdit");
    RawPortLabel = Child<vcl::TLabel>(*ProtocolGroup, *this, "RawPortLabel");
    // LPR is the option checked until the user or FormShow picks another.
    LprRadioBtn->SetChecked(true);
    // Not kept in a member; FormShow finds it again by its name "AddressGroup".
    auto* addressGroup = Child<vcl::TGroupBox>(*this, *this, "AddressGroup");
    IPRBtn = Child<vcl::TRadioButton>(*addressGroup, *this, "IPRBtn", "IP Address");
    HostRBtn = Child<vcl::TRadioButton>(*addressGroup, *this, "HostRBtn", "Host Name");
    ApplyBtn = Child<vcl::TButton>(*this, *this, "ApplyBtn", "Apply");
    // Stays disabled until UpdateApply finds a printer on the chosen port and a usable name.
    ApplyBtn->SetEnabled(false);
    CloseBtn = Child<vcl::TButton>(*this, *this, "CloseBtn", "Close");
    // Ends the modal showing with mrCancel; Cancel makes Esc press it.
    CloseBtn->ModalResult = vcl::mrCancel;
    CloseBtn->Cancel = true;

    // The form resource's places: the USB port list, the protocol options (LPR first, then Raw TCP, then the
    // share path), the address options and the two buttons under them.
    BorderStyle = vcl::TFormBorderStyle::bsDialog;
    Position = vcl::TPosition::poMainFormCenter;
    SetCaption("Set Printer");
    SetBounds(0, 0, 460, 386);
    PortComboBox->SetBounds(12, 12, 140, 52);
    ProtocolGroup->SetBounds(12, 72, 436, 177);
    LprRadioBtn->SetBounds(12, 20, 300, 20);
    LprEdit->SetBounds(32, 42, 250, 21);
    QueueEdit->SetBounds(290, 42, 134, 21);
    RawRadioBtn->SetBounds(12, 72, 300, 20);
    RawEdit->SetBounds(32, 94, 250, 21);
    RawPortLabel->SetBounds(290, 97, 134, 18);
    PathRadioBtn->SetBounds(12, 124, 300, 20);
    PathEdit->SetBounds(32, 146, 392, 21);
    addressGroup->SetBounds(12, 257, 436, 48);
    IPRBtn->SetBounds(12, 20, 140, 20);
    HostRBtn->SetBounds(180, 20, 140, 20);
    ApplyBtn->SetBounds(284, 345, 80, 25);
    CloseBtn->SetBounds(368, 345, 80, 25);

    PortComboBox->OnClick = [this](vcl::TObject*) { PortComboBoxSelect(); };
    // All three protocol options share one handler, because the names shown do not depend on which
    // option is checked.
    for (vcl::TRadioButton* option : {PathRadioBtn, LprRadioBtn, RawRadioBtn}) {
        option->OnClick = [this](vcl::TObject*) { PathRadioBtnClick(); };
    }
    IPRBtn->OnClick = [this](vcl::TObject*) { IPHostRBtnClick(); };
    HostRBtn->OnClick = [this](vcl::TObject*) { IPHostRBtnClick(); };
    ApplyBtn->OnClick = [this](vcl::TObject*) { ApplyBtnClick(); };
    OnShow = [this](vcl::TObject*) { FormShow(); };
}

// Must run before each ShowModal, since ShowPortNames uses IpLabel's caption as the host when IP
// Address is checked.
void TAddPrinterForm::FillPortList() {
    IpLabel->SetCaption(ServerAddress.IpText());
    // The window is shown for every server: what an earlier showing read is kept only for the same server,
    // so that a server that does not answer never shows, nor gets a port for, another server's printer.
    if (printersFrom_ != ServerAddress.serverId) {
        printersFrom_.reset();
        PortPrinters = {};
    }
    if (rawPortsFrom_ != ServerAddress.serverId) {
        rawPortsFrom_.reset();
        RawPorts = {};
    }
    protocol::PortPrinterList printers;
    // Only an answer of 0 replaces the names. Otherwise the names read earlier for the same server
    // stay, or the slots stay empty after the reset above.
    if (QueryPortPrinters(ServerAddress.serverId, printers) == 0) {
        // Each name is read within its 96-byte slot: a name that fills it never runs into the next.
        PortPrinters[0] = protocol::TextOf(printers.usbPort1Printer);
        PortPrinters[1] = protocol::TextOf(printers.usbPort2Printer);
        printersFrom_ = ServerAddress.serverId;
    }
    protocol::ProtocolSettings services;
    if (QueryServices(ServerAddress.serverId, services) == 0) {
        rawPortsFrom_ = ServerAddress.serverId;
        // Each number is tested as a signed 32-bit value, so zero or a value with the top bit set
        // writes nothing into its slot.
        for (const auto& [index, port] : {std::pair{0, services.rawPort1}, std::pair{1, services.rawPort2}}) {
            if (static_cast<std::int32_t>(port) > 0) {
                RawPorts[static_cast<std::size_t>(index)] = std::to_string(port);
            }
        }
    }
    PortComboBox->Items.Clear();
    PortComboBox->Items.Add("USB1 Port");
    // Any count other than 1, including 0, lists both USB ports.
    if (UsbPortCount != 1) {
        PortComboBox->Items.Add("USB2 Port");
    }
    // Preselects USB2 only when it alone has a printer. For example, count 2, slot 0 empty and
    // slot 1 "P1" selects item 1.
    const bool onlySecond = UsbPortCount == 2 && PortPrinters[0].empty() && !PortPrinters[1].empty();
    PortComboBox->SetItemIndex(onlySecond ? 1 : 0);
    // Each fill starts from addressing by IP.
    IPRBtn->SetChecked(true);
    ShowPortNames();
    UpdateApply();
}

void TAddPrinterForm::FormShow() {
    if ((WinVersionFlags & kVersionXpVista7) == 0) {
        // Only the share path can be made here: LPR and Raw TCP ports need the Standard TCP/IP monitor.
        PathRadioBtn->SetChecked(true);
        for (vcl::TControl* c : std::initializer_list<vcl::TControl*>{LprRadioBtn, LprEdit, QueueEdit,
                                                                      RawRadioBtn, RawEdit, RawPortLabel}) {
            c->SetVisible(false);
        }
        // The share-path option moves up into the hidden LPR option's place.
        PathRadioBtn->SetTop(LprRadioBtn->Top());
        PathEdit->SetTop(LprEdit->Top());
        ProtocolGroup->SetHeight(77);
        SetHeight(319);
        // The page ends at 237: the address options at its foot, the buttons 8 pixels below it.
        if (auto* address = dynamic_cast<vcl::TControl*>(FindComponent("AddressGroup")); address != nullptr) {
            // For example, an address group 48 pixels high gets top 237 - 8 - 48 = 181.
            address->SetTop(237 - 8 - address->Height());
        }
        ApplyBtn->SetTop(245);
        CloseBtn->SetTop(245);
        // Run again so that the Apply button and the options match the share-path-only layout.
        ShowPortNames();
        UpdateApply();
    }
    PortComboBox->SetFocus();
}

// Item 1 means USB port 2; any other index, including -1 for no selection, means port 1.
int TAddPrinterForm::ChosenPort() const {
    return PortComboBox->ItemIndex() == 1 ? 2 : 1;
}

// Every field is cleared first, so no name of the previously chosen port survives. For example,
// host "SRV" and printer "P1" on port 1 give "\\SRV\P1", "SRV_USB1_LPR" with queue "USB1_LQ", and
// "SRV_USB1_RAW".
void TAddPrinterForm::ShowPortNames() {
    const int n = ChosenPort();
    const std::string& printer = PortPrinters[static_cast<std::size_t>(n - 1)];
    const bool hasPrinter = !printer.empty();
    for (vcl::TControl* c : std::initializer_list<vcl::TControl*>{PathRadioBtn, LprRadioBtn, RawRadioBtn,
                                                                  PathEdit, LprEdit, QueueEdit, RawEdit}) {
        c->SetEnabled(hasPrinter);
    }
    PathEdit->SetText("");
    LprEdit->SetText("");
    QueueEdit->SetText("");
    RawEdit->SetText("");
    RawPortLabel->SetCaption("");
    if (!hasPrinter) {
        return;
    }
    const std::string digit = std::to_string(n);
    // The server name when Host Name is checked, else the IP text, cut to 15 characters. A
    // rejected host leaves all three names empty.
    const auto host =
        NetworkNamePart(HostRBtn->Checked() ? ServerName : IpLabel->Caption(), kServerNameChars);
    const auto share = NetworkNamePart(printer, kServerPrinterNameChars);
    if (host && share) {
        PathEdit->SetText("\\\\" + *host + "\\" + *share);
    }
    if (host) {
        // The host has at most 15 characters, so these cuts to the Standard TCP/IP field lengths
        // keep the whole suffix.
        LprEdit->SetText((*host + "_USB" + digit + "_LPR").substr(0, kTcpIpPortNameChars));
        QueueEdit->SetText(("USB" + digit + "_LQ").substr(0, kTcpIpQueueChars));
        RawEdit->SetText((*host + "_USB" + digit + "_RAW").substr(0, kTcpIpPortNameChars));
    }
    // An option is enabled only when its name was built; a printer name that NetworkNamePart
    // rejects disables the share path alone.
    PathRadioBtn->SetEnabled(!PathEdit->Text().empty());
    LprRadioBtn->SetEnabled(!LprEdit->Text().empty());
    RawRadioBtn->SetEnabled(!RawEdit->Text().empty());
    // With no reported number, the label reads "(Port : )".
    RawPortLabel->SetCaption("(Port : " + RawPorts[static_cast<std::size_t>(n - 1)] + ")");
}

// When neither the share path nor Raw TCP is checked, the LPR name is the one tested.
bool TAddPrinterForm::ChosenNameUsable() const {
    if (PathRadioBtn->Checked()) {
        return !PathEdit->Text().empty();
    }
    if (RawRadioBtn->Checked()) {
        return !RawEdit->Text().empty();
    }
    return !LprEdit->Text().empty();
}

void TAddPrinterForm::UpdateApply() {
    const bool hasPrinter = !PortPrinters[static_cast<std::size_t>(ChosenPort() - 1)].empty();
    ApplyBtn->SetEnabled(hasPrinter && ChosenNameUsable());
}

void TAddPrinterForm::PortComboBoxSelect() {
    // Any index above 1 is refused with a message, leaving the fields as they were.
    if (PortComboBox->ItemIndex() > 1) {
        vcl::ShowMessage("USB Port is invalid !");
        return;
    }
    ShowPortNames();
    const int n = ChosenPort();
    // ShowPortNames has already cleared and disabled the fields; the message only tells the user
    // why.
    if (PortPrinters[static_cast<std::size_t>(n - 1)].empty()) {
        vcl::ShowMessage("USB" + std::to_string(n) + " Port has no printer attached !");
    }
    UpdateApply();
}

// A protocol change alters no name; it only decides whether Apply is enabled.
void TAddPrinterForm::PathRadioBtnClick() {
    UpdateApply();
}

// The host part of every name depends on this choice, so all names are rebuilt.
void TAddPrinterForm::IPHostRBtnClick() {
    ShowPortNames();
    UpdateApply();
}

void TAddPrinterForm::ApplyBtnClick() {
    const int n = ChosenPort();
    // The number is parsed whatever option is checked; for LPR and the share path, a missing
    // number is handed on as 0.
    const auto rawPort = RawPortNumber(RawPorts[static_cast<std::size_t>(n - 1)]);
    // Only a Raw TCP port needs the number; the other roads go on without one.
    if (RawRadioBtn->Checked() && !rawPort) {
        vcl::ShowMessage("USB" + std::to_string(n) + " Port has no Raw TCP port number !");
        return;
    }
    // Nothing happens without the printer-port window, or when the chosen option's name is empty.
    if (PrinterSetupForm == nullptr || !ChosenNameUsable()) {
        return;
    }
    // The hourglass stays on the Apply button for as long as the printer-port window is shown.
    ApplyBtn->Cursor = vcl::TCursor::crHourGlass;
    TPrinterSetupForm& setup = *PrinterSetupForm;
    setup.ServerIPText = IpLabel->Caption();
    setup.QueueName = QueueEdit->Text();
    // An empty string when the name is rejected; the share path and port names were built from the
    // host shown, not from this field.
    setup.ServerName = NetworkNamePart(ServerName, kServerNameChars).value_or("");
    setup.RawPort = rawPort.value_or(0);
    setup.UseIP = IPRBtn->Checked();
    // PortMode: 0 share path, 1 LPR, 2 Raw TCP, matching the option checked.
    if (PathRadioBtn->Checked()) {
        setup.PortNameLabel->SetCaption(PathEdit->Text());
        setup.QueueLabel->SetCaption("");
        setup.PortMode = 0;
    } else if (RawRadioBtn->Checked()) {
        setup.PortNameLabel->SetCaption(RawEdit->Text());
        setup.QueueLabel->SetCaption("Port Number : " + std::to_string(setup.RawPort));
        setup.PortMode = 2;
    } else {
        setup.PortNameLabel->SetCaption(LprEdit->Text());
        setup.QueueLabel->SetCaption("Queue Name : " + QueueEdit->Text());
        setup.PortMode = 1;
    }
    // Blocks until the printer-port window closes; only then is the cursor reset.
    setup.ShowModal();
    ApplyBtn->Cursor = vcl::TCursor::crDefault;
}
