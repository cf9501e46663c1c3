// Every window portavo makes, one of each of its window classes and the notification pop-ups it makes per
// notification, can be shown as a window: each has a size, and every control it owns is in it (a control
// made without a parent is drawn by no renderer, and its buttons find no window to close).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "main_window_fixture.h"
#include "shell/forms.h"
#include "vcl/forms.h"

namespace {

class WindowsWalk : public shell_test::MainWindowFixture {
  protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        ASSERT_TRUE(StartProgram());
    }
};

TEST_F(WindowsWalk, EveryWindowOfTheProgramHasASizeAndAllItsControlsInIt) {
    const std::vector<vcl::TForm*> forms = vcl::Application->Forms();
    std::set<std::string> classes;
    for (const vcl::TForm* form : forms) {
        classes.insert(form->WindowClass);
        EXPECT_EQ(vcl::ShowFault(*form), "") << form->Name << " (" << form->WindowClass << ")";
    }
    // One window of each class, all 22 of them, so that the walk misses none.
    EXPECT_EQ(forms.size(), 22U);
    EXPECT_EQ(classes.size(), forms.size());

    // A notification's pop-up is a window of its own, made when it is shown.
    const int slot = MsgBox->ShowMsgBox("Printer is connected", "Printing starts", 0);
    ASSERT_GE(slot, 0);
    const TMsgBox* popup = TMsgBox::ShownIn(slot);
    ASSERT_NE(popup, nullptr);
    EXPECT_NE(popup, MsgBox);
    EXPECT_EQ(vcl::ShowFault(*popup), "");
}

// The check itself, on windows made wrong the two ways it looks for.
TEST_F(WindowsWalk, AWindowOfNoSizeOrWithAControlInNoWindowIsFound) {
    vcl::TForm bare(nullptr, "Bare");
    EXPECT_EQ(vcl::ShowFault(bare), "it has no size (0 x 0)");
    bare.SetBounds(0, 0, 300, 200);
    EXPECT_EQ(vcl::ShowFault(bare), "");
    auto* page = vcl::NewControl<vcl::TPanel>(bare, &bare, "Page", 0, 0, 300, 200);
    auto* field = page->Own<vcl::TEdit>("Field");  // owned by the page, shown nowhere
    EXPECT_EQ(vcl::ShowFault(bare), "its Edit Field has no parent: it is in no window");
    field->SetParent(page);
    EXPECT_EQ(vcl::ShowFault(bare), "");
    // A control that another window shows is not in this one either.
    vcl::TForm other(nullptr, "Other");
    other.SetBounds(0, 0, 100, 100);
    field->SetParent(&other);
    EXPECT_EQ(vcl::ShowFault(bare), "its Edit Field is in another window");
}

}  // namespace
