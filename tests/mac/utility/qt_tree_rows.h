#pragma once
// The utility's tree as Qt shows it: the widget of a row by the beginning of its text.

#include <QTreeWidget>
#include <string>

namespace utility_test {

// The first row (in the tree's order) whose text begins with `prefix`; nullptr when none does.
inline QTreeWidgetItem* RowItem(QTreeWidget& tree, const std::string& prefix) {
    for (QTreeWidgetItemIterator it(&tree); *it != nullptr; ++it) {
        if ((*it)->text(0).toStdString().rfind(prefix, 0) == 0) {
            return *it;
        }
    }
    return nullptr;
}

}  // namespace utility_test
