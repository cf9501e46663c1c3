/*
 * Keeps a tree of text nodes, each owned through unique_ptr by its parent's child list or by the
 * view's root list, and lays the nodes out in rows of fixed height. The shown rows are a preorder
 * walk that descends only into expanded nodes: row numbers, display rectangles, hit tests, node
 * lookup and painting all come from that list. Expanding, collapsing, selecting and deleting go
 * through the view, so the OnExpanding and OnCollapsing vetoes, OnChange and OnDeletion all fire,
 * and a deletion removes children before their parent. A mouse press selects a node or toggles its
 * expansion, and a double click reuses the position of the press before it.
 */
#include "vcl/tree_view.h"

#include <algorithm>
#include <functional>

namespace vcl {

// ---- node

int TTreeNode::Level() const {
    // Counts the ancestors: a root node is level 0 and its children are level 1.
    int level = 0;
    for (const TTreeNode* p = parent_; p != nullptr; p = p->parent_) {
        ++level;
    }
    return level;
}

int TTreeNode::Index() const {
    // Found by a linear search of the sibling list; the result is -1 only if this node is not in
    // that list.
    const auto& list = parent_ != nullptr ? parent_->children_ : tree_->roots_;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].get() == this) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TTreeNode* TTreeNode::Item(int i) const {
    // An out-of-range index, negative ones included, gives nullptr instead of failing.
    return i >= 0 && i < Count() ? children_[static_cast<std::size_t>(i)].get() : nullptr;
}

TTreeNode* TTreeNode::GetNextSibling() const {
    const auto& list = parent_ != nullptr ? parent_->children_ : tree_->roots_;
    const int i = Index() + 1;
    // i > 0 also rejects the -1 from Index, which would otherwise become 0 and return the first
    // sibling.
    return i > 0 && i < static_cast<int>(list.size()) ? list[static_cast<std::size_t>(i)].get() : nullptr;
}

TTreeNode* TTreeNode::GetPrevSibling() const {
    const auto& list = parent_ != nullptr ? parent_->children_ : tree_->roots_;
    const int i = Index() - 1;
    return i >= 0 ? list[static_cast<std::size_t>(i)].get() : nullptr;
}

TTreeNode* TTreeNode::GetNext() const {
    // Preorder successor over all nodes, expanded or not: the first child, or else the next
    // sibling of this node or of the nearest ancestor that has one. Count walks the tree in this
    // order.
    if (HasChildren()) {
        return children_.front().get();
    }
    for (const TTreeNode* n = this; n != nullptr; n = n->parent_) {
        if (TTreeNode* s = n->GetNextSibling(); s != nullptr) {
            return s;
        }
    }
    return nullptr;
}

void TTreeNode::SetExpanded(bool e) {
    if (e) {
        Expand(false);
    } else {
        Collapse(false);
    }
}

void TTreeNode::Expand(bool Recurse) {
    // A node without children has nothing to show; the native control ignores the request.
    if (HasChildren() && !expanded_) {
        bool allow = true;
        // OnExpanding may set allow to false to veto the change; OnExpanded fires only when the
        // state really changed.
        if (tree_->OnExpanding) {
            tree_->OnExpanding(tree_, this, allow);
        }
        if (allow) {
            expanded_ = true;
            if (tree_->OnExpanded) {
                tree_->OnExpanded(tree_, this);
            }
        }
    }
    // Children are expanded even when this node's own expansion was vetoed or had already been
    // done.
    if (Recurse) {
        for (const auto& c : children_) {
            c->Expand(true);
        }
    }
}

