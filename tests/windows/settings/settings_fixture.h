#pragma once
// The settings windows against simulated servers in the sandbox, on the virtual clock: the link's
// configuration fixture (alpha and beta on the link of h0, gamma on h1) with the application object, a UI
// script and the windows of the settings subsystem created as the program creates them.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config_server_fixture.h"
#include "core/lang_strings.h"
#include "settings/settings_forms.h"
#include "test_support/wait.h"
#include "vcl/ui_script.h"
#include "vcl/vcl.h"

namespace settings_test {

class SettingsWithServers : public link_test::ConfigWithServers {
  protected:
    void SetUp() override {
        link_test::ConfigWithServers::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        app_ = std::make_unique<vcl::TApplication>();
        ui_ = std::make_unique<vcl::testing::UiScript>();
        app_->CreateForm(StatusForm);
        app_->CreateForm(PortavoForm);
        app_->CreateForm(RestartingDlg);
        app_->CreateForm(LoginDlg);
    }

    void TearDown() override {
        ui_.reset();
        app_.reset();  // the windows, and the restart wait's thread, go before the servers and the clock
        StatusForm = nullptr;
        PortavoForm = nullptr;
        RestartingDlg = nullptr;
        LoginDlg = nullptr;
        link_test::ConfigWithServers::TearDown();
    }

    // Fills the hand-over as Configure does and opens the window; `act` plays the user while it is shown.
    void OpenSettings(const link_test::ServerUnderTest& server, int configdType,
                      std::function<void(TPortavoForm&)> act, bool wireless = false) {
        PortavoForm->UsesTcp = CurrentSocketIndex >= kConfigSocketSlot;
        PortavoForm->LoginName = server.user;
        PortavoForm->UsbPortCount = 4;
        PortavoForm->ConfigdType = configdType;
        PortavoForm->IsWireless = wireless;
        PortavoForm->ServerAddress = {};
        PortavoForm->ServerAddress.SetIpText(server.address);
        PortavoForm->ServerAddress.serverId = link_test::Id(server.id);
        Ui().Modal("PortavoForm", [act](vcl::TForm& f) { act(static_cast<TPortavoForm&>(f)); });
        PortavoForm->PrepareSettingsPages();
        PortavoForm->ShowModal();
    }

    // Serves the loop and moves the virtual clock until `done` holds; bounded in real time against a hang.
    bool PumpUntil(const std::function<bool()>& done, std::uint32_t stepMs = 200) {
        const bool held = test_support::WaitUntil(
            [&] {
                if (done()) {
                    return true;
                }
                vcl::Application->ProcessMessages();
                clock_->Advance(stepMs);
                return false;
            },
            std::chrono::seconds(60), kPlayStep);
        vcl::Application->ProcessMessages();
        return held;
    }

    // The pause between two looks of a test that plays the virtual clock in step with a thread: the thread
    // needs only a moment to reach its next wait, and a wait plays hundreds of rounds.
    static constexpr std::chrono::microseconds kPlayStep{100};

    // The restart wait played to its end: the outcome it shows, then closed.
    std::string WaitOutRestart(TRestartingDlg& dlg) {
        EXPECT_TRUE(PumpUntil([&] { return dlg.CloseBtn->Enabled(); })) << "the wait never ended";
        const std::string outcome = dlg.StaticText2->Caption();
        vcl::input::Click(*dlg.CloseBtn);
        return outcome;
    }

    vcl::testing::UiScript& Ui() { return *ui_; }

    std::unique_ptr<vcl::TApplication> app_;
    std::unique_ptr<vcl::testing::UiScript> ui_;
};

// Types a text into an edit as the keyboard does: focus, caret at the end, one key per character.
inline void TypeInto(vcl::TEdit& edit, const std::string& text) {
    edit.SetFocus();
    edit.SetSelStart(static_cast<int>(edit.Text().size()));
    for (char c : text) {
        vcl::input::PressKey(edit, static_cast<vcl::WORD>(c), c);
    }
}

inline void ClearEdit(vcl::TEdit& edit) {
    edit.SetFocus();
    edit.SelectAll();
    vcl::input::PressKey(edit, vcl::VK_BACK, '\b');
}

}  // namespace settings_test
