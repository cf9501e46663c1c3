// The network-printing window against simulated servers in the sandbox, on the virtual clock: it asks a
// server for the printers on its USB ports and their Raw TCP ports, names the SMB, LPR and Raw TCP ports of
// the chosen USB port, and hands the chosen one to the printer-port window. Names that come from the server
// are read within their slots and never make a path or port name with a separator or control character in it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config_server_fixture.h"
#include "link/host_info.h"
#include "protocol/config_blocks.h"
#include "sharing/printer_forms.h"
#include "vcl/input.h"
#include "vcl/ui_script.h"
#include "win/print_spooler.h"

namespace {

using link_test::kAlpha;
using link_test::kBeta;
using link_test::kGamma;

const std::string kLongName(96, 'P');

class NetworkPrinting : public link_test::ConfigWithServers {
  protected:
    std::string ServersText() const override {
        return R"(
[server alpha]
address = 10.77.0.10
mac = 02:5a:00:77:00:10
server_id = A77010
usb1_printer = Laser One

[server beta]
address = 10.77.0.11
mac = 02:5a:00:77:00:11
server_id = B77011
usb2_printer = Back Printer

[server gamma]
address = 10.78.0.10
mac = 02:5a:00:78:00:10
server_id = C78010
usb1_printer = )" +
               kLongName +
               R"(
usb2_printer = ..\admin$
)";
    }

    void SetUp() override {
        link_test::ConfigWithServers::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        savedFlags_ = WinVersionFlags;
        WinVersionFlags = 1 | 2;
        app_ = std::make_unique<vcl::TApplication>();
        ui_ = std::make_unique<vcl::testing::UiScript>();
        app_->CreateForm(PrinterSetupForm);
        app_->CreateForm(AddPrinterForm);
    }
    void TearDown() override {
        ui_.reset();
        app_.reset();
        PrinterSetupForm = nullptr;
        AddPrinterForm = nullptr;
        WinVersionFlags = savedFlags_;
        link_test::ConfigWithServers::TearDown();
    }

    TAddPrinterForm& Form() { return *AddPrinterForm; }
    // The main window's hand-over for a server, then the form's own reading of it.
    void Fill(const link_test::ServerUnderTest& server, const std::string& name, int usbPorts) {
        Form().ServerName = name;
        Form().ServerAddress = {};
        Form().ServerAddress.SetIpText(server.address);
        Form().ServerAddress.serverId = link_test::Id(server.id);
        Form().UsbPortCount = usbPorts;
        Form().FillPortList();
        Form().Show();
    }
    // What the printer-port window was handed when Apply opened it.
    struct HandOver {
        std::string port, queueLine, serverIp, serverName, queue;
        int mode = -1;
        int rawPort = -1;
        bool useIp = false;
    };
    HandOver Apply() {
        HandOver seen;
        ui_->Modal("PrinterSetupForm", [&seen](vcl::TForm& f) {
            auto& s = static_cast<TPrinterSetupForm&>(f);
            seen = {s.PortNameLabel->Caption(),
                    s.QueueLabel->Caption(),
                    s.ServerIPText,
                    s.ServerName,
                    s.QueueName,
                    s.PortMode,
                    s.RawPort,
                    s.UseIP};
            s.SetModalResult(vcl::mrCancel);
        });
        EXPECT_TRUE(vcl::input::Click(*Form().ApplyBtn));
        return seen;
    }
    std::vector<std::string> PortChoices() { return Form().PortComboBox->Items.Items(); }

    win::PrintSpooler spooler;
    std::unique_ptr<vcl::TApplication> app_;
    std::unique_ptr<vcl::testing::UiScript> ui_;

  private:
    std::uint32_t savedFlags_ = 0;
};

