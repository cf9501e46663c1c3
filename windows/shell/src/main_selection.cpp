// The server and device tree apart from its contents: how clicks become a selection update, which commands
// the selection offers, how nodes are drawn, ordered and hinted, and how a node's record goes with it.
#include <cctype>
#include <charconv>
#include <exception>
#include <string>

#include "core/lang_strings.h"
#include "runtime/trace.h"
#include "sharing/sharing_services.h"
#include "shell/forms.h"
#include "shell/main_form.h"

namespace {

// "3" gives 3; empty text, "3a" or any other non-number gives -1, which matches no colour case and
// no subnet test.
int LocationNumber(const std::string& location) {
    int value = -1;
    const auto* end = location.data() + location.size();
    const auto [at, ec] = std::from_chars(location.data(), end, value);
    return ec == std::errc() && at == end ? value : -1;
}

// Case-insensitive order of two captions, as the library's text comparison gives it.
int CompareText(const std::string& a, const std::string& b) {
    // Returns a difference, not just its sign: "abc" against "ABD" gives 'C'-'D' = -1, and a
    // prefix sorts first by the length difference, as "ab" against "abc" gives -1.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int ca = std::toupper(static_cast<unsigned char>(a[i]));
        const int cb = std::toupper(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca - cb;
        }
    }
    return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

bool OtherSubnet(int location) {
    // These are the locations the tree hint calls another subnet; the -1 from an unreadable
    // location is not among them.
    return location == 0 || location == 2;
}

std::string Lang(int number) {
    return LangStrings[number];
}

}  // namespace

OfferedCommands DeviceCommandsFor(DeviceHolder holder, int lockType, std::string_view devClass,
                                  bool printerBound, bool requestWindowShown) {
    // The commands are worked out as plain flags from the holder, lock type, class and printer
    // binding, so callers only copy them to controls.
    OfferedCommands offered;
    const std::string upper = UpperText(devClass);
    // Auto-print applies to every class except mass storage and unknown, and Set and Delete
    // exclude each other by the binding; e.g. a printer class with a binding gives the button and
    // Delete, but not Set.
    if (upper != "MASS STORAGE" && upper != "UNKNOWN") {
        offered.autoPrintButton = true;
        offered.autoPrintSet = !printerBound;
        offered.autoPrintDel = printerBound;
    }
    // Scan is offered for every class except mass storage and HID, so an unknown class still gets
    // it.
    offered.scan = upper != "MASS STORAGE" && upper != "HID";
    if (holder == DeviceHolder::ThisComputer) {
        offered.disconnect = true;
    } else {
        offered.connect = true;
        // Request is offered only for a device another computer holds with lock type 2, and only
        // while no wait window is open, so a second request cannot start during a wait.
        offered.request = holder == DeviceHolder::OtherComputer && lockType == 2 && !requestWindowShown;
    }
    return offered;
}

