/*
 * Emulates a window system in memory: forms register under handles from NewHandle, and messages
 * posted or sent to a handle are looked up in that registry and run through Perform, WndProc,
 * Dispatch and DefaultHandler on the message loop's thread. Modal runs and message boxes share
 * UI-thread state (a stack of modal forms, a count of open boxes and an ending flag), so
 * EndModalRuns can end them innermost first while each returning run wakes the one around it.
 * Boxes and modal loops go to an installed UiHost, or else to a headless one that logs and gives
 * the default answer. The single TApplication owns or borrows the loop, adopts forms, makes the
 * first adopted one the main form and terminates when that form closes.
 */
#include "vcl/forms.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "internal.h"
#include "runtime/message_loop.h"
#include "runtime/notice.h"
#include "runtime/trace.h"
#include "vcl/desktop_windows.h"
#include "vcl/text_input.h"
#include "vcl/ui_backend.h"

namespace vcl {

namespace {
// The screen's area that windows may take (the desktop without its task bar).
TRect g_work_area{0, 0, 1920, 1040};
}  // namespace

// Set by the TApplication constructor and cleared at the end of its destructor; while it is null
// the functions here fall back to logging and skip every loop call.
TApplication* Application = nullptr;

namespace {

// Every access to the handle registry below holds this mutex.
std::mutex g_windows_mu;
std::map<HWND, TForm*> g_windows;
// NewHandle hands out 0x10, 0x12, 0x14 and so on, so no form gets 0, which g_foreground and
// PostMessage treat as no window.
std::atomic<HWND> g_next_handle{0x10};
// Raw pointer that ForgetFocus must clear before the control it names goes away.
TWinControl* g_focus = nullptr;
std::vector<TForm*> g_modal_stack;  // UI thread only
int g_open_boxes = 0;               // UI thread only
// Set by EndModalRuns until no modal run is left: each run that returns makes the loop of the one around it
// look again, so that an ended outer run does not wait for its loop's next message.
bool g_ending = false;  // UI thread only

// Runs whenever a modal run or a box returns: while ending, if a run or box is still open it quits
// the loop so the enclosing loop returns and looks at its own state; once none is left the flag
// clears.
void EndingLooksAgain() {
    if (!g_ending) {
        return;
    }
    if (g_open_boxes == 0 && g_modal_stack.empty()) {
        g_ending = false;
    } else if (Application != nullptr) {
        Application->Loop().Quit();
    }
}

// 0 until SetForegroundWindow accepts a handle.
std::atomic<HWND> g_foreground{0};
// The simulated mouse position; only SetCursorPos moves it.
TPoint g_cursor;

std::mutex g_args_mu;
std::vector<std::string> g_args;

class HeadlessHost : public UiHost {
  public:
    int MessageBox(const MessageBoxRequest& request) override {
        DebugLog("MessageBox [" + request.Caption + "] " + request.Text);
        // Answers as if the user pressed the box's default button, so headless runs never block on
        // a box.
        return DefaultAnswer(request.Flags);
    }
    void RunModal(TForm& form) override {
        if (Application == nullptr) {
            return;
        }
        // The loop returns on each Quit, whether from this form's result, another run's or a
        // termination; the condition decides whether to run it again, and Guarded keeps a
        // handler's exception from ending the modal run.
        while (form.ModalResult() == mrNone && !Application->Terminated()) {
            Guarded([] { Application->Loop().Run(); });
        }
    }
};

HeadlessHost g_headless;
std::atomic<UiHost*> g_host{nullptr};

// The atomic is read on each call, so a host swapped in by SetUiHost takes effect at the next box
// or modal run.
UiHost& Host() {
    UiHost* h = g_host.load();
    return h != nullptr ? *h : g_headless;
}

void HandleAny(std::exception_ptr error) {
    try {
        // Rethrown only to tell std::exception apart from any other thrown object.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (Application != nullptr) {
            Application->HandleException(e);
        } else {
            DebugLog(std::string("unhandled exception: ") + e.what());
        }
    } catch (...) {
        // An object that is not an exception is shown as one with an empty message.
        const Exception empty("");
        if (Application != nullptr) {
            Application->HandleException(empty);
        } else {
            DebugLog("unhandled exception");
        }
    }
}

int ShowBox(const MessageBoxRequest& request) {
    // Returned as is only if show never runs.
    int answer = IDCANCEL;
    const auto show = [&] {
        ++g_open_boxes;
        // Its destructor lowers the count and wakes an ending outer run even when the host's
        // MessageBox throws.
        struct Closed {
            ~Closed() {
                --g_open_boxes;
                EndingLooksAgain();
            }
        } closed;
        answer = Host().MessageBox(request);
    };
    runtime::MessageLoop* loop = runtime::MessageLoop::Current();
    // The box counter is UI-thread state, so the box runs here when there is no loop or this is
    // its thread, and otherwise is handed to the loop thread through runtime::Synchronize.
    if (loop == nullptr || loop->IsLoopThread()) {
        show();
    } else {
        runtime::Synchronize(show);
    }
    return answer;
}

}  // namespace

