#pragma once
// Forms, the application object, window messages, modal runs and message boxes.
//
// One TApplication lives per program (the global `Application` points to it); it makes the runtime's
// MessageLoop when none exists, so the thread that makes it is the UI thread. Everything here runs on that
// thread except PostMessage and the message boxes, which any thread may call.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vcl/actions_menus.h"
#include "vcl/controls.h"
#include "vcl/ui_backend.h"

namespace runtime {
class MessageLoop;
}

namespace vcl {

// Window messages the product handles.
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUERYENDSESSION = 0x0011;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_CLOSE = 0xF060;
inline constexpr WPARAM SC_RESTORE = 0xF120;

struct TMessage {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};

// Modal results and message-box answers.
inline constexpr int mrNone = 0;
inline constexpr int mrOk = 1;
inline constexpr int mrCancel = 2;
inline constexpr int mrAbort = 3;
inline constexpr int mrRetry = 4;
inline constexpr int mrIgnore = 5;
inline constexpr int mrYes = 6;
inline constexpr int mrNo = 7;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_YESNOCANCEL = 0x3;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_ICONSTOP = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
inline constexpr UINT MB_DEFBUTTON2 = 0x100;

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : unsigned {
    mbYes = 1,
    mbNo = 2,
    mbOK = 4,
    mbCancel = 8,
    mbAbort = 16,
    mbRetry = 32,
    mbIgnore = 64
};
using TMsgDlgButtons = unsigned;

enum class TWindowState { wsNormal = 0, wsMinimized = 1, wsMaximized = 2 };
enum class TPosition { poDesigned, poDefault, poScreenCenter, poMainFormCenter };
enum class TCloseAction { caNone, caHide, caFree, caMinimize };
// The frame of a form's window, and whether it stays above the others; renderers draw them.
enum class TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum class TFormStyle { fsNormal, fsStayOnTop };

using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

class TApplication;

class TForm : public TWinControl {
  public:
    explicit TForm(TComponent* AOwner = nullptr, std::string AName = {});
    ~TForm() override;
    std::string KindName() const override { return "Form"; }

    // The window class seen by window searches; a product form sets its class name.
    std::string WindowClass = "TForm";

    TNotifyEvent OnCreate;
    TNotifyEvent OnShow;
    TNotifyEvent OnHide;
    TCloseEvent OnClose;
    TCloseQueryEvent OnCloseQuery;

    // Visible changes run OnShow / OnHide; a form that shows is first placed by its Position.
    void SetVisible(bool v) override;
    // The close request: OnCloseQuery, then OnClose; the main form's close ends the application, any other
    // form is hidden. On a modal form it only sets the modal result to mrCancel.
    void Close();
    bool CloseQuery();

    // Shows the form modally and returns its modal result once something sets it (a button, code, a
    // scripted answer in tests). An application's termination ends the run with mrCancel.
    int ShowModal();
    int ModalResult() const { return modal_result_; }
    void SetModalResult(int r);
    bool IsModal() const { return modal_; }

    TWindowState WindowState() const { return window_state_; }
    void SetWindowState(TWindowState s) { window_state_ = s; }
    // Where the form goes each time it is shown: where its bounds say (poDesigned, poDefault), centred on the
    // screen's work area, or centred over the main form while that shows.
    TPosition Position = TPosition::poDefault;
    TFormBorderStyle BorderStyle = TFormBorderStyle::bsSizeable;
    TFormStyle FormStyle = TFormStyle::fsNormal;

    TMainMenu* Menu = nullptr;
    TWinControl* ActiveControl = nullptr;
    TIcon Icon;

    // Delivers a message now, through WndProc (the hook a form overrides), Dispatch and DefaultHandler.
    LRESULT Perform(UINT Msg, WPARAM WParam, LPARAM LParam);
    virtual void WndProc(TMessage& Message);
    virtual void Dispatch(TMessage& Message);
    virtual void DefaultHandler(TMessage& Message);

    // Runs OnCreate; the application calls it once the form is made.
    void DoCreate();

