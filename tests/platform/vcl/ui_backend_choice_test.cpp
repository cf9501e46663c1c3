// Which backend shows the windows: PORTAVO_UI when it names one, else Qt where a display is there and the
// build has Qt, else text; a request that cannot be met is said in a notice and falls back to the text
// backend.
#include <gtest/gtest.h>

#include <string>

#include "vcl/ui_backend.h"

namespace {

using vcl::UiBackendKind;

// One row of the table: the environment given to ChooseUiBackend, the backend it must pick, and
// whether a notice must come with it.
struct ChoiceCase {
    const char* name;
    vcl::UiEnvironment environment;
    UiBackendKind kind;
    bool notice;
};

TEST(UiBackendChoice, FollowsTheVariableThenTheDisplayThenTheBuild) {
    // Each environment gives the PORTAVO_UI value, the X display, the Wayland display, Qt's
    // platform, whether the build has Qt and, in some rows, whether the display answers. Rows that
    // leave the last field out expect Qt, so leaving it out counts as an answering display. An
    // empty variable counts as unset. A backend the build or display cannot give falls back to
    // Text with a notice. An unknown or differently cased name gives None with a notice.
    const ChoiceCase cases[] = {
        {"default with an X display", {nullptr, ":0", nullptr, nullptr, true}, UiBackendKind::Qt, false},
        {"default with a Wayland display",
         {nullptr, nullptr, "wayland-0", nullptr, true},
         UiBackendKind::Qt,
         false},
        {"default with Qt's offscreen platform",
         {nullptr, nullptr, nullptr, "offscreen", true},
         UiBackendKind::Qt,
         false},
        {"default without a display", {nullptr, nullptr, nullptr, nullptr, true}, UiBackendKind::Text, false},
        {"default with an empty display", {nullptr, "", "", "", true}, UiBackendKind::Text, false},
        {"default in a build without Qt",
         {nullptr, ":0", nullptr, nullptr, false},
         UiBackendKind::Text,
         false},
        {"empty variable as unset", {"", ":0", nullptr, nullptr, true}, UiBackendKind::Qt, false},
        {"qt with a display", {"qt", ":0", nullptr, nullptr, true}, UiBackendKind::Qt, false},
        {"qt without a display", {"qt", nullptr, nullptr, nullptr, true}, UiBackendKind::Text, true},
        {"qt in a build without Qt", {"qt", ":0", nullptr, nullptr, false}, UiBackendKind::Text, true},
        {"text despite a display", {"text", ":0", nullptr, nullptr, true}, UiBackendKind::Text, false},
        {"none despite a display", {"none", ":0", nullptr, nullptr, true}, UiBackendKind::None, false},
        {"a name of no backend", {"gui", ":0", nullptr, nullptr, true}, UiBackendKind::None, true},
        {"names are exact", {"QT", ":0", nullptr, nullptr, true}, UiBackendKind::None, true},
        {"default with a display that does not answer",
         {nullptr, ":0", nullptr, nullptr, true, false},
         UiBackendKind::Text,
         true},
        {"qt with a display that does not answer",
         {"qt", ":0", nullptr, nullptr, true, false},
         UiBackendKind::Text,
         true},
        {"text with a display that does not answer",
         {"text", ":0", nullptr, nullptr, true, false},
         UiBackendKind::Text,
         false},
        {"no Qt in the build: the display is not asked about",
         {nullptr, ":0", nullptr, nullptr, false, false},
         UiBackendKind::Text,
         false},
    };
    for (const ChoiceCase& c : cases) {
        // Names the failing row in the output, since all rows run in one test.
        SCOPED_TRACE(c.name);
        const vcl::UiBackendChoice choice = vcl::ChooseUiBackend(c.environment);
        EXPECT_EQ(choice.kind, c.kind);
        // A notice is expected exactly when c.notice is set, and its text is printed on failure.
        EXPECT_EQ(!choice.notice.empty(), c.notice) << choice.notice;
    }
}

TEST(UiBackendChoice, ANoticeNamesWhatWasAskedFor) {
    // The requested value carries extra bytes after "gui"; the test only requires that the notice
    // quotes the variable with "gui" at the start of its value.
    const vcl::UiBackendChoice choice = vcl::ChooseUiBackend({"gui\x1b[2J", ":0", nullptr, nullptr, true});
    EXPECT_NE(choice.notice.find("PORTAVO_UI=gui"), std::string::npos) << choice.notice;
}

}  // namespace