namespace detail {

HWND NewHandle() {
    // fetch_add returns the value before the step: the first call gives 0x10, the next 0x12.
    return g_next_handle.fetch_add(2);
}

void RegisterForm(HWND wnd, TForm* form) {
    std::lock_guard lock(g_windows_mu);
    // A second registration under the same handle replaces the first.
    g_windows[wnd] = form;
}

void UnregisterForm(HWND wnd) {
    std::lock_guard lock(g_windows_mu);
    g_windows.erase(wnd);
}

void ForgetFocus(const TWinControl* control) {
    if (g_focus == control) {
        g_focus = nullptr;
    }
}

TWinControl* FocusedControl() {
    return g_focus;
}

// Example: moving focus from Edit1 to Edit2, both in Panel1 on Form1, gives the chains [Edit1,
// Panel1, Form1] and [Edit2, Panel1, Form1]; only Edit1 gets OnExit and only Edit2 gets OnEnter,
// while the shared Panel1 and Form1 get neither.
void SetFocusedControl(TWinControl* control) {
    TWinControl* const before = g_focus;
    if (before == control) {
        return;
    }
    // The chains from each control up to its window; what only the old chain holds is left (innermost
    // first), what only the new one holds is entered (outermost first).
    auto chain = [](TWinControl* c) {
        std::vector<TWinControl*> out;
        for (; c != nullptr; c = c->Parent()) {
            out.push_back(c);
        }
        return out;
    };
    const std::vector<TWinControl*> left = chain(before);
    const std::vector<TWinControl*> entered = chain(control);
    auto holds = [](const std::vector<TWinControl*>& v, TWinControl* c) {
        return std::find(v.begin(), v.end(), c) != v.end();
    };
    // Set before any handler runs, so OnExit and OnEnter handlers reading FocusedControl already
    // see the new control.
    g_focus = control;
    for (TWinControl* c : left) {
        if (!holds(entered, c) && c->OnExit) {
            c->OnExit(c);
        }
    }
    // Reverse order of the chain, which was built innermost first, so the window's side is entered
    // before the control itself.
    for (auto it = entered.rbegin(); it != entered.rend(); ++it) {
        if (!holds(left, *it) && (*it)->OnEnter) {
            (*it)->OnEnter(*it);
        }
    }
}

// A copy taken under the lock, in ascending handle order.
std::vector<TForm*> AllForms() {
    std::lock_guard lock(g_windows_mu);
    std::vector<TForm*> forms;
    forms.reserve(g_windows.size());
    for (const auto& [wnd, form] : g_windows) {
        forms.push_back(form);
    }
    return forms;
}

TForm* FormOf(TControl* control) {
    // The control itself counts, so a form passed in is its own form.
    for (TControl* c = control; c != nullptr; c = c->Parent()) {
        if (auto* form = dynamic_cast<TForm*>(c); form != nullptr) {
            return form;
        }
    }
    return nullptr;
}

}  // namespace detail

int DefaultAnswer(UINT flags) {
    // The low four bits select the button set. Example: MB_YESNO | MB_DEFBUTTON2 gives IDNO; a set
    // not listed below gives IDOK.
    const UINT buttons = flags & 0xF;
    const bool second = (flags & MB_DEFBUTTON2) != 0;
    switch (buttons) {
        case MB_OKCANCEL:
            return second ? IDCANCEL : IDOK;
        case MB_YESNO:
        case MB_YESNOCANCEL:
            return second ? IDNO : IDYES;
        default:
            return IDOK;
    }
}