TEST_F(NetworkPrinting, PortNamesByAddressAndByName) {
    Fill(kAlpha, "SIM-ALPHA", 1);
    EXPECT_EQ(PortChoices(), (std::vector<std::string>{"USB1 Port"})) << "a one-port server";
    EXPECT_EQ(Form().PortPrinters[0], "Laser One");
    EXPECT_EQ(Form().RawPorts[0], "9100");
    EXPECT_TRUE(Form().IPRBtn->Checked());
    EXPECT_TRUE(Form().LprRadioBtn->Checked());
    EXPECT_TRUE(Form().ApplyBtn->Enabled());
    EXPECT_EQ(Form().PathEdit->Text(), "\\\\10.77.0.10\\Laser One");
    EXPECT_EQ(Form().LprEdit->Text(), "10.77.0.10_USB1_LPR");
    EXPECT_EQ(Form().QueueEdit->Text(), "USB1_LQ");
    EXPECT_EQ(Form().RawEdit->Text(), "10.77.0.10_USB1_RAW");
    EXPECT_EQ(Form().RawPortLabel->Caption(), "(Port : 9100)");

    ASSERT_TRUE(vcl::input::Click(*Form().HostRBtn));
    EXPECT_EQ(Form().PathEdit->Text(), "\\\\SIM-ALPHA\\Laser One");
    EXPECT_EQ(Form().LprEdit->Text(), "SIM-ALPHA_USB1_LPR");
    EXPECT_EQ(Form().QueueEdit->Text(), "USB1_LQ");
    EXPECT_EQ(Form().RawEdit->Text(), "SIM-ALPHA_USB1_RAW");

    struct Case {
        vcl::TRadioButton* option;
        const char* port;
        const char* queueLine;
        int mode;
    };
    const Case cases[] = {
        {Form().LprRadioBtn, "SIM-ALPHA_USB1_LPR", "Queue Name : USB1_LQ", 1},
        {Form().RawRadioBtn, "SIM-ALPHA_USB1_RAW", "Port Number : 9100", 2},
        {Form().PathRadioBtn, "\\\\SIM-ALPHA\\Laser One", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        ASSERT_TRUE(vcl::input::Click(*c.option));
        const HandOver h = Apply();
        EXPECT_EQ(h.port, c.port);
        EXPECT_EQ(h.queueLine, c.queueLine);
        EXPECT_EQ(h.mode, c.mode);
        EXPECT_EQ(h.serverIp, "10.77.0.10");
        EXPECT_EQ(h.serverName, "SIM-ALPHA");
        EXPECT_EQ(h.queue, "USB1_LQ");
        EXPECT_EQ(h.rawPort, 9100);
        EXPECT_FALSE(h.useIp);
    }
}

TEST_F(NetworkPrinting, TwoPortServerWithItsPrinterOnPortTwo) {
    Fill(kBeta, "SIM-BETA", 2);
    EXPECT_EQ(PortChoices(), (std::vector<std::string>{"USB1 Port", "USB2 Port"}));
    EXPECT_EQ(Form().PortComboBox->ItemIndex(), 1) << "opens on the port that has the printer";
    EXPECT_TRUE(Form().ApplyBtn->Enabled());
    EXPECT_EQ(Form().LprEdit->Text(), "10.77.0.11_USB2_LPR");
    EXPECT_EQ(Form().QueueEdit->Text(), "USB2_LQ");
    EXPECT_EQ(Form().RawPortLabel->Caption(), "(Port : 9101)");

    // Port 1 has no printer: every option is off and empty, and the user is told.
    ui_->MessageBox("USB1 Port has no printer attached !");
    Form().PortComboBox->ClickItem(0);
    EXPECT_FALSE(Form().ApplyBtn->Enabled());
    for (vcl::TControl* c : std::initializer_list<vcl::TControl*>{Form().PathRadioBtn, Form().LprRadioBtn,
                                                                  Form().RawRadioBtn, Form().LprEdit}) {
        EXPECT_FALSE(c->Enabled()) << c->Name;
    }
    EXPECT_EQ(Form().LprEdit->Text(), "");
    EXPECT_EQ(Form().PathEdit->Text(), "");
    EXPECT_EQ(Form().RawPortLabel->Caption(), "");
    Form().PortComboBox->ClickItem(1);
    EXPECT_TRUE(Form().ApplyBtn->Enabled());
}

TEST_F(NetworkPrinting, ServerNamesAreBoundedAndSeparatorsRefused) {
    Fill(kGamma, "SIM-GAMMA", 2);
    EXPECT_EQ(Form().PortPrinters[0], kLongName) << "a name that fills its slot ends there";
    EXPECT_EQ(Form().PortPrinters[1], "..\\admin$");
    EXPECT_EQ(Form().PathEdit->Text(), "\\\\10.78.0.10\\" + kLongName.substr(0, 95));

    // Port 2's printer name would climb out of the share: with the share path chosen on port 1, choosing
    // port 2 leaves nothing to apply until another road is chosen; LPR and Raw stay.
    ASSERT_TRUE(vcl::input::Click(*Form().PathRadioBtn));
    EXPECT_TRUE(Form().ApplyBtn->Enabled());
    Form().PortComboBox->ClickItem(1);
    EXPECT_EQ(Form().PathEdit->Text(), "");
    EXPECT_FALSE(Form().PathRadioBtn->Enabled());
    EXPECT_FALSE(Form().ApplyBtn->Enabled());
    EXPECT_EQ(Form().LprEdit->Text(), "10.78.0.10_USB2_LPR");
    ASSERT_TRUE(vcl::input::Click(*Form().LprRadioBtn));
    EXPECT_TRUE(Form().ApplyBtn->Enabled());

    // A server name with a separator names no port at all.
    Form().ServerName = "EVIL\\SHARE";
    ASSERT_TRUE(vcl::input::Click(*Form().HostRBtn));
    EXPECT_EQ(Form().LprEdit->Text(), "");
    EXPECT_EQ(Form().RawEdit->Text(), "");
    EXPECT_FALSE(Form().ApplyBtn->Enabled());
}

TEST_F(NetworkPrinting, NamePartsRefuseSeparatorsAndControlsAndAreCut) {
    struct Case {
        std::string text;
        std::size_t max;
        std::optional<std::string> part;
    };
    const Case cases[] = {
        {"Laser One", 95, "Laser One"},  {"SIM-ALPHA-SERVER-LONG", kServerNameChars, "SIM-ALPHA-SERVE"},
        {"", 15, std::nullopt},          {"a\\b", 15, std::nullopt},
        {"a/b", 15, std::nullopt},       {"a,b", 15, std::nullopt},
        {"tab\there", 15, std::nullopt}, {std::string("nul") + '\0' + "x", 15, std::nullopt},
        {"del\x7f", 15, std::nullopt},   {"line\n", 15, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NetworkNamePart(c.text, c.max), c.part);
    }
}

// A server that reports no Raw TCP port (or one no port can have) blocks only the Raw TCP road.
TEST_F(NetworkPrinting, MissingOrBadRawPortBlocksOnlyRaw) {
    protocol::ProtocolSettings services =
        *protocol::DecodeProtocolSettings(Held("alpha", sim::SettingsBlock::Services));
    services.rawPort1 = 0;
    Hold("alpha", sim::SettingsBlock::Services, protocol::EncodeProtocolSettings(services));
    Fill(kAlpha, "SIM-ALPHA", 1);
    EXPECT_EQ(Form().RawPorts[0], "");
    EXPECT_EQ(Form().RawPortLabel->Caption(), "(Port : )");

    for (vcl::TRadioButton* option : {Form().LprRadioBtn, Form().PathRadioBtn}) {
        ASSERT_TRUE(vcl::input::Click(*option));
        const HandOver h = Apply();
        EXPECT_GE(h.mode, 0) << option->Name << " opens the printer-port window";
        EXPECT_EQ(h.rawPort, 0);
    }
    ASSERT_TRUE(vcl::input::Click(*Form().RawRadioBtn));
    ui_->MessageBox("USB1 Port has no Raw TCP port number !");
    ASSERT_TRUE(vcl::input::Click(*Form().ApplyBtn));
    EXPECT_EQ(ui_->Shown().back().find("modal"), std::string::npos) << "no printer-port window for Raw";

    // A number no TCP port can have, kept from an earlier showing.
    Form().RawPorts[0] = "70000";
    ui_->MessageBox("USB1 Port has no Raw TCP port number !");
    ASSERT_TRUE(vcl::input::Click(*Form().ApplyBtn));
    ASSERT_TRUE(vcl::input::Click(*Form().LprRadioBtn));
    EXPECT_EQ(Apply().mode, 1);
}

TEST_F(NetworkPrinting, ASilentServerLeavesTheNamesOfTheLastShowing) {
    Fill(kAlpha, "SIM-ALPHA", 1);
    ASSERT_EQ(Form().PortPrinters[0], "Laser One");
    Form().Hide();
    SetFault("alpha", "no-answer 3");
    SetFault("alpha", "no-answer 48");
    SetFault("alpha", "no-answer 6");
    ExpectNoAnswer();
    Fill(kAlpha, "SIM-ALPHA", 1);
    EXPECT_EQ(Form().PortPrinters[0], "Laser One");
    EXPECT_EQ(Form().RawPorts[0], "9100");
    EXPECT_TRUE(Form().ApplyBtn->Enabled());
}

// Another server that does not answer starts empty: nothing of alpha's printer or port under beta's name, no
// path made of it, and no Apply.
TEST_F(NetworkPrinting, ASilentOtherServerShowsNothingOfTheLastServer) {
    Fill(kAlpha, "SIM-ALPHA", 2);
    ASSERT_EQ(Form().PortPrinters[0], "Laser One");
    ASSERT_TRUE(Form().ApplyBtn->Enabled());
    Form().Hide();
    for (const char* opcode : {"3", "48", "6"}) {
        SetFault("beta", (std::string("no-answer ") + opcode).c_str());
    }
    ExpectNoAnswer();
    Fill(kBeta, "SIM-BETA", 2);
    EXPECT_EQ(Form().PortPrinters, (std::array<std::string, 2>{}));
    EXPECT_EQ(Form().RawPorts, (std::array<std::string, 2>{}));
    for (const vcl::TEdit* field : {Form().PathEdit, Form().LprEdit, Form().RawEdit}) {
        EXPECT_EQ(field->Text(), "") << field->Name;
    }
    EXPECT_FALSE(Form().ApplyBtn->Enabled());
    ui_->MessageBox("USB2 Port has no printer attached !");
    Form().PortComboBox->ClickItem(1);
    EXPECT_FALSE(Form().ApplyBtn->Enabled());
    EXPECT_TRUE(ui_->Done());
}

}  // namespace
