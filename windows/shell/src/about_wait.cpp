// The About window and the close-wait notice of the shutdown.
#include "core/lang_strings.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "shell/win_main.h"

namespace {

constexpr const char* kDefaultProductVersion = "1.80";
// The size of the picture, and so of the window: the lines end 16 pixels above its bottom edge.
constexpr int kAboutWidth = 420;
constexpr int kAboutHeight = 200;

// Right-justifies a fixed-width, 16-pixel-high name label so that its text ends at left + width,
// next to its value. For example, the version names at 100 with width 140 end at 240, where
// AppVerLabel and DriverVerLabel start.
void NameLabel(vcl::TLabel* label, int left, int top, int width) {
    label->SetBounds(left, top, width, 16);
    label->AutoSize = false;
    label->Alignment = vcl::TAlignment::taRightJustify;
}

}  // namespace

TWaitCloseFm::TWaitCloseFm(vcl::TComponent* AOwner) : TPortavoWindow(AOwner, "WaitCloseFm", "TWaitCloseFm") {
    Label1 = vcl::NewControl<vcl::TLabel>(*this, this, "Label1", 10, 20, 360, 16);
    // One line with room above and below it.
    SetBounds(0, 0, 380, 56);
    Label1->SetWidth(360);
    Label1->Alignment = vcl::TAlignment::taCenter;
    // The hourglass shows over this notice for as long as it is on screen.
    Cursor = vcl::TCursor::crHourGlass;
    Position = vcl::TPosition::poMainFormCenter;
    OnShow = [this](vcl::TObject*) { FormShow(); };
}

// Runs at each show, so the caption and line follow the language chosen since the last show. Only
// Japanese sets a charset here; other languages leave Label1's charset as it is.
void TWaitCloseFm::FormShow() {
    SetCaption(LangStrings[LangNo("Portavo - Closing")]);
    Label1->SetCaption(LangStrings[LangNo("Please wait until the program terminates correctly !")]);
    if (CurrentLanguage.Get() == "Japanese") {
        Label1->Font.Charset = 128;
    }
}

TAboutBox::TAboutBox(vcl::TComponent* AOwner) : TPortavoWindow(AOwner, "AboutBox", "TAboutBox") {
    // A dialog's frame with its close box, centred on the main window; the picture fills it and the lines
    // stand on the picture.
    BorderStyle = vcl::TFormBorderStyle::bsDialog;
    Position = vcl::TPosition::poMainFormCenter;
    SetBounds(0, 0, kAboutWidth, kAboutHeight);
    MainPanel = vcl::NewControl<vcl::TPanel>(*this, this, "MainPanel", 0, 0, kAboutWidth, kAboutHeight);
    MainPanel->Align = vcl::TAlign::alClient;
    AboutImage =
        vcl::NewControl<vcl::TImage>(*this, MainPanel, "AboutImage", 0, 0, kAboutWidth, kAboutHeight);
    AboutImage->Align = vcl::TAlign::alClient;
    AboutImage->Stretch = true;
    try {
        AboutImage->Picture.LoadFromResourceName("ABOUTBMP");
    } catch (const vcl::Exception&) {
        // A build without the picture shows the labels on the plain panel.
    }
    // The name labels start with no size; NameLabel places them below, once their value labels
    // exist.
    AppVerLabelName = vcl::NewControl<vcl::TLabel>(*this, MainPanel, "AppVerLabelName", 0, 0, 0, 16);
    AppVerLabel = vcl::NewControl<vcl::TLabel>(*this, MainPanel, "AppVerLabel", 240, 35, 160, 16);
    DriverVerLabelName = vcl::NewControl<vcl::TLabel>(*this, MainPanel, "DriverVerLabelName", 0, 0, 0, 16);
    DriverVerLabel = vcl::NewControl<vcl::TLabel>(*this, MainPanel, "DriverVerLabel", 240, 55, 160, 16);
    NameLabel(AppVerLabelName, 100, 35, 140);
    NameLabel(DriverVerLabelName, 100, 55, 140);
    RightsLabel = vcl::NewControl<vcl::TLabel>(*this, MainPanel, "RightsLabel", 60, 96, 340, 16);
    RightsLabel2 = vcl::NewControl<vcl::TLabel>(*this, MainPanel, "RightsLabel2", 60, 120, 340, 16);
    WebsiteLabelName = vcl::NewControl<vcl::TLabel>(*this, MainPanel, "WebsiteLabelName", 0, 0, 0, 16);
    EmailLabelName = vcl::NewControl<vcl::TLabel>(*this, MainPanel, "EmailLabelName", 0, 0, 0, 16);
    // These names end at 150 (60 + 90), and their values start at 155, leaving a 5-pixel gap.
    NameLabel(WebsiteLabelName, 60, 144, 90);
    NameLabel(EmailLabelName, 60, 168, 90);
    WebsiteLabel = vcl::NewControl<vcl::TLabel>(*this, MainPanel, "WebsiteLabel", 155, 144, 240, 16);
    EmailLabel = vcl::NewControl<vcl::TLabel>(*this, MainPanel, "EmailLabel", 155, 168, 240, 16);
    OnShow = [this](vcl::TObject*) { FormShow(); };
}