// The answer for a box that was ended rather than answered: the cancelling choice of each button
// set.
int EndedAnswer(UINT flags) {
    switch (flags & 0xF) {
        case MB_OKCANCEL:
        case MB_YESNOCANCEL:
            return IDCANCEL;
        case MB_YESNO:
            return IDNO;
        default:
            return IDOK;
    }
}

int OpenMessageBoxes() {
    return g_open_boxes;
}

bool ModalRunning() {
    return g_open_boxes > 0 || !g_modal_stack.empty();
}

void EndModalRuns() {
    if (!ModalRunning()) {
        return;
    }
    // Read by EndingLooksAgain, which clears it once no run or box is left.
    g_ending = true;
    // Innermost first; a form's close query may keep it open, as it may keep the user's close.
    const std::vector<TForm*> forms = g_modal_stack;
    for (auto it = forms.rbegin(); it != forms.rend(); ++it) {
        (*it)->Close();
    }
    if (g_open_boxes > 0) {
        // Boxes are closed by the host, which holds them.
        Host().EndMessageBoxes();
    }
}

UiHost* SetUiHost(UiHost* host) {
    // Returns the previous host so a caller can restore it; passing null returns to the headless
    // host.
    return g_host.exchange(host);
}

void Guarded(const std::function<void()>& call) {
    // No exception leaves this call: each goes to HandleAny.
    try {
        call();
    } catch (...) {
        HandleAny(std::current_exception());
    }
}

// ---- forms

TForm::TForm(TComponent* AOwner, std::string AName) : TWinControl(AOwner, std::move(AName)) {
    // The base setter, so neither placement nor OnShow runs during construction.
    TControl::SetVisible(false);
    detail::RegisterForm(Handle(), this);
}

TForm::~TForm() {
    detail::UnregisterForm(Handle());
    // A form destroyed while still on the modal stack is dropped from it here.
    g_modal_stack.erase(std::remove(g_modal_stack.begin(), g_modal_stack.end(), this), g_modal_stack.end());
    if (Application != nullptr) {
        Application->RemoveForm(this);
    }
}

void TForm::SetVisible(bool v) {
    // Only a real change goes on, so OnShow and OnHide fire once per change.
    if (v == Visible()) {
        return;
    }
    if (v) {
        // Placed before it becomes visible, so it first shows in its final position.
        PlaceByPosition();
    }
    TControl::SetVisible(v);
    if (v && OnShow) {
        OnShow(this);
    } else if (!v && OnHide) {
        OnHide(this);
    }
}

void TForm::PlaceByPosition() {
    // Centred over the main window while it shows (a hidden or minimised one is no place to be), else over
    // the screen's work area; in whole pixels, never off its top-left corner.
    TRect over = g_work_area;
    if (Position == TPosition::poMainFormCenter) {
        const TForm* main = Application != nullptr ? Application->MainForm() : nullptr;
        if (main != nullptr && main != this && main->Visible() &&
            main->WindowState() != TWindowState::wsMinimized) {
            over = {main->Left(), main->Top(), main->Left() + main->Width(), main->Top() + main->Height()};
        }
    } else if (Position != TPosition::poScreenCenter) {
        return;
    }
    // Example: with the 0,0,1920,1040 work area and an 800 x 600 form, left = 0 + (1920 - 800) / 2
    // = 560 and top = (1040 - 600) / 2 = 220; a form 2000 wide gives -40, raised to 0.
    const int left = std::max(g_work_area.Left, over.Left + (over.Right - over.Left - Width()) / 2);
    const int top = std::max(g_work_area.Top, over.Top + (over.Bottom - over.Top - Height()) / 2);
    SetBounds(left, top, Width(), Height());
}

bool TForm::CloseQuery() {
    // True unless an OnCloseQuery handler clears it.
    bool can_close = true;
    if (OnCloseQuery) {
        OnCloseQuery(this, can_close);
    }
    return can_close;
}

void TForm::Close() {
    // A modal form only records the cancel result here; its close query and OnClose run in
    // ShowModal after its loop returns.
    if (modal_) {
        SetModalResult(mrCancel);
        return;
    }
    if (!CloseQuery()) {
        return;
    }
    const bool main = Application != nullptr && Application->MainForm() == this;
    // The main form is freed by default and any other form hidden; OnClose may change the action,
    // and caNone keeps the window open.
    TCloseAction action = main ? TCloseAction::caFree : TCloseAction::caHide;
    if (OnClose) {
        OnClose(this, action);
    }
    if (action == TCloseAction::caNone) {
        return;
    }
    if (main) {
        // For the main form any action other than caNone ends the program, caHide and caMinimize
        // included.
        Application->Terminate();
    } else if (action == TCloseAction::caMinimize) {
        SetWindowState(TWindowState::wsMinimized);
    } else {
        // Windows of this program are never destroyed while it runs: a freed one is hidden.
        Hide();
    }
}

