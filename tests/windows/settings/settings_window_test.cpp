// The settings window against simulated servers: what it reads and shows for each kind of server, the checks
// of what the user types, and the exact blocks it writes.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/program.h"
#include "protocol/config_blocks.h"
#include "settings_fixture.h"
#include "test_support/hex.h"

namespace {

using link_test::kAlpha;
using link_test::kGamma;
using link_test::Transport;
using settings_test::ClearEdit;
using settings_test::SettingsWithServers;
using settings_test::TypeInto;
using sim::SettingsBlock;

std::vector<std::string> Visible(const TPortavoForm& f) {
    std::vector<std::string> out;
    for (const vcl::TControl* c : std::initializer_list<const vcl::TControl*>{
             f.ServerNameEdit, f.WorkgroupEdit, f.DescriptionEdit, f.StaticIPPanel, f.SubMaskPanel,
             f.GatewayPanel, f.DNSPanel, f.MDNSPanel, f.DNSCheckBox, f.GroupBox_CodePage}) {
        if (c->Showing()) {
            out.push_back(c->Name);
        }
    }
    return out;
}

class SettingsWindow : public SettingsWithServers {
  protected:
    void UseTransport(Transport transport, const link_test::ServerUnderTest& server) {
        Use(transport, server);
    }

    // What the server holds once it holds `expected`, or after a bound of real time what it holds then.
    std::string HeldOnceWritten(const char* server, SettingsBlock block,
                                const std::vector<std::uint8_t>& expected) {
        test_support::WaitUntil([&] { return Held(server, block) == expected; }, std::chrono::seconds(20));
        return test_support::Hex(Held(server, block));
    }

    // Every set request the servers got from journal entry `from` on.
    std::vector<sim::JournalEntry> SetsSince(std::uint64_t from) {
        return Journal().Matching(
            [](const sim::JournalEntry& e) {
                return e.kind == sim::EntryKind::ConfigRequest &&
                       e.bytes.size() >= protocol::kConfigRequestSize &&
                       protocol::DecodeConfigRequest(e.bytes)->mode == protocol::ConfigMode::Set;
            },
            from);
    }

    // A TCP/IP block held by the server: static 10.77.0.10/24, with no gateway and no DNS server.
    void HoldStaticWithoutGateway(const char* server) {
        protocol::TcpIpSettings b;
        b.ipAddress = {10, 77, 0, 10};
        b.subnetMask = {255, 255, 255, 0};
        const auto bytes = protocol::EncodeTcpIpSettings(b);
        Hold(server, SettingsBlock::TcpIp, bytes);
    }
};

TEST_F(SettingsWindow, ShowsWhatEachKindOfServerHas) {
    struct Case {
        int configdType;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {0, {"ServerNameEdit", "WorkgroupEdit", "DescriptionEdit", "StaticIPPanel", "SubMaskPanel"}},
        {1, {"ServerNameEdit", "StaticIPPanel", "SubMaskPanel"}},
        {2, {"ServerNameEdit", "StaticIPPanel", "SubMaskPanel"}},
    };
    for (const Transport transport : {Transport::Udp, Transport::Tcp}) {
        UseTransport(transport, kGamma);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(link_test::TransportName(transport)) + " type " +
                         std::to_string(c.configdType));
            OpenSettings(kGamma, c.configdType, [&](TPortavoForm& f) {
                EXPECT_EQ(Visible(f), c.shown);
                EXPECT_EQ(f.ServerNameEdit->Text(), "gamma");
                EXPECT_EQ(f.WorkgroupEdit->Text(), "WORKGROUP");
                EXPECT_EQ(f.DescriptionEdit->Text(), "Simulated USB device server");
                EXPECT_EQ(f.CurrentIPText->Caption(), "10.78.0.10");
                EXPECT_TRUE(f.StaticIPRadioBtn->Checked());
                EXPECT_EQ(f.StaticIPPanel->GetIPStr(), "10.78.0.10");
                EXPECT_EQ(f.SubMaskPanel->GetIPStr(), "255.255.255.0");
                EXPECT_EQ(f.GatewayPanel->GetIPStr(), "10.78.0.1");
                EXPECT_FALSE(f.ApplyBtn->Enabled());
                EXPECT_TRUE(f.ServerNameEdit->Focused());
                EXPECT_EQ(f.PageControl->VisiblePages(), std::vector<vcl::TTabSheet*>{f.GeneralTabSt});
                vcl::input::Click(*f.CloseBtn);
            });
            EXPECT_TRUE(Ui().Done());
        }
    }
}