void TTreeNode::Collapse(bool Recurse) {
    // Descendants collapse first, so their OnCollapsing and OnCollapsed fire before this node's.
    if (Recurse) {
        for (const auto& c : children_) {
            c->Collapse(true);
        }
    }
    // The recursion above has already run even when this node has nothing to collapse.
    if (!HasChildren() || !expanded_) {
        return;
    }
    bool allow = true;
    if (tree_->OnCollapsing) {
        tree_->OnCollapsing(tree_, this, allow);
    }
    if (!allow) {
        return;
    }
    expanded_ = false;
    // A selection that disappears into the collapsed node moves to it, as in the native control.
    for (const TTreeNode* s = tree_->selected_ != nullptr ? tree_->selected_->parent_ : nullptr; s != nullptr;
         s = s->parent_) {
        // The walk starts at the selected node's parent, so a selection on this node itself stays
        // put and fires no OnChange. For example, with A over B over C and C selected, collapsing
        // A walks B and then A, finds A and selects it.
        if (s == this) {
            tree_->SetSelected(this);
            break;
        }
    }
    if (tree_->OnCollapsed) {
        tree_->OnCollapsed(tree_, this);
    }
}

bool TTreeNode::Selected() const {
    return tree_->selected_ == this;
}

void TTreeNode::SetSelected(bool s) {
    if (s) {
        tree_->SetSelected(this);
    } else if (Selected()) {
        tree_->SetSelected(nullptr);
    }
}

bool TTreeNode::IsVisible() const {
    // Only the ancestors' expansion counts; the control's own visibility is not checked.
    for (const TTreeNode* p = parent_; p != nullptr; p = p->parent_) {
        if (!p->expanded_) {
            return false;
        }
    }
    return true;
}

TRect TTreeNode::DisplayRect(bool TextOnly) const {
    // A node under a collapsed ancestor has no row and gets an empty rectangle, whose zero height
    // callers can use to tell that it is not shown.
    const int row = tree_->RowOf(this);
    if (row < 0) {
        return {};
    }
    const int top = row * TTreeView::ItemHeight;
    if (!TextOnly) {
        return {0, top, tree_->Width(), top + TTreeView::ItemHeight};
    }
    // The text starts after one indent per level, plus the button indent and the image width. For
    // example, level 1 with Indent 20 and ImageWidth 16 gives left 56, and the right edge adds 4
    // pixels to the text width.
    const int left = (Level() + 1) * tree_->Indent + tree_->ImageWidth();
    return {left, top, left + TCanvas::TextWidth(Text) + 4, top + TTreeView::ItemHeight};
}

void TTreeNode::Delete() {
    tree_->DeleteNode(this);
}

void TTreeNode::DeleteChildren() {
    while (HasChildren()) {
        // Removes children from the back, so no erase shifts the remaining ones; every deletion
        // fires the view's events.
        tree_->DeleteNode(children_.back().get());
    }
    // Reset here as well, for a node that had no children to delete.
    expanded_ = false;
}

// ---- tree

TTreeView::TTreeView(TComponent* AOwner, std::string AName) : TWinControl(AOwner, std::move(AName)) {}

TTreeView::~TTreeView() {
    // The owner's records go with their nodes; handlers are not called any more while the control dies.
    OnDeletion = nullptr;
    OnChange = nullptr;
    roots_.clear();
}

int TTreeView::Count() const {
    int n = 0;
    // Counts every node, including those under collapsed parents; the walk makes the cost linear
    // in the number of nodes.
    for (TTreeNode* node = GetFirstNode(); node != nullptr; node = node->GetNext()) {
        ++n;
    }
    return n;
}

TTreeNode* TTreeView::GetFirstNode() const {
    return roots_.empty() ? nullptr : roots_.front().get();
}

std::vector<TTreeNode*> TTreeView::TopLevel() const {
    std::vector<TTreeNode*> out;
    for (const auto& n : roots_) {
        // The nodes stay owned by the view; these pointers die with their nodes.
        out.push_back(n.get());
    }
    return out;
}

TTreeNode* TTreeView::Add(TTreeNode* Sibling, const std::string& S) {
    // A null Sibling adds a root node. The new node always goes at the end of the sibling list,
    // not next to Sibling.
    return AddChild(Sibling != nullptr ? Sibling->Parent() : nullptr, S);
}

TTreeNode* TTreeView::AddChild(TTreeNode* Parent, const std::string& S) {
    auto node = std::make_unique<TTreeNode>(this, Parent);
    node->Text = S;
    // The tree owns the node through the parent's list or through its root list; the returned
    // pointer stays valid until the node is deleted.
    auto& list = Parent != nullptr ? Parent->children_ : roots_;
    list.push_back(std::move(node));
    return list.back().get();
}

