#include "vcl/text_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/notice.h"
#include "vcl/actions_menus.h"
#include "vcl/forms.h"
#include "vcl/input.h"
#include "vcl/render.h"
#include "vcl/std_controls.h"
#include "vcl/text_backend.h"
#include "vcl/tree_view.h"

namespace vcl {

namespace {

using Writer = std::function<void(const std::string&)>;

void WriteStandardOutput(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The shown forms in the order a command looks at them: modal ones innermost first (the one the user works
// in, whichever was made first), then the others, the main form last.
std::vector<TForm*> FormsToSearch() {
    std::vector<TForm*> other;
    if (Application == nullptr) {
        return {};
    }
    for (TForm* form : Application->Forms()) {
        if (form == nullptr || !form->Visible() || form == Application->MainForm() || form->IsModal()) {
            continue;
        }
        other.push_back(form);
    }
    const std::vector<TForm*> modal = ModalForms();
    std::vector<TForm*> order;
    for (auto it = modal.rbegin(); it != modal.rend(); ++it) {
        if ((*it)->Visible() && *it != Application->MainForm()) {
            order.push_back(*it);
        }
    }
    order.insert(order.end(), other.rbegin(), other.rend());
    if (Application->MainForm() != nullptr) {
        order.push_back(Application->MainForm());
    }
    return order;
}

// A component of the form by its name, or, for "OWNER.NAME", one that a component of the form owns (the
// fields of a compound control, which share their names with the fields of its siblings).
TComponent* ComponentOf(const TForm& form, std::string_view name) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
        return form.FindComponent(name);
    }
    const TComponent* owner = form.FindComponent(name.substr(0, dot));
    return owner != nullptr ? owner->FindComponent(name.substr(dot + 1)) : nullptr;
}

template <class T>
T* Find(std::string_view name) {
    for (TForm* form : FormsToSearch()) {
        if (auto* found = dynamic_cast<T*>(ComponentOf(*form, name)); found != nullptr) {
            return found;
        }
    }
    return nullptr;
}

TForm* FormNamed(std::string_view name) {
    if (Application == nullptr) {
        return nullptr;
    }
    for (TForm* form : Application->Forms()) {
        if (form != nullptr && form->Name == name) {
            return form;
        }
    }
    return nullptr;
}

// The item named `name` below `item`, at any depth.
TMenuItem* ItemNamed(const TMenuItem& item, std::string_view name) {
    for (int i = 0; i < item.Count(); ++i) {
        TMenuItem* sub = item.Items(i);
        if (sub->Name == name) {
            return sub;
        }
        if (TMenuItem* found = ItemNamed(*sub, name); found != nullptr) {
            return found;
        }
    }
    return nullptr;
}

// A menu item by its name, in the main menus and pop-up menus of the shown forms (an item belongs to its
// menu, not to the form, so the form's own components do not hold it).
TMenuItem* FindMenuItem(std::string_view name) {
    for (TForm* form : FormsToSearch()) {
        for (std::size_t i = 0; i < form->ComponentCount(); ++i) {
            const TMenuItem* root = nullptr;
            if (const auto* menu = dynamic_cast<const TMainMenu*>(form->Components(i)); menu != nullptr) {
                root = &menu->Items;
            } else if (const auto* popup = dynamic_cast<const TPopupMenu*>(form->Components(i));
                       popup != nullptr) {
                root = &popup->Items;
            }
            if (TMenuItem* found = root != nullptr ? ItemNamed(*root, name) : nullptr; found != nullptr) {
                return found;
            }
        }
    }
    return nullptr;
}

// The first shown node, in display order, of the first shown tree whose text begins with `prefix`.
TTreeNode* ShownNode(std::string_view prefix, TTreeView*& tree) {
    for (TForm* form : FormsToSearch()) {
        for (std::size_t i = 0; i < form->ComponentCount(); ++i) {
            tree = dynamic_cast<TTreeView*>(form->Components(i));
            if (tree == nullptr || !tree->Showing()) {
                continue;
            }
            for (TTreeNode* node = tree->GetFirstNode(); node != nullptr; node = node->GetNext()) {
                const TRect r = node->DisplayRect(true);
                if (r.Bottom > r.Top && std::string_view(node->Text).substr(0, prefix.size()) == prefix) {
                    return node;
                }
            }
        }
    }
    tree = nullptr;
    return nullptr;
}

// Splits off the first word of `rest`.
std::string_view Word(std::string_view& rest) {
    const std::size_t end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return word;
}

void Play(const Writer& write, std::string_view line) {
    std::string_view rest = line;
    const std::string_view command = Word(rest);
    const auto fail = [&](const std::string& why) {
        write("input: " + runtime::PrintableText(line) + ": " + why + "\n");
    };
    if (command == "click") {
        TControl* control = Find<TControl>(rest);
        if (control == nullptr) {
            fail("no such control shown");
        } else if (!input::Click(*control)) {
            fail("not shown or not enabled");
        }
    } else if (command == "type") {
        const std::string_view name = Word(rest);
        TEdit* edit = Find<TEdit>(name);
        if (edit == nullptr) {
            fail("no such edit shown");
            return;
        }
        edit->SelectAll();
        if (!edit->Text().empty() && !input::PressKey(*edit, VK_DELETE)) {
            fail("not shown or not enabled");
            return;
        }
        for (const char c : rest) {
            input::PressKey(*edit, static_cast<WORD>(static_cast<unsigned char>(c)), c);
        }
    } else if (command == "row") {
        const std::string_view name = Word(rest);
        TListView* list = Find<TListView>(name);
        if (list == nullptr) {
            fail("no such list shown");
            return;
        }
        int index = -1;
        for (int i = 0; i < list->Count() && index < 0; ++i) {
            if (std::string_view(list->Item(i)->Caption).substr(0, rest.size()) == rest) {
                index = i;
            }
        }
        if (index < 0) {
            fail("no such row");
        } else if (!input::ChooseListItem(*list, index)) {
            fail("not shown or not enabled");
        }
    } else if (command == "select" || command == "dblclick" || command == "rclick") {
        TTreeView* tree = nullptr;
        TTreeNode* node = ShownNode(rest, tree);
        if (node == nullptr) {
            fail("no such node shown");
            return;
        }
        const TRect r = node->DisplayRect(true);
        const bool done = command == "select" ? input::ClickAt(*tree, r.Left + 2, r.Top + 2)
                          : command == "rclick"
                              ? input::ClickAt(*tree, r.Left + 2, r.Top + 2, TMouseButton::mbRight)
                              : input::DoubleClickAt(*tree, r.Left + 2, r.Top + 2);
        if (!done) {
            fail("the tree is not enabled");
        }
    } else if (command == "menu") {
        TMenuItem* item = FindMenuItem(rest);
        if (item == nullptr || !input::ChooseMenuItem(*item)) {
            fail("no such menu item to choose");
        }
    } else if (command == "show") {
        const TForm* form = FormNamed(rest);
        if (form == nullptr) {
            fail("no such form");
        } else if (!form->Visible()) {
            write("---- " + form->Name + " (hidden) ----\n");
        } else {
            write("---- " + form->Name + " ----\n" + RenderForm(*form));
        }
    } else if (!command.empty()) {
        fail("unknown command");
    }
}

}  // namespace

TextInput::TextInput(TextInputSettings settings)
    : settings_(std::move(settings)), timer_([this] { Read(); }) {
    if (!settings_.write) {
        settings_.write = WriteStandardOutput;
    }
    timer_.SetInterval(settings_.pollMs == 0 ? 1 : settings_.pollMs);
    timer_.SetEnabled(true);
}

TextInput::~TextInput() {
    timer_.SetEnabled(false);
}

void TextInput::Play(std::string_view line) {
    vcl::Play(settings_.write, line);
}

void TextInput::Read() {
    while (open_) {
        pollfd p{settings_.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) {
            return;
        }
        char buffer[256];
        const ssize_t n = ::read(settings_.fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return;
        }
        if (n <= 0) {
            open_ = false;  // its end (or a descriptor that cannot be read): nobody types any more
            timer_.SetEnabled(false);
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c != '\n') {
                if (!dropping_ && pending_.size() < kMaxInputLine) {
                    pending_.push_back(c);
                } else {
                    dropping_ = true;
                    pending_.clear();
                }
                continue;
            }
            if (!dropping_) {
                // Each command runs as a call of its own on the loop: one that opens a modal window returns
                // only when it closes, and the lines after it must reach that window meanwhile.
                std::string line = std::move(pending_);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                runtime::MessageLoop::Current()->Post(
                    [write = settings_.write, line = std::move(line)] { vcl::Play(write, line); });
            }
            pending_.clear();
            dropping_ = false;
        }
    }
}

std::unique_ptr<TextInput> InputFromEnvironment() {
    const char* value = std::getenv(kUiBackendVariable);
    if (value != nullptr && std::string_view(value) == "text") {
        return std::make_unique<TextInput>();
    }
    return nullptr;
}

}  // namespace vcl