TEST_F(SettingsWindow, ServerNameChecksWhenTheFieldIsLeft) {
    struct Case {
        const char* typed;
        bool valid;
    };
    const Case cases[] = {
        {"Srv_01.a-b%", true}, {"with space", false}, {"caf\xc3\xa9", false}, {"   ", false}, {"x", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ValidServerName(c.typed), c.valid) << c.typed;
    }
    OpenSettings(kAlpha, 1, [&](TPortavoForm& f) {
        ASSERT_EQ(f.ServerNameEdit->Text(), "alpha");
        TypeInto(*f.ServerNameEdit, " x");  // "alpha x"
        EXPECT_TRUE(f.ApplyBtn->Enabled());
        Ui().MessageBox("Server Name is invalid.");
        f.StaticIPPanel->FocusFirst();                  // leaving the field
        EXPECT_EQ(f.ServerNameEdit->Text(), "alpha ");  // the last typed character undone
        EXPECT_TRUE(f.ServerNameEdit->Focused());
        TypeInto(*f.ServerNameEdit, "");
        vcl::input::Click(*f.CloseBtn);
    });
    EXPECT_TRUE(Ui().Done());
}

// A name the server sent is not the user's typing: leaving the field says nothing of it, Apply does and
// writes nothing. What the user typed is said once, not again until the user types again, and never by a
// window that has closed: the box would come at some later, unrelated change of focus.
TEST_F(SettingsWindow, AnInvalidNameIsSaidOnceAndNeverFromAClosedWindow) {
    auto g = *protocol::DecodeGeneralSettings(Held("alpha", SettingsBlock::General));
    protocol::SetText(g.serverName, "alpha x");
    Hold("alpha", SettingsBlock::General, protocol::EncodeGeneralSettings(g));
    const auto before = Journal().NextSeq();
    OpenSettings(kAlpha, 1, [&](TPortavoForm& f) {
        ASSERT_EQ(f.ServerNameEdit->Text(), "alpha x");
        for (int i = 0; i < 3; ++i) {
            f.StaticIPPanel->FocusFirst();
            f.ServerNameEdit->SetFocus();
        }
        f.ApplyBtn->SetEnabled(true);
        Ui().MessageBox("Server Name is invalid.");
        vcl::input::Click(*f.ApplyBtn);
        EXPECT_EQ(f.ModalResult(), vcl::mrNone) << "the window closed";

        TypeInto(*f.ServerNameEdit, "y");
        Ui().MessageBox("Server Name is invalid.");
        f.StaticIPPanel->FocusFirst();
        EXPECT_EQ(f.ServerNameEdit->Text(), "alpha x") << "the typed character undone";
        EXPECT_TRUE(f.ServerNameEdit->Focused());
        f.StaticIPPanel->FocusFirst();
        f.ServerNameEdit->SetFocus();
        EXPECT_TRUE(Ui().Done()) << "said twice for one typing";

        TypeInto(*f.ServerNameEdit, "z");  // the window closes with the field focused
        vcl::input::Click(*f.CloseBtn);
    });
    EXPECT_TRUE(Ui().Done());
    LoginDlg->UserEdit->SetFocus();  // focus moves on elsewhere
    LoginDlg->PasswordEdit->SetFocus();
    EXPECT_TRUE(Ui().Done());
    EXPECT_TRUE(SetsSince(before).empty()) << "a set went out";
}

TEST_F(SettingsWindow, MaskIsFilledInWhenEnteredIncomplete) {
    HoldStaticWithoutGateway("alpha");
    OpenSettings(kAlpha, 1, [&](TPortavoForm& f) {
        f.SubMaskPanel->SetIPStr("255.255..");
        f.ServerNameEdit->SetFocus();
        f.ApplyBtn->SetEnabled(false);
        f.SubMaskPanel->FocusFirst();
        EXPECT_EQ(f.SubMaskPanel->GetIPStr(), "255.255.255.0");
        EXPECT_TRUE(f.ApplyBtn->Enabled());
        f.SubMaskPanel->SetIPStr("255.255.0.0");
        f.ServerNameEdit->SetFocus();
        f.ApplyBtn->SetEnabled(false);
        f.SubMaskPanel->FocusFirst();  // complete: kept
        EXPECT_EQ(f.SubMaskPanel->GetIPStr(), "255.255.0.0");
        EXPECT_TRUE(f.ApplyBtn->Enabled()) << "entering the mask enables Apply whatever it holds";
        vcl::input::Click(*f.CloseBtn);
    });
}