void TMainFm::Action_UDSClickExecute(vcl::TObject*) {
    try {
        // Commands are reset before the node is examined, so a click on empty space leaves the
        // buttons off; the three actions are enabled here while their buttons start disabled.
        Action_Connect->SetEnabled(true);
        Action_Disconnect->SetEnabled(true);
        Action_Request->SetEnabled(true);
        SBtn_Connect->SetEnabled(false);
        SBtn_Disconnect->SetEnabled(false);
        SBtn_Request->SetEnabled(false);
        Action_AConnectPrintSet->SetEnabled(false);
        Action_AConnectPrintDel->SetEnabled(false);
        SBtn_AConnectPrint->SetEnabled(false);
        Action_AConnectScan->SetEnabled(false);
        Action_Configure->SetEnabled(false);
        Action_SetPrinter->SetEnabled(false);

        vcl::TTreeNode* node = UDSTreeView->Selected();
        if (node == nullptr) {
            return;
        }
        if (DeviceData* device = DeviceOf(node)) {
            const ServerData* server = ServerOf(node->Parent());
            const std::string mac = server != nullptr ? server->macText : std::string();
            // The auto-connect indexes and names are refreshed on each click and kept in the
            // device record, which is where TreeHintText reads them.
            device->acPrinterIndex =
                FindAutoConnectEntry(mac, device->devKey, ACPrinterList, device->acPrinterName);
            device->acFaxIndex = FindAutoConnectEntry(mac, device->devKey, ACFaxList, device->acFaxName);
            const bool requestShown = RequestDlg != nullptr && RequestDlg->Visible();
            const OfferedCommands offered =
                DeviceCommandsFor(HolderOf(*device, ComputerName), device->lockType, device->devClass,
                                  device->acPrinterIndex >= 0, requestShown);
            SBtn_AConnectPrint->SetEnabled(offered.autoPrintButton);
            Action_AConnectPrintSet->SetEnabled(offered.autoPrintSet);
            Action_AConnectPrintDel->SetEnabled(offered.autoPrintDel);
            Action_AConnectScan->SetEnabled(offered.scan);
            SBtn_Connect->SetEnabled(offered.connect);
            SBtn_Disconnect->SetEnabled(offered.disconnect);
            SBtn_Request->SetEnabled(offered.request);
            // Menu items follow the enabled state just set, so the device popup lists only the
            // commands on offer.
            MItem_Connect->SetVisible(SBtn_Connect->Enabled());
            MItem_Disconnect->SetVisible(SBtn_Disconnect->Enabled());
            MItem_Request->SetVisible(SBtn_Request->Enabled());
            MItem_AConnectScan->SetVisible(Action_AConnectScan->Enabled());
            MItem_AConnectPrintSet->SetVisible(Action_AConnectPrintSet->Enabled());
            MItem_AConnectPrintDel->SetVisible(Action_AConnectPrintDel->Enabled());
            return;
        }
        // A node that is neither device nor server leaves Configure and SetPrinter off.
        if (ServerOf(node) == nullptr) {
            return;
        }
        ScopedFlag<std::uint8_t> ignore(bIgnoreDeviceEvent, 1);
        const ServerData* server = ServerOf(node);
        // Only locations 1 and 3 with a software bus get a bus and a device list; a bus that is
        // already open is kept and only the list is read again.
        if ((server->location == "1" || server->location == "3") && server->softwareBus != 0) {
            // The bus build and the device read pump messages: the node is found again after each.
            const std::string serverIP = server->serverIP;
            const std::string busName = server->busName;
            // When the bus cannot be built the method returns with Configure and SetPrinter still
            // off.
            if (server->tcpBusHandle == win::INVALID_HANDLE_VALUE && !BuildTcpBus(node)) {
                return;
            }
            node = FindServerNode(serverIP, busName);
            server = ServerOf(node);
            if (server != nullptr && server->tcpBusHandle != win::INVALID_HANDLE_VALUE) {
                getDevList(node);
                node = FindServerNode(serverIP, busName);
                if (node != nullptr && !node->Expanded() && node->HasChildren()) {
                    // Tells UDSTreeViewExpanding that this expand is not the user's, so it does
                    // not set bUserExpand, which would swallow the next click.
                    bProgramExpand = 1;
                    node->Expand(true);
                    UDSTreeView->Repaint();
                }
            }
        } else {
            DebugLog("Server in another subnet or without a software bus : " + server->serverIP);
        }
        // Enabled for any server node, including one in another subnet.
        Action_Configure->SetEnabled(true);
        Action_SetPrinter->SetEnabled(true);
    } catch (const std::exception& e) {
        // The scope above has put bIgnoreDeviceEvent back.
        DebugLog(std::string("Action_UDSClickExecute : ") + e.what());
    }
}

void TMainFm::UDSTreeViewMouseDown(vcl::TObject*, vcl::TMouseButton Button, vcl::TShiftState, int X, int Y) {
    // The node under the pointer is selected on press, so the click handlers and the popup work on
    // it; a press on empty space clears the selection.
    MainPanel->SetFocus();
    TreeMouseDownPos = {X, Y};
    UDSTreeView->ClearSelection();
    vcl::TTreeNode* node = UDSTreeView->GetNodeAt(X, Y);
    if (node != nullptr) {
        UDSTreeView->SetSelected(node);
    }
    if (Button != vcl::TMouseButton::mbRight || node == nullptr) {
        return;
    }
    const vcl::TPoint at = vcl::CursorPos();
    // A right press runs the update at once instead of through Timer_Click, so the popup offers
    // this node's commands.
    Action_UDSClickExecute(this);
    // Read again because the update may replace the node.
    node = UDSTreeView->Selected();
    if (ServerOf(node) != nullptr) {
        PopupMenu_ForServer->Popup(at.X, at.Y);
    } else if (DeviceOf(node) != nullptr) {
        PopupMenu_ForDevice->Popup(at.X, at.Y);
    }
}

