// The main window's commands on one device server: Configure with its login and settings window, the
// server's web page, and Set Printer with the network-printing window; and the two window commands of the
// menus, Options and About.
#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include "core/lang_strings.h"
#include "link/config_protocol.h"
#include "link/discovery_send.h"
#include "link/network.h"
#include "link/server_records.h"
#include "runtime/trace.h"
#include "search_paused.h"
#include "sharing/printer_forms.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "shell/win_main.h"
#include "win/shell_open.h"

namespace {

inline constexpr int kConfigConnectSeconds = 5;
inline constexpr std::string_view kTcpConfigdVersion = "1.24";

std::string ConfigdVersionOf(const ServerData& data) {
    const auto end = std::find(data.configdVersion.begin(), data.configdVersion.end(), std::uint8_t{0});
    return std::string(data.configdVersion.begin(), end);
}

int LocationNumber(const std::string& location) {
    return location.size() == 1 && location[0] >= '0' && location[0] <= '9' ? location[0] - '0' : -1;
}

void ShowBox(const std::string& text) {
    vcl::Application->MessageBox(text, AppTitle.Get(), vcl::MB_OK);
}

// Another server heard this long ago or less under the same identity is taken to be there now.
constexpr std::uint64_t kSharedIdentityHeardMs = 120000;

in_addr_t AddressOfText(const std::string& dotted) {
    in_addr a{};
    return inet_pton(AF_INET, dotted.c_str(), &a) == 1 ? a.s_addr : 0;
}

// The server a window works on, for the configuration exchanges while the window lives: only its answers
// count. Two servers may share an identity, and the requests name nothing else.
class ChosenServer {
  public:
    explicit ChosenServer(const std::string& serverIP) { ConfigServerAddress = AddressOfText(serverIP); }
    ~ChosenServer() { ConfigServerAddress = 0; }
    ChosenServer(const ChosenServer&) = delete;
    ChosenServer& operator=(const ChosenServer&) = delete;
};

// Requests go out under the server's identity, and a set is taken by every server that has it: the user is
// told when another server answers to the same identity.
void SayWhenIdentityIsShared(const ServerData& data) {
    if (protocol::IsZeroIdentity(data.macRaw)) {
        return;
    }
    const auto others =
        OtherAddressesHeardOf(data.macRaw, AddressOfText(data.serverIP), kSharedIdentityHeardMs);
    if (others.empty()) {
        return;
    }
    std::string addresses;
    for (const in_addr_t address : others) {
        char dotted[INET_ADDRSTRLEN] = {};
        in_addr a{};
        a.s_addr = address;
        inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        addresses += (addresses.empty() ? "" : ", ") + std::string(dotted);
    }
    const std::string id(data.macRaw.begin(), data.macRaw.end());
    DebugLog("Server ID " + id + " of " + data.serverIP + " is shared by " + addresses);
    ShowBox("Another device server (" + addresses + ") has the same server ID (" + id + ") as " +
            data.busName + " - " + data.serverIP +
            ".\n\nOnly this server's answers are taken, but the settings you save are sent by server ID and "
            "may change the other server too.");
}

}  // namespace

vcl::TTreeNode* TMainFm::FindServerNodeByMac(const std::string& macText) const {
    for (vcl::TTreeNode* n : UDSTreeView->TopLevel()) {
        if (const ServerData* d = ServerOf(n); d != nullptr && d->macText == macText) {
            return n;
        }
    }
    return nullptr;
}

void TMainFm::Action_GotoExecute(vcl::TObject*) {
    const ServerData* data = ServerOf(UDSTreeView->Selected());
    if (data == nullptr) {
        return;
    }
    // The address is taken only as the four numbers it parses to, so nothing else reaches the browser.
    in_addr address{};
    if (inet_pton(AF_INET, data->serverIP.c_str(), &address) != 1) {
        DebugPrint("Action_GotoExecute : not an IPv4 address: %s", data->serverIP.c_str());
        return;
    }
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    const std::string url = std::string("http://") + dotted + "/";
    win::ShellExecuteA(0, nullptr, url.c_str(), nullptr, nullptr, vcl::SW_SHOWNORMAL);
}

