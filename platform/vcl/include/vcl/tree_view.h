#pragma once
// The tree view: nodes with data, levels, images, expansion and selection, hit tests and display rectangles
// on a fixed geometry, sorting, and custom drawing on the recording canvas.
//
// Geometry (client coordinates, no scrolling): every visible node takes one row of ItemHeight (18) pixels,
// rows in display order from y 0. A node's row starts at x = Level * Indent; the expand button takes the next
// Indent pixels, the image (when an image list is set) ImageWidth + 2 pixels, then the label: the text width
// of the canvas (6 pixels a character) plus 4.

#include <memory>
#include <string>
#include <vector>

#include "vcl/controls.h"

namespace vcl {

class TTreeView;

class TTreeNode {
  public:
    TTreeNode(TTreeView* owner, TTreeNode* parent) : tree_(owner), parent_(parent) {}
    TTreeNode(const TTreeNode&) = delete;
    TTreeNode& operator=(const TTreeNode&) = delete;

    std::string Text;
    // The node's record; the node owns it. The deletion handler may clear it before the node goes.
    std::shared_ptr<void> Data;
    template <class T>
    T* DataAs() const {
        return static_cast<T*>(Data.get());
    }
    int ImageIndex = -1;
    int SelectedIndex = -1;

    TTreeView* TreeView() const { return tree_; }
    TTreeNode* Parent() const { return parent_; }
    int Level() const;
    int Index() const;  // among its siblings
    int Count() const { return static_cast<int>(children_.size()); }
    bool HasChildren() const { return !children_.empty(); }
    TTreeNode* Item(int i) const;
    TTreeNode* GetFirstChild() const { return Item(0); }
    TTreeNode* GetNextSibling() const;
    TTreeNode* GetPrevSibling() const;
    // Next node in full tree order (children first), visible or not.
    TTreeNode* GetNext() const;

    bool Expanded() const { return expanded_; }
    void SetExpanded(bool e);
    void Expand(bool Recurse);
    void Collapse(bool Recurse);
    bool Selected() const;
    void SetSelected(bool s);
    // Shown: every ancestor is expanded.
    bool IsVisible() const;
    TRect DisplayRect(bool TextOnly) const;
    void Delete();
    void DeleteChildren();

  private:
    friend class TTreeView;
    TTreeView* tree_;
    TTreeNode* parent_;
    bool expanded_ = false;
    std::vector<std::unique_ptr<TTreeNode>> children_;
};

enum THitTest : unsigned {
    htAbove = 1,
    htBelow = 2,
    htNowhere = 4,
    htOnItem = 8,
    htOnButton = 16,
    htOnIcon = 32,
    htOnIndent = 64,
    htOnLabel = 128,
    htOnRight = 256,
    htToLeft = 512,
    htToRight = 1024,
};
using THitTests = unsigned;

enum TCustomDrawStateFlag : unsigned { cdsSelected = 1, cdsFocused = 2, cdsHot = 4 };
using TCustomDrawState = unsigned;

using TTVExpandingEvent = std::function<void(TObject* Sender, TTreeNode* Node, bool& AllowExpansion)>;
using TTVCollapsingEvent = std::function<void(TObject* Sender, TTreeNode* Node, bool& AllowCollapse)>;
using TTVExpandedEvent = std::function<void(TObject* Sender, TTreeNode* Node)>;
using TTVChangedEvent = std::function<void(TObject* Sender, TTreeNode* Node)>;
using TTVCompareEvent =
    std::function<void(TObject* Sender, TTreeNode* Node1, TTreeNode* Node2, int Data, int& Compare)>;
using TTVCustomDrawEvent = std::function<void(TTreeView* Sender, const TRect& ARect, bool& DefaultDraw)>;
using TTVCustomDrawItemEvent =
    std::function<void(TTreeView* Sender, TTreeNode* Node, TCustomDrawState State, bool& DefaultDraw)>;

class TTreeView : public TWinControl {
  public:
    explicit TTreeView(TComponent* AOwner = nullptr, std::string AName = {});
    ~TTreeView() override;
    std::string KindName() const override { return "TreeView"; }

    static constexpr int ItemHeight = 18;
    int Indent = 19;
    TImageList* Images = nullptr;
    bool ReadOnly = false;
    bool RowSelect = false;
    bool HideSelection = true;
    bool ShowButtons = true;

    // Items
    int Count() const;  // all nodes
    TTreeNode* GetFirstNode() const;
    std::vector<TTreeNode*> TopLevel() const;
    TTreeNode* Add(TTreeNode* Sibling, const std::string& S);  // a new last sibling (top level when null)
    TTreeNode* AddChild(TTreeNode* Parent, const std::string& S);
    void Clear();  // deletes every node, each through OnDeletion
    // Rows in display order: nodes whose ancestors are all expanded.
    std::vector<TTreeNode*> VisibleNodes() const;

    TTreeNode* Selected() const { return selected_; }
    void SetSelected(TTreeNode* n);
    void ClearSelection() { SetSelected(nullptr); }

    THitTests GetHitTestInfoAt(int X, int Y) const;
    TTreeNode* GetNodeAt(int X, int Y) const;

    // Sorts the top level and every child list with OnCompare (0 keeps the order) or by text.
    void AlphaSort();
    void FullExpand();
    void FullCollapse();

    TTVExpandingEvent OnExpanding;
    TTVExpandedEvent OnExpanded;
    TTVCollapsingEvent OnCollapsing;
    TTVExpandedEvent OnCollapsed;
    TTVChangedEvent OnChange;
    TTVExpandedEvent OnDeletion;
    TTVCompareEvent OnCompare;
    TTVCustomDrawEvent OnCustomDraw;
    TTVCustomDrawItemEvent OnCustomDrawItem;

    // Paints every visible row onto the canvas (cleared first): whole-tree custom draw, then per node the
    // item custom draw, the background of its text rectangle and, unless the handler said otherwise, its
    // text in the canvas colours the handler left.
    void Paint();
    TCanvas& Canvas() { return canvas_; }

    // Native behaviour of a press: the row under the point becomes selected; a press on the button toggles.
    void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) override;
    // Native behaviour of a double click on a row: toggles its expansion.
    void DblClick() override;

  private:
    friend class TTreeNode;
    int RowOf(const TTreeNode* n) const;
    void DeleteNode(TTreeNode* n);
    void Forget(TTreeNode* n);
    int ImageWidth() const { return Images != nullptr ? Images->Width + 2 : 0; }

    std::vector<std::unique_ptr<TTreeNode>> roots_;
    TTreeNode* selected_ = nullptr;
    TPoint last_press_;
    TCanvas canvas_;
};

}  // namespace vcl