TEST_F(SettingsWindow, ApplyRefusesIncompleteAddressesAndWritesNothing) {
    struct Case {
        const char* name;
        const char* ip;
        const char* mask;
        bool manualDnsOnWithIncompleteAddress;
        const char* message;
    };
    const Case cases[] = {
        {"no address", "", "255.255.255.0", false, "Please input IP Address."},
        {"address with an empty field", "10.77..20", "255.255.255.0", false, "Please input IP Address."},
        {"mask with an empty field", "10.77.0.20", "255.255..0", false, "Please input Subnet Mask."},
        {"manual DNS on with an incomplete address", "10.77.0.20", "255.255.255.0", true,
         "Please input Manual DNS."},
    };
    const auto before = Journal().NextSeq();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenSettings(kAlpha, 1, [&](TPortavoForm& f) {
            f.StaticIPPanel->SetIPStr(c.ip);
            f.SubMaskPanel->SetIPStr(c.mask);
            f.DNSCheckBox->SetChecked(c.manualDnsOnWithIncompleteAddress);
            f.MDNSPanel->SetIPStr("10.77..1");  // not what was read
            f.ApplyBtn->SetEnabled(true);
            Ui().MessageBox(c.message);
            vcl::input::Click(*f.ApplyBtn);
            EXPECT_FALSE(f.ModalResult() != vcl::mrNone) << "the window closed";
            EXPECT_EQ(f.ApplyBtn->Cursor, vcl::TCursor::crDefault);
            vcl::input::Click(*f.CloseBtn);
        });
        EXPECT_TRUE(Ui().Done());
    }
    EXPECT_TRUE(Requests("alpha", protocol::ConfigOpcode::REQUEST_ID_GENERAL_EXT, before).empty());
    const auto sets = SetsSince(before);
    EXPECT_TRUE(sets.empty()) << "a set went out";
}

// The static road, typed as the user does, and both blocks byte for byte: an address the server reported as
// 0.0.0.0 goes back as 0.0.0.0.
TEST_F(SettingsWindow, StaticRoadWritesExactBlocks) {
    for (const Transport transport : {Transport::Udp, Transport::Tcp}) {
        SCOPED_TRACE(link_test::TransportName(transport));
        HoldStaticWithoutGateway("alpha");
        UseTransport(transport, kAlpha);
        OpenSettings(kAlpha, 0, [&](TPortavoForm& f) {
            EXPECT_EQ(f.GatewayPanel->GetMemoText(1), "");  // 0.0.0.0 shows empty
            ClearEdit(*f.ServerNameEdit);
            TypeInto(*f.ServerNameEdit, "NEW-NAME");
            f.StaticIPPanel->Memo4->SetFocus();
            f.StaticIPPanel->Memo4->SelectAll();
            for (char c : std::string("20")) {
                vcl::input::PressKey(*f.StaticIPPanel->Memo4, static_cast<vcl::WORD>(c), c);
            }
            EXPECT_TRUE(f.ApplyBtn->Enabled());
            Ui().MessageBox("Save the General Configuration ?", vcl::IDYES);
            Ui().Modal("RestartingDlg", vcl::mrOk);
            vcl::input::Click(*f.ApplyBtn);
            EXPECT_EQ(f.ServerAddress.IpText(), "10.77.0.20");
        });
        EXPECT_TRUE(Ui().Done());

        std::vector<std::uint8_t> general(protocol::kGeneralSettingsSize, 0);
        const auto put = [&](std::size_t at, std::string_view s) {
            std::copy(s.begin(), s.end(), general.begin() + at);
        };
        put(0, "Simulated USB device server");
        put(52, "NEW-NAME");
        put(68, "WORKGROUP");
        general[92] = 1;  // written as the extended set
        // The sets are not answered before the window goes on: the server takes them in its own time.
        EXPECT_EQ(HeldOnceWritten("alpha", SettingsBlock::General, general), test_support::Hex(general));
        std::vector<std::uint8_t> tcpip(protocol::kTcpIpSettingsSize, 0);
        const std::vector<std::uint8_t> head =
            test_support::FromHex("0a4d0014 ffffff00 00000000 00000000 00000000");
        std::copy(head.begin(), head.end(), tcpip.begin());
        EXPECT_EQ(HeldOnceWritten("alpha", SettingsBlock::TcpIp, tcpip), test_support::Hex(tcpip));
        // Put alpha back for the next road.
        std::string error;
        ASSERT_TRUE(Side().SetBlock(
            "alpha", SettingsBlock::General,
            sim::InitialSettingsBlock(*simulator_->Config().Find("alpha"), SettingsBlock::General), error));
    }
}

