#include "ui/GestureManager.h"

#include <QAction>
#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

TGestureManager::TGestureManager(QWidget* target, int sensitivity, QObject* parent)
    : QObject(parent)
    , m_target(target)
    , m_recognizer(sensitivity)
{
    setObjectName(QStringLiteral("GestureManager"));
    m_clock.start();
    // Mouse events go to the innermost widget (a list's viewport, the memo), so
    // watch the application and keep those aimed inside the target.
    qApp->installEventFilter(this);
}

TGestureManager::~TGestureManager()
{
    qApp->removeEventFilter(this);
}

void TGestureManager::SetAction(TDirection direction, QAction* action)
{
    m_actions.insert(int(direction), action);
}

void TGestureManager::Gesture(TDirection direction)
{
    bool handled = false;
    if (OnGesture)
        OnGesture(*this, direction, handled);
    if (handled)
        return;
    if (QAction* action = m_actions.value(int(direction)))
        action->trigger();
}

bool TGestureManager::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !m_target || !m_target->isVisible() || (widget != m_target && !m_target->isAncestorOf(widget)))
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint pos = mouse->globalPosition().toPoint();
    const qint64 now = m_clock.elapsed();
    switch (type) {
    case QEvent::MouseButtonPress:
        if (mouse->button() == Qt::LeftButton)
            m_recognizer.Press(pos, now);
        return false;
    case QEvent::MouseMove:
        m_recognizer.Move(pos, now);
        return false;
    default: {
        if (mouse->button() != Qt::LeftButton || !m_recognizer.Active())
            return false;
        const TDirection direction = m_recognizer.Release(pos, now);
        if (direction == TDirection::None)
            return false;
        Gesture(direction);
        // The release ends a swipe, not a click: the list under it must not open an item.
        return true;
    }
    }
}
