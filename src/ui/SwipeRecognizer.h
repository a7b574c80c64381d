#pragma once

#include <QPoint>

// Tells a swipe from a tap or a slow drag, from nothing but positions and
// times, so it can be tested without events. A mouse drag and a touch both
// feed it; the direction is the way the pointer moved.
class TSwipeRecognizer {
public:
    enum class TDirection { None, Left, Right, Up, Down };

    // `sensitivity` 0..100: the higher, the shorter the travel a swipe needs.
    explicit TSwipeRecognizer(int sensitivity = 80);

    void Press(QPoint pos, qint64 msecs);
    void Move(QPoint pos, qint64 msecs);
    // Ends the stroke and returns the swipe it made, if any.
    TDirection Release(QPoint pos, qint64 msecs);
    void Abort() { m_active = false; }
    bool Active() const { return m_active; }

    int MinDistance() const { return m_minDistance; }
    static constexpr qint64 kMaxDuration = 1000; // a slower stroke is a drag, not a swipe

private:
    TDirection classify(QPoint end, qint64 msecs) const;

    int m_minDistance;
    bool m_active = false;
    QPoint m_start;
    qint64 m_startTime = 0;
};