void TForm::SetModalResult(int r) {
    modal_result_ = r;
    // Only a result on a running modal form quits the loop, so ShowModal's RunModal returns and
    // looks at it; on any other form the value is only stored.
    if (modal_ && r != mrNone && Application != nullptr) {
        Application->Loop().Quit();
    }
}

std::vector<TForm*> ModalForms() {
    // A copy, outermost run first.
    return g_modal_stack;
}

int TForm::ShowModal() {
    // Precondition: the form is neither visible nor already modal; otherwise EInvalidOperation is
    // thrown.
    if (modal_ || Visible()) {
        throw EInvalidOperation("Cannot make a visible window modal");
    }
    modal_ = true;
    modal_result_ = mrNone;
    g_modal_stack.push_back(this);
    struct EndModal {
        TForm& form;
        // Runs on every way out of ShowModal, exceptions from RunModal or the handlers included,
        // so the modal flag and the stack never keep a finished run.
        ~EndModal() {
            form.modal_ = false;
            g_modal_stack.erase(std::remove(g_modal_stack.begin(), g_modal_stack.end(), &form),
                                g_modal_stack.end());
            // A result set for an outer modal run, or a termination, while this one ran: the outer loop
            // has to look again.
            const bool terminated = Application != nullptr && Application->Terminated();
            const bool outer_done = !g_modal_stack.empty() && g_modal_stack.back()->modal_result_ != mrNone;
            if ((terminated || outer_done) && Application != nullptr) {
                Application->Loop().Quit();
            }
            // During EndModalRuns this also wakes the next run or box out, which may be the one
            // this run was keeping waiting.
            EndingLooksAgain();
        }
    } end{*this};
    SetVisible(true);
    for (;;) {
        Host().RunModal(*this);
        const bool terminated = Application != nullptr && Application->Terminated();
        if (modal_result_ == mrNone) {
            // A run the host returned without a result reports mrCancel.
            modal_result_ = mrCancel;
        }
        TCloseAction action = TCloseAction::caNone;
        // A vetoed close query or an OnClose that sets caNone keeps the form open and runs its
        // loop again; a termination ends the run despite the veto.
        if (CloseQuery()) {
            action = TCloseAction::caHide;
            if (OnClose) {
                OnClose(this, action);
            }
        }
        if (action != TCloseAction::caNone || terminated) {
            break;
        }
        // Cleared again so the next RunModal waits for a new result instead of returning at once.
        modal_result_ = mrNone;
    }
    SetVisible(false);
    return modal_result_;
}

LRESULT TForm::Perform(UINT Msg, WPARAM WParam, LPARAM LParam) {
    // Result starts at 0 and stays 0 unless a handler sets it; here only WM_QUERYENDSESSION does.
    TMessage m{Msg, WParam, LParam, 0};
    WndProc(m);
    return m.Result;
}

void TForm::WndProc(TMessage& Message) {
    Dispatch(Message);
}

void TForm::Dispatch(TMessage& Message) {
    DefaultHandler(Message);
}

void TForm::DefaultHandler(TMessage& Message) {
    switch (Message.Msg) {
        case WM_CLOSE:
            Close();
            break;
        case WM_SYSCOMMAND:
            // The low four bits of a system command are masked off before the command is compared.
            if ((Message.WParam & 0xFFF0) == SC_CLOSE) {
                Close();
            } else if ((Message.WParam & 0xFFF0) == SC_MINIMIZE) {
                SetWindowState(TWindowState::wsMinimized);
            } else if ((Message.WParam & 0xFFF0) == SC_RESTORE) {
                SetWindowState(TWindowState::wsNormal);
            }
            break;
        case WM_QUERYENDSESSION:
            // 1 lets the session end; 0 refuses because the close query vetoed it.
            Message.Result = CloseQuery() ? 1 : 0;
            break;
        default:
            break;
    }
}