void TMainFm::UDSTreeViewClick(vcl::TObject*) {
    // A click that only expanded or collapsed a node clears both flags and does nothing else; any
    // other click runs the update when Timer_Click fires, which leaves a double click time to
    // cancel it.
    if (bUserCollapse != 0 || bUserExpand != 0) {
        bUserCollapse = 0;
        bUserExpand = 0;
        return;
    }
    Timer_Click->SetEnabled(true);
}

void TMainFm::Timer_ClickTimer(vcl::TObject*) {
    Timer_Click->SetEnabled(false);
    Action_UDSClickExecute(this);
}

void TMainFm::UDSTreeViewDblClick(vcl::TObject*) {
    // A double click cancels the pending single-click update and runs Configure; one that follows
    // an expand or collapse only clears the flags.
    if (bUserCollapse != 0 || bUserExpand != 0 || bProgramExpand != 0) {
        bUserCollapse = 0;
        bUserExpand = 0;
        bProgramExpand = 0;
        return;
    }
    Timer_Click->SetEnabled(false);
    if (Action_Configure->OnExecute) {
        Action_Configure->OnExecute(this);
    }
}

void TMainFm::UDSTreeViewExpanding(vcl::TObject*, vcl::TTreeNode*, bool&) {
    if (bProgramExpand != 0) {
        bProgramExpand = 0;
    } else {
        bUserExpand = 1;
    }
}

void TMainFm::UDSTreeViewCollapsing(vcl::TObject*, vcl::TTreeNode* Node, bool& AllowCollapse) {
    // While a click on the selected node is still pending, collapsing it is refused; otherwise the
    // collapse is marked as the user's, which makes the following click do nothing.
    if (Timer_Click->Enabled() && Node == UDSTreeView->Selected()) {
        AllowCollapse = false;
        return;
    }
    bUserCollapse = 1;
}

void TMainFm::UDSTreeViewDeletion(vcl::TObject*, vcl::TTreeNode* Node) {
    // The node's Data owns its record and is released when the tree deletes the node.
    if (Node != nullptr && Node->Data) {
        Node->Data.reset();
    }
}

void TMainFm::UDSTreeViewCustomDrawItem(vcl::TTreeView* Sender, vcl::TTreeNode* Node,
                                        vcl::TCustomDrawState State, bool&) {
    vcl::TCanvas& canvas = Sender->Canvas();
    const vcl::TRect rect = Node->DisplayRect(true);
    const bool selected = (State & vcl::cdsSelected) != 0;
    if (const ServerData* server = ServerOf(Node)) {
        // Servers get their colour by location: 1 navy, 3 blue, 0 and 2 red; any other value keeps
        // the current font colour.
        canvas.Brush.Color = selected ? vcl::RGB(220, 220, 220) : vcl::RGB(255, 255, 255);
        switch (LocationNumber(server->location)) {
            case 1:
                canvas.Font.Color = vcl::RGB(0, 0, 128);
                break;
            case 3:
                canvas.Font.Color = vcl::RGB(0, 0, 255);
                break;
            case 0:
            case 2:
                canvas.Font.Color = vcl::RGB(255, 0, 0);
                break;
            default:
                break;
        }
    } else if (const DeviceData* device = DeviceOf(Node);
               device != nullptr && ServerOf(Node->Parent()) != nullptr) {
        const std::string& mac = ServerOf(Node->Parent())->macText;
        std::string printer;
        std::string fax;
        const bool printerLabel = FindAutoConnectEntry(mac, device->devKey, ACPrinterList, printer) >= 0;
        const bool faxLabel = FindAutoConnectEntry(mac, device->devKey, ACFaxList, fax) >= 0;
        // Labels are drawn right of the text on a red brush before the node's own brush is set; a
        // fax label moves 139 pixels right when a printer label is there.
        canvas.Brush.Color = vcl::RGB(255, 51, 51);
        canvas.Font.Color = vcl::RGB(255, 255, 255);
        if (printerLabel) {
            canvas.TextOut(rect.Right + 3, rect.Top + 3, Lang(LangNo(" [ Auto-Connected Printer ]  ")));
        }
        if (faxLabel) {
            canvas.TextOut(rect.Right + (printerLabel ? 139 : 3), rect.Top + 3,
                           Lang(LangNo(" [ Auto-Connected Fax ]  ")));
        }
        canvas.Brush.Color = selected ? vcl::RGB(220, 220, 220) : vcl::RGB(254, 255, 255);
        canvas.Font.Color = vcl::RGB(128, 0, 0);
    }
    // Only the text rectangle is filled, so the labels to the right of it stay visible.
    canvas.FillRect(rect);
}

