#pragma once
// Controls and their common members, the recording canvas, timers, icons and the simple controls of the
// product's windows. Geometry is plain numbers: nothing is measured by a toolkit.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/message_loop.h"
#include "vcl/classes.h"

namespace vcl {

class TAction;
class TPopupMenu;
class TWinControl;

enum class TMouseButton { mbLeft, mbRight, mbMiddle };
enum TShiftFlag : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssDouble = 32 };
using TShiftState = unsigned;

using TMouseEvent =
    std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, int X, int Y)>;
using TKeyEvent = std::function<void(TObject* Sender, WORD& Key, TShiftState Shift)>;
using TKeyPressEvent = std::function<void(TObject* Sender, char& Key)>;

enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

// What a paint recorded: one entry per drawing call, with the brush and font colour in effect.
struct TCanvasOp {
    enum class Kind { FillRect, TextOut } kind = Kind::FillRect;
    TRect rect;
    std::string text;
    TColor brush = clWhite;
    TColor font = clBlack;
};

class TCanvas {
  public:
    struct {
        TColor Color = clWhite;
    } Brush;
    struct {
        TColor Color = clBlack;
    } Font;

    void FillRect(const TRect& r);
    // The text's rectangle follows the fixed text metrics (TextWidth, TextHeight).
    void TextOut(int X, int Y, const std::string& Text);
    static int TextWidth(const std::string& Text) { return 6 * static_cast<int>(Text.size()); }
    static int TextHeight(const std::string&) { return 13; }

    const std::vector<TCanvasOp>& Ops() const { return ops_; }
    void ClearOps() { ops_.clear(); }

  private:
    std::vector<TCanvasOp> ops_;
};

class TControl : public TComponent {
  public:
    explicit TControl(TComponent* AOwner = nullptr, std::string AName = {});
    ~TControl() override;

    // The kind shown by the text renderer ("Panel", "TreeView" ...).
    virtual std::string KindName() const { return "Control"; }

    TWinControl* Parent() const { return parent_; }
    void SetParent(TWinControl* p);

    bool Visible() const { return visible_; }
    virtual void SetVisible(bool v);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    // Visible together with every parent.
    bool Showing() const;

    bool Enabled() const { return enabled_; }
    virtual void SetEnabled(bool e) { enabled_ = e; }

    const std::string& Caption() const { return caption_; }
    virtual void SetCaption(std::string c) { caption_ = std::move(c); }

    int Left() const { return bounds_.Left; }
    int Top() const { return bounds_.Top; }
    int Width() const { return bounds_.Width(); }
    int Height() const { return bounds_.Height(); }
    void SetLeft(int v) { SetBounds(v, Top(), Width(), Height()); }
    void SetTop(int v) { SetBounds(Left(), v, Width(), Height()); }
    void SetWidth(int v) { SetBounds(Left(), Top(), v, Height()); }
    void SetHeight(int v) { SetBounds(Left(), Top(), Width(), v); }
    virtual void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
    int ClientWidth() const { return Width(); }
    int ClientHeight() const { return Height(); }
    TRect BoundsRect() const { return bounds_; }

    TAlign Align = TAlign::alNone;
    TCursor Cursor = TCursor::crDefault;
    // The font's size, character set (1 the default one) and colour; the model keeps them for tests and
    // renderers.
    struct {
        int Size = 8;
        int Charset = 1;
        TColor Color = clBlack;
        bool Underline = false;
    } Font;
    // The smallest size the control can be given (0: no limit); SetBounds keeps to it.
    struct {
        int MinWidth = 0;
        int MinHeight = 0;
    } Constraints;
    bool AutoSize = false;
    std::string Hint;
    bool ShowHint = false;
    TPopupMenu* PopupMenu = nullptr;

    // Linking an action takes over its caption, enabled and visible state; later changes of the action flow
    // to the control, while the control's own setters change only the control.
    TAction* Action() const { return action_; }
    void SetAction(TAction* a);
    void ActionChanged();  // called by the linked action

    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TMouseEvent OnMouseDown;
    TMouseEvent OnMouseUp;
    TMouseMoveEvent OnMouseMove;

