#pragma once
// Prints a form's state as plain text: its caption, its visible controls with their captions and states
// (a button by its caption, its name only when it has none), tree nodes with indentation, expansion,
// selection and the name of their image, list items, memo lines, the status bar, and the states of its
// actions. Control characters in any text are escaped (runtime::PrintableText).

#include <string>

#include "vcl/forms.h"
#include "vcl/tree_view.h"

namespace vcl {

std::string RenderForm(const TForm& form);
// Only a tree's rows, one per visible node: two blanks per level, "+" collapsed with children, "-" expanded
// with children, "*" selected, then the text and [the image's name in the tree's image list, or "image N"].
std::string RenderTree(const TTreeView& tree);

}  // namespace vcl
