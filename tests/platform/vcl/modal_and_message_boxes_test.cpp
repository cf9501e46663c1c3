// Modal runs and message boxes: scripted answers in order, unexpected ones failing the test, the default
// answers of the headless host, boxes from worker threads shown on the UI thread, and termination ending a
// modal run.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "runtime/message_loop.h"
#include "vcl/forms.h"
#include "vcl/thread.h"
#include "vcl/ui_script.h"

namespace {

using vcl::testing::UiScript;

// A dialog whose OK button ends a modal run with mrOk, and which records show, close and hide in
// the order they happen.
class Dialog : public vcl::TForm {
  public:
    explicit Dialog(vcl::TComponent* owner, std::string name = "Dialog") : TForm(owner, std::move(name)) {
        OkButton = Own<vcl::TButton>("OkButton");
        OkButton->SetParent(this);
        OkButton->ModalResult = vcl::mrOk;
        OnShow = [this](vcl::TObject*) { events.push_back("show"); };
        OnHide = [this](vcl::TObject*) { events.push_back("hide"); };
        OnClose = [this](vcl::TObject*, vcl::TCloseAction&) { events.push_back("close"); };
    }
    vcl::TButton* OkButton = nullptr;
    std::vector<std::string> events;
};

// UiScript steps pick a window by its name, so the two dialogs are told apart as "Dialog" and
// "Inner".
class VclModal : public ::testing::Test {
  protected:
    vcl::TApplication app;
    Dialog dialog{&app};
    Dialog inner{&app, "Inner"};
};

TEST_F(VclModal, AScriptedResultEndsTheRunWithShowAndHideAroundIt) {
    UiScript ui;
    ui.Modal("Dialog", vcl::mrYes);
    EXPECT_EQ(dialog.ShowModal(), vcl::mrYes);
    EXPECT_FALSE(dialog.Visible());
    EXPECT_FALSE(dialog.IsModal());
    // A scripted result still closes the form as a run normally ends: show, then close, then hide.
    EXPECT_EQ(dialog.events, (std::vector<std::string>{"show", "close", "hide"}));
}

TEST_F(VclModal, AButtonWithAModalResultEndsTheRun) {
    UiScript ui;
    ui.Modal("Dialog", [](vcl::TForm& f) {
        EXPECT_TRUE(f.Visible());
        EXPECT_TRUE(f.IsModal());
        // The step runs while the form is shown modal; the click sets the button's mrOk as the
        // run's result.
        static_cast<Dialog&>(f).OkButton->Click();
    });
    EXPECT_EQ(dialog.ShowModal(), vcl::mrOk);
}

TEST_F(VclModal, AModalRunInsideAModalRunAndBoxesKeepTheirOrder) {
    UiScript ui;
    ui.Modal("Dialog",
             [&](vcl::TForm& f) {
                 // This inner run takes the next step, "Inner", and the box after it takes the
                 // "Save the" step, which matches by part of its text.
                 EXPECT_EQ(inner.ShowModal(), vcl::mrNo);
                 EXPECT_EQ(app.MessageBox("Save the settings?", "Portavo", vcl::MB_YESNO), vcl::IDYES);
                 f.SetModalResult(vcl::mrOk);
             })
        .Modal("Inner", vcl::mrNo)
        .MessageBox("Save the", vcl::IDYES);
    EXPECT_EQ(dialog.ShowModal(), vcl::mrOk);
    // Shown lists modal runs as "modal <name>" and boxes as "box [<caption>] <text>", in the order
    // they came.
    EXPECT_EQ(ui.Shown(),
              (std::vector<std::string>{"modal Dialog", "modal Inner", "box [Portavo] Save the settings?"}));
}

TEST_F(VclModal, AVisibleFormCannotBeMadeModal) {
    dialog.Show();
    // Only a hidden form can run modal.
    EXPECT_THROW(dialog.ShowModal(), vcl::EInvalidOperation);
}

TEST_F(VclModal, CloseOnAModalFormCancelsIt) {
    UiScript ui;
    ui.Modal("Dialog", [](vcl::TForm& f) { f.Close(); });
    // Close during a modal run ends it with mrCancel.
    EXPECT_EQ(dialog.ShowModal(), vcl::mrCancel);
}

TEST_F(VclModal, UnexpectedModalWindowFailsTheTestAndIsCancelled) {
    int result = -1;
    EXPECT_NONFATAL_FAILURE(
        {
            UiScript ui;
            result = dialog.ShowModal();
        },
        "unexpected modal window Dialog");
    // With no step for it, the run is reported as a failure and ended with mrCancel.
    EXPECT_EQ(result, vcl::mrCancel);
}

TEST_F(VclModal, ModalStepForAnotherWindowFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            UiScript ui;
            ui.Modal("Inner", vcl::mrOk);
            dialog.ShowModal();
            inner.ShowModal();  // the step is still there for its own window
        },
        "next step expects \"Inner\"");
}

