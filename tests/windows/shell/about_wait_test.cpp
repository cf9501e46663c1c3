// The About window and the close-wait notice: versions as the main window knows them, the build's lines
// hidden when empty, the language's character set on the name labels only.
#include <gtest/gtest.h>

#include <string>

#include "main_window_fixture.h"
#include "shell/win_main.h"

namespace {

// Each test starts with the program already running, and a failed start stops the test in SetUp.
class AboutAndWait : public shell_test::MainWindowFixture {
  protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        ASSERT_TRUE(StartProgram());
    }
};

TEST_F(AboutAndWait, VersionsBeforeAndAfterTheFirstBusBuild) {
    ASSERT_TRUE(MainFm->ProductVersion.empty()) << "no Product Version stored";
    MainFm->DriverVersionText = "1.0.36";
    AboutBox->Show();
    EXPECT_EQ(AboutBox->Caption(), "About Portavo");
    EXPECT_EQ(AboutBox->AppVerLabel->Caption(), "1.80");
    EXPECT_EQ(AboutBox->DriverVerLabel->Caption(), "1.0.36.0") << "no bus built yet";
    EXPECT_EQ(AboutBox->AppVerLabelName->Caption(), "Software Version : ");
    EXPECT_EQ(AboutBox->EmailLabel->Font.Color, vcl::RGB(255, 255, 255));
    // Hidden and shown again so that the second Show reads the fields set below.
    AboutBox->Hide();

    // Once a Product Version is stored, it replaces "1.80", and a four-part driver text is shown
    // as given.
    MainFm->ProductVersion = "2.10";
    MainFm->TcpBusVersion = "4";
    MainFm->DriverVersionText = "1.0.36.4";
    AboutBox->Show();
    EXPECT_EQ(AboutBox->AppVerLabel->Caption(), "2.10");
    EXPECT_EQ(AboutBox->DriverVerLabel->Caption(), "1.0.36.4");
}

TEST_F(AboutAndWait, EmptyBuildLinesAreHidden) {
    // Clearing both build texts hides their labels and name labels, while the e-mail line stays
    // visible.
    AboutBox->BuildTexts.Website.clear();
    AboutBox->BuildTexts.Rights.clear();
    AboutBox->Show();
    EXPECT_FALSE(AboutBox->WebsiteLabel->Visible());
    EXPECT_FALSE(AboutBox->WebsiteLabelName->Visible());
    EXPECT_TRUE(AboutBox->EmailLabel->Visible());
    // The e-mail line does not move up into the hidden website line's space.
    EXPECT_EQ(AboutBox->EmailLabel->Top(), 168) << "the e-mail line keeps its place";
    EXPECT_FALSE(AboutBox->RightsLabel->Visible());
    EXPECT_FALSE(AboutBox->RightsLabel2->Visible());
}

TEST_F(AboutAndWait, KoreanNameLabelsAndAPlainCloseWaitLabel) {
    // The language is set before Show so that the labels take its character set: 129 on the name
    // labels, while the value labels keep 1.
    CurrentLanguage.Set("Korean");
    AboutBox->Show();
    EXPECT_EQ(AboutBox->DriverVerLabelName->Font.Charset, 129);
    EXPECT_EQ(AboutBox->DriverVerLabel->Font.Charset, 1) << "values keep the default set";
    WaitCloseFm->Show();
    EXPECT_EQ(WaitCloseFm->Width(), 380);
    EXPECT_EQ(WaitCloseFm->Label1->Width(), 360);
    EXPECT_EQ(WaitCloseFm->Caption(), "Portavo - Closing");
    EXPECT_EQ(WaitCloseFm->Label1->Caption(), "Please wait until the program terminates correctly !");
    EXPECT_EQ(WaitCloseFm->Label1->Font.Charset, 1);
}

}  // namespace