TEST_F(SettingsWindow, DhcpRoadSkipsTheChecksAndAsksForNoProbe) {
    HoldStaticWithoutGateway("alpha");
    bool noProbeDuringWait = false;
    OpenSettings(kAlpha, 1, [&](TPortavoForm& f) {
        f.StaticIPPanel->SetIPStr("");
        vcl::input::Click(*f.AutoIPRadioBtn);
        EXPECT_TRUE(f.ApplyBtn->Enabled());
        EXPECT_FALSE(f.StaticIPPanel->Memo1->Enabled());
        EXPECT_EQ(f.StaticIPPanel->FontColor(), vcl::clInactiveCaptionText);
        EXPECT_TRUE(f.MDNSPanel->Memo1->Enabled());
        vcl::input::Click(*f.StaticIPRadioBtn);
        EXPECT_TRUE(f.ApplyBtn->Enabled()) << "going back to the read choice leaves Apply enabled";
        vcl::input::Click(*f.AutoIPRadioBtn);
        Ui().MessageBox("Save the General Configuration ?", vcl::IDYES);
        Ui().Modal("RestartingDlg", [&](vcl::TForm& w) {
            noProbeDuringWait = PortavoForm->NoProbe;
            w.SetModalResult(vcl::mrOk);
        });
        vcl::input::Click(*f.ApplyBtn);
        EXPECT_FALSE(f.NoProbe);
    });
    EXPECT_TRUE(Ui().Done());
    EXPECT_TRUE(noProbeDuringWait);
    // The emptied address goes back as 0.0.0.0, never as 1.0.0.0.
    protocol::TcpIpSettings expected;
    expected.subnetMask = {255, 255, 255, 0};
    expected.dhcp = 1;
    const auto bytes = protocol::EncodeTcpIpSettings(expected);
    const std::vector<std::uint8_t> want(bytes.begin(), bytes.end());
    EXPECT_EQ(HeldOnceWritten("alpha", SettingsBlock::TcpIp, want), test_support::Hex(want));
}

TEST_F(SettingsWindow, CancelledConfirmationWritesNothing) {
    const auto before = Journal().NextSeq();
    OpenSettings(kAlpha, 1, [&](TPortavoForm& f) {
        f.ApplyBtn->SetEnabled(true);
        Ui().MessageBox("Save the General Configuration ?", vcl::IDNO);
        vcl::input::Click(*f.ApplyBtn);
        EXPECT_EQ(f.ModalResult(), vcl::mrNone);
        vcl::input::PressKey(*f.ServerNameEdit, vcl::VK_ESCAPE);  // Esc presses Close
    });
    EXPECT_TRUE(Ui().Done());
    EXPECT_TRUE(Requests("alpha", protocol::ConfigOpcode::REQUEST_ID_GENERAL_EXT, before).empty());
}

