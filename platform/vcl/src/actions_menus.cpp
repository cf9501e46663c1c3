/*
 * Implements actions and menus. An action keeps lists of the controls and menu items linked to it,
 * and each real change of its enabled, visible or caption state is pushed to all of them through
 * their ActionChanged. A control or item changes its action with SetAction, which hands the change
 * to detail::RelinkAction. Menu items form a tree in which each item holds its children in items_.
 * A click runs the item's own handler, or failing that its action.
 */
#include "vcl/actions_menus.h"

#include <algorithm>

#include "internal.h"
#include "vcl/controls.h"

namespace vcl {

namespace {

// Keeps the list free of duplicates, so linking the same control twice still leaves one entry and
// one ActionChanged call per change.
template <class T>
void AddOnce(std::vector<T*>& list, T* item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) {
        list.push_back(item);
    }
}

}  // namespace

TAction::~TAction() {
    // Iterates over a copy, so the loop stays valid even if detaching a client erases entries from
    // controls_ while it runs.
    for (TControl* c : std::vector<TControl*>(controls_)) {
        c->SetAction(nullptr);
    }
    for (TMenuItem* m : std::vector<TMenuItem*>(items_)) {
        m->SetAction(nullptr);
    }
}

void TAction::SetEnabled(bool e) {
    // Only a real change notifies the linked clients; setting the same value again does nothing.
    if (enabled_ != e) {
        enabled_ = e;
        Changed();
    }
}

void TAction::SetVisible(bool v) {
    if (visible_ != v) {
        visible_ = v;
        Changed();
    }
}

void TAction::SetCaption(std::string c) {
    if (caption_ != c) {
        caption_ = std::move(c);
        Changed();
    }
}

// Returns false without calling anything when the action is disabled or has no handler; true means
// OnExecute ran.
bool TAction::Execute() {
    if (!enabled_ || !OnExecute) {
        return false;
    }
    OnExecute(this);
    return true;
}

void TAction::Link(TControl* c) {
    AddOnce(controls_, c);
}

void TAction::Unlink(TControl* c) {
    std::erase(controls_, c);
}

void TAction::Link(TMenuItem* m) {
    AddOnce(items_, m);
}

void TAction::Unlink(TMenuItem* m) {
    std::erase(items_, m);
}

void TAction::Changed() {
    // A copy again, because a client's ActionChanged may alter the link lists while they are being
    // walked.
    for (TControl* c : std::vector<TControl*>(controls_)) {
        c->ActionChanged();
    }
    for (TMenuItem* m : std::vector<TMenuItem*>(items_)) {
        m->ActionChanged();
    }
}

// ---- menus

TMenuItem::~TMenuItem() {
    // Detaches from the action so that it keeps no pointer to this item once the item is gone.
    SetAction(nullptr);
}

void TMenuItem::SetAction(TAction* a) {
    detail::RelinkAction(action_, a, this);
}

void TMenuItem::ActionChanged() {
    if (action_ == nullptr) {
        return;
    }
    // An empty action caption leaves the item's own caption in place; only a non-empty one
    // overwrites it.
    enabled_ = action_->Enabled();
    visible_ = action_->Visible();
    if (!action_->Caption().empty()) {
        caption_ = action_->Caption();
    }
}

// The item's own OnClick wins; the action runs only when there is no handler, and then only if it
// is enabled.
void TMenuItem::Click() {
    if (OnClick) {
        OnClick(this);
    } else if (action_ != nullptr) {
        action_->Execute();
    }
}

TMenuItem* TMenuItem::Add(std::string name, std::string caption) {
    auto item = std::make_unique<TMenuItem>(this, std::move(name));
    item->caption_ = std::move(caption);
    item->parent_ = this;
    items_.push_back(std::move(item));
    return items_.back().get();
}

TMenuItem* TMenuItem::Items(int i) const {
    // An index out of range gives nullptr instead of failing.
    return i >= 0 && i < Count() ? items_[static_cast<std::size_t>(i)].get() : nullptr;
}

// Searches the direct children only, comparing captions exactly; when captions repeat, the first
// child added wins.
TMenuItem* TMenuItem::Find(std::string_view caption) const {
    for (const auto& item : items_) {
        if (item->Caption() == caption) {
            return item.get();
        }
    }
    return nullptr;
}

TMainMenu::TMainMenu(TComponent* AOwner, std::string AName)
    : TComponent(AOwner, std::move(AName)), Items(this, "Items") {}

TPopupMenu::TPopupMenu(TComponent* AOwner, std::string AName)
    : TComponent(AOwner, std::move(AName)), Items(this, "Items") {}

// OnPopup runs before the menu is marked open; popups_ counts every call, and point_ keeps the
// last position.
void TPopupMenu::Popup(int X, int Y) {
    if (OnPopup) {
        OnPopup(this);
    }
    open_ = true;
    point_ = {X, Y};
    ++popups_;
}

}  // namespace vcl
