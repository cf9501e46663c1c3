// The tool bars' order as the shutdown stores it: their numbers from left to right, "321" when it cannot
// tell.
#include <gtest/gtest.h>

#include "shell/main_form.h"

namespace {

TEST(ShutdownToolBarOrder, FromTheLeftEdges) {
    struct Case {
        int l1, l2, l3;
        const char* order;
    };
    const Case cases[] = {
        {0, 100, 200, "123"}, {0, 200, 100, "132"}, {100, 0, 200, "213"},
        {200, 0, 100, "231"}, {100, 200, 0, "312"}, {200, 100, 0, "321"},
        {0, 0, 100, "321"},   {0, 100, 100, "321"}, {50, 50, 50, "321"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToolBarOrder(c.l1, c.l2, c.l3), c.order) << c.l1 << " " << c.l2 << " " << c.l3;
    }
}

}  // namespace