    // The library's dispatch of input, in the order the native controls deliver it (see vcl/input.h).
    virtual void Click();
    virtual void DblClick();
    virtual void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y);
    virtual void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y);
    virtual void MouseMove(TShiftState Shift, int X, int Y);

    // Painting is on demand; the counters let tests see that code asked for it.
    void Repaint() { ++repaints_; }
    void Refresh() { ++repaints_; }
    void Invalidate() { ++repaints_; }
    void Update() { ++repaints_; }
    int RepaintCount() const { return repaints_; }

  private:
    TWinControl* parent_ = nullptr;
    bool visible_ = true;
    bool enabled_ = true;
    std::string caption_;
    TRect bounds_;
    TAction* action_ = nullptr;
    int repaints_ = 0;
};

// A control that holds others and has a window handle, to which messages can be posted.
class TWinControl : public TControl {
  public:
    explicit TWinControl(TComponent* AOwner = nullptr, std::string AName = {});
    ~TWinControl() override;

    std::string KindName() const override { return "WinControl"; }

    const std::vector<TControl*>& Controls() const { return controls_; }
    int ControlCount() const { return static_cast<int>(controls_.size()); }

    HWND Handle() const { return handle_; }
    bool Focused() const;
    void SetFocus();

    TKeyEvent OnKeyDown;
    TKeyEvent OnKeyUp;
    TKeyPressEvent OnKeyPress;
    // Focus coming in and going out; a container gets them when the focus enters or leaves any control in it.
    TNotifyEvent OnEnter;
    TNotifyEvent OnExit;
    // A control that takes Enter itself; for the others Enter presses the window's default button.
    virtual bool WantsReturn() const { return false; }
    virtual void KeyDown(WORD& Key, TShiftState Shift);
    virtual void KeyUp(WORD& Key, TShiftState Shift);
    virtual void KeyPress(char& Key);

  private:
    friend class TControl;
    std::vector<TControl*> controls_;
    HWND handle_ = 0;
};

// Makes a control of a window: owned by `owner` (which frees it), shown inside `parent`, and with the bounds
// its window resource gives it when they are passed.
template <class T>
T* NewControl(TComponent& owner, TWinControl* parent, std::string name) {
    T* control = owner.Own<T>(std::move(name));
    control->SetParent(parent);
    return control;
}
template <class T>
T* NewControl(TComponent& owner, TWinControl* parent, std::string name, int left, int top, int width,
              int height) {
    T* control = NewControl<T>(owner, parent, std::move(name));
    control->SetBounds(left, top, width, height);
    return control;
}

// A control's edge: none, or the sunken edge of an edit box.
enum class TBorderStyle { bsNone, bsSingle };
// Where a control's text sits across its width.
enum class TAlignment { taLeftJustify, taRightJustify, taCenter };

class TPanel : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "Panel"; }
    TBorderStyle BorderStyle = TBorderStyle::bsNone;
    TColor Color = clBtnFace;
};

class TControlBar : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "ControlBar"; }
    int RowSize = 26;
    // A band was moved by the user: the band and its new rectangle.
    std::function<void(TObject* Sender, TControl* Control, const TRect& ARect)> OnBandMove;
};

class TImageList;

class TToolBar : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "ToolBar"; }
    int ButtonHeight = 22;
    // The pictures of its buttons: a speed or tool button on the bar shows image ImageIndex of this list.
    const TImageList* Images = nullptr;
};

class TSpeedButton : public TControl {
  public:
    using TControl::TControl;
    std::string KindName() const override { return "SpeedButton"; }
    bool Down = false;
    int ImageIndex = -1;
};

class TToolButton : public TControl {
  public:
    using TControl::TControl;
    std::string KindName() const override { return "ToolButton"; }
    bool Down = false;
    int ImageIndex = -1;
};

class TButton : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "Button"; }
    int ModalResult = 0;   // clicking sets it on the button's form
    bool Default = false;  // Enter in the window presses it
    bool Cancel = false;   // Esc in the window presses it
    void Click() override;
};

