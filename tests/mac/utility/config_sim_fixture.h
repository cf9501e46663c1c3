#pragma once
// portavo-mac's configuration sheets against simulated servers in the sandbox, on a virtual clock: each test
// program gives its servers; Fresh() starts servers, clock and program anew for each case of a table.

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "protocol/config.h"
#include "sim/config_side.h"
#include "sim/simulator.h"
#include "test_support/sandbox.h"
#include "test_support/servers_in_sandbox.h"
#include "test_support/wait.h"

namespace config_test {

class ConfigWithSimulator : public ConfigSheetsBase {
  protected:
    // The simulated servers' configuration.
    virtual std::string ServersText() const = 0;

    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        ConfigSheetsBase::SetUp();
        Fresh();
    }

    // New servers, a new clock and a new program: each case of a table starts from here.
    void Fresh() {
        Stop();
        clock_ = std::make_unique<runtime::VirtualClock>();
        // The simulator runs on threads of this process, which a loaded machine may hold back for seconds:
        // the dialogue's waits give it as long as any wait of the tests, and end early only once it has kept
        // its answer back (or, where the test spoils them, sent one that cannot count).
        clock_->SetUiWaitGrace(static_cast<std::uint32_t>(test_support::kWaitBound.count()));
        clock_->SetUiWaitSettled([this] { return Settled(); });
        ASSERT_NO_FATAL_FAILURE(test_support::StartServersInPeer(ServersText(), simulator_));
        StartController();
    }

    void Stop() {
        controller_.reset();
        simulator_.reset();  // the servers stop before the clock goes
        clock_.reset();
    }

    void TearDown() override {
        Stop();
        ConfigSheetsBase::TearDown();
    }

    // Set requests of `opcode` that a server took in.
    std::size_t Sets(const char* server, protocol::ConfigOpcode opcode) {
        return simulator_->GetJournal()
            .Matching([&](const sim::JournalEntry& e) {
                if (e.kind != sim::EntryKind::ConfigRequest || e.server != server ||
                    e.bytes.size() < protocol::kConfigRequestSize) {
                    return false;
                }
                const auto r = protocol::DecodeConfigRequest(e.bytes);
                return r->opcode == opcode && r->mode == protocol::ConfigMode::Set;
            })
            .size();
    }

    // Whether the simulator has dealt with the dialogue's latest request so that no answer that counts will
    // come: it withheld its answer, or (with `spoiled`) it answered one the dialogue leaves aside.
    bool Settled() const {
        if (!simulator_ || !controller_ || !controller_->ConfigSheet) {
            return true;
        }
        const protocol::ConfigRequest& sent = controller_->ConfigSheet->dialogue.myReq;
        return !simulator_->GetJournal()
                    .Matching([&](const sim::JournalEntry& e) {
                        if (e.kind == sim::EntryKind::ConfigReplyWithheld) {
                            const auto r = protocol::DecodeConfigRequest(e.bytes);
                            return r && r->opcode == sent.opcode && r->mode == sent.mode;
                        }
                        if (spoiled_ && e.kind == sim::EntryKind::ConfigReplySent &&
                            e.bytes.size() >= protocol::kConfigReplySize) {
                            const auto r = protocol::DecodeConfigReply(e.bytes);
                            return r && r->opcode == sent.opcode;
                        }
                        return false;
                    })
                    .empty();
    }

    void SetFault(const char* server, const char* text) {
        sim::ConfigFaults f = *simulator_->ConfigSide().Faults(server);
        std::string error;
        ASSERT_TRUE(sim::ApplyConfigFault(text, f, error)) << error;
        ASSERT_TRUE(simulator_->ConfigSide().SetFaults(server, f, error)) << error;
    }

    std::size_t Count(sim::EntryKind kind, const char* server, protocol::ConfigOpcode opcode) {
        return simulator_->GetJournal()
            .Matching([&](const sim::JournalEntry& e) {
                return e.kind == kind && e.server == server && e.bytes.size() >= protocol::kConfigReplySize &&
                       protocol::DecodeConfigReply(e.bytes)->opcode == opcode;
            })
            .size();
    }

    // The requests of `opcode` that a server took in.
    std::vector<sim::JournalEntry> Requests(const char* server, protocol::ConfigOpcode opcode) {
        return simulator_->GetJournal().Matching([&](const sim::JournalEntry& e) {
            return e.kind == sim::EntryKind::ConfigRequest && e.server == server &&
                   e.bytes.size() >= protocol::kConfigRequestSize &&
                   protocol::DecodeConfigRequest(e.bytes)->opcode == opcode;
        });
    }

    // Opens the dialogue on the server row with a double click and logs in.
    void Login(const Record& server, const std::string& user, const std::string& password) {
        controller_->MvServerView->doubleClickRow(RowOf(server));
        ASSERT_TRUE(Sheets().MvLoginWindow->isVisible());
        Sheets().AdminTextField->setStringValue(user);
        Sheets().PwdTextField->setStringValue(password);
        Sheets().LoginBtn->performClick();
    }

    std::unique_ptr<runtime::VirtualClock> clock_;
    std::unique_ptr<sim::Simulator> simulator_;
    bool spoiled_ = false;  // the faults set make every answer one that does not count
};

}  // namespace config_test
