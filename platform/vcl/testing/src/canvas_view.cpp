/*
 * Answers a test's questions about a recorded paint by scanning the op list. ColourAt walks it
 * newest first and takes the brush of the first op whose rect holds the point. TextsIn and Find
 * keep only TextOut ops that CoveredLater finds no later op overlapping.
 */
#include "vcl/canvas_view.h"

#include <algorithm>

namespace vcl::testing {
namespace {

// Rectangles are half-open: boxes that only share an edge, such as one with Right 10 and one with
// Left 10, do not overlap.
bool Overlap(const TRect& a, const TRect& b) {
    return a.Left < b.Right && b.Left < a.Right && a.Top < b.Bottom && b.Top < a.Bottom;
}

TColor BoxColour(const TCanvasOp& op) {
    return op.brush;  // a fill and a text's box alike take the brush in effect
}

}  // namespace

CanvasView::CanvasView(std::vector<TCanvasOp> ops, TColor background)
    : ops_(std::move(ops)), background_(background) {}

TColor CanvasView::ColourAt(int x, int y) const {
    for (auto it = ops_.rbegin(); it != ops_.rend(); ++it) {
        if (it->rect.Contains({x, y})) {
            return BoxColour(*it);
        }
    }
    return background_;
}

// Any later op, of any kind, that overlaps the rect at all hides the whole text.
bool CanvasView::CoveredLater(std::size_t index) const {
    for (std::size_t later = index + 1; later < ops_.size(); ++later) {
        if (Overlap(ops_[later].rect, ops_[index].rect)) {
            return true;
        }
    }
    return false;
}

std::vector<CanvasView::Text> CanvasView::TextsIn(const TRect& area) const {
    std::vector<Text> out;
    for (std::size_t i = 0; i < ops_.size(); ++i) {
        const TCanvasOp& op = ops_[i];
        // A text counts as in the area by its top-left corner alone, so one that runs past the
        // area's right edge is still taken.
        if (op.kind != TCanvasOp::Kind::TextOut || !area.Contains({op.rect.Left, op.rect.Top}) ||
            CoveredLater(i)) {
            continue;
        }
        out.push_back({op.text, op.rect, op.font, BoxColour(op)});
    }
    // Stable, so texts starting at the same Left keep their paint order.
    std::stable_sort(out.begin(), out.end(),
                     [](const Text& a, const Text& b) { return a.box.Left < b.box.Left; });
    return out;
}

std::optional<CanvasView::Text> CanvasView::Find(const std::string& text) const {
    for (std::size_t i = 0; i < ops_.size(); ++i) {
        const TCanvasOp& op = ops_[i];
        if (op.kind == TCanvasOp::Kind::TextOut && op.text == text && !CoveredLater(i)) {
            return Text{op.text, op.rect, op.font, BoxColour(op)};
        }
    }
    return std::nullopt;
}

}  // namespace vcl::testing
