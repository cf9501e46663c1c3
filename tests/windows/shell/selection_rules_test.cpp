// The rules of the tree's selection without a window: which device commands a device offers by its holder,
// lock type, class, binding and the asker's request window; the order of server nodes; the hint texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/main_form.h"
#include "vcl/tree_view.h"

namespace {

using H = DeviceHolder;

// One table row: the five inputs DeviceCommandsFor takes, in its call order, and the commands it
// must offer for them; `what` only names the row when a check fails.
struct CommandCase {
    const char* what;
    H holder;
    int lockType;
    const char* devClass;
    bool printerBound;
    bool requestShown;
    OfferedCommands expected;
};

// Sets the expected commands from seven flags in a fixed order: connect, disconnect, request,
// auto-print button, auto-print set, auto-print delete, scan. For example, a free printer expects
// Offer(true, false, false, true, true, false, true).
OfferedCommands Offer(bool connect, bool disconnect, bool request, bool printButton, bool printSet,
                      bool printDel, bool scan) {
    OfferedCommands o;
    o.connect = connect;
    o.disconnect = disconnect;
    o.request = request;
    o.autoPrintButton = printButton;
    o.autoPrintSet = printSet;
    o.autoPrintDel = printDel;
    o.scan = scan;
    return o;
}

// Rows to read in pairs: another computer's printer offers request with lock type 2 but not with
// lock type 1, and no longer offers it once the asker's request window is shown. A free holder
// with a leftover lock type 2 gets the same commands as lock type 0. A bound printer trades
// auto-print set for delete. Lower-case classes get the same commands as upper-case ones.
TEST(OfferedDeviceCommands, ByHolderLockClassBindingAndRequestWindow) {
    const CommandCase cases[] = {
        {"free printer", H::Free, 0, "PRINTER", false, false,
         Offer(true, false, false, true, true, false, true)},
        {"own printer", H::ThisComputer, 2, "PRINTER", false, false,
         Offer(false, true, false, true, true, false, true)},
        {"other's by hand", H::OtherComputer, 2, "PRINTER", false, false,
         Offer(true, false, true, true, true, false, true)},
        {"other's by auto-connect", H::OtherComputer, 1, "PRINTER", false, false,
         Offer(true, false, false, true, true, false, true)},
        {"other's by hand, own request open", H::OtherComputer, 2, "PRINTER", false, true,
         Offer(true, false, false, true, true, false, true)},
        {"bound printer", H::Free, 0, "printer", true, false,
         Offer(true, false, false, true, false, true, true)},
        {"disk", H::Free, 0, "MASS STORAGE", false, false,
         Offer(true, false, false, false, false, false, false)},
        {"disk in lower case", H::ThisComputer, 2, "mass storage", false, false,
         Offer(false, true, false, false, false, false, false)},
        {"hid", H::Free, 0, "HID", false, false, Offer(true, false, false, true, true, false, false)},
        {"unknown", H::OtherComputer, 2, "UNKNOWN", false, false,
         Offer(true, false, true, false, false, false, true)},
        {"free with lock type 2 left over", H::Free, 2, "SCANNER", false, false,
         Offer(true, false, false, true, true, false, true)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceCommandsFor(c.holder, c.lockType, c.devClass, c.printerBound, c.requestShown),
                  c.expected)
            << c.what;
    }
}

// A DeviceData with no owner set counts as free.
TEST(OfferedDeviceCommands, HolderIsTheComputerNameExactly) {
    DeviceData d;
    EXPECT_EQ(HolderOf(d, "THIS-PC"), H::Free);
    d.owner = "THIS-PC";
    EXPECT_EQ(HolderOf(d, "THIS-PC"), H::ThisComputer);
    d.owner = "this-pc";
    EXPECT_EQ(HolderOf(d, "THIS-PC"), H::OtherComputer) << "the holder's name is compared with its case";
}

// Adds top-level server nodes whose ServerData carries only a location. Sorted hooks
// CompareServerNodes in as the tree's OnCompare, runs AlphaSort and reads the captions back in
// their new order.
class ServerOrder : public testing::Test {
  protected:
    vcl::TTreeNode* Server(const std::string& caption, const std::string& location) {
        auto data = std::make_shared<ServerData>();
        data->location = location;
        vcl::TTreeNode* node = tree_.Add(nullptr, caption);
        node->Data = data;
        return node;
    }
    std::vector<std::string> Sorted() {
        tree_.OnCompare = [](vcl::TObject*, vcl::TTreeNode* a, vcl::TTreeNode* b, int, int& cmp) {
            cmp = CompareServerNodes(a, b);
        };
        tree_.AlphaSort();
        std::vector<std::string> order;
        for (auto* n : tree_.TopLevel()) {
            order.push_back(n->Text);
        }
        return order;
    }
    vcl::TTreeView tree_;
};

// Locations 3, 1 and 2 sort in that order, so location 3 comes before 1 and 2 after both. In the
// second set, Gamma (3) comes first. Next come alpha and Beta (both 1), ordered by caption without
// regard to case. Then delta (2), and last zeta (0).
TEST_F(ServerOrder, OtherSubnetLastLocationThreeBeforeOneThenCaptionIgnoringCase) {
    Server("b", "3");
    Server("a", "1");
    Server("c", "2");
    EXPECT_EQ(Sorted(), (std::vector<std::string>{"b", "a", "c"}));

    // Clear empties the tree, so the second sort sees only the five new servers.
    tree_.Clear();
    Server("zeta", "0");
    Server("Beta", "1");
    Server("alpha", "1");
    Server("Gamma", "3");
    Server("delta", "2");
    EXPECT_EQ(Sorted(), (std::vector<std::string>{"Gamma", "alpha", "Beta", "delta", "zeta"}));
}

// A server node against a device node compares as 0 in either order.
TEST_F(ServerOrder, DeviceNodesCompareEqual) {
    vcl::TTreeNode* server = Server("s", "1");
    vcl::TTreeNode* device = tree_.AddChild(server, "a device");
    device->Data = std::make_shared<DeviceData>();
    EXPECT_EQ(CompareServerNodes(server, device), 0);
    EXPECT_EQ(CompareServerNodes(device, server), 0);
}

TEST(TreeHint, ServerOfAnotherSubnetStartsWithTheNoteAndSkipsEmptyLines) {
    vcl::TTreeView tree;
    auto data = std::make_shared<ServerData>();
    data->busName = "SIM-ALPHA";
    data->serverIP = "10.77.0.10";
    data->location = "2";
    data->macText = "02:5A:00:77:00:10";
    const std::string fw = "1.50";
    // firmwareVersion is a fixed-size array, not a string, so the text is copied into its first
    // bytes.
    std::copy(fw.begin(), fw.end(), data->firmwareVersion.begin());
    vcl::TTreeNode* node = tree.Add(nullptr, "SIM-ALPHA");
    node->Data = data;
    const std::string hint = TreeHintText(*node);
    // rfind with position 0 can match only at the start, so comparing the result with 0 checks
    // that the hint begins with this text.
    EXPECT_EQ(hint.rfind(" To enable Portavo accessing this server whose\n", 0), 0U) << hint;
    EXPECT_NE(hint.find("\n\n Server Name : SIM-ALPHA \n Server IP : 10.77.0.10 "
                        "\n MAC Address : 02:5A:00:77:00:10 \n Firmware Version : 1.50 "),
              std::string::npos)
        << hint;
    EXPECT_EQ(hint.find("Model Name"), std::string::npos) << "an empty model is left out";
    EXPECT_EQ(hint.find("Description"), std::string::npos);

    data->location = "1";
    EXPECT_EQ(TreeHintText(*node).rfind(" Server Name : SIM-ALPHA \n", 0), 0U);
}

// Each hint line reads " Label : value ", and lines are joined by newlines with none after the
// last. A PRINTER class yields a Device Type line.
TEST(TreeHint, DeviceWithClassAndBindings) {
    vcl::TTreeView tree;
    vcl::TTreeNode* server = tree.Add(nullptr, "s");
    server->Data = std::make_shared<ServerData>();
    vcl::TTreeNode* node = tree.AddChild(server, "d");
    auto device = std::make_shared<DeviceData>();
    device->devClass = "PRINTER";
    device->manufacturer = "Simulated Printers";
    device->product = "Line Printer 1";
    device->owner = "OTHER-PC";
    node->Data = device;
    EXPECT_EQ(TreeHintText(*node),
              " Device Type : PRINTER \n Manufacturer : Simulated Printers \n Product : Line Printer 1 \n"
              " Owner : OTHER-PC ");

    // With class UNKNOWN the Device Type line is dropped. Both auto-connect bindings show after
    // Owner, the printer's with index 0 as well as the fax's with index 1.
    device->devClass = "UNKNOWN";
    device->acPrinterIndex = 0;
    device->acPrinterName = "Office";
    device->acFaxIndex = 1;
    device->acFaxName = "Fax";
    EXPECT_EQ(TreeHintText(*node),
              " Manufacturer : Simulated Printers \n Product : Line Printer 1 \n Owner : OTHER-PC "
              "\n Auto-Connected Printer : Office \n Auto-Connected Fax : Fax ");
}

}  // namespace
