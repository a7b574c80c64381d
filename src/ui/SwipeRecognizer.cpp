#include "ui/SwipeRecognizer.h"

#include <QtGlobal>

#include <cstdlib>

TSwipeRecognizer::TSwipeRecognizer(int sensitivity)
    // Sensitivity 80 asks for 40 px: short enough for a thumb on a narrow window,
    // long enough that a click with a shaky hand is still a click.
    : m_minDistance(20 + (100 - qBound(0, sensitivity, 100)))
{
}

void TSwipeRecognizer::Press(QPoint pos, qint64 msecs)
{
    m_active = true;
    m_start = pos;
    m_startTime = msecs;
}

void TSwipeRecognizer::Move(QPoint pos, qint64 msecs)
{
    Q_UNUSED(pos)
    if (m_active && msecs - m_startTime > kMaxDuration)
        m_active = false;
}

TSwipeRecognizer::TDirection TSwipeRecognizer::Release(QPoint pos, qint64 msecs)
{
    if (!m_active)
        return TDirection::None;
    m_active = false;
    return classify(pos, msecs);
}

TSwipeRecognizer::TDirection TSwipeRecognizer::classify(QPoint end, qint64 msecs) const
{
    if (msecs - m_startTime > kMaxDuration || msecs < m_startTime)
        return TDirection::None;
    const int dx = end.x() - m_start.x();
    const int dy = end.y() - m_start.y();
    const int ax = std::abs(dx);
    const int ay = std::abs(dy);
    // A stroke must run mostly along one axis: twice as far along it as across.
    if (ax >= m_minDistance && ax >= 2 * ay)
        return dx < 0 ? TDirection::Left : TDirection::Right;
    if (ay >= m_minDistance && ay >= 2 * ax)
        return dy < 0 ? TDirection::Up : TDirection::Down;
    return TDirection::None;
}
