#pragma once
// Actions with their linked controls and menu items, action lists, main and pop-up menus.

#include <memory>
#include <string>
#include <vector>

#include "vcl/classes.h"

namespace vcl {

class TControl;
class TMenuItem;

// Enabled, Visible and Caption of an action flow to every control and menu item linked to it.
class TAction : public TComponent {
  public:
    using TComponent::TComponent;
    ~TAction() override;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool e);
    bool Visible() const { return visible_; }
    void SetVisible(bool v);
    const std::string& Caption() const { return caption_; }
    void SetCaption(std::string c);
    std::string Hint;
    int ImageIndex = -1;

    TNotifyEvent OnExecute;
    // Runs OnExecute when the action is enabled; true when it ran.
    bool Execute();

    void Link(TControl* c);
    void Unlink(TControl* c);
    void Link(TMenuItem* m);
    void Unlink(TMenuItem* m);

  private:
    void Changed();
    bool enabled_ = true;
    bool visible_ = true;
    std::string caption_;
    std::vector<TControl*> controls_;
    std::vector<TMenuItem*> items_;
};

class TActionList : public TComponent {
  public:
    using TComponent::TComponent;
    void Add(TAction* a) { actions_.push_back(a); }
    const std::vector<TAction*>& Actions() const { return actions_; }

  private:
    std::vector<TAction*> actions_;
};

// A menu item owns its sub-items.
class TMenuItem : public TComponent {
  public:
    using TComponent::TComponent;
    ~TMenuItem() override;

    const std::string& Caption() const { return caption_; }
    void SetCaption(std::string c) { caption_ = std::move(c); }
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool e) { enabled_ = e; }
    bool Visible() const { return visible_; }
    void SetVisible(bool v) { visible_ = v; }
    bool Checked = false;
    int ImageIndex = -1;

    TAction* Action() const { return action_; }
    void SetAction(TAction* a);
    void ActionChanged();

    TNotifyEvent OnClick;
    // The item's command: its action when linked (and enabled), else OnClick.
    void Click();

    TMenuItem* Add(std::string name, std::string caption = {});
    int Count() const { return static_cast<int>(items_.size()); }
    TMenuItem* Items(int i) const;
    TMenuItem* Find(std::string_view caption) const;  // a direct sub-item by caption
    TMenuItem* ParentItem() const { return parent_; }

  private:
    std::string caption_;
    bool enabled_ = true;
    bool visible_ = true;
    TAction* action_ = nullptr;
    TMenuItem* parent_ = nullptr;
    std::vector<std::unique_ptr<TMenuItem>> items_;
};

class TMainMenu : public TComponent {
  public:
    explicit TMainMenu(TComponent* AOwner = nullptr, std::string AName = {});
    TMenuItem Items;
};

// Popup() opens the menu at a screen point and returns; the user's choice comes later as a click on one of
// its items (vcl/input.h ChooseMenuItem), which closes it.
class TPopupMenu : public TComponent {
  public:
    explicit TPopupMenu(TComponent* AOwner = nullptr, std::string AName = {});
    TMenuItem Items;
    bool AutoPopup = true;
    TNotifyEvent OnPopup;

    void Popup(int X, int Y);
    bool IsOpen() const { return open_; }
    TPoint PopupPoint() const { return point_; }
    void CloseMenu() { open_ = false; }
    int PopupCount() const { return popups_; }

  private:
    bool open_ = false;
    TPoint point_;
    int popups_ = 0;
};

}  // namespace vcl
