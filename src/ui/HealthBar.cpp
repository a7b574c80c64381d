/*
 * Words account states for the user and keeps a summary bar in step with a shared TAccountHealth.
 * Each change of the health object re-reads the counts, sets the text and shows or hides the bar,
 * then emits textsChanged. A one-second timer also emits textsChanged, so views that show
 * StateText countdowns repaint. Refresh starts that timer only while an offline account has a next
 * attempt scheduled.
 */
#include "ui/HealthBar.h"

#include "ui/Contrast.h"
#include "ui/Lang.h"
#include "ui/PlainText.h"

#include <QColor>
#include <QTimer>

#include <cmath>

THealthBar::THealthBar(TAccountHealth& health, QWidget* parent)
    : telvora::ui::TElidedLabel(parent)
    , m_health(health)
    , m_tick(new QTimer(this))
{
    setObjectName(QStringLiteral("HealthBar"));
    setAlignment(Qt::AlignCenter);
    setContentsMargins(8, 3, 8, 3);
    // Amber on the window's colour, light or dark.
    telvora::ui::DressBar(*this, QColor(0xef, 0x8f, 0x00), 0.2);
    // The bar stays hidden until the constructor's closing Refresh finds an account that is not
    // online.
    hide();
    m_tick->setInterval(1000);
    m_tick->setTimerType(Qt::CoarseTimer);
    // The tick only signals. The summary text does not change with time, only the countdowns that
    // other views word through StateText.
    connect(m_tick, &QTimer::timeout, this, [this] { emit textsChanged(); });
    connect(&m_health, &TAccountHealth::changed, this, [this] {
        Refresh();
        emit textsChanged();
    });
    Refresh();
}

QString THealthBar::StateText(const TAccountHealth::TState& state, const QDateTime& now)
{
    using Phase = TAccountHealth::TPhase;
    switch (state.Phase) {
    case Phase::Connecting:
        return TLang::Text("connecting");
    case Phase::Online:
        return TLang::Text("online since %1").arg(state.Since.toString(QStringLiteral("HH:mm")));
    case Phase::Off:
        if (state.Reason.isEmpty())
            return TLang::Text("switched off");
        return TLang::Text("switched off — %1").arg(TLang::Shown(state.Reason));
    case Phase::Offline:
        break;
    }
    // The reason in the user's language here; the log keeps the link's words.
    const QString reason = state.Reason.isEmpty() ? TLang::Text("no connection") : TLang::Shown(state.Reason);
    if (state.NextTry.isNull())
        return TLang::Text("offline — %1").arg(reason);
    // Whole seconds, rounded up, so "in 0 s" shows only when the attempt is due.
    const qint64 ms = std::max<qint64>(0, now.msecsTo(state.NextTry));
    // Rounding up, 7001 ms shows "in 8 s" and 1 ms shows "in 1 s". An attempt already due is
    // clamped to 0 ms and shows "in 0 s".
    return TLang::Text("offline — %1 — next try in %2 s").arg(reason).arg((ms + 999) / 1000);
}

QColor THealthBar::StateColour(TAccountHealth::TPhase phase)
{
    using Phase = TAccountHealth::TPhase;
    switch (phase) {
    case Phase::Online:
        return QColor(0x2e, 0x7d, 0x32);
    case Phase::Connecting:
        return QColor(0xef, 0x8f, 0x00);
    case Phase::Offline:
        return QColor(0xc6, 0x28, 0x28);
    case Phase::Off:
        break;
    }
    return QColor(0x9e, 0x9e, 0x9e);
}

QString THealthBar::SummaryText(int offline, int total)
{
    // Zero or negative counts give an empty text, which Refresh turns into a hidden bar.
    if (offline <= 0 || total <= 0)
        return {};
    // The singular is chosen by the total, not by the offline count: "1 of 1 server offline", but
    // "1 of 2 servers offline".
    if (total == 1)
        return TLang::Text("%1 of %2 server offline").arg(offline).arg(total);
    return TLang::Text("%1 of %2 servers offline").arg(offline).arg(total);
}

bool THealthBar::Ticking() const
{
    return m_tick->isActive();
}

void THealthBar::Refresh()
{
    const QString text = SummaryText(m_health.OfflineCount(), m_health.Count());
    SetFullText(text);
    setVisible(!text.isEmpty());
    // Counting down only matters while some account waits for its next
    // attempt; an offline state without one reads the same all along.
    bool waiting = false;
    for (const QString& id : m_health.Accounts()) {
        const TAccountHealth::TState state = m_health.State(id);
        waiting = waiting || (state.Phase == TAccountHealth::TPhase::Offline && !state.NextTry.isNull());
    }
    // The timer is started only when it is idle, because a restart would push the next tick back
    // by up to a second on every state change.
    if (waiting && !m_tick->isActive())
        m_tick->start();
    else if (!waiting)
        m_tick->stop();
}