TEST_F(VclModal, AStepThatLeavesTheWindowOpenFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            UiScript ui;
            ui.Modal("Dialog", [](vcl::TForm&) {});
            dialog.ShowModal();
        },
        "still open after its scripted step");
}

TEST_F(VclModal, UnexpectedMessageBoxFailsTheTestWithItsText) {
    int answer = 0;
    EXPECT_NONFATAL_FAILURE(
        {
            UiScript ui;
            answer = app.MessageBox("The driver is missing", "Portavo", vcl::MB_OK);
        },
        "The driver is missing");
    // An unscripted box is answered with IDCANCEL, and its text appears in the failure.
    EXPECT_EQ(answer, vcl::IDCANCEL);
}

TEST_F(VclModal, AStepThatNeverCameFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            UiScript ui;
            ui.MessageBox("Warning");
        },
        "never came");
}

TEST_F(VclModal, WithoutAScriptTheHeadlessHostRunsTheModalLoopUntilAResultIsSet) {
    // With no UiScript the headless host runs the loop itself, so the posted click is what ends
    // the run.
    app.Loop().Post([&] { dialog.OkButton->Click(); });
    EXPECT_EQ(dialog.ShowModal(), vcl::mrOk);
}

TEST_F(VclModal, TerminationEndsAHeadlessModalRunWithCancel) {
    app.Loop().Post([&] { app.Terminate(); });
    // Terminate ends the run with mrCancel, and the application stays terminated.
    EXPECT_EQ(dialog.ShowModal(), vcl::mrCancel);
    EXPECT_TRUE(app.Terminated());
}

TEST_F(VclModal, AnOuterResultSetDuringAnInnerHeadlessRunEndsTheOuterOnceTheInnerEnds) {
    std::vector<std::string> steps;
    app.Loop().Post([&] {
        app.Loop().Post([&] {
            // The outer result is set while the inner run is going; the outer run keeps it but
            // cannot end until the inner run has.
            dialog.SetModalResult(vcl::mrOk);  // the outer window's result, while the inner one runs
            app.Loop().Post([&] { inner.SetModalResult(vcl::mrNo); });
        });
        steps.push_back("inner " + std::to_string(inner.ShowModal()));
    });
    steps.push_back("outer " + std::to_string(dialog.ShowModal()));
    // Results are recorded as their integer values: the inner run's mrNo as 7, then the outer's
    // mrOk as 1.
    EXPECT_EQ(steps, (std::vector<std::string>{"inner 7", "outer 1"}));
}

TEST_F(VclModal, ARefusedCloseKeepsTheHeadlessModalRunGoing) {
    int queries = 0;
    // The first close query refuses and later ones allow: mrOk is refused and the run goes on,
    // mrAbort is accepted.
    dialog.OnCloseQuery = [&](vcl::TObject*, bool& can_close) { can_close = ++queries > 1; };
    app.Loop().Post([&] {
        dialog.SetModalResult(vcl::mrOk);
        app.Loop().Post([&] { dialog.SetModalResult(vcl::mrAbort); });
    });
    EXPECT_EQ(dialog.ShowModal(), vcl::mrAbort);
    EXPECT_EQ(queries, 2);
}

// The program's end closes the modal runs it finds: the box first (Cancel, No or OK: never a Yes), then
// the form under it, as its close box would.
TEST_F(VclModal, EndingTheModalRunsClosesABoxLeftOpenAndTheFormUnderIt) {
    UiScript ui;
    int answer = -1;
    ui.Modal("Dialog", [&](vcl::TForm&) {
        EXPECT_TRUE(vcl::ModalRunning());
        // Posted from inside the modal run so that EndModalRuns runs while the box below is still
        // open.
        app.Loop().Post([] { vcl::EndModalRuns(); });
        answer = app.MessageBox("Save?", "caption", vcl::MB_YESNO);
        EXPECT_EQ(vcl::OpenMessageBoxes(), 0);
    });
    // The script leaves this box open instead of answering it, so only EndModalRuns can end it.
    ui.MessageBoxLeftOpen("Save?");
    EXPECT_EQ(dialog.ShowModal(), vcl::mrCancel);
    // A Yes/No box ended this way is answered No, and then the dialog under it closes with
    // mrCancel.
    EXPECT_EQ(answer, vcl::IDNO);
    EXPECT_EQ(dialog.events, (std::vector<std::string>{"show", "close", "hide"}));
    EXPECT_FALSE(vcl::ModalRunning());
    // Done reports that every scripted step was used.
    EXPECT_TRUE(ui.Done());
}

