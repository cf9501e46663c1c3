// The list view: items with sub-items, selection that follows deletions, rows under a point, custom drawing,
// and its rows in the renderer.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vcl/forms.h"
#include "vcl/render.h"

namespace {

// Each test gets the same three items, PC1 to PC3, each with one sub-item, in a list on a shown
// form.
class VclListView : public ::testing::Test {
  protected:
    VclListView() {
        form.Show();
        list.SetParent(&form);
        for (const char* host : {"PC1", "PC2", "PC3"}) {
            vcl::TListItem* item = list.Add();
            item->Caption = host;
            item->SubItems.Add("10.77.0.9");
        }
    }
    vcl::TApplication app;
    vcl::TForm form{&app, "MainFm"};
    vcl::TListView list{&form, "RequestList"};
};

TEST_F(VclListView, DeletingBeforeTheSelectionKeepsTheSameItemSelected) {
    int changes = 0;
    list.OnChange = [&](vcl::TObject*) { ++changes; };
    list.SetSelected(list.Item(2));
    // Deleting an item before the selection shifts the selected item's Index from 2 to 1 but keeps
    // it selected.
    list.Delete(0);
    ASSERT_NE(list.Selected(), nullptr);
    EXPECT_EQ(list.Selected()->Caption, "PC3");
    EXPECT_EQ(list.Selected()->Index, 1);
    list.Delete(1);
    // Deleting the selected item itself leaves nothing selected.
    EXPECT_EQ(list.Selected(), nullptr);
    list.Delete(5);  // out of range: nothing
    EXPECT_EQ(list.Count(), 1);
    // Over the selection, the three deletions and the ignored one, OnChange fires exactly once.
    EXPECT_EQ(changes, 1);
    // Only index 0 is left, so index 1 is out of range and gives nullptr.
    EXPECT_EQ(list.Item(1), nullptr);
}

TEST_F(VclListView, RendererListsItemsWithSubItemsAndSelection) {
    list.SetSelected(list.Item(1));
    // Each row is indented, marked with "*" when selected or a space otherwise, then shows its
    // caption, " | " and its sub-item.
    EXPECT_EQ(vcl::RenderForm(form),
              "Form MainFm \"\"\n"
              "  ListView RequestList\n"
              "     PC1 | 10.77.0.9\n"
              "    *PC2 | 10.77.0.9\n"
              "     PC3 | 10.77.0.9\n");
}

TEST_F(VclListView, APointFindsTheRowUnderItAndNothingBesideTheRows) {
    list.SetBounds(0, 0, 200, 100);
    struct Case {
        int x, y;
        const char* caption;  // nullptr: no row
    };
    // Rows are 18 pixels tall from y 0: PC1 covers y 0 to 17, PC2 starts at 18, PC3 covers 36 to
    // 53. y 54 is below the last row; x 200, the width, and x or y of -1 are outside.
    const Case cases[] = {
        {0, 0, "PC1"},     {199, 17, "PC1"},  {10, 18, "PC2"},  {10, 53, "PC3"},
        {10, 54, nullptr}, {200, 5, nullptr}, {-1, 5, nullptr}, {10, -1, nullptr},
    };
    for (const auto& c : cases) {
        const vcl::TListItem* item = list.GetItemAt(c.x, c.y);
        if (c.caption == nullptr) {
            EXPECT_EQ(item, nullptr) << c.x << "," << c.y;
        } else {
            ASSERT_NE(item, nullptr) << c.x << "," << c.y;
            EXPECT_EQ(item->Caption, c.caption);
        }
    }
    // The third row spans 2 × 18 = 36 to 3 × 18 = 54 across the full width.
    EXPECT_EQ(list.ItemRect(2), (vcl::TRect{0, 36, 200, 54}));
}

TEST_F(VclListView, PaintingLeavesARowToItsHandlerWhenItSaysSo) {
    list.SetBounds(0, 0, 200, 100);
    list.SetSelected(list.Item(1));
    std::vector<unsigned> states;
    list.OnCustomDrawItem = [&](vcl::TListView* sender, vcl::TListItem* item, unsigned state,
                                bool& defaultDraw) {
        states.push_back(state);
        if (item->Index == 2) {
            defaultDraw = false;
            sender->Canvas().Font.Color = vcl::RGB(1, 2, 3);
            sender->Canvas().TextOut(50, 40, "own");
        }
    };
    // The handler runs for every row in order, getting state 1 for the selected PC2 and 0
    // otherwise.
    list.Paint();
    const auto& ops = list.Canvas().Ops();
    // Default drawing records one text per row, so three ops means PC3's caption was left out and
    // the handler's "own" was recorded in its place.
    ASSERT_EQ(ops.size(), 3U);
    EXPECT_EQ(ops[0].text, "PC1");
    // Each caption is drawn 2 pixels below its row's top: 2 for row 0, 18 + 2 = 20 for row 1.
    EXPECT_EQ(ops[0].rect.Top, 2);
    EXPECT_EQ(ops[1].text, "PC2");
    EXPECT_EQ(ops[1].rect.Top, 20);
    EXPECT_EQ(ops[2].text, "own");
    EXPECT_EQ(ops[2].font, vcl::RGB(1, 2, 3));
    EXPECT_EQ(states, (std::vector<unsigned>{0, 1, 0}));
}

TEST_F(VclListView, RendererShowsARowsStateImageWhenItHasOne) {
    // A row's state image shows after its caption as "{state N}"; rows without one are unchanged.
    list.Item(0)->StateIndex = 1;
    EXPECT_EQ(vcl::RenderForm(form),
              "Form MainFm \"\"\n"
              "  ListView RequestList\n"
              "     PC1 {state 1} | 10.77.0.9\n"
              "     PC2 | 10.77.0.9\n"
              "     PC3 | 10.77.0.9\n");
}

}  // namespace
