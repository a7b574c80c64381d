#pragma once

#include "ui/SwipeRecognizer.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>

#include <functional>

class QAction;
class QWidget;

// Gesture recognition on one control and everything inside it: swipes made
// with the mouse or a finger (touch arrives as synthesised mouse events) run
// the action assigned to their direction unless `OnGesture` handles them.
class TGestureManager : public QObject {
    Q_OBJECT
public:
    using TDirection = TSwipeRecognizer::TDirection;
    using TGestureEvent = std::function<void(QObject& Sender, TDirection Direction, bool& Handled)>;

    TGestureManager(QWidget* target, int sensitivity, QObject* parent = nullptr);
    ~TGestureManager() override;

    // The action run by a swipe in `direction`; a direction without one is recognised and does nothing.
    void SetAction(TDirection direction, QAction* action);
    // Recognised a gesture: the owner may handle it; an unhandled one runs its action.
    void Gesture(TDirection direction);

    TGestureEvent OnGesture;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_target;
    TSwipeRecognizer m_recognizer;
    QElapsedTimer m_clock;
    QHash<int, QPointer<QAction>> m_actions;
};