  private:
    void PlaceByPosition();
    int modal_result_ = mrNone;
    bool modal_ = false;
    TWindowState window_state_ = TWindowState::wsNormal;
};

// What keeps a form from being shown as a window, or empty when nothing does: a form of no size (a window of
// one pixel that a user cannot see, let alone close), or a control it owns that sits in no window (made
// without a parent: no renderer draws it, and its buttons find no form to close). Renderers refuse such a
// form; tests walk the program's forms with it.
std::string ShowFault(const TForm& form);

// A message as the application's loop takes it from the queue, before it reaches its window.
struct tagMSG {
    HWND hwnd = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};
using TMessageEvent = std::function<void(tagMSG& Msg, bool& Handled)>;

// Queues a message for a window of this process, or for the application's window (which only
// TApplication::OnMessage sees); any thread. False when no such window exists.
bool PostMessage(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);
// Delivers at once on the UI thread (from another thread: through Synchronize).
LRESULT SendMessage(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);
TForm* FindForm(HWND Wnd);

// What shows modal windows and message boxes. The default host (headless) answers every message box with
// its default button and runs a modal window's loop until its result is set; tests install a script
// (vcl/ui_script.h).
struct MessageBoxRequest {
    std::string Text;
    std::string Caption;
    UINT Flags = MB_OK;
};
class UiHost {
  public:
    virtual ~UiHost() = default;
    // On the UI thread. Returns an ID* answer.
    virtual int MessageBox(const MessageBoxRequest& request) = 0;
    // On the UI thread, with the form shown and modal. Returns once the form's modal result is set (or the
    // application terminates).
    virtual void RunModal(TForm& form) = 0;
    // On the UI thread: every message box open now returns EndedAnswer of its buttons, as when the user
    // closes it. A host whose boxes never wait has nothing to end.
    virtual void EndMessageBoxes() {}
};
// Installs a host; returns the one it replaces (nullptr: the default). Not thread-safe against running boxes.
UiHost* SetUiHost(UiHost* host);
// The forms in their modal runs, the outermost first (UI thread only).
std::vector<TForm*> ModalForms();
// The answer a box gives when nobody chooses: its default button.
int DefaultAnswer(UINT flags);
// The answer of a box closed without a choice (Esc, the close box, an end of the program): Cancel where it
// has one, No where it asks Yes or No, else OK. Never a Yes.
int EndedAnswer(UINT flags);
// Message boxes open on the UI thread now (UI thread only).
int OpenMessageBoxes();
// Whether a modal window or a message box runs now (UI thread only).
bool ModalRunning();
// Ends every modal run as the user would close it: each modal form as its close box does (the result Cancel,
// through its close query and close), each open message box with EndedAnswer. Their loops return innermost
// first, each as soon as the code it runs under has returned. UI thread only.
void EndModalRuns();

using TExceptionEvent = std::function<void(TObject* Sender, const std::exception& E)>;

// What a hint is about to show; an OnShowHint handler may change it or forbid it.
struct THintInfo {
    TControl* HintControl = nullptr;
    TColor HintColor = RGB(255, 255, 225);
    int ReshowTimeout = 0;
    int HideTimeout = 2500;
};
using TShowHintEvent = std::function<void(std::string& HintStr, bool& CanShow, THintInfo& HintInfo)>;

// The shown hint: its text and settings after the application's OnShowHint.
struct TShownHint {
    bool Shown = false;
    std::string Text;
    THintInfo Info;
};

class TApplication : public TComponent {
  public:
    TApplication();
    ~TApplication() override;

    const std::string& Title() const { return title_; }
    void SetTitle(std::string t);
    // The hidden application window: class "TApplication", its caption the title until changed alone.
    HWND Handle() const;
    const std::string& WindowCaption() const { return window_caption_; }
    void SetWindowCaption(std::string c) { window_caption_ = std::move(c); }
    bool WindowVisible = true;

