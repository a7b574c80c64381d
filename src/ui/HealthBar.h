#pragma once

#include <QDateTime>

#include "ui/PlainText.h"

#include "core/AccountHealth.h"

class QTimer;

// The thin bar under the header while any account is not online
// ("1 of 2 servers offline"); hidden when all are online or none is stored.
// Also the one place that words an account's state for the user. A text
// longer than the window is wide ends in "…", the whole of it in the tooltip.
class THealthBar : public telvora::ui::TElidedLabel {
    Q_OBJECT
public:
    explicit THealthBar(TAccountHealth& health, QWidget* parent = nullptr);

    // "connecting", "online since 14:02", "offline — <reason> — next try in 7 s",
    // "switched off"; in the interface language, the reason as the link or server gave it.
    static QString StateText(const TAccountHealth::TState& state, const QDateTime& now = QDateTime::currentDateTime());
    // The colour of the dot beside a state.
    static QColor StateColour(TAccountHealth::TPhase phase);
    // The bar's text for `offline` of `total` accounts not online; empty when all are online.
    static QString SummaryText(int offline, int total);

    // Words the bar again from the accounts' states.
    void Refresh();
    // The once-a-second countdown runs (only while an offline account waits for its next attempt).
    bool Ticking() const;

signals:
    // A state's wording changes by itself while a countdown runs: once a
    // second then, and after every change of a state.
    void textsChanged();

private:
    TAccountHealth& m_health;
    QTimer* m_tick;
};