TEST_F(SettingsWindow, FailedGeneralWriteClosesWithoutTheTcpIpBlock) {
    OpenSettings(kAlpha, 1, [&](TPortavoForm& f) {
        // Read; then the transport goes: a TCP slot with no socket, where every send fails.
        CurrentSocketIndex = kConfigSocketSlot;
        SocketTable[kConfigSocketSlot] = 0;
        ExpectNoAnswer();
        TypeInto(*f.ServerNameEdit, "2");
        Ui().MessageBox("Save the General Configuration ?", vcl::IDYES);
        Ui().MessageBox("Error in setting General Configuration !");
        vcl::input::Click(*f.ApplyBtn);
    });
    EXPECT_TRUE(Ui().Done());
    const auto tcpipSets = Journal().Matching([](const sim::JournalEntry& e) {
        if (e.kind != sim::EntryKind::ConfigRequest || e.bytes.size() < protocol::kConfigRequestSize) {
            return false;
        }
        const auto r = protocol::DecodeConfigRequest(e.bytes);
        return r->mode == protocol::ConfigMode::Set &&
               (r->opcode == protocol::ConfigOpcode::REQUEST_ID_TCPIP ||
                r->opcode == protocol::ConfigOpcode::REQUEST_ID_TCPIP_EXT);
    });
    EXPECT_TRUE(tcpipSets.empty()) << "a TCP/IP block went out";
}

bool Emptied(const TIPPanel& panel) {
    for (int n = 1; n <= 4; ++n) {
        if (!panel.GetMemoText(n).empty()) {
            return false;
        }
    }
    return true;
}

// The window is made once and shown for every server. A server whose reads go unanswered gets empty fields,
// never the last server's name and address, and no Apply to write them into it; the same server, silent at
// its next showing, keeps what was read from it and may still be applied.
TEST_F(SettingsWindow, ASilentServerGetsNothingOfTheLastServersSettings) {
    OpenSettings(kAlpha, 1, [&](TPortavoForm& f) {
        ASSERT_EQ(f.ServerNameEdit->Text(), "alpha");
        ASSERT_TRUE(f.StaticIPRadioBtn->Checked());
        vcl::input::Click(*f.CloseBtn);
    });
    for (const char* server : {"alpha", "beta"}) {
        SetFault(server, "no-answer 2");
        SetFault(server, "no-answer 4");
    }
    ExpectNoAnswer();
    const auto before = Journal().NextSeq();
    OpenSettings(link_test::kBeta, 1, [&](TPortavoForm& f) {
        EXPECT_EQ(f.ServerNameEdit->Text(), "");
        EXPECT_EQ(f.CurrentIPText->Caption(), "10.77.0.11");
        for (const TIPPanel* p : {f.StaticIPPanel, f.SubMaskPanel, f.GatewayPanel, f.DNSPanel, f.MDNSPanel}) {
            EXPECT_TRUE(Emptied(*p)) << p->Name << " " << p->GetIPStr();
        }
        TypeInto(*f.ServerNameEdit, "BETA-NEW");
        vcl::input::Click(*f.StaticIPRadioBtn);
        f.SubMaskPanel->FocusFirst();
        EXPECT_FALSE(f.ApplyBtn->Enabled()) << "nothing read from this server: nothing to apply";
        f.ApplyBtn->SetEnabled(true);  // even a button enabled by other means writes nothing
        vcl::input::Click(*f.ApplyBtn);
        vcl::input::Click(*f.CloseBtn);
    });
    EXPECT_TRUE(Ui().Done());
    const auto sets = SetsSince(before);
    EXPECT_TRUE(sets.empty()) << "a set went out";

    // beta's showing left the window empty: alpha, silent too, now has nothing of its own to show either.
    OpenSettings(kAlpha, 1, [&](TPortavoForm& f) {
        EXPECT_EQ(f.ServerNameEdit->Text(), "");
        vcl::input::Click(*f.CloseBtn);
    });
    // Answered once more, then silent again: what was read from alpha stays for alpha.
    SetFault("alpha", "none");
    ExpectAnswers();
    OpenSettings(kAlpha, 1, [&](TPortavoForm& f) { vcl::input::Click(*f.CloseBtn); });
    SetFault("alpha", "no-answer 2");
    SetFault("alpha", "no-answer 4");
    ExpectNoAnswer();
    OpenSettings(kAlpha, 1, [&](TPortavoForm& f) {
        EXPECT_EQ(f.ServerNameEdit->Text(), "alpha");
        EXPECT_EQ(f.StaticIPPanel->GetIPStr(), "10.77.0.10");
        TypeInto(*f.ServerNameEdit, "2");
        EXPECT_TRUE(f.ApplyBtn->Enabled()) << "alpha's own settings may go back to alpha";
        vcl::input::Click(*f.CloseBtn);
    });
    EXPECT_TRUE(Ui().Done());
}