std::string TreeHintText(const vcl::TTreeNode& node) {
    if (const ServerData* server = ServerOf(&node)) {
        std::string text;
        if (server->location == "0" || server->location == "2") {
            text =
                Lang(LangNo(" To enable Portavo accessing this server whose\n IP address is in different "
                            "subnet from your PC, please\n double-click the server to change the IP "
                            "address.\n\n"));
        }
        // Every line ends with a space; server lines with empty values are left out, while device
        // fields are always listed.
        text += Lang(LangNo(" Server Name : ")) + server->busName + " \n" + Lang(LangNo(" Server IP : ")) +
                server->serverIP + " ";
        const auto line = [&text](int label, const std::string& value) {
            if (!value.empty()) {
                text += "\n" + Lang(label) + value + " ";
            }
        };
        line(LangNo(" Model Name : "), server->modelName);
        line(LangNo(" MAC Address : "), server->macText);
        line(LangNo(" Firmware Version : "), FirmwareText(*server));
        line(LangNo(" Description : "), server->description);
        return text;
    }
    if (const DeviceData* device = DeviceOf(&node)) {
        std::string text;
        if (UpperText(device->devClass) != "UNKNOWN") {
            text = Lang(LangNo(" Device Type : ")) + device->devClass + " \n";
        }
        text += Lang(LangNo(" Manufacturer : ")) + device->manufacturer + " \n" +
                Lang(LangNo(" Product : ")) + device->product + " \n" + Lang(LangNo(" Owner : ")) +
                device->owner + " ";
        // Uses the indexes stored by the last click, not the fresh lookup that drawing makes.
        if (device->acPrinterIndex >= 0) {
            text += "\n" + Lang(LangNo(" Auto-Connected Printer : ")) + device->acPrinterName + " ";
        }
        if (device->acFaxIndex >= 0) {
            text += "\n" + Lang(LangNo(" Auto-Connected Fax : ")) + device->acFaxName + " ";
        }
        return text;
    }
    return {};
}

void TMainFm::UDSTreeViewMouseMove(vcl::TObject*, vcl::TShiftState, int X, int Y) {
    const vcl::TTreeNode* node = UDSTreeView->GetNodeAt(X, Y);
    // Hints show only over the label of a node at level 0 or 1; deeper nodes, blank space and
    // indents clear the hint.
    if (node == nullptr || (UDSTreeView->GetHitTestInfoAt(X, Y) & vcl::htOnLabel) == 0 ||
        node->Level() >= 2) {
        UDSTreeView->ShowHint = false;
        UDSTreeView->Hint.clear();
        return;
    }
    UDSTreeView->Hint = TreeHintText(*node);
    UDSTreeView->ShowHint = true;
}

void TMainFm::ShowTreeHint(std::string&, bool& CanShow, vcl::THintInfo& HintInfo) {
    // Other controls' hints keep their defaults; the tree's hint reshows after 500 ms and hides
    // after 3000 ms.
    if (HintInfo.HintControl != UDSTreeView) {
        return;
    }
    CanShow = true;
    HintInfo.HintColor = vcl::clInfoBk;
    HintInfo.ReshowTimeout = 500;
    HintInfo.HideTimeout = 3000;
}

int CompareServerNodes(const vcl::TTreeNode* Node1, const vcl::TTreeNode* Node2) {
    const ServerData* a = ServerOf(Node1);
    const ServerData* b = ServerOf(Node2);
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    const int la = LocationNumber(a->location);
    const int lb = LocationNumber(b->location);
    // Servers outside another subnet sort first, location 3 sorts before 1, and all other pairs go
    // by caption case-insensitively; e.g. a location 1 "A" and a location 3 "B" put "B" first, and
    // non-server nodes compare equal.
    if (OtherSubnet(la) != OtherSubnet(lb)) {
        return OtherSubnet(la) ? 1 : -1;
    }
    if ((la == 1 && lb == 3) || (la == 3 && lb == 1)) {
        return la == 1 ? 1 : -1;
    }
    return CompareText(Node1->Text, Node2->Text);
}

void TMainFm::UDSTreeViewCompare(vcl::TObject*, vcl::TTreeNode* Node1, vcl::TTreeNode* Node2, int,
                                 int& Compare) {
    Compare = CompareServerNodes(Node1, Node2);
}
