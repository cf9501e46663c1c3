// The tree view: fixed row geometry for display rectangles and hit tests, expansion and its events,
// selection through presses and collapses, deletion through the deletion handler, sorting, and custom drawing
// on the recording canvas.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vcl/canvas_view.h"
#include "vcl/input.h"
#include "vcl/render.h"
#include "vcl/tree_view.h"

namespace {

using vcl::TTreeNode;

// Two servers, the first with two devices, expanded; a 16-pixel image list.
class VclTree : public ::testing::Test {
  protected:
    // The fixture's rows are 18 pixels high from the top, so while Server A is expanded, Server A,
    // PRINTER, SCANNER and Server B start at y 0, 18, 36 and 54.
    VclTree() {
        tree.SetBounds(0, 0, 300, 200);
        tree.Images = &images;
        server_a = tree.AddChild(nullptr, "Server A");
        printer = tree.AddChild(server_a, "PRINTER");
        scanner = tree.AddChild(server_a, "SCANNER");
        // Add places a sibling after the given node, unlike AddChild, so Server B becomes a second
        // root at level 0 with index 1.
        server_b = tree.Add(server_a, "Server B");
        // Expanding before any handler is set makes all four rows visible when each test starts.
        server_a->Expand(false);
    }
    vcl::TImageList images;
    vcl::TTreeView tree;
    TTreeNode* server_a = nullptr;
    TTreeNode* printer = nullptr;
    TTreeNode* scanner = nullptr;
    TTreeNode* server_b = nullptr;
};

TEST_F(VclTree, LevelsIndexesAndOrder) {
    EXPECT_EQ(server_a->Level(), 0);
    EXPECT_EQ(scanner->Level(), 1);
    EXPECT_EQ(scanner->Index(), 1);
    EXPECT_EQ(server_b->Index(), 1);
    EXPECT_EQ(scanner->Parent(), server_a);
    EXPECT_EQ(printer->GetNextSibling(), scanner);
    EXPECT_EQ(scanner->GetNext(), server_b);
    EXPECT_EQ(tree.Count(), 4);
    EXPECT_EQ(tree.VisibleNodes(), (std::vector<TTreeNode*>{server_a, printer, scanner, server_b}));
}

TEST_F(VclTree, DisplayRectFollowsRowsIndentImagesAndTextWidth) {
    // Row 2, level 1: x = 2 * 19 + 18 (image) = 56, width 7 * 6 + 4.
    EXPECT_EQ(scanner->DisplayRect(true), (vcl::TRect{56, 36, 56 + 46, 54}));
    // The full-row rectangle spans the control's whole 300-pixel width and ignores the indent and
    // the text.
    EXPECT_EQ(scanner->DisplayRect(false), (vcl::TRect{0, 36, 300, 54}));
    tree.Indent = 23;
    tree.Images = nullptr;
    // Without images the label starts right after the indent, so level 0 with Indent 23 gives x
    // 23. "Server B" has 8 characters, so the label is 8 * 6 + 4 = 52 wide, in row 3 from y 54 to
    // 72.
    EXPECT_EQ(server_b->DisplayRect(true), (vcl::TRect{23, 54, 23 + 8 * 6 + 4, 72}));
    server_a->Collapse(false);
    EXPECT_EQ(scanner->DisplayRect(true), vcl::TRect{});  // hidden rows have no rectangle
    // With PRINTER and SCANNER hidden, Server B moves up into row 1.
    EXPECT_EQ(server_b->DisplayRect(true).Top, 18);
}

// One point of the hit-test table, with the flags GetHitTestInfoAt must return there.
struct HitCase {
    int x;
    int y;
    vcl::THitTests expected;
    const char* node;  // text of GetNodeAt, or "" for none
};

class VclTreeHitTest : public VclTree, public ::testing::WithParamInterface<HitCase> {};

TEST_P(VclTreeHitTest, HitTestAndNodeAtAPoint) {
    const HitCase& c = GetParam();
    EXPECT_EQ(tree.GetHitTestInfoAt(c.x, c.y), c.expected);
    TTreeNode* n = tree.GetNodeAt(c.x, c.y);
    // GetNodeAt answers by row alone. Points on the indent or to the right of the label still give
    // that row's node, and points outside the rows give none.
    EXPECT_EQ(n != nullptr ? n->Text : std::string(), c.node);
}

// With the default indent of 19 and the 18-pixel image, Server A's icon covers x 19 to 37 and its
// label x 37 to 89, and SCANNER's label at level 1 starts at 56. The four rows end at y 72, and
// the control covers 0 to 299 by 0 to 199, so x 300 and y 200 are already outside.
INSTANTIATE_TEST_SUITE_P(
    Points, VclTreeHitTest,
    ::testing::Values(HitCase{5, 5, vcl::htOnButton, "Server A"},  // the button of a parent
                      HitCase{25, 5, vcl::htOnItem | vcl::htOnIcon, "Server A"},
                      HitCase{40, 5, vcl::htOnItem | vcl::htOnLabel, "Server A"},
                      HitCase{250, 5, vcl::htOnRight, "Server A"},
                      HitCase{10, 20, vcl::htOnIndent, "PRINTER"},  // the indent of a child
                      HitCase{25, 20, vcl::htOnIndent, "PRINTER"},  // no button without children
                      HitCase{60, 40, vcl::htOnItem | vcl::htOnLabel, "SCANNER"},
                      HitCase{10, 80, vcl::htNowhere, ""},  // below the last row
                      HitCase{10, -1, vcl::htAbove, ""}, HitCase{10, 200, vcl::htBelow, ""},
                      HitCase{-1, 5, vcl::htToLeft, ""}, HitCase{300, 5, vcl::htToRight, ""}));

TEST_F(VclTree, ExpansionAsksFirstAndCanBeRefused) {
    std::vector<std::string> events;
    bool allow = false;
    // The handler sees every attempt and its bool decides the outcome; with allow false, the first
    // Expand leaves Server B closed.
    tree.OnExpanding = [&](vcl::TObject*, TTreeNode* n, bool& a) {
        events.push_back("expanding " + n->Text);
        a = allow;
    };
    tree.OnExpanded = [&](vcl::TObject*, TTreeNode* n) { events.push_back("expanded " + n->Text); };
    // Server B needs a child first, since a node without children raises no expansion events.
    tree.AddChild(server_b, "AUDIO");
    server_b->Expand(false);
    EXPECT_FALSE(server_b->Expanded());
    allow = true;
    server_b->Expand(false);
    EXPECT_TRUE(server_b->Expanded());
    printer->Expand(false);  // nothing to expand: no event
    // The refused attempt logs only "expanding"; OnExpanded fires only after an expansion that
    // went through.
    EXPECT_EQ(events,
              (std::vector<std::string>{"expanding Server B", "expanding Server B", "expanded Server B"}));
}

TEST_F(VclTree, CollapsingMovesAHiddenSelectionToTheCollapsedNode) {
    std::vector<std::string> changes;
    // OnChange reports each change of selection, including the one the collapse makes.
    tree.OnChange = [&](vcl::TObject*, TTreeNode* n) { changes.push_back(n != nullptr ? n->Text : "none"); };
    scanner->SetSelected(true);
    // Collapsing hides SCANNER, so the selection moves to the collapsed node and OnChange fires a
    // second time.
    server_a->Collapse(false);
    EXPECT_EQ(tree.Selected(), server_a);
    EXPECT_EQ(changes, (std::vector<std::string>{"SCANNER", "Server A"}));
}

TEST_F(VclTree, ARefusedCollapseKeepsTheNodeOpen) {
    // Setting allow to false refuses the collapse.
    tree.OnCollapsing = [](vcl::TObject*, TTreeNode*, bool& allow) { allow = false; };
    server_a->Collapse(false);
    EXPECT_TRUE(server_a->Expanded());
}

TEST_F(VclTree, DeletionRunsTheHandlerForChildrenFirstAndClearsTheSelection) {
    std::vector<std::string> deleted;
    // The handler runs once per deleted node and releases the node's Data.
    tree.OnDeletion = [&](vcl::TObject*, TTreeNode* n) {
        deleted.push_back(n->Text);
        n->Data.reset();
    };
    // The weak pointer shows whether the shared record is freed once the handler resets Data.
    auto record = std::make_shared<int>(7);
    std::weak_ptr<int> watch = record;
    printer->Data = std::move(record);
    printer->SetSelected(true);
    // Deleting a node takes its children with it. The handler order runs from the last child back
    // to the node itself, and because PRINTER was selected, the selection becomes none.
    server_a->Delete();
    EXPECT_EQ(deleted, (std::vector<std::string>{"SCANNER", "PRINTER", "Server A"}));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(tree.Selected(), nullptr);
    // Server B is left as the only root, so it becomes the first node.
    EXPECT_EQ(tree.GetFirstNode(), server_b);
    tree.Clear();
    EXPECT_EQ(tree.Count(), 0);
}

TEST_F(VclTree, DeletingTheLastChildLeavesAParentThatIsNotExpanded) {
    // Once the last child is gone, the parent reports no children and is no longer expanded,
    // though the fixture expanded it.
    printer->Delete();
    scanner->Delete();
    EXPECT_FALSE(server_a->Expanded());
    EXPECT_FALSE(server_a->HasChildren());
}

TEST_F(VclTree, AlphaSortUsesTheCompareHandlerAndKeepsEqualsInOrder) {
    tree.AddChild(nullptr, "Server C");
    // Reverse order of servers; devices compare equal.
    tree.OnCompare = [](vcl::TObject*, TTreeNode* a, TTreeNode* b, int, int& cmp) {
        // cmp works like a three-way compare. Comparing b's text with a's reverses the roots, and
        // 0 for any pair involving a device keeps PRINTER before SCANNER, so the sort leaves equal
        // nodes in order.
        cmp = a->Level() == 0 && b->Level() == 0 ? b->Text.compare(a->Text) : 0;
    };
    tree.AlphaSort();
    // In the rendering, "-" marks an expanded node and a bare name marks a node without children;
    // Server A's children move with it.
    EXPECT_EQ(vcl::RenderTree(tree),
              "   Server C\n"
              "   Server B\n"
              "-  Server A\n"
              "     PRINTER\n"
              "     SCANNER\n");
}

TEST_F(VclTree, PressSelectsTheRowAndAPressOnTheButtonToggles) {
    std::vector<std::string> order;
    tree.OnMouseDown = [&](vcl::TObject*, vcl::TMouseButton, vcl::TShiftState, int, int) {
        // The handler reads the selection when the button goes down. It already shows PRINTER, so
        // a press selects before OnMouseDown runs.
        order.push_back(std::string("down, selected ") + (tree.Selected() ? tree.Selected()->Text : "none"));
    };
    tree.OnClick = [&](vcl::TObject*) { order.push_back("click"); };
    tree.OnMouseUp = [&](vcl::TObject*, vcl::TMouseButton, vcl::TShiftState, int, int) {
        order.push_back("up");
    };
    // The point (60, 22) lies in PRINTER's row (y 18 to 36) and on its label, which starts at x
    // 56.
    ASSERT_TRUE(vcl::input::ClickAt(tree, 60, 22));
    EXPECT_EQ(order, (std::vector<std::string>{"down, selected PRINTER", "click", "up"}));
    // The point (5, 5) is Server A's button. The press collapses it, and PRINTER, now hidden,
    // hands the selection to Server A.
    ASSERT_TRUE(vcl::input::ClickAt(tree, 5, 5));
    EXPECT_FALSE(server_a->Expanded());
    EXPECT_EQ(tree.Selected(), server_a);  // the hidden selection moved up
}

TEST_F(VclTree, DoubleClickOnALabelTogglesBeforeTheHandlerRuns) {
    std::vector<std::string> order;
    // The handler leaves allow as it came, so the collapse goes ahead.
    tree.OnCollapsing = [&](vcl::TObject*, TTreeNode*, bool&) { order.push_back("collapsing"); };
    tree.OnDblClick = [&](vcl::TObject*) { order.push_back("dblclick"); };
    tree.OnMouseDown = [&](vcl::TObject*, vcl::TMouseButton, vcl::TShiftState shift, int, int) {
        order.push_back((shift & vcl::ssDouble) != 0 ? "down double" : "down");
    };
    tree.OnClick = [&](vcl::TObject*) { order.push_back("click"); };
    // The point (60, 5) falls on Server A's label (x 37 to 89). The first press and its click come
    // first. The double-click then toggles the node before OnDblClick runs, and only after that
    // comes the second press, which carries ssDouble.
    ASSERT_TRUE(vcl::input::DoubleClickAt(tree, 60, 5));
    EXPECT_EQ(order, (std::vector<std::string>{"down", "click", "collapsing", "dblclick", "down double"}));
    EXPECT_FALSE(server_a->Expanded());
}

TEST_F(VclTree, DisabledTreeTakesNoClick) {
    tree.SetEnabled(false);
    // A disabled tree reports the click as not delivered and changes no selection.
    EXPECT_FALSE(vcl::input::ClickAt(tree, 60, 22));
    EXPECT_EQ(tree.Selected(), nullptr);
}

TEST_F(VclTree, CustomDrawRecordsColoursAndTextPerVisibleRow) {
    printer->SetSelected(true);
    // The handler sets the colours and draws the fill. The tree writes the row's text after it, so
    // the text takes the font colour chosen here.
    tree.OnCustomDrawItem = [](vcl::TTreeView* t, TTreeNode* n, vcl::TCustomDrawState state, bool&) {
        t->Canvas().Brush.Color = (state & vcl::cdsSelected) != 0 ? vcl::RGB(220, 220, 220) : vcl::clWhite;
        t->Canvas().Font.Color = n->Level() == 0 ? vcl::RGB(0, 0, 128) : vcl::RGB(128, 0, 0);
        t->Canvas().FillRect(n->DisplayRect(true));
    };
    tree.Paint();
    // Each visible row records the handler's one fill plus one text that the tree draws.
    ASSERT_EQ(tree.Canvas().Ops().size(), 8u);  // 4 rows, a fill and a text each
    const vcl::testing::CanvasView seen(tree.Canvas().Ops());
    // The selected row's label on its grey, its text in the device colour where the label starts.
    const vcl::TRect label = printer->DisplayRect(true);
    // Both corners of PRINTER's label read grey, so the fill covers the whole label and nothing
    // later paints over it.
    EXPECT_EQ(seen.ColourAt(label.Left, label.Top), vcl::RGB(220, 220, 220));
    EXPECT_EQ(seen.ColourAt(label.Right - 1, label.Bottom - 1), vcl::RGB(220, 220, 220));
    const auto printerRow = seen.TextsIn(printer->DisplayRect(false));
    ASSERT_EQ(printerRow.size(), 1u);
    EXPECT_EQ(printerRow[0].text, "PRINTER");
    EXPECT_EQ(printerRow[0].colour, vcl::RGB(128, 0, 0));
    // The text starts 2 pixels inside the label, half of the 4 pixels added to each label's text
    // width.
    EXPECT_EQ(printerRow[0].box.Left, label.Left + 2);
    // A row that is not selected keeps white; a server's label is navy.
    EXPECT_EQ(seen.ColourAt(scanner->DisplayRect(true).Left, scanner->DisplayRect(true).Top), vcl::clWhite);
    ASSERT_TRUE(seen.Find("Server B").has_value());
    EXPECT_EQ(seen.Find("Server B")->colour, vcl::RGB(0, 0, 128));
}

TEST_F(VclTree, RendererShowsIndentationExpansionSelectionAndImages) {
    // An image index shows as "[image n]" after the name; nodes left unset show no tag.
    server_a->ImageIndex = 0;
    printer->ImageIndex = 1;
    scanner->SetSelected(true);
    // Giving Server B a child makes it show "+" while collapsed, and AUDIO stays hidden.
    tree.AddChild(server_b, "AUDIO");
    // A child's name starts two columns further right than its parent's. The selected SCANNER has
    // a "*" in the column just before its name.
    EXPECT_EQ(vcl::RenderTree(tree),
              "-  Server A [image 0]\n"
              "     PRINTER [image 1]\n"
              "    *SCANNER\n"
              "+  Server B\n");
}

}  // namespace
