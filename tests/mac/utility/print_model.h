#pragma once
// A model of the print system for the auto-connect tests: scripted queues whose states a test sets, and jobs
// that a queue's USB back end hands to its printer once the printer is connected to this computer (through
// the kernel host's registry, as the system's back end would). A queue with jobs prints (processing); once
// the printer has taken the last job the queue is idle again.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "iokit/IOKitLib.h"
#include "portavo_mac/app_controller.h"
#include "portavo_mac/auto_print_sheets.h"
#include "portavo_mac/print_system.h"

namespace print_model {

// The USB printer a queue prints to.
struct UsbPrinter {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;
};

class ScriptedPrintSystem : public PrintSystem {
  public:
    void Add(const std::string& id, const std::string& name, bool remote = false,
             std::optional<UsbPrinter> printer = std::nullopt) {
        std::lock_guard lock(mu_);
        order_.push_back(id);
        queues_[id] = Queue{PrintQueue{name, id, remote}, kPrinterStateIdle, std::move(printer), {}};
    }
    void SetState(const std::string& id, std::optional<int> state) {
        std::lock_guard lock(mu_);
        queues_[id].state = state;
    }
    // A job on the queue: it prints from now on.
    void Submit(const std::string& id, std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(mu_);
        Queue& q = queues_[id];
        q.jobs.push_back(std::move(bytes));
        q.state = kPrinterStateProcessing;
    }
    // The back end's try: the first job of each printing queue goes to its printer when the printer is
    // there; true when a job went out.
    bool Deliver() {
        std::lock_guard lock(mu_);
        bool sent = false;
        for (auto& [id, q] : queues_) {
            if (q.jobs.empty() || !q.printer) {
                continue;
            }
            std::size_t taken = 0;
            if (iokit::WriteToUsbPrinter(q.printer->vendorId, q.printer->productId, q.printer->serial,
                                         q.jobs.front(), taken) != kIOReturnSuccess) {
                continue;  // not connected yet: tried again on the next call
            }
            q.jobs.pop_front();
            sent = true;
            if (q.jobs.empty()) {
                q.state = kPrinterStateIdle;
            }
        }
        return sent;
    }
    std::size_t JobsLeft(const std::string& id) {
        std::lock_guard lock(mu_);
        return queues_[id].jobs.size();
    }
    std::vector<std::string> Asked() {
        std::lock_guard lock(mu_);
        return asked_;
    }

    std::optional<std::vector<PrintQueue>> Queues() override {
        std::lock_guard lock(mu_);
        std::vector<PrintQueue> out;
        for (const auto& id : order_) {
            out.push_back(queues_[id].queue);
        }
        return out;
    }
    State StateOf(const std::string& id) override {
        std::lock_guard lock(mu_);
        asked_.push_back(id);
        const auto it = queues_.find(id);
        if (it == queues_.end()) {
            return {};
        }
        return {true, it->second.state};
    }

  private:
    struct Queue {
        PrintQueue queue;
        std::optional<int> state = kPrinterStateIdle;
        std::optional<UsbPrinter> printer;
        std::deque<std::vector<std::uint8_t>> jobs;
    };
    std::mutex mu_;
    std::vector<std::string> order_;
    std::map<std::string, Queue> queues_;
    std::vector<std::string> asked_;
};

// The print system the utility makes for itself, handing every call to a model the test keeps.
class SharedPrintSystem : public PrintSystem {
  public:
    explicit SharedPrintSystem(std::shared_ptr<PrintSystem> model) : model_(std::move(model)) {}
    std::optional<std::vector<PrintQueue>> Queues() override { return model_->Queues(); }
    State StateOf(const std::string& id) override { return model_->StateOf(id); }

  private:
    std::shared_ptr<PrintSystem> model_;
};

// The user's steps that bind the device selected in the tree to the queue at `queueRow` of the printer
// sheet: the set/delete sheet, its Set button, the queue, Apply.
inline void BindSelectedDevice(AppController& app, std::int64_t queueRow) {
    AutoPrintSheets& s = *app.AutoPrint;
    s.MvAutoPrint();
    ASSERT_TRUE(s.SetAutoBtn->isEnabled());
    s.SetAutoBtn->performClick();
    ASSERT_TRUE(app.MvAutoPrintWindow->isVisible());
    app.MvPrinterListTableView->selectRow(queueRow);
    s.AutoPrintApplyBtn->performClick();
    ASSERT_FALSE(app.MvAutoPrintWindow->isVisible());
}

}  // namespace print_model
