#include "ui/ListKeys.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFocusEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>

namespace {

class TOpenOnKeys : public QObject {
public:
    TOpenOnKeys(QAbstractItemView& view, std::function<void(const QModelIndex&)> open)
        : QObject(&view)
        , m_view(view)
        , m_open(std::move(open))
    {
        view.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != &m_view)
            return false;
        if (event->type() == QEvent::FocusIn) {
            // Reached by Tab, the view makes its first row current without
            // selecting it, and the delegates draw the selection only: the row
            // the keys act on is shown selected.
            if (static_cast<QFocusEvent*>(event)->reason() != Qt::MouseFocusReason)
                QMetaObject::invokeMethod(this, [this] { showCurrent(); }, Qt::QueuedConnection);
            return false;
        }
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // Enter comes from the keypad; any other modifier means another command.
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter && key->key() != Qt::Key_Space)
            return false;
        const QModelIndex current = m_view.currentIndex();
        if (!current.isValid() || !(current.flags() & Qt::ItemIsEnabled))
            return false;
        if (m_open)
            m_open(current);
        return true;
    }

private:
    void showCurrent()
    {
        QItemSelectionModel* selection = m_view.selectionModel();
        const QModelIndex current = m_view.currentIndex();
        if (!selection || !current.isValid() || m_view.selectionMode() == QAbstractItemView::NoSelection
            || selection->hasSelection())
            return;
        selection->select(current, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

    QAbstractItemView& m_view;
    std::function<void(const QModelIndex&)> m_open;
};

} // namespace

namespace telvora::ui {

void OpenOnKeys(QAbstractItemView& view, std::function<void(const QModelIndex& index)> open)
{
    new TOpenOnKeys(view, std::move(open));
}

} // namespace telvora::ui
