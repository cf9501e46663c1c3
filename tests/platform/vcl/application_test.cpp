// The application object: forms made in order with the first as main form, the run until termination, the
// close of the main form, and the exception dialog for what escapes a handler.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/message_loop.h"
#include "vcl/forms.h"
#include "vcl/ui_script.h"

namespace {

// Records form names in OnCreate order. SetUp clears it, because it is global and outlives each
// test.
std::vector<std::string> g_created;

class FirstForm : public vcl::TForm {
  public:
    explicit FirstForm(vcl::TComponent* owner) : TForm(owner, "FirstForm") {
        OnCreate = [this](vcl::TObject*) {
            g_created.push_back(Name);
            // The main form is not yet the application's main form while its OnCreate runs.
            main_during_create = vcl::Application->MainForm();
        };
    }
    // This starts as a non-null value, so a nullptr afterwards can only come from OnCreate's
    // assignment.
    vcl::TForm* main_during_create = reinterpret_cast<vcl::TForm*>(1);
};

class SecondForm : public vcl::TForm {
  public:
    explicit SecondForm(vcl::TComponent* owner) : TForm(owner, "SecondForm") {
        OnCreate = [this](vcl::TObject*) { g_created.push_back(Name); };
    }
};

class Failing : public vcl::TForm {
  public:
    explicit Failing(vcl::TComponent* owner) : TForm(owner, "Failing") {
        // The throw escapes OnCreate. The test at 900 expects it shown as "creation went wrong."
        // and the form to exist anyway.
        OnCreate = [](vcl::TObject*) { throw vcl::Exception("creation went wrong"); };
    }
};

// CreateForm is given these pointers and assigns them. They are global and reassigned by each test
// that creates the forms.
FirstForm* First = nullptr;
SecondForm* Second = nullptr;

class VclApplication : public ::testing::Test {
  protected:
    void SetUp() override { g_created.clear(); }
    vcl::TApplication app;
    // Tests queue expected message boxes with their answers through MessageBox, then read back
    // what was shown with Shown or check Done.
    vcl::testing::UiScript ui;
};

TEST_F(VclApplication, FormsAreCreatedInOrderAndTheFirstBecomesMainForm) {
    app.CreateForm(First);
    // CreateForm runs OnCreate before the first form is made the main form. That is why
    // main_during_create holds nullptr, and neither form is shown yet.
    app.CreateForm(Second);
    EXPECT_EQ(g_created, (std::vector<std::string>{"FirstForm", "SecondForm"}));
    EXPECT_EQ(app.MainForm(), First);
    EXPECT_EQ(First->main_during_create, nullptr);
    ASSERT_EQ(app.Forms().size(), 2u);
    EXPECT_FALSE(First->Visible());
}

TEST_F(VclApplication, RunShowsTheMainFormAndEndsWhenItCloses) {
    app.CreateForm(First);
    app.CreateForm(Second);
    bool shown_in_run = false;
    First->OnShow = [&](vcl::TObject*) {
        shown_in_run = true;
        // The close is posted so that it runs inside Run's loop after Show returns. Closing the
        // main form terminates the application.
        app.Loop().Post([] { First->Close(); });
    };
    app.Run();
    EXPECT_TRUE(shown_in_run);
    EXPECT_TRUE(app.Terminated());
}

TEST_F(VclApplication, ARefusedCloseKeepsTheProgramRunning) {
    app.CreateForm(First);
    int queries = 0;
    First->OnCloseQuery = [&](vcl::TObject*, bool& can_close) {
        ++queries;
        // The first query refuses the close and the second allows it, so only the second Close
        // inside the same posted task terminates.
        can_close = queries > 1;
    };
    First->OnShow = [&](vcl::TObject*) {
        app.Loop().Post([&] {
            First->Close();
            EXPECT_FALSE(app.Terminated());
            First->Close();
        });
    };
    app.Run();
    EXPECT_EQ(queries, 2);
    EXPECT_TRUE(app.Terminated());
}

TEST_F(VclApplication, TheCloseOfAnotherFormOnlyHidesIt) {
    app.CreateForm(First);
    app.CreateForm(Second);
    Second->Show();
    // Closing a form other than the main form hides it and leaves the application running.
    Second->Close();
    EXPECT_FALSE(Second->Visible());
    EXPECT_FALSE(app.Terminated());
}

TEST_F(VclApplication, AnExceptionEscapingAHandlerIsShownAndTheLoopGoesOn) {
    ui.MessageBox("device list broken.", vcl::IDOK);
    app.SetTitle("Test Program");
    app.CreateForm(First);
    First->OnShow = [&](vcl::TObject*) {
        // Guarded catches the escaping exception and shows a box titled with the application
        // title, with a full stop added to the message. The next posted task terminates so that
        // Run returns.
        app.Loop().Post([] { vcl::Guarded([] { throw std::runtime_error("device list broken"); }); });
        app.Loop().Post([&] { app.Terminate(); });
    };
    app.Run();
    EXPECT_EQ(ui.Shown(), (std::vector<std::string>{"box [Test Program] device list broken."}));
}

TEST_F(VclApplication, AnExceptionThatIsNoExceptionIsShownWithAnEmptyMessage) {
    ui.MessageBox("", vcl::IDOK);
    // An exception that is not a std::exception is shown with an empty message. Done confirms the
    // scripted box was consumed.
    vcl::Guarded([] { throw 42; });
    EXPECT_TRUE(ui.Done());
}

TEST_F(VclApplication, AnExceptionInOnCreateIsShownAndTheFormStillExists) {
    ui.MessageBox("creation went wrong.", vcl::IDOK);
    Failing* failing = nullptr;
    // failing starts as nullptr. The throw in OnCreate does not stop CreateForm from assigning it
    // and making it the main form.
    app.CreateForm(failing);
    EXPECT_EQ(app.MainForm(), failing);
}

TEST_F(VclApplication, OnExceptionReplacesTheDialog) {
    std::string seen;
    // With OnException set, Guarded passes the exception there instead of showing a box, and no
    // box is scripted.
    app.OnException = [&](vcl::TObject*, const std::exception& e) { seen = e.what(); };
    vcl::Guarded([] { throw vcl::Exception("quiet"); });
    EXPECT_EQ(seen, "quiet");
}

TEST_F(VclApplication, RunAfterTerminateReturnsWithoutShowingTheMainForm) {
    app.CreateForm(First);
    // Run after Terminate returns without showing the main form.
    app.Terminate();
    app.Run();
    EXPECT_FALSE(First->Visible());
}

TEST_F(VclApplication, TerminateInsideANestedWaitEndsTheRunOnlyInTheOutermostLoop) {
    app.CreateForm(First);
    std::vector<std::string> steps;
    First->OnShow = [&](vcl::TObject*) {
        app.Loop().Post([&] {
            // This task runs inside the nested ProcessMessages below. Terminate there lets that
            // call return, and Run ends only after the outer task finishes.
            app.Loop().Post([&] {
                steps.push_back("terminate");
                app.Terminate();
            });
            app.ProcessMessages();  // a wait that keeps the window responsive
            steps.push_back("nested wait returned");
        });
    };
    app.Run();
    EXPECT_EQ(steps, (std::vector<std::string>{"terminate", "nested wait returned"}));
}

TEST(VclApplicationTitle, TitleIsTheCaptionOfTheApplicationWindow) {
    vcl::TApplication app;
    app.SetTitle("Quillon Test");
    // Setting the title sets the window caption, but clearing the caption afterwards does not
    // change Title.
    EXPECT_EQ(app.WindowCaption(), "Quillon Test");
    app.SetWindowCaption("");
    EXPECT_EQ(app.Title(), "Quillon Test");
    EXPECT_NE(app.Handle(), 0u);
}

TEST(VclCommandLine, ParamStrAndParamCount) {
    const char* argv[] = {"/opt/portavo/portavo", "-mini", "x"};
    vcl::SetCommandLine(3, argv);
    // ParamCount excludes argv[0]. Indexes past the end or below zero give an empty string.
    EXPECT_EQ(vcl::ParamCount(), 2);
    EXPECT_EQ(vcl::ParamStr(0), "/opt/portavo/portavo");
    EXPECT_EQ(vcl::ParamStr(1), "-mini");
    EXPECT_EQ(vcl::ParamStr(3), "");
    EXPECT_EQ(vcl::ParamStr(-1), "");
    vcl::SetCommandLine({});
    EXPECT_EQ(vcl::ParamCount(), 0);
}

TEST(VclApplicationObject, UsesAnExistingMessageLoop) {
    runtime::MessageLoop loop;
    vcl::TApplication app;
    // An application made while a MessageLoop exists uses that loop, and the global
    // vcl::Application points to it.
    EXPECT_EQ(&app.Loop(), &loop);
    EXPECT_EQ(vcl::Application, &app);
}

}  // namespace