void TTreeView::Clear() {
    while (!roots_.empty()) {
        // Goes through DeleteNode, so every node fires OnDeletion, unlike destruction of the view.
        DeleteNode(roots_.back().get());
    }
}

std::vector<TTreeNode*> TTreeView::VisibleNodes() const {
    std::vector<TTreeNode*> out;
    // Preorder that descends only into expanded nodes, so a node's index in the vector is its row.
    std::function<void(const std::vector<std::unique_ptr<TTreeNode>>&)> walk = [&](const auto& list) {
        for (const auto& n : list) {
            out.push_back(n.get());
            if (n->expanded_) {
                walk(n->children_);
            }
        }
    };
    walk(roots_);
    return out;
}

int TTreeView::RowOf(const TTreeNode* n) const {
    // Rebuilds the whole row list on every call, so DisplayRect and hit tests each cost a walk of
    // the shown nodes.
    const auto rows = VisibleNodes();
    const auto it = std::find(rows.begin(), rows.end(), n);
    return it == rows.end() ? -1 : static_cast<int>(it - rows.begin());
}

void TTreeView::SetSelected(TTreeNode* n) {
    // Setting the same node again fires no OnChange.
    if (selected_ == n) {
        return;
    }
    selected_ = n;
    if (OnChange) {
        OnChange(this, n);
    }
}

void TTreeView::DeleteNode(TTreeNode* n) {
    if (n == nullptr) {
        return;
    }
    // Children go first, last child first and depth first, so OnDeletion sees each child before
    // its parent, and each node is still linked into the tree when its handler runs.
    while (n->HasChildren()) {
        DeleteNode(n->children_.back().get());
    }
    if (selected_ == n) {
        // For the selected node, OnChange with nullptr fires before its OnDeletion.
        SetSelected(nullptr);
    }
    if (OnDeletion) {
        OnDeletion(this, n);
    }
    auto& list = n->parent_ != nullptr ? n->parent_->children_ : roots_;
    // Read before the erase, because the erase destroys n.
    TTreeNode* parent = n->parent_;
    list.erase(std::remove_if(list.begin(), list.end(), [n](const auto& p) { return p.get() == n; }),
               list.end());
    if (parent != nullptr && !parent->HasChildren()) {
        // A parent that lost its last child is no longer expanded, which matches Expand's refusal
        // to expand a childless node.
        parent->expanded_ = false;
    }
}

THitTests TTreeView::GetHitTestInfoAt(int X, int Y) const {
    THitTests result = 0;
    // A width or height of 0 skips the far-edge checks, so in that case only negative coordinates
    // count as outside.
    if (Y < 0) {
        result |= htAbove;
    } else if (Height() > 0 && Y >= Height()) {
        result |= htBelow;
    }
    if (X < 0) {
        result |= htToLeft;
    } else if (Width() > 0 && X >= Width()) {
        result |= htToRight;
    }
    if (result != 0) {
        return result;
    }
    const auto rows = VisibleNodes();
    // Rows are ItemHeight tall from the top; for example, with ItemHeight 18, Y 40 falls in row 2.
    const std::size_t row = static_cast<std::size_t>(Y / ItemHeight);
    if (row >= rows.size()) {
        return htNowhere;
    }
    const TTreeNode* n = rows[row];
    // From the left the zones are one indent per level, the expand button, the image, and the
    // label plus 4 pixels; they line up with DisplayRect's text rectangle.
    const int indent_end = n->Level() * Indent;
    const int button_end = indent_end + Indent;
    const int icon_end = button_end + ImageWidth();
    const int label_end = icon_end + TCanvas::TextWidth(n->Text) + 4;
    if (X < indent_end) {
        return htOnIndent;
    }
    if (X < button_end) {
        // On a childless node, the button zone counts as indent.
        return n->HasChildren() ? htOnButton : htOnIndent;
    }
    if (X < icon_end) {
        return htOnItem | htOnIcon;
    }
    if (X < label_end) {
        return htOnItem | htOnLabel;
    }
    return htOnRight;
}