namespace {

// The first control that `owner` owns, directly or through the components it owns, that is not inside
// `form`; nullptr when there is none.
const TControl* OutsideControl(const TComponent& owner, const TForm& form) {
    // Depth-first over owned components; forms are skipped as candidates but the components they
    // own are still searched.
    for (std::size_t i = 0; i < owner.ComponentCount(); ++i) {
        const TComponent* c = owner.Components(i);
        if (const auto* control = dynamic_cast<const TControl*>(c);
            control != nullptr && dynamic_cast<const TForm*>(c) == nullptr) {
            const TControl* up = control;
            // Climbs parents until it meets the form; reaching null means the control lies outside
            // it.
            while (up != nullptr && up != &form) {
                up = up->Parent();
            }
            if (up == nullptr) {
                return control;
            }
        }
        if (const TControl* outside = OutsideControl(*c, form); outside != nullptr) {
            return outside;
        }
    }
    return nullptr;
}

}  // namespace

// An empty string means no fault was found; the size is checked first. Example: a 0 x 300 form
// gives "it has no size (0 x 300)".
std::string ShowFault(const TForm& form) {
    if (form.Width() <= 0 || form.Height() <= 0) {
        return "it has no size (" + std::to_string(form.Width()) + " x " + std::to_string(form.Height()) +
               ")";
    }
    if (const TControl* outside = OutsideControl(form, form); outside != nullptr) {
        const std::string what = "its " + outside->KindName() + " " + outside->Name;
        // A control with no parent at all is told apart from one placed in some other window.
        return outside->Parent() == nullptr ? what + " has no parent: it is in no window"
                                            : what + " is in another window";
    }
    return {};
}

void TForm::DoCreate() {
    if (OnCreate) {
        // Guarded, so a failing OnCreate is reported and the form is still adopted.
        Guarded([this] { OnCreate(this); });
    }
}

void TButton::Click() {
    if (TForm* form = detail::FormOf(this); form != nullptr) {
        // Set before the base click runs, so the OnClick handler already sees the result; on a
        // modal form a result other than mrNone quits its loop.
        form->SetModalResult(ModalResult);
    }
    TControl::Click();
}

TForm* FindForm(HWND Wnd) {
    std::lock_guard lock(g_windows_mu);
    const auto it = g_windows.find(Wnd);
    return it == g_windows.end() ? nullptr : it->second;
}

bool PostMessage(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
    runtime::MessageLoop* loop = runtime::MessageLoop::Current();
    const bool toApplication = Application != nullptr && Wnd != 0 && Wnd == Application->Handle();
    // False, with nothing queued, when no loop runs or the handle is neither a known form nor the
    // application.
    if (loop == nullptr || (FindForm(Wnd) == nullptr && !toApplication)) {
        return false;
    }
    loop->Post([Wnd, Msg, WParam, LParam] {
        bool handled = false;
        if (Application != nullptr && Application->OnMessage) {
            tagMSG m{Wnd, Msg, WParam, LParam};
            // Application->OnMessage sees every posted message first and may mark it handled; a
            // message to the application handle reaches only this handler, since that handle names
            // no form.
            Guarded([&] { Application->OnMessage(m, handled); });
        }
        // The window may be gone by the time its message comes up.
        if (TForm* form = FindForm(Wnd); form != nullptr && !handled) {
            Guarded([&] { form->Perform(Msg, WParam, LParam); });
        }
    });
    return true;
}

LRESULT SendMessage(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
    if ((Wnd & kForeignWindow) != 0) {
        // Another program's window: the one message it can be sent from here is a close.
        if (Msg == WM_CLOSE) {
            detail::CloseForeignWindow(Wnd);
        }
        return 0;
    }
    LRESULT result = 0;
    // Runs the message on the loop thread; result stays 0 if the handle names no form.
    runtime::Synchronize([&] {
        if (TForm* form = FindForm(Wnd); form != nullptr) {
            result = form->Perform(Msg, WParam, LParam);
        }
    });
    return result;
}

// ---- application