// Everything is filled in at each show, so the window follows the current language, the build
// texts and MainFm's versions as they are at that moment.
void TAboutBox::FormShow() {
    WebsiteLabel->SetCaption(BuildTexts.Website);
    // An empty website hides both its name and its value, so no bare "Website :" label is left.
    // Email and the rights lines below work the same way.
    WebsiteLabelName->SetVisible(!BuildTexts.Website.empty());
    WebsiteLabel->SetVisible(!BuildTexts.Website.empty());
    EmailLabel->SetCaption(BuildTexts.Email);
    EmailLabelName->SetVisible(!BuildTexts.Email.empty());
    EmailLabel->SetVisible(!BuildTexts.Email.empty());
    for (vcl::TLabel* link : {WebsiteLabel, EmailLabel}) {
        link->Font.Underline = true;
    }

    // Without a main window, or with its ProductVersion empty, the label shows
    // kDefaultProductVersion ("1.80").
    const std::string product = MainFm != nullptr ? MainFm->ProductVersion : std::string();
    AppVerLabel->SetCaption(product.empty() ? kDefaultProductVersion : product);
    std::string driver = MainFm != nullptr ? MainFm->DriverVersionText : std::string();
    // Until a server's bus was built the TCP-bus part of the version is not known yet.
    if (MainFm != nullptr && MainFm->TcpBusVersion.empty() && !driver.empty()) {
        // For example, a driver text of "2.1" with TcpBusVersion still empty is shown as "2.1.0".
        driver += ".0";
    }
    DriverVerLabel->SetCaption(driver);

    SetCaption(LangStrings[LangNo("About Portavo")]);
    AppVerLabelName->SetCaption(LangStrings[LangNo("Software Version : ")]);
    DriverVerLabelName->SetCaption(LangStrings[LangNo("Driver Version : ")]);
    WebsiteLabelName->SetCaption(LangStrings[LangNo("Website : ")]);
    EmailLabelName->SetCaption(LangStrings[LangNo("Email : ")]);
    RightsLabel2->SetCaption(LangStrings[LangNo("All Rights Reserved.")]);
    // Only the four translated name labels take the language's charset. The value labels keep
    // theirs, since they show build texts and numbers rather than language strings.
    const int charset = LanguageCharset(CurrentLanguage.Get());
    for (vcl::TLabel* name : {AppVerLabelName, DriverVerLabelName, WebsiteLabelName, EmailLabelName}) {
        name->Font.Charset = charset;
    }
    RightsLabel->SetCaption(BuildTexts.Rights);
    RightsLabel->SetVisible(!BuildTexts.Rights.empty());
    // RightsLabel2 is hidden with RightsLabel when Rights is empty, even though its own text comes
    // from the language file.
    RightsLabel2->SetVisible(!BuildTexts.Rights.empty());
    for (vcl::TLabel* label : {AppVerLabelName, AppVerLabel, DriverVerLabelName, DriverVerLabel, RightsLabel,
                               RightsLabel2, WebsiteLabelName, WebsiteLabel, EmailLabelName, EmailLabel}) {
        // All text is white so that it stands out on the picture behind it.
        label->Font.Color = vcl::RGB(255, 255, 255);
    }
}
