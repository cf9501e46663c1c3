// The tests' view of a recorded paint: the colour a point shows and the texts that stay visible, whatever
// order the drawing calls came in.

#include <gtest/gtest.h>

#include "vcl/canvas_view.h"

namespace {

using vcl::RGB;
using vcl::TCanvas;
using vcl::testing::CanvasView;

constexpr vcl::TColor kGreen = RGB(150, 250, 180);
constexpr vcl::TColor kRed = RGB(255, 51, 51);

// Two rows of 18 pixels: the second filled green with its caption on it, the first with a caption and a white
// tag on red after it; then a caption drawn under a fill that comes later.
TCanvas TwoRows() {
    TCanvas c;
    c.Brush.Color = kGreen;
    c.FillRect({10, 18, 190, 36});
    c.Font.Color = vcl::clBlack;
    c.TextOut(14, 20, "Second");
    c.Brush.Color = vcl::clWhite;
    c.TextOut(14, 2, "First");
    c.Brush.Color = kRed;
    c.Font.Color = vcl::clWhite;
    c.TextOut(14 + TCanvas::TextWidth("First") + 8, 2, "tag");
    c.Brush.Color = vcl::clWhite;
    c.Font.Color = vcl::clBlack;
    c.TextOut(14, 40, "Hidden");
    c.Brush.Color = RGB(1, 2, 3);
    c.FillRect({0, 38, 200, 56});
    return c;
}

TEST(CanvasView, APointShowsWhatWasDrawnThereLastAndTheBackgroundElsewhere) {
    const CanvasView seen(TwoRows().Ops());
    struct Case {
        int x, y;
        vcl::TColor colour;
    };
    const Case cases[] = {
        {100, 27, kGreen},        // inside the fill
        {16, 22, kGreen},         // the caption's box on the fill takes the brush it was drawn with
        {9, 27, vcl::clWhite},    // left of the fill: the list's own background
        {190, 27, vcl::clWhite},  // the fill's right edge is outside it
        {14 + TCanvas::TextWidth("First") + 9, 3, kRed},  // the tag's box
        {100, 45, RGB(1, 2, 3)},                          // the later fill over the hidden caption
    };
    for (const Case& c : cases) {
        EXPECT_EQ(seen.ColourAt(c.x, c.y), c.colour) << c.x << "," << c.y;
    }
    EXPECT_EQ(CanvasView(TwoRows().Ops(), RGB(9, 9, 9)).ColourAt(0, 0), RGB(9, 9, 9));
}

TEST(CanvasView, TextsAreSeenInTheirRowLeftToRightWithTheirColoursUnlessCoveredLater) {
    const CanvasView seen(TwoRows().Ops());
    const auto first = seen.TextsIn({0, 0, 200, 18});
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].text, "First");
    EXPECT_EQ(first[1].text, "tag");
    EXPECT_EQ(first[1].colour, vcl::clWhite);
    EXPECT_EQ(first[1].background, kRed);
    EXPECT_GE(first[1].box.Left, first[0].box.Right);

    const auto second = seen.TextsIn({0, 18, 200, 36});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].text, "Second");
    EXPECT_EQ(second[0].background, kGreen);

    EXPECT_TRUE(seen.TextsIn({0, 36, 200, 56}).empty()) << "a caption under a later fill is not seen";
    EXPECT_FALSE(seen.Find("Hidden").has_value());
    ASSERT_TRUE(seen.Find("tag").has_value());
    EXPECT_EQ(seen.Find("tag")->box.Top, 2);
    EXPECT_FALSE(seen.Find("ta").has_value()) << "only a whole text is found";
}

}  // namespace