TApplication::TApplication() : TComponent(nullptr, "Application"), handle_(detail::NewHandle()) {
    // Only one application may exist at a time.
    if (Application != nullptr) {
        throw EInvalidOperation("a second application object");
    }
    // The loop current at construction is borrowed; only when none exists is one created and
    // owned.
    loop_ = runtime::MessageLoop::Current();
    if (loop_ == nullptr) {
        own_loop_ = std::make_unique<runtime::MessageLoop>();
        loop_ = own_loop_.get();
    }
    Application = this;
    const UiBackendChoice choice = ChooseUiBackend();
    if (!choice.notice.empty()) {
        runtime::Notice(choice.notice);
    }
    backendKind_ = choice.kind;
    // Only the Qt backend is made here; a text backend is made by Run.
    if (backendKind_ == UiBackendKind::Qt) {
        backend_ = MakeUiBackend(UiBackendKind::Qt);
    }
}

TApplication::~TApplication() {
    // The windows go before the forms they show.
    backend_.reset();
    // Forms go first, newest first, while the application and its loop still exist.
    while (!owned_forms_.empty()) {
        // Moved out and popped before it is destroyed, so the vector no longer holds the form
        // while its destructor runs.
        std::unique_ptr<TForm> last = std::move(owned_forms_.back());
        owned_forms_.pop_back();
        last.reset();
    }
    // Cleared last, so form destructors above can still reach the application through RemoveForm.
    Application = nullptr;
}

void TApplication::SetTitle(std::string t) {
    title_ = std::move(t);
    window_caption_ = title_;
}

HWND TApplication::Handle() const {
    return handle_;
}

void TApplication::Adopt(TForm* form) {
    forms_.push_back(form);
    // DoCreate runs before the main form is chosen, so during the first form's OnCreate MainForm()
    // is still null.
    form->DoCreate();
    if (main_form_ == nullptr) {
        main_form_ = form;
    }
}

void TApplication::RemoveForm(TForm* form) {
    forms_.erase(std::remove(forms_.begin(), forms_.end(), form), forms_.end());
    // Removing the main form leaves no main form; none is chosen in its place.
    if (main_form_ == form) {
        main_form_ = nullptr;
    }
}

void TApplication::Run() {
    // A program terminated before Run does not show its main form or start the loop.
    if (terminated_) {
        return;
    }
    // The backend the environment names watches the windows for as long as the program runs.
    // The Qt backend lives as long as the application (its windows and the work area exist before the forms
    // are laid out); the text backend prints only while Run lasts.
    const std::unique_ptr<UiBackend> printer = backend_ == nullptr && backendKind_ == UiBackendKind::Text
                                                   ? MakeUiBackend(UiBackendKind::Text)
                                                   : nullptr;
    const std::unique_ptr<TextInput> input = InputFromEnvironment();
    if (main_form_ != nullptr && ShowMainForm) {
        Guarded([this] { main_form_->Show(); });
    }
    // The loop returns on every Quit, not only on Terminate, and Guarded returns after a handler's
    // exception, so it is run again until termination.
    while (!terminated_) {
        Guarded([this] { loop_->Run(); });
    }
}

void TApplication::Terminate() {
    // The flag is set before the loop quits, so Run's while and the modal loops stop once their
    // loop returns.
    terminated_ = true;
    loop_->Quit();
}

void TApplication::ProcessMessages() {
    loop_->ProcessMessages();
}

void TApplication::HandleException(const std::exception& E) {
    if (OnException) {
        OnException(this, E);
    } else {
        ShowException(E);
    }
}

void TApplication::ShowException(const std::exception& E) {
    std::string text = E.what();
    // Example: "Disk full" becomes "Disk full."; a text ending in '.' and an empty text are left
    // as they are.
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') {
        text += '.';
    }
    MessageBox(text, title_, MB_OK | MB_ICONSTOP);
}

int TApplication::MessageBox(const std::string& Text, const std::string& Caption, UINT Flags) {
    return ShowBox({Text, Caption, Flags});
}

