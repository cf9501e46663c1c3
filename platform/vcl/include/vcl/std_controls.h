#pragma once
// The standard controls of dialog windows: one-line edits with caret, selection, undo and a typed-length
// limit; check boxes, radio buttons, group boxes, list boxes, static texts, progress bars, and page controls
// whose pages can be hidden. Virtual-key numbers of the keys the product handles.
//
// Editing follows the system's edit control: a typed character (KeyPress) replaces the selection, or goes in
// at the caret, unless MaxLength characters are there already; Backspace deletes the selection or the
// character before the caret; Left, Right, Home, End move the caret and drop the selection, and with Shift
// move the caret's end of the selection, the other end staying where it was; Ctrl+A selects the whole text
// and Ctrl+Z undoes; Delete removes the selection or the character after the caret. Every typed change keeps
// the text before it for one Undo. A text set by the program (SetText) puts the caret at its start, forgets
// the undo and is never cut to MaxLength. OnChange follows every change of the text, typed or set.
//
// The mouse sets the caret and the selection as it does in the system's edit control: a press puts the caret
// at the character boundary nearest to it (with Shift it moves the caret's end of the selection there), a
// move with the button held selects from where it was pressed, and the second press of a double click selects
// the word under it (a run of characters between blanks). The model lays its text out in the canvas's metrics
// after a small margin (PositionAt); a renderer that draws the text with other metrics gives the model the
// point of the boundary the user pointed at (PointOf).

#include <string>
#include <vector>

#include "vcl/controls.h"

namespace vcl {

inline constexpr WORD VK_BACK = 0x08;
inline constexpr WORD VK_TAB = 0x09;
inline constexpr WORD VK_RETURN = 0x0D;
inline constexpr WORD VK_ESCAPE = 0x1B;
inline constexpr WORD VK_END = 0x23;
inline constexpr WORD VK_HOME = 0x24;
inline constexpr WORD VK_LEFT = 0x25;
inline constexpr WORD VK_UP = 0x26;
inline constexpr WORD VK_RIGHT = 0x27;
inline constexpr WORD VK_DOWN = 0x28;
inline constexpr WORD VK_DELETE = 0x2E;
inline constexpr WORD VK_DECIMAL = 0x6E;     // the keypad's decimal point
inline constexpr WORD VK_OEM_PERIOD = 0xBE;  // the main keyboard's full stop

inline constexpr TColor clInactiveCaptionText = RGB(0x43, 0x4E, 0x54);

class TEdit : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "Edit"; }

    const std::string& Text() const { return text_; }
    void SetText(std::string text);
    int MaxLength = 0;  // 0: no limit on typing
    char PasswordChar = 0;
    bool ReadOnly = false;
    // An edit that takes Enter itself: Enter never presses the window's default button.
    bool WantReturns = false;
    bool WantsReturn() const override { return WantReturns; }
    TColor FontColor = clWindowText;
    // The box's edge, and where its text sits across it.
    TBorderStyle BorderStyle = TBorderStyle::bsSingle;
    TAlignment Alignment = TAlignment::taLeftJustify;

    int SelStart() const { return caret_; }
    int SelLength() const { return selLength_; }
    std::string SelText() const;
    void SetSelStart(int position);  // drops the selection
    void SetSelLength(int length);   // the caret at the selection's end
    void SelectAll();
    // Where the caret blinks: the end of the selection that the keys and the mouse move (SelStart without
    // one).
    int CaretPosition() const { return caretAtStart_ ? caret_ : caret_ + selLength_; }

    // The character boundary (0 to the text's length) nearest to a point X of the control, and the point of
    // a boundary.
    int PositionAt(int X) const;
    static int PointOf(int position);

    bool CanUndo() const { return canUndo_; }
    void Undo();
    void ClearUndo() { canUndo_ = false; }

    TNotifyEvent OnChange;

    void KeyDown(WORD& Key, TShiftState Shift) override;
    void KeyPress(char& Key) override;
    void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) override;
    void MouseMove(TShiftState Shift, int X, int Y) override;
    void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) override;

  private:
    void Change();
    void Edit(std::string text, int caret);  // a typed change
    // The selection from `anchor` (the end that stays) to `caret` (the end that moves), in either order.
    void Select(int anchor, int caret);
    int Anchor() const { return caretAtStart_ ? caret_ + selLength_ : caret_; }
    std::string text_;
    int caret_ = 0;  // the selection's start
    int selLength_ = 0;
    bool caretAtStart_ = false;  // the caret is at the selection's start, its anchor at the end
    bool dragging_ = false;      // the left button went down in the text and is held
    bool canUndo_ = false;
    std::string undoText_;
    int undoCaret_ = 0;
};

class TCheckBox : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "CheckBox"; }
    bool Checked() const { return checked_; }
    // A change runs OnClick, as the library does for a check box changed by code.
    void SetChecked(bool c);
    void Click() override;  // the user's click toggles, then runs OnClick

  private:
    bool checked_ = false;
};

// Radio buttons with the same parent form a group: checking one clears the others.
class TRadioButton : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "RadioButton"; }
    bool Checked() const { return checked_; }
    void SetChecked(bool c);  // runs OnClick when it becomes checked
    void Click() override;    // the user's click checks it

  private:
    bool checked_ = false;
};

class TGroupBox : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "GroupBox"; }
    int FontCharset = 1;
    int FontSize = 8;
};

class TStaticText : public TControl {
  public:
    using TControl::TControl;
    std::string KindName() const override { return "StaticText"; }
    TColor FontColor = clWindowText;
    int FontSize = 8;
};

class TProgressBar : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "ProgressBar"; }
    int Min = 0;
    int Max = 100;
    int Position = 0;
};

class TListBox : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "ListBox"; }
    TStrings Items;
    int ItemIndex() const { return itemIndex_; }
    void SetItemIndex(int index);  // -1 or out of range: no selection
    // The user's click on a row: selects it, then OnClick.
    void ClickItem(int index);

  private:
    int itemIndex_ = -1;
};

// A drop-down list: the user picks one of its items and never types (vcl::input::ChooseItem).
class TComboBox : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "ComboBox"; }
    TStrings Items;
    int ItemIndex() const { return itemIndex_ < Items.Count() ? itemIndex_ : -1; }
    void SetItemIndex(int index);  // -1 or out of range: none chosen; a set by the program sends no OnChange
    // The chosen item's text; empty with none.
    std::string Text() const { return Items[ItemIndex()]; }
    // Follows every choice by the user that changes the item.
    TNotifyEvent OnChange;

  private:
    int itemIndex_ = -1;
};

class TPageControl;

class TTabSheet : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "TabSheet"; }
    // A hidden page has no tab: it can be neither seen nor chosen.
    bool TabVisible = true;
};

class TPageControl : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "PageControl"; }
    TTabSheet* ActivePage() const { return active_; }
    void SetActivePage(TTabSheet* page);  // does not run OnChange, as for code
    // The pages whose tabs show, in order.
    std::vector<TTabSheet*> VisiblePages() const;
    TNotifyEvent OnChange;

  private:
    TTabSheet* active_ = nullptr;
};

// A short looping animation from the program's resources. The model keeps what it would play and whether it
// plays; renderers draw its frames.
class TAnimate : public TWinControl {
  public:
    using TWinControl::TWinControl;
    std::string KindName() const override { return "Animate"; }
    std::string ResName;  // the resource whose frames it plays
    int StopFrame = 0;    // the last frame of the loop
    bool Active = false;  // playing
};

}  // namespace vcl
