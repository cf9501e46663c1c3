#include "vcl/actions_menus.h"

#include <algorithm>

#include "vcl/controls.h"

namespace vcl {

TAction::~TAction() {
    for (TControl* c : std::vector<TControl*>(controls_)) {
        c->SetAction(nullptr);
    }
    for (TMenuItem* m : std::vector<TMenuItem*>(items_)) {
        m->SetAction(nullptr);
    }
}

void TAction::SetEnabled(bool e) {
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

bool TAction::Execute() {
    if (!enabled_ || !OnExecute) {
        return false;
    }
    OnExecute(this);
    return true;
}

void TAction::Link(TControl* c) {
    if (std::find(controls_.begin(), controls_.end(), c) == controls_.end()) {
        controls_.push_back(c);
    }
}

void TAction::Unlink(TControl* c) {
    controls_.erase(std::remove(controls_.begin(), controls_.end(), c), controls_.end());
}

void TAction::Link(TMenuItem* m) {
    if (std::find(items_.begin(), items_.end(), m) == items_.end()) {
        items_.push_back(m);
    }
}

void TAction::Unlink(TMenuItem* m) {
    items_.erase(std::remove(items_.begin(), items_.end(), m), items_.end());
}

void TAction::Changed() {
    for (TControl* c : std::vector<TControl*>(controls_)) {
        c->ActionChanged();
    }
    for (TMenuItem* m : std::vector<TMenuItem*>(items_)) {
        m->ActionChanged();
    }
}

// ---- menus

TMenuItem::~TMenuItem() {
    SetAction(nullptr);
}

void TMenuItem::SetAction(TAction* a) {
    if (action_ == a) {
        return;
    }
    if (action_ != nullptr) {
        action_->Unlink(this);
    }
    action_ = a;
    if (action_ != nullptr) {
        action_->Link(this);
        ActionChanged();
    }
}

void TMenuItem::ActionChanged() {
    if (action_ == nullptr) {
        return;
    }
    enabled_ = action_->Enabled();
    visible_ = action_->Visible();
    if (!action_->Caption().empty()) {
        caption_ = action_->Caption();
    }
}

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
    return i >= 0 && i < Count() ? items_[static_cast<std::size_t>(i)].get() : nullptr;
}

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

void TPopupMenu::Popup(int X, int Y) {
    if (OnPopup) {
        OnPopup(this);
    }
    open_ = true;
    point_ = {X, Y};
    ++popups_;
}

}  // namespace vcl
