#pragma once

#include <QModelIndex>

#include <functional>

class QAbstractItemView;

namespace telvora::ui {

// Enter, Return and Space on a list open its current row, as a click on it
// does (`open` gets the row). The view's own reaction to these keys (Space
// toggling the selection, Enter emitting `activated`) is replaced, so a row is
// never opened twice by one key.
void OpenOnKeys(QAbstractItemView& view, std::function<void(const QModelIndex& index)> open);

} // namespace telvora::ui