class TLabel : public TControl {
  public:
    using TControl::TControl;
    std::string KindName() const override { return "Label"; }
    // Where the text sits across the label's width.
    TAlignment Alignment = TAlignment::taLeftJustify;
};

class TMemo : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "Memo"; }
    TStrings Lines;
    bool ReadOnly = false;
};

class TStatusBar : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "StatusBar"; }
    std::string SimpleText;
    bool SimplePanel = false;
    TStrings Panels;  // the text of each panel
};

// An icon from the program's named resources (vcl/tray.h registers them).
class TIcon {
  public:
    TIcon() = default;
    // Throws EResNotFound when the program has no icon resource of that name.
    void LoadFromResourceName(const std::string& name);
    void Assign(const TIcon& other) { name_ = other.name_, handle_ = other.handle_; }
    HICON Handle() const { return handle_; }
    bool Empty() const { return handle_ == 0; }
    const std::string& ResourceName() const { return name_; }

  private:
    std::string name_;
    HICON handle_ = 0;
};

class TImageList : public TComponent {
  public:
    using TComponent::TComponent;
    int Width = 16;
    int Height = 16;
    int Count() const { return static_cast<int>(names_.size()); }
    int Add(std::string name);  // returns the index of the new image
    std::string NameOf(int index) const;

  private:
    std::vector<std::string> names_;
};

class TImage : public TControl {
  public:
    using TControl::TControl;
    std::string KindName() const override { return "Image"; }
    TIcon Picture;
    // The picture drawn to the image's whole size, not kept square.
    bool Stretch = false;
};

class TListItem {
  public:
    std::string Caption;
    TStrings SubItems;
    std::shared_ptr<void> Data;
    int ImageIndex = -1;
    int Index = 0;
    int StateIndex = -1;  // the state image (a tick box's state, say); -1 none
};

class TListView;
// A row about to be painted; clearing DefaultDraw leaves the row to the handler alone. State holds 1 when the
// row is the selected one.
using TLVCustomDrawItemEvent =
    std::function<void(TListView* Sender, TListItem* Item, unsigned State, bool& DefaultDraw)>;

class TListView : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "ListView"; }

    TStrings Columns;  // column captions
    int Count() const { return static_cast<int>(items_.size()); }
    TListItem* Add();
    // A new item at `index` (clamped to the list), the items from there on moving down.
    TListItem* Insert(int index);
    TListItem* Item(int index) const;
    void Delete(int index);
    void Clear();
    TListItem* Selected() const { return Item(selected_); }
    void SetSelected(TListItem* item);

    // Geometry (client coordinates, no header, no scrolling): item i takes the row of ItemHeight pixels from
    // y = i * ItemHeight across the whole width.
    static constexpr int ItemHeight = 18;
    TRect ItemRect(int index) const;
    // The item whose row holds the point; nullptr beside the rows.
    TListItem* GetItemAt(int X, int Y) const;

    // Paints every row onto the canvas (cleared first): the item custom draw, then, unless the handler said
    // otherwise, the caption in the canvas colours the handler left.
    void Paint();
    TCanvas& Canvas() { return canvas_; }

    TNotifyEvent OnChange;
    TLVCustomDrawItemEvent OnCustomDrawItem;

  private:
    std::vector<std::unique_ptr<TListItem>> items_;
    int selected_ = -1;
    TCanvas canvas_;
    void Renumber();
};

// A timer of the UI loop on the runtime clock. A handler's escaping exception goes to the application's
// exception handling, as for every message the library dispatches.
class TTimer : public TComponent {
  public:
    explicit TTimer(TComponent* AOwner = nullptr, std::string AName = {});
    ~TTimer() override;

    bool Enabled() const { return timer_.Enabled(); }
    void SetEnabled(bool e) { timer_.SetEnabled(e); }
    std::uint32_t Interval() const { return timer_.Interval(); }
    void SetInterval(std::uint32_t ms) { timer_.SetInterval(ms); }

    TNotifyEvent OnTimer;

  private:
    runtime::Timer timer_;
};

}  // namespace vcl