void TMainFm::Action_ConfigureExecute(vcl::TObject* Sender) {
    // The node under the last mouse press in the tree, not one reached with the keyboard.
    UDSTreeView->ClearSelection();
    vcl::TTreeNode* node = UDSTreeView->GetNodeAt(TreeMouseDownPos.X, TreeMouseDownPos.Y);
    if (node != nullptr) {
        UDSTreeView->SetSelected(node);
    }
    // A server node with its information decoded.
    const ServerData* first = ServerOf(node);
    if (first == nullptr || first->udpSocketIndex < 0) {
        return;
    }
    // A server this computer reaches by its address has its own web page.
    const int location = LocationNumber(first->location);
    if (location == 1 || location == 3) {
        Action_GotoExecute(Sender);
        return;
    }
    // The login.
    const std::string keptMac = first->macText;
    SayWhenIdentityIsShared(*first);         // its box pumps messages: the record is found again by keptMac
    LoginDlg->SetCaption(LangStrings[139]);  // "Login"
    if (LoginDlg->ShowModal() == vcl::mrCancel) {
        return;
    }
    if (LoginDlg->LoginName.empty()) {
        LoginDlg->ClearPassword();
        ShowBox(LangStrings[LangNo("User Name is empty !")]);
        return;
    }
    // The tree may have been rebuilt while the login window was open.
    node = FindServerNodeByMac(keptMac);
    ServerData* data = ServerOf(node);
    if (data == nullptr) {
        LoginDlg->ClearPassword();
        return;
    }
    ::ServerAddress address;
    address.SetIpText(data->serverIP);
    std::copy(data->macRaw.begin(), data->macRaw.end(), address.serverId.begin());
    const ChosenServer chosen(data->serverIP);

    // From the login to the end of the settings window the window itself waits for the server's answers on
    // the adapter sockets, which the search thread would otherwise read and drop.
    std::optional<SearchPaused> searchHeld;
    searchHeld.emplace();

    // The transport: TCP for a server reached by its address whose configuration service speaks it.
    bool opened = false;
    data = ChooseConfigTransport(keptMac, opened);
    if (data == nullptr) {
        LoginDlg->ClearPassword();
        return;
    }

    // The login exchange; the password is forgotten as soon as it has been sent.
    int status = -1;
    {
        NestedWork pumping(*this);
        status = ServerLogin(address.serverId, LoginDlg->LoginName, LoginDlg->Password);
    }
    LoginDlg->ClearPassword();
    if (status != 0) {
        if (status == protocol::kLoginStatusAlreadyLoggedIn) {
            ShowBox(LangStrings[LangNo("User already logged in !")]);
        } else if (status == protocol::kLoginStatusBadNameOrPassword) {
            ShowBox(LangStrings[LangNo("User Name or Password is incorrect !")]);
        } else {
            ShowBox(LangStrings[LangNo("Please login again.")]);
        }
        return;
    }

    // The hand-over, from the record as it is after the login.
    data = ServerOf(FindServerNodeByMac(keptMac));
    if (data == nullptr) {
        return;
    }
    PortavoForm->UsesTcp = CurrentSocketIndex >= kConfigSocketSlot;
    PortavoForm->LoginName = LoginDlg->LoginName;
    PortavoForm->UsbPortCount = data->usbPortCount;
    PortavoForm->ServerAddress = address;
    PortavoForm->IsWireless = data->networkType != 0;
    PortavoForm->ConfigdType = data->configdType;
    {
        NestedWork pumping(*this);
        PortavoForm->PrepareSettingsPages();
        PortavoForm->ShowModal();
    }

    // The TCP socket is closed, and forgotten by the record that owned it.
    CloseConfigTransport(keptMac);

    // A fresh search and tree, with the server selected again.
    searchHeld.reset();
    UDSTreeView->ClearSelection();
    UDSTreeView->SetEnabled(false);
    FindMorvaneSend();
    RefreshServerList();
    UDSTreeView->SetEnabled(true);
    if (vcl::TTreeNode* again = FindServerNodeByMac(keptMac); again != nullptr) {
        UDSTreeView->SetSelected(again);
        ServerData* d = ServerOf(again);
        if (d->configSocket > 0) {
            d->configSocket = 0;
            CurrentSocketIndex = static_cast<win::SOCKET>(d->udpSocketIndex);
        }
    }
    Action_UDSClickExecute(Sender);
}

