#pragma once
// What a user sees of a recorded paint, for tests that check a control's drawing by what it shows rather than
// by the calls that drew it: the colour at a point, and the texts that stay visible with their colours. Later
// drawing covers earlier; a text's box is filled with the brush colour in effect (the text's background), and
// its glyphs take the font colour. What no call covered shows the control's own background.

#include <optional>
#include <string>
#include <vector>

#include "vcl/controls.h"

namespace vcl::testing {

class CanvasView {
  public:
    explicit CanvasView(std::vector<TCanvasOp> ops, TColor background = clWindow);

    // The colour at a point, beside any glyphs: the fill or text background drawn there last.
    TColor ColourAt(int x, int y) const;

    struct Text {
        std::string text;
        TRect box;
        TColor colour = clBlack;      // of the glyphs
        TColor background = clWhite;  // of the box around them
    };
    // The texts no later drawing covers, whose box starts within `area`, left to right.
    std::vector<Text> TextsIn(const TRect& area) const;
    // The first visible text that reads `text` exactly.
    std::optional<Text> Find(const std::string& text) const;

  private:
    bool CoveredLater(std::size_t index) const;

    std::vector<TCanvasOp> ops_;
    TColor background_;
};

}  // namespace vcl::testing
