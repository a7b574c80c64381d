/*
 * Shows the accounts of a caller-owned model in a list and turns a click or an opening key on a
 * row into OnOpenAccount, after storing that row's "id" as CurrentId. ShowHealth is called after
 * construction. It swaps in a delegate that also draws each account's connection state, repaints
 * the list when the health bar signals, and adds a context-menu action that passes the current
 * row's id to OnReconnect.
 */
#include "ui/FrServers.h"

#include "ui/HealthBar.h"
#include "ui/Lang.h"
#include "ui/ListItemDelegate.h"
#include "ui/ListKeys.h"
#include "ui/ServerItemDelegate.h"

#include <QAction>
#include <QListView>

TFrServers::TFrServers(QAbstractItemModel& accounts, QWidget* parent)
    : QWidget(parent)
    , m_model(&accounts)
    , m_list(new QListView(this))
{
    setObjectName(QStringLiteral("FrServers"));
    (new TListItemDelegate(QStringLiteral("host"), QStringLiteral("username"), this))->AttachTo(*m_list, *m_model, *this);
    m_list->setUniformItemSizes(true);
    connect(m_list, &QListView::clicked, this, &TFrServers::ListView1Click);
    telvora::ui::OpenOnKeys(*m_list, [this](const QModelIndex& index) { ListView1Click(index); });
}

void TFrServers::ShowHealth(TAccountHealth& health, THealthBar& bar)
{
    // The plain delegate is taken before the new one is set, so it is deleted only once the view
    // no longer draws with it.
    QAbstractItemDelegate* plain = m_list->itemDelegate();
    m_healthDelegate = new TServerItemDelegate(health, this);
    m_list->setItemDelegate(m_healthDelegate);
    delete plain;
    // The model does not change while a countdown runs, so this repaint is what moves the per-row
    // "next try in" texts each second.
    connect(&bar, &THealthBar::textsChanged, m_list->viewport(), [this] { m_list->viewport()->update(); });

    m_reconnect = new QAction(TLang::Text("Reconnect now"), m_list);
    m_reconnect->setObjectName(QStringLiteral("ReconnectAction"));
    m_list->addAction(m_reconnect);
    m_list->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(m_reconnect, &QAction::triggered, this, [this] {
        const QModelIndex current = m_list->currentIndex();
        // Without a current row, or without a handler, the action does nothing.
        if (current.isValid() && OnReconnect)
            OnReconnect(TListItemDelegate::Field(current, QStringLiteral("id")).toString());
    });
}

void TFrServers::ListView1Click(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    m_currentId = TListItemDelegate::Field(index, QStringLiteral("id")).toString();
    if (OnOpenAccount)
        OnOpenAccount(*this);
}
