/*
 * Shows one account's connection state as a single text line, next to a button that asks for a
 * reconnect. refresh() reads the state from TAccountHealth whenever ShowAccount changes the
 * account or the health bar reports new texts. The button passes the shown account to OnReconnect.
 * The strip starts hidden until ShowAccount is given a non-empty id.
 */
#include "ui/AccountStateStrip.h"

#include "core/AccountHealth.h"
#include "ui/HealthBar.h"
#include "ui/Lang.h"
#include "ui/PlainText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

TAccountStateStrip::TAccountStateStrip(TAccountHealth& health, THealthBar& bar, QWidget* parent)
    : QWidget(parent)
    , m_health(health)
    , m_state(new telvora::ui::TElidedLabel(this))
    , m_reconnect(new QPushButton(TLang::Text("Reconnect now"), this))
{
    setObjectName(QStringLiteral("AccountState"));
    m_state->setObjectName(QStringLiteral("AccountStateText"));
    m_reconnect->setObjectName(QStringLiteral("spReconnect"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->addWidget(m_state, 1);
    layout->addWidget(m_reconnect);
    connect(m_reconnect, &QPushButton::clicked, this, [this] {
        // A click does nothing when no handler is set or no account is shown.
        if (OnReconnect && !m_account.isEmpty())
            OnReconnect(m_account);
    });
    // The strip has no connection to the health object itself; the bar's text changes are what
    // trigger a new reading.
    connect(&bar, &THealthBar::textsChanged, this, &TAccountStateStrip::refresh);
    hide();
}

void TAccountStateStrip::ShowAccount(const QString& accountId)
{
    m_account = accountId;
    setVisible(!accountId.isEmpty());
    refresh();
}

void TAccountStateStrip::refresh()
{
    // A strip with no account keeps its last texts while it stays hidden.
    if (m_account.isEmpty())
        return;
    const TAccountHealth::TState state = m_health.State(m_account);
    m_state->SetFullText(THealthBar::StateText(state));
    // Online there is nothing to do now.
    m_reconnect->setEnabled(state.Phase != TAccountHealth::TPhase::Online);
}