TTreeNode* TTreeView::GetNodeAt(int X, int Y) const {
    // Unlike GetHitTestInfoAt, this ignores the height and the zones within a row: any X on a
    // shown row gives that row's node.
    if (X < 0 || Y < 0 || (Width() > 0 && X >= Width())) {
        return nullptr;
    }
    const auto rows = VisibleNodes();
    const std::size_t row = static_cast<std::size_t>(Y / ItemHeight);
    return row < rows.size() ? rows[row] : nullptr;
}

void TTreeView::AlphaSort() {
    std::function<void(std::vector<std::unique_ptr<TTreeNode>>&)> sort = [&](auto& list) {
        // stable_sort keeps the order of nodes that compare equal. OnCompare gets 0 as its data
        // and cmp starts at 0, so a handler that leaves cmp alone keeps the order.
        std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
            int cmp = 0;
            if (OnCompare) {
                OnCompare(this, a.get(), b.get(), 0, cmp);
            } else {
                cmp = a->Text.compare(b->Text);
            }
            return cmp < 0;
        });
        for (auto& n : list) {
            // Each sibling list is sorted on its own; a node never moves to another parent.
            sort(n->children_);
        }
    };
    sort(roots_);
}

void TTreeView::FullExpand() {
    for (const auto& n : roots_) {
        // Goes through Expand, so OnExpanding can veto any node and the events fire for each node.
        n->Expand(true);
    }
}

void TTreeView::FullCollapse() {
    for (const auto& n : roots_) {
        n->Collapse(true);
    }
}

void TTreeView::Paint() {
    // Earlier drawing operations are cleared, so each paint starts afresh.
    canvas_.ClearOps();
    bool default_draw = true;
    if (OnCustomDraw) {
        OnCustomDraw(this, TRect{0, 0, Width(), Height()}, default_draw);
    }
    for (TTreeNode* n : VisibleNodes()) {
        // Colours are reset for every node, so a change that OnCustomDrawItem makes for one node
        // does not carry over to the next.
        canvas_.Brush.Color = clWindow;
        canvas_.Font.Color = clWindowText;
        bool draw = true;
        const TCustomDrawState state = n == selected_ ? TCustomDrawState{cdsSelected} : TCustomDrawState{0};
        if (OnCustomDrawItem) {
            // A handler that sets draw to false skips the default text for this node.
            OnCustomDrawItem(this, n, state, draw);
        }
        if (draw) {
            const TRect r = n->DisplayRect(true);
            // The text is drawn 2 pixels inside the label rectangle.
            canvas_.TextOut(r.Left + 2, r.Top + 2, n->Text);
        }
    }
}

void TTreeView::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
    // Stored for DblClick, which receives no coordinates.
    last_press_ = {X, Y};
    // A press flagged ssDouble is left to DblClick, so a double click does not also select or
    // toggle.
    if (Button == TMouseButton::mbLeft && (Shift & ssDouble) == 0) {
        const THitTests hit = GetHitTestInfoAt(X, Y);
        TTreeNode* n = GetNodeAt(X, Y);
        if ((hit & htOnButton) != 0 && n != nullptr) {
            n->SetExpanded(!n->Expanded());
        } else if (n != nullptr && ((hit & htOnItem) != 0 || RowSelect)) {
            SetSelected(n);
        }
    }
    TControl::MouseDown(Button, Shift, X, Y);
}

void TTreeView::DblClick() {
    const THitTests hit = GetHitTestInfoAt(last_press_.X, last_press_.Y);
    TTreeNode* n = GetNodeAt(last_press_.X, last_press_.Y);
    if (n != nullptr && ((hit & htOnItem) != 0 || RowSelect)) {
        // Toggles any item that is hit, with or without children; Expand and Collapse do nothing
        // to a childless node.
        n->SetExpanded(!n->Expanded());
    }
    TControl::DblClick();
}

}  // namespace vcl