// A server that reports manual DNS on with the address 0.0.0.0: the hidden control shows it empty, and Apply
// writes it back as it was read instead of asking for an address the user cannot type.
TEST_F(SettingsWindow, ManualDnsReadAsOnWithoutAnAddressGoesBackAsRead) {
    protocol::TcpIpSettings held;
    held.ipAddress = {10, 77, 0, 10};
    held.subnetMask = {255, 255, 255, 0};
    held.manualDnsOn = 1;
    Hold("alpha", SettingsBlock::TcpIp, protocol::EncodeTcpIpSettings(held));
    OpenSettings(kAlpha, 1, [&](TPortavoForm& f) {
        ASSERT_TRUE(f.DNSCheckBox->Checked());
        ASSERT_FALSE(f.MDNSPanel->Showing());
        TypeInto(*f.ServerNameEdit, "2");
        Ui().MessageBox("Save the General Configuration ?", vcl::IDYES);
        Ui().Modal("RestartingDlg", vcl::mrOk);
        vcl::input::Click(*f.ApplyBtn);
    });
    EXPECT_TRUE(Ui().Done()) << "Apply stopped before the confirmation";
    const auto bytes = protocol::EncodeTcpIpSettings(held);
    const std::vector<std::uint8_t> want(bytes.begin(), bytes.end());
    EXPECT_EQ(HeldOnceWritten("alpha", SettingsBlock::TcpIp, want), test_support::Hex(want));
}

// In Japanese the login window's four captions, every caption the settings window sets and the restart wait's
// text and button take a larger size, and the settings window's two radio labels the Japanese character set;
// the next showing in English puts the design's fonts back.
TEST_F(SettingsWindow, JapaneseFontsOfTheLoginAndSettingsWindows) {
    struct Case {
        const char* language;
        int size;
        int radioCharset;
    };
    const Case cases[] = {{"Japanese", 10, 128}, {"English", 8, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        CurrentLanguage.Set(c.language);
        Ui().Modal("LoginDlg", [&](vcl::TForm&) {
            for (const vcl::TControl* ctl : std::initializer_list<const vcl::TControl*>{
                     LoginDlg->UserLabel, LoginDlg->PasswordLabel, LoginDlg->OKBtn, LoginDlg->CancelBtn}) {
                EXPECT_EQ(ctl->Font.Size, c.size) << ctl->Name;
            }
            vcl::input::Click(*LoginDlg->CancelBtn);
        });
        LoginDlg->ShowModal();
        OpenSettings(kAlpha, 1, [&](TPortavoForm& f) {
            for (const vcl::TControl* ctl : std::initializer_list<const vcl::TControl*>{
                     f.GeneralTabSt, f.GroupBox_HostInfo, f.GroupBox_TCPIP, f.IdentifyLabel,
                     f.ServerNameLabel, f.ServerNameNote, f.CurrentIPLabel, f.AutoIPLabel, f.StaticIPLabel,
                     f.IPAddressLabel, f.SubMaskLabel, f.GatewayLabel, f.ResetBtn, f.ApplyBtn, f.CloseBtn}) {
                EXPECT_EQ(ctl->Font.Size, c.size) << ctl->Name;
            }
            EXPECT_EQ(f.AutoIPLabel->Font.Charset, c.radioCharset);
            EXPECT_EQ(f.StaticIPLabel->Font.Charset, c.radioCharset);
            EXPECT_EQ(f.ServerNameEdit->Font.Size, 8) << "the fields keep their size";
            vcl::input::Click(*f.CloseBtn);
        });
        Ui().Modal("RestartingDlg", [&](vcl::TForm& w) {
            EXPECT_EQ(RestartingDlg->StaticText2->FontSize, c.size);
            EXPECT_EQ(RestartingDlg->CloseBtn->Font.Size, c.size);
            EXPECT_EQ(RestartingDlg->StaticText1->FontSize, 8) << "the red line keeps its size";
            w.SetModalResult(vcl::mrOk);
        });
        RestartingDlg->ShowModal();
        EXPECT_TRUE(Ui().Done());
    }
    CurrentLanguage.Set("English");
}

}  // namespace