TEST(VclEndedAnswer, IsNeverAYes) {
    // The ended answer is Cancel when the box has one, otherwise No when it has No, otherwise OK;
    // the default button changes nothing.
    const std::pair<vcl::UINT, int> cases[] = {
        {vcl::MB_OK, vcl::IDOK},
        {vcl::MB_OKCANCEL, vcl::IDCANCEL},
        {vcl::MB_YESNO | vcl::MB_ICONQUESTION, vcl::IDNO},
        {vcl::MB_YESNOCANCEL | vcl::MB_DEFBUTTON2, vcl::IDCANCEL},
    };
    for (const auto& [flags, answer] : cases) {
        EXPECT_EQ(vcl::EndedAnswer(flags), answer) << flags;
    }
}

struct DefaultCase {
    vcl::UINT flags;
    int answer;
};

class VclDefaultAnswer : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(VclDefaultAnswer, TheHeadlessHostAnswersWithTheDefaultButton) {
    vcl::TApplication app;
    EXPECT_EQ(app.MessageBox("text", "caption", GetParam().flags), GetParam().answer);
}

// Without a script the headless host picks the default button: the first one, or the second with
// MB_DEFBUTTON2.
INSTANTIATE_TEST_SUITE_P(Buttons, VclDefaultAnswer,
                         ::testing::Values(DefaultCase{vcl::MB_OK, vcl::IDOK},
                                           DefaultCase{vcl::MB_OKCANCEL, vcl::IDOK},
                                           DefaultCase{vcl::MB_OKCANCEL | vcl::MB_DEFBUTTON2, vcl::IDCANCEL},
                                           DefaultCase{vcl::MB_YESNO | vcl::MB_ICONQUESTION, vcl::IDYES},
                                           DefaultCase{vcl::MB_YESNOCANCEL | vcl::MB_DEFBUTTON2, vcl::IDNO}));

struct DlgCase {
    vcl::TMsgDlgType type;
    vcl::TMsgDlgButtons buttons;
    std::string shown;
};

class VclMessageDlg : public ::testing::TestWithParam<DlgCase> {};

TEST_P(VclMessageDlg, ButtonsAndTypeGiveTheBoxAndItsCaption) {
    vcl::TApplication app;
    app.SetTitle("Portavo");
    UiScript ui;
    ui.MessageBox("question", vcl::IDNO);
    EXPECT_EQ(app.MessageDlg("question", GetParam().type, GetParam().buttons), vcl::mrNo);
    EXPECT_EQ(ui.Shown(), std::vector<std::string>{GetParam().shown});
}

// The caption comes from the type: "Confirm" for confirmation, "Warning" for a warning, and the
// application's title for a custom box.
INSTANTIATE_TEST_SUITE_P(Kinds, VclMessageDlg,
                         ::testing::Values(DlgCase{vcl::TMsgDlgType::mtConfirmation, vcl::mbYes | vcl::mbNo,
                                                   "box [Confirm] question"},
                                           DlgCase{vcl::TMsgDlgType::mtWarning, vcl::mbOK,
                                                   "box [Warning] question"},
                                           DlgCase{vcl::TMsgDlgType::mtCustom, vcl::mbOK | vcl::mbCancel,
                                                   "box [Portavo] question"}));

class BoxWorker : public vcl::TThread {
  public:
    // Terminates and waits so the worker thread never runs after its object is gone.
    ~BoxWorker() override {
        Terminate();
        WaitFor();
    }
    int answer = 0;
    std::thread::id shown_on;

  protected:
    void Execute() override {
        // Goes through the global Application from the worker thread; the box is then shown on the
        // UI thread.
        answer = vcl::Application->MessageBox("from a worker", "Portavo", vcl::MB_YESNO);
    }
};

class RecordingHost : public vcl::UiHost {
  public:
    int MessageBox(const vcl::MessageBoxRequest&) override {
        // Records which thread asked for the box, and always answers No.
        thread = std::this_thread::get_id();
        return vcl::IDNO;
    }
    void RunModal(vcl::TForm& f) override { f.SetModalResult(vcl::mrOk); }
    std::thread::id thread;
};

TEST(VclMessageBoxThreads, ABoxFromAWorkerIsShownOnTheUiThread) {
    vcl::TApplication app;
    RecordingHost host;
    // SetUiHost returns the host it replaces, which is restored at the end of the test.
    vcl::UiHost* previous = vcl::SetUiHost(&host);
    {
        auto worker = vcl::NewThread<BoxWorker>(false);
        // The box's Synchronize is served here on the test's thread, so the answer is set once
        // WaitFor returns.
        worker->WaitFor();  // serves the worker's Synchronize
        EXPECT_EQ(worker->answer, vcl::IDNO);
    }
    // The host was called on the test's thread, not on the worker's.
    EXPECT_EQ(host.thread, std::this_thread::get_id());
    vcl::SetUiHost(previous);
}

}  // namespace
