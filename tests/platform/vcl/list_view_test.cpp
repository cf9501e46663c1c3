// The list view: items with sub-items, selection that follows deletions, and its rows in the renderer.

#include <string>

#include <gtest/gtest.h>

#include "vcl/forms.h"
#include "vcl/render.h"

namespace {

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
    list.Delete(0);
    ASSERT_NE(list.Selected(), nullptr);
    EXPECT_EQ(list.Selected()->Caption, "PC3");
    EXPECT_EQ(list.Selected()->Index, 1);
    list.Delete(1);
    EXPECT_EQ(list.Selected(), nullptr);
    list.Delete(5);  // out of range: nothing
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(list.Item(1), nullptr);
}

TEST_F(VclListView, RendererListsItemsWithSubItemsAndSelection) {
    list.SetSelected(list.Item(1));
    EXPECT_EQ(vcl::RenderForm(form),
              "Form MainFm \"\"\n"
              "  ListView RequestList\n"
              "     PC1 | 10.77.0.9\n"
              "    *PC2 | 10.77.0.9\n"
              "     PC3 | 10.77.0.9\n");
}

}  // namespace