ServerData* TMainFm::ChooseConfigTransport(const std::string& macText, bool& opened) {
    opened = false;
    ServerData* data = ServerOf(FindServerNodeByMac(macText));
    if (data == nullptr) {
        return nullptr;
    }
    const int location = LocationNumber(data->location);
    if ((location == 1 || location == 3) && ConfigdVersionOf(*data) >= kTcpConfigdVersion &&
        data->configSocket <= 0) {
        NestedWork pumping(*this);
        const int s = ConnectConfigPort(data->serverIP, kConfigConnectSeconds);
        data = ServerOf(FindServerNodeByMac(macText));
        if (s > 0) {
            if (data == nullptr) {
                CloseConfigPort(static_cast<win::SOCKET>(s));
                return nullptr;
            }
            data->configSocket = s;
            data->configSocketGuard = std::make_shared<ConfigSocketGuard>(s);
            opened = true;
        }
    }
    if (data == nullptr) {
        return nullptr;
    }
    if (data->configSocket > 0) {
        SocketTable[kConfigSocketSlot] = static_cast<win::SOCKET>(data->configSocket);
        CurrentSocketIndex = kConfigSocketSlot;
    } else {
        CurrentSocketIndex = static_cast<win::SOCKET>(data->udpSocketIndex);
    }
    return data;
}

void TMainFm::CloseConfigTransport(const std::string& macText) {
    if (CurrentSocketIndex < kConfigSocketSlot) {
        return;
    }
    ServerData* owner = ServerOf(FindServerNodeByMac(macText));
    if (owner != nullptr) {
        if (owner->configSocketGuard) {
            owner->configSocketGuard->Release();
            owner->configSocketGuard.reset();
        }
        owner->configSocket = 0;
    }
    const win::SOCKET s = SocketTable[kConfigSocketSlot].exchange(0);
    if (s != 0) {
        CloseConfigPort(s);
    }
}

void TMainFm::Action_SetPrinterExecute(vcl::TObject*) {
    const ServerData* first = ServerOf(UDSTreeView->Selected());
    if (first == nullptr || first->udpSocketIndex < 0 || AddPrinterForm == nullptr) {
        return;
    }
    // The window's exchanges pump messages: the record is found again by the server's MAC text afterwards.
    const std::string keptMac = first->macText;
    bool opened = false;
    ServerData* data = ChooseConfigTransport(keptMac, opened);
    if (data == nullptr) {
        return;
    }
    AddPrinterForm->ServerName = data->busName;
    AddPrinterForm->ServerAddress = {};
    AddPrinterForm->ServerAddress.SetIpText(data->serverIP);
    std::copy(data->macRaw.begin(), data->macRaw.end(), AddPrinterForm->ServerAddress.serverId.begin());
    AddPrinterForm->UsbPortCount = data->usbPortCount;
    const ChosenServer chosen(data->serverIP);
    SayWhenIdentityIsShared(*data);  // its box pumps messages: `data` is not used after it
    {
        NestedWork pumping(*this);
        {
            // The window waits for the server's answers on the adapter sockets itself.
            SearchPaused searchHeld;
            AddPrinterForm->FillPortList();
        }
        AddPrinterForm->ShowModal();
    }
    // Only a connection made for this window is closed; one the record kept from before stays with it, out
    // of the exchanges' slot.
    if (opened) {
        CloseConfigTransport(keptMac);
    } else if (CurrentSocketIndex >= kConfigSocketSlot) {
        SocketTable[kConfigSocketSlot] = 0;
    }
    if (const ServerData* after = ServerOf(FindServerNodeByMac(keptMac)); after != nullptr) {
        CurrentSocketIndex = static_cast<win::SOCKET>(after->udpSocketIndex);
    }
}

void TMainFm::ConfigureClick(vcl::TObject*) {
    if (ConfigureDlg != nullptr) {
        ConfigureDlg->ShowModal();
    }
}

void TMainFm::HelpAboutClick(vcl::TObject*) {
    if (AboutBox != nullptr) {
        AboutBox->ShowModal();
    }
}
