#include "vcl/render.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "runtime/notice.h"
#include "vcl/std_controls.h"
#include "vcl/tray.h"
#include "vcl/tree_view.h"

namespace vcl {

namespace {

std::string Quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// Texts reach the print from the network (server and device names) and may hold control characters: each
// row is escaped so that no text can start a row of its own or drive the terminal.
void Line(std::string& out, int depth, const std::string& text) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += runtime::PrintableText(text);
    out += '\n';
}

// What a tree image shows, by the name its image list gives it; "image N" for an image without a name, so
// that an index is never read as a device number.
std::string ImageName(const TTreeView& tree, int index) {
    std::string name = tree.Images != nullptr ? tree.Images->NameOf(index) : std::string();
    return name.empty() ? "image " + std::to_string(index) : name;
}

// A caption's lines as its user sees them: CR LF, LF and CR each break it.
std::vector<std::string> CaptionLines(const std::string& caption) {
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < caption.size(); ++i) {
        const char c = caption[i];
        if (c != '\r' && c != '\n') {
            lines.back() += c;
            continue;
        }
        if (c == '\r' && i + 1 < caption.size() && caption[i + 1] == '\n') {
            ++i;
        }
        lines.emplace_back();
    }
    return lines;
}

bool IsButton(const TControl& c) {
    return dynamic_cast<const TSpeedButton*>(&c) != nullptr ||
           dynamic_cast<const TToolButton*>(&c) != nullptr || dynamic_cast<const TButton*>(&c) != nullptr;
}

void RenderTreeRows(std::string& out, int depth, const TTreeView& tree) {
    for (const TTreeNode* n : tree.VisibleNodes()) {
        std::string row(static_cast<std::size_t>(n->Level()) * 2, ' ');
        row += n->HasChildren() ? (n->Expanded() ? "- " : "+ ") : "  ";
        row += n->Selected() ? "*" : " ";
        row += n->Text;
        if (n->ImageIndex >= 0) {
            row += " [" + ImageName(tree, n->ImageIndex) + "]";
        }
        Line(out, depth, row);
    }
}

void RenderControl(std::string& out, int depth, const TControl& c) {
    if (!c.Visible()) {
        return;
    }
    // A button reads as what its user sees on it; its control name only when it shows no caption.
    std::string head = c.KindName();
    if (!IsButton(c) || c.Caption().empty()) {
        head += " " + c.Name;
    }
    // A caption of several lines shows them one under the other, each after the column of the opening quote.
    std::vector<std::string> rows(1);
    if (!c.Caption().empty()) {
        head += " \"";
        const std::vector<std::string> lines = CaptionLines(c.Caption());
        const std::string indent(runtime::PrintableText(head).size(), ' ');
        rows.front() = head + lines.front();
        for (std::size_t i = 1; i < lines.size(); ++i) {
            rows.push_back(indent + lines[i]);
        }
        rows.back() += "\"";
    } else {
        rows.front() = head;
    }
    // An edit shows what it holds, unless it hides what is typed (a password).
    if (const auto* edit = dynamic_cast<const TEdit*>(&c);
        edit != nullptr && edit->PasswordChar == 0 && !edit->Text().empty()) {
        rows.back() += " " + Quoted(edit->Text());
    }
    if (!c.Enabled()) {
        rows.back() += " (disabled)";
    }
    for (const std::string& row : rows) {
        Line(out, depth, row);
    }
    if (const auto* tree = dynamic_cast<const TTreeView*>(&c); tree != nullptr) {
        RenderTreeRows(out, depth + 1, *tree);
    } else if (const auto* memo = dynamic_cast<const TMemo*>(&c); memo != nullptr) {
        for (const auto& l : memo->Lines.Items()) {
            Line(out, depth + 1, "| " + l);
        }
    } else if (const auto* bar = dynamic_cast<const TStatusBar*>(&c); bar != nullptr) {
        std::string text = bar->SimpleText;
        if (!bar->SimplePanel && bar->Panels.Count() > 0) {
            text.clear();
            for (int i = 0; i < bar->Panels.Count(); ++i) {
                text += (i > 0 ? " | " : "") + bar->Panels[i];
            }
        }
        Line(out, depth + 1, "| " + text);
    } else if (const auto* box = dynamic_cast<const TListBox*>(&c); box != nullptr) {
        for (int i = 0; i < box->Items.Count(); ++i) {
            Line(out, depth + 1, (i == box->ItemIndex() ? "*" : " ") + box->Items[i]);
        }
    } else if (const auto* list = dynamic_cast<const TListView*>(&c); list != nullptr) {
        for (int i = 0; i < list->Count(); ++i) {
            const TListItem* item = list->Item(i);
            std::string row = (item == list->Selected() ? "*" : " ") + item->Caption;
            if (item->StateIndex >= 0) {
                row += " {state " + std::to_string(item->StateIndex) + "}";
            }
            for (const auto& s : item->SubItems.Items()) {
                row += " | " + s;
            }
            Line(out, depth + 1, row);
        }
    } else if (const auto* combo = dynamic_cast<const TComboBox*>(&c); combo != nullptr) {
        Line(out, depth + 1, "[" + combo->Text() + "]");
    } else if (const auto* image = dynamic_cast<const TImage*>(&c); image != nullptr) {
        if (!image->Picture.Empty()) {
            Line(out, depth + 1, "icon " + image->Picture.ResourceName());
        }
    }
    if (const auto* w = dynamic_cast<const TWinControl*>(&c); w != nullptr) {
        for (const TControl* child : w->Controls()) {
            RenderControl(out, depth + 1, *child);
        }
    }
}

// The actions of the form's action lists, then those it owns outside any list; each once.
void CollectActions(const TComponent& owner, std::vector<const TAction*>& out) {
    const auto add = [&](const TAction* a) {
        if (std::find(out.begin(), out.end(), a) == out.end()) {
            out.push_back(a);
        }
    };
    for (std::size_t i = 0; i < owner.ComponentCount(); ++i) {
        if (const auto* list = dynamic_cast<const TActionList*>(owner.Components(i)); list != nullptr) {
            for (const TAction* a : list->Actions()) {
                add(a);
            }
        }
    }
    for (std::size_t i = 0; i < owner.ComponentCount(); ++i) {
        if (const auto* a = dynamic_cast<const TAction*>(owner.Components(i)); a != nullptr) {
            add(a);
        }
    }
}

}  // namespace

std::string RenderTree(const TTreeView& tree) {
    std::string out;
    RenderTreeRows(out, 0, tree);
    return out;
}

std::string RenderForm(const TForm& form) {
    std::string out = "Form " + form.Name + " " + Quoted(form.Caption());
    if (!form.Visible()) {
        out += " (hidden)";
    }
    if (!form.Enabled()) {
        out += " (disabled)";
    }
    out += '\n';
    for (const TControl* child : form.Controls()) {
        RenderControl(out, 1, *child);
    }
    std::vector<const TAction*> actions;
    CollectActions(form, actions);
    if (!actions.empty()) {
        Line(out, 0, "Actions");
        for (const TAction* a : actions) {
            std::string row = a->Name + (a->Enabled() ? " enabled" : " disabled");
            if (!a->Visible()) {
                row += " hidden";
            }
            Line(out, 1, row);
        }
    }
    return out;
}

}  // namespace vcl
