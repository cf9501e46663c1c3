#pragma once
// Prints a form's state as plain text: its caption, its visible controls with their captions and states,
// tree nodes with indentation, expansion and selection, list items, memo lines, the status bar, and the
// states of its actions.

#include <string>

#include "vcl/forms.h"
#include "vcl/tree_view.h"

namespace vcl {

std::string RenderForm(const TForm& form);
// Only a tree's rows, one per visible node: two blanks per level, "+" collapsed with children, "-" expanded
// with children, "*" selected, then the text and [image].
std::string RenderTree(const TTreeView& tree);

}  // namespace vcl