int TApplication::MessageDlg(const std::string& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int) {
    UINT flags = MB_OK;
    // Checked widest set first: mbYes | mbNo | mbCancel gives MB_YESNOCANCEL; mbYes | mbNo alone
    // gives MB_YESNO; no matching pair gives MB_OK. The help context is ignored.
    if ((Buttons & (mbYes | mbNo | mbCancel)) == (mbYes | mbNo | mbCancel)) {
        flags = MB_YESNOCANCEL;
    } else if ((Buttons & (mbYes | mbNo)) == (mbYes | mbNo)) {
        flags = MB_YESNO;
    } else if ((Buttons & (mbOK | mbCancel)) == (mbOK | mbCancel)) {
        flags = MB_OKCANCEL;
    }
    std::string caption = title_;
    switch (DlgType) {
        case TMsgDlgType::mtWarning:
            flags |= MB_ICONWARNING;
            caption = "Warning";
            break;
        case TMsgDlgType::mtError:
            flags |= MB_ICONSTOP;
            caption = "Error";
            break;
        case TMsgDlgType::mtInformation:
            flags |= MB_ICONINFORMATION;
            caption = "Information";
            break;
        case TMsgDlgType::mtConfirmation:
            flags |= MB_ICONQUESTION;
            caption = "Confirm";
            break;
        case TMsgDlgType::mtCustom:
            break;
    }
    return ShowBox({Msg, caption, flags});
}

TShownHint TApplication::ShowHintFor(TControl& control) {
    TShownHint hint;
    // A control without ShowHint or with an empty hint gets a default TShownHint back, and
    // OnShowHint is not called.
    if (!control.ShowHint || control.Hint.empty()) {
        return hint;
    }
    hint.Text = control.Hint;
    hint.Info.HintControl = &control;
    bool can_show = true;
    if (OnShowHint) {
        // The handler may change the text and the hint info, and may veto the hint by clearing
        // can_show.
        OnShowHint(hint.Text, can_show, hint.Info);
    }
    hint.Shown = can_show;
    return hint;
}

bool ShowWindow(HWND Wnd, int CmdShow) {
    if (Application != nullptr && Wnd == Application->Handle()) {
        // The application handle has no form: only its WindowVisible flag follows the command.
        Application->WindowVisible = CmdShow != SW_HIDE;
        return true;
    }
    TForm* form = FindForm(Wnd);
    if (form == nullptr) {
        return false;
    }
    switch (CmdShow) {
        case SW_HIDE:
            form->Hide();
            break;
        case SW_SHOWMINIMIZED:
            form->SetWindowState(TWindowState::wsMinimized);
            form->Show();
            break;
        // Any command other than hiding or minimised showing restores the normal state and shows
        // the form.
        default:
            form->SetWindowState(TWindowState::wsNormal);
            form->Show();
            break;
    }
    return true;
}

bool SetForegroundWindow(HWND Wnd) {
    // Only a known form or the application handle can become the foreground window.
    if (FindForm(Wnd) == nullptr && (Application == nullptr || Wnd != Application->Handle())) {
        return false;
    }
    g_foreground = Wnd;
    return true;
}

HWND GetForegroundWindow() {
    return g_foreground;
}

bool SystemParametersInfo(UINT Action, UINT, void* PvParam, UINT) {
    // Only the work-area query is answered, and only with somewhere to write it.
    if (Action != SPI_GETWORKAREA || PvParam == nullptr) {
        return false;
    }
    *static_cast<TRect*>(PvParam) = g_work_area;
    return true;
}

void SetWorkArea(const TRect& area) {
    g_work_area = area;
}

TPoint CursorPos() {
    return g_cursor;
}

void SetCursorPos(TPoint p) {
    g_cursor = p;
}

void ShowMessage(const std::string& Msg) {
    const std::string caption = Application != nullptr ? Application->Title() : std::string();
    ShowBox({Msg, caption, MB_OK});
}

int MessageDlg(const std::string& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int HelpCtx) {
    if (Application != nullptr) {
        return Application->MessageDlg(Msg, DlgType, Buttons, HelpCtx);
    }
    return ShowBox({Msg, {}, MB_OK});
}

// ---- command line

void SetCommandLine(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        // A null argv entry becomes an empty string, so indexes stay aligned.
        args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    SetCommandLine(std::move(args));
}

void SetCommandLine(std::vector<std::string> args) {
    std::lock_guard lock(g_args_mu);
    g_args = std::move(args);
}

int ParamCount() {
    std::lock_guard lock(g_args_mu);
    // The program name at index 0 is not counted; an empty list gives 0.
    return g_args.empty() ? 0 : static_cast<int>(g_args.size()) - 1;
}

std::string ParamStr(int index) {
    std::lock_guard lock(g_args_mu);
    // An index out of range gives an empty string.
    return index >= 0 && index < static_cast<int>(g_args.size()) ? g_args[static_cast<std::size_t>(index)]
                                                                 : std::string();
}

}  // namespace vcl
