#include "shell/win_main.h"

#include <exception>
#include <memory>

#include "core/lang_strings.h"
#include "link/reg_function.h"
#include "runtime/notice.h"
#include "runtime/trace.h"
#include "vcl/forms.h"
#include "win/single_instance.h"

CreateFormsFunction EntryCreateForms = nullptr;

namespace {

constexpr std::string_view kEnglish = "English";
constexpr std::string_view kMiniParameter = "-mini";

// A copy started while another runs: hands the activation to the running copy and ends before any window
// exists.
void ActivateRunningCopy(vcl::TApplication& app, const std::string& title) {
    // This copy's own application window must not be found as the running one.
    app.SetWindowCaption({});
    // Said on standard error too: a start that shows nothing would otherwise look like a failure.
    if (win::SendActivation(title)) {
        runtime::Notice("already running: brought it forward");
    } else {
        DebugLog("WinMain : another copy holds the instance but does not answer; ending");
        runtime::Notice("already running, but the running copy does not answer; ending");
    }
}

void EndAtOnce(vcl::TApplication& app) {
    app.ShowMainForm = false;
    app.Terminate();
}

// The main window asked to show itself out of the tray: the main form when it is the program's main window,
// else every main window of the program whose caption carries the title.
void PostActivation(vcl::TApplication& app, vcl::TForm& main) {
    const auto post = [](vcl::TForm& form) {
        vcl::PostMessage(form.Handle(), win::kActivationMessage, win::kActivationWParam,
                         win::kActivationLParam);
    };
    if (main.WindowClass == "TMainFm") {
        post(main);
        return;
    }
    for (vcl::TForm* form : app.Forms()) {
        if (form->WindowClass == "TMainFm" && form->Caption().find(kLiteralAppTitle) != std::string::npos) {
            post(*form);
        }
    }
}

}  // namespace

void CheckLanguageSetting() {
    std::string language;
    RegReadString(win::HKEY_CURRENT_USER, kRegProgramKey, "Language", language);
    if (!IsUserLanguage(language)) {
        std::string machine;
        RegReadString(win::HKEY_LOCAL_MACHINE, kRegProgramKey, "Language", machine);
        if (!IsMachineLanguage(machine)) {
            RegWriteString(win::HKEY_LOCAL_MACHINE, kRegProgramKey, "Language", kEnglish, true, false);
        }
        language = kEnglish;
        RegWriteString(win::HKEY_CURRENT_USER, kRegProgramKey, "Language", kEnglish, true, false);
    }
    CurrentLanguage.Set(language);
}

bool AutoRunSwitchedOff() {
    for (int i = 1; i <= vcl::ParamCount(); ++i) {
        if (vcl::ParamStr(i) == kMiniParameter) {
            std::string autoRun;
            RegReadString(win::HKEY_CURRENT_USER, kRegProgramKey, "AutoRun Check", autoRun);
            return autoRun == "0";
        }
    }
    return false;
}

void BringRunningCopyForward() {
    vcl::TApplication* app = vcl::Application;
    if (app == nullptr || app->MainForm() == nullptr) {
        return;  // the windows are still being made; the user sees them come up anyway
    }
    vcl::TForm& main = *app->MainForm();
    // A main window in the tray is hidden, whatever state it had when it went there; only it knows how to
    // come back out, so it is asked rather than shown from here.
    if (!main.Visible()) {
        PostActivation(*app, main);
    } else if (main.WindowState() == vcl::TWindowState::wsMinimized) {
        vcl::ShowWindow(main.Handle(), vcl::SW_RESTORE);
    } else {
        vcl::SetForegroundWindow(main.Handle());
    }
    vcl::SetForegroundWindow(app->Handle());
}

EntryOutcome RunEntry() {
    std::unique_ptr<vcl::TApplication> ownApplication;
    if (vcl::Application == nullptr) {
        ownApplication = std::make_unique<vcl::TApplication>();
    }
    vcl::TApplication& app = *vcl::Application;
    const std::string title(kLiteralAppTitle);

    app.SetTitle(title);
    CheckLanguageSetting();
    AppTitle.Set(title);
    app.SetTitle(AppTitle.Get());

    if (win::InstanceMutex::Exists(title)) {
        ActivateRunningCopy(app, title);
        EndAtOnce(app);
        return EntryOutcome::kSecondCopy;
    }
    if (AutoRunSwitchedOff()) {
        DebugLog("WinMain : started at logon while automatic start is off; ending");
        EndAtOnce(app);
        return EntryOutcome::kAutoRunSwitchedOff;
    }

    win::InstanceMutex mutex;
    if (!mutex.Create(title)) {
        // Two starts at the same moment both pass the test above; the one that loses the mutex is the second.
        if (win::InstanceMutex::Exists(title)) {
            ActivateRunningCopy(app, title);
            EndAtOnce(app);
            return EntryOutcome::kSecondCopy;
        }
        DebugLog("WinMain : no single-instance lock can be had; running without it");
    }
    win::ActivationListener listener;
    if (mutex.Held() && !listener.Start(title, [] { BringRunningCopyForward(); })) {
        DebugLog("WinMain : a second start cannot reach this copy");
    }

    try {
        if (EntryCreateForms != nullptr) {
            EntryCreateForms();
        }
        // Without a main window nothing could ever end the loop.
        if (app.MainForm() != nullptr || app.Terminated()) {
            app.Run();
        } else {
            DebugLog("WinMain : no main window was created; ending");
        }
    } catch (const std::exception& e) {
        app.ShowException(e);
    } catch (...) {
        app.ShowException(vcl::Exception(""));
    }

    listener.Stop();
    mutex.Release();
    return EntryOutcome::kRan;
}

int WinMain(void*, void*, char*, int) {
    // Lines of this program stand out among other programs' debugger output by this prefix.
    runtime::SetDebugPrintPrefix("Pv:");
    RunEntry();
    return 0;
}
