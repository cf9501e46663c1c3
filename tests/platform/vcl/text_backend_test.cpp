// The text backend: the main form printed whole after a separator once a change has held still, a burst of
// changes printed once, a form that never holds still printed at most once per longest wait, the last change
// printed at the end; and by default where no display is there, or when PORTAVO_UI asks for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "vcl/controls.h"
#include "vcl/forms.h"
#include "vcl/render.h"
#include "vcl/text_backend.h"

namespace {

class TextBackendTest : public ::testing::Test {
  protected:
    TextBackendTest() {
        app.CreateForm(main);
        main->Name = "Main";
        main->SetCaption("Portavo");
        label = main->Own<vcl::TLabel>("Status");
        label->SetParent(main);
        label->SetCaption("idle");
    }

    vcl::TextBackendSettings Settings() {
        vcl::TextBackendSettings s;
        s.pollMs = 100;
        s.settleMs = 1000;
        s.longestWaitMs = 3000;
        s.write = [this](const std::string& text) { prints.push_back(text); };
        return s;
    }
    // What a print of the form as it is now holds, after a separator naming the time since the start.
    std::string Expected(const std::string& seconds, const char* note = "") const {
        return "==== Main at " + seconds + " s" + note + " ====\n" + vcl::RenderForm(*main);
    }

    runtime::VirtualClock clock;
    vcl::TApplication app;
    vcl::TForm* main = nullptr;
    vcl::TLabel* label = nullptr;
    std::vector<std::string> prints;
};

TEST_F(TextBackendTest, PrintsTheWholeFormOnceItHeldStill) {
    vcl::TextBackend backend(Settings());
    clock.Advance(1000);  // first seen at 100: not yet still for a second
    EXPECT_TRUE(prints.empty());
    clock.Advance(100);
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0], Expected("1.1"));
    EXPECT_NE(prints[0].find("Label Status \"idle\""), std::string::npos);

    clock.Advance(10000);  // nothing changed
    EXPECT_EQ(prints.size(), 1u);
}

TEST_F(TextBackendTest, ABurstOfChangesPrintsOnceWithTheLastState) {
    vcl::TextBackend backend(Settings());
    clock.Advance(1200);
    ASSERT_EQ(prints.size(), 1u);
    for (const char* caption : {"one", "two", "three", "four", "five"}) {
        label->SetCaption(caption);
        clock.Advance(100);
    }
    EXPECT_EQ(prints.size(), 1u) << "still changing";
    clock.Advance(1000);
    ASSERT_EQ(prints.size(), 2u);
    EXPECT_NE(prints[1].find("\"five\""), std::string::npos);
    EXPECT_EQ(prints[1].find("\"four\""), std::string::npos);
}

TEST_F(TextBackendTest, AChangeUndoneBeforeItSettledIsNeverPrinted) {
    vcl::TextBackend backend(Settings());
    clock.Advance(1200);
    ASSERT_EQ(prints.size(), 1u);
    label->SetCaption("flicker");
    clock.Advance(300);
    label->SetCaption("idle");
    clock.Advance(5000);
    EXPECT_EQ(prints.size(), 1u);
}

TEST_F(TextBackendTest, AFormThatNeverHoldsStillPrintsOncePerLongestWait) {
    vcl::TextBackend backend(Settings());
    clock.Advance(1200);
    ASSERT_EQ(prints.size(), 1u);
    // A spinner that turns every poll for ten seconds.
    for (int i = 0; i < 100; ++i) {
        label->SetCaption("searching " + std::string(1, "|/-\\"[i % 4]));
        clock.Advance(100);
    }
    // Seen first at 1300 and printed at 4300; then 7400 and 10500, each wait starting at the next change.
    EXPECT_EQ(prints.size(), 4u);
}

TEST_F(TextBackendTest, TheEndPrintsAChangeStillWaitingAndMarksIt) {
    std::optional<vcl::TextBackend> backend(Settings());
    clock.Advance(1200);
    ASSERT_EQ(prints.size(), 1u);
    label->SetCaption("closing");
    clock.Advance(200);
    backend.reset();
    ASSERT_EQ(prints.size(), 2u);
    EXPECT_EQ(prints[1], Expected("1.4", ", as the program ends"));
}

TEST_F(TextBackendTest, TheEndPrintsNothingWhenAllWasPrinted) {
    std::optional<vcl::TextBackend> backend(Settings());
    clock.Advance(1200);
    ASSERT_EQ(prints.size(), 1u);
    backend.reset();
    EXPECT_EQ(prints.size(), 1u);
}

// The application's run under each value of PORTAVO_UI where no display is there: the text backend prints
// (here the form at the end of a run that ends before any poll) unless another backend, or none, is asked
// for.
struct EnvironmentCase {
    const char* value;  // nullptr: unset
    bool prints;
};

class TextBackendEnvironment : public ::testing::TestWithParam<EnvironmentCase> {
  protected:
    static constexpr const char* kVariables[] = {vcl::kUiBackendVariable, "DISPLAY", "WAYLAND_DISPLAY",
                                                 "QT_QPA_PLATFORM"};
    void SetUp() override {
        for (const char* name : kVariables) {
            if (const char* old = std::getenv(name); old != nullptr) {
                saved_.emplace_back(name, old);
            }
            ::unsetenv(name);
        }
        if (GetParam().value != nullptr) {
            ::setenv(vcl::kUiBackendVariable, GetParam().value, 1);
        }
    }
    void TearDown() override {
        for (const char* name : kVariables) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : saved_) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_P(TextBackendEnvironment, TheTextBackendPrintsWhileTheApplicationRunsUnlessAnotherIsAskedFor) {
    EXPECT_EQ(vcl::ChooseUiBackend().kind == vcl::UiBackendKind::Text, GetParam().prints);

    runtime::VirtualClock clock;
    vcl::TApplication app;
    vcl::TForm* main = nullptr;
    app.CreateForm(main);
    main->Name = "Main";
    main->SetCaption("Portavo");
    app.Loop().Post([&] { app.Terminate(); });
    ::testing::internal::CaptureStdout();
    app.Run();
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (GetParam().prints) {
        EXPECT_EQ(out, "==== Main at 0.0 s, as the program ends ====\n" + vcl::RenderForm(*main));
    } else {
        EXPECT_EQ(out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Values, TextBackendEnvironment,
                         ::testing::Values(EnvironmentCase{nullptr, true}, EnvironmentCase{"", true},
                                           EnvironmentCase{"gui", false}, EnvironmentCase{"TEXT", false},
                                           EnvironmentCase{"none", false}, EnvironmentCase{"qt", true},
                                           EnvironmentCase{"text", true}),
                         [](const ::testing::TestParamInfo<EnvironmentCase>& param) {
                             const char* v = param.param.value;
                             return std::string(v == nullptr ? "unset" : *v == '\0' ? "empty" : v);
                         });

}  // namespace