    TIcon Icon;
    bool ShowMainForm = true;
    TForm* MainForm() const { return main_form_; }
    const std::vector<TForm*>& Forms() const { return forms_; }

    // Makes a form owned by the application; the first one becomes the main form once its OnCreate ran.
    // `ref` is set before OnCreate runs.
    template <class T>
    void CreateForm(T*& ref) {
        auto made = std::make_unique<T>(this);
        ref = made.get();
        owned_forms_.push_back(std::move(made));
        Adopt(ref);
    }

    // Shows the main form and runs the message loop until Terminate. An exception escaping a handler goes to
    // HandleException and the loop goes on.
    void Run();
    // Ends Run and every modal run; a nested message loop returns first, so the end happens in the outermost.
    void Terminate();
    bool Terminated() const { return terminated_; }
    void ProcessMessages();

    TShowHintEvent OnShowHint;
    // The hint of a control under the mouse: its Hint when ShowHint is on and the text is not empty, passed
    // through OnShowHint.
    TShownHint ShowHintFor(TControl& control);

    TExceptionEvent OnException;
    // Sees every posted message first; Handled keeps it from its window.
    TMessageEvent OnMessage;
    void HandleException(const std::exception& E);
    // The exception dialog: the message in a box with a stop icon, captioned with the title.
    void ShowException(const std::exception& E);

    // Message boxes; callable from any thread (the box itself runs on the UI thread).
    int MessageBox(const std::string& Text, const std::string& Caption, UINT Flags = MB_OK);
    int MessageDlg(const std::string& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int HelpCtx = 0);

    runtime::MessageLoop& Loop() { return *loop_; }
    // The backend chosen when the application was made (vcl/ui_backend.h); the Qt one lives as long as it.
    UiBackendKind BackendKind() const { return backendKind_; }
    UiBackend* Backend() const { return backend_.get(); }

  private:
    friend class TForm;
    void Adopt(TForm* form);
    void RemoveForm(TForm* form);

    std::string title_;
    std::string window_caption_;
    TForm* main_form_ = nullptr;
    std::vector<TForm*> forms_;
    std::atomic<bool> terminated_{false};
    std::unique_ptr<runtime::MessageLoop> own_loop_;
    runtime::MessageLoop* loop_ = nullptr;
    HWND handle_ = 0;
    std::vector<std::unique_ptr<TForm>> owned_forms_;  // after the loop: destroyed before it
    UiBackendKind backendKind_ = UiBackendKind::None;
    std::unique_ptr<UiBackend> backend_;  // after the forms: destroyed before them
};

// The application while one lives, else nullptr.
extern TApplication* Application;

// Runs `call` as the library runs a handler: an escaping exception goes to Application->HandleException.
void Guarded(const std::function<void()>& call);

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_RESTORE = 9;
// Shows or hides the application's window or a form. False for an unknown window.
bool ShowWindow(HWND Wnd, int CmdShow);
bool SetForegroundWindow(HWND Wnd);
HWND GetForegroundWindow();
// The system's double-click time in milliseconds (fixed).
inline constexpr unsigned GetDoubleClickTime() {
    return 500;
}
// The mouse position in screen coordinates: where the last input of vcl/input.h happened (a control's client
// point plus the left and top edges of it and its parents).
TPoint CursorPos();
void SetCursorPos(TPoint p);
// The desktop without the taskbar, in screen coordinates (SPI_GETWORKAREA fills a TRect). Tests set it.
inline constexpr UINT SPI_GETWORKAREA = 0x0030;
bool SystemParametersInfo(UINT Action, UINT Param, void* PvParam, UINT WinIni);
void SetWorkArea(const TRect& area);

// Message boxes through the application (any thread).
void ShowMessage(const std::string& Msg);
int MessageDlg(const std::string& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int HelpCtx = 0);

// The command line: ParamStr(0) is the program's path, ParamCount the number of parameters after it.
void SetCommandLine(int argc, const char* const* argv);
void SetCommandLine(std::vector<std::string> args);
int ParamCount();
std::string ParamStr(int index);

}  // namespace vcl
