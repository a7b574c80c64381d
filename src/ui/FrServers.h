#pragma once

#include <QWidget>

#include <functional>

class QAbstractItemModel;
class QAction;
class QListView;
class QModelIndex;
class TAccountHealth;
class THealthBar;
class TServerItemDelegate;

// The server list: every stored account, host with the user name beneath and
// its connection state below, in the order of the accounts' list model (one
// role per column, see telvora::Accounts::Model). A click opens the account in
// the editor; the row's context menu reconnects it.
class TFrServers : public QWidget {
    Q_OBJECT
public:
    explicit TFrServers(QAbstractItemModel& accounts, QWidget* parent = nullptr);

    // Shows the accounts' states (worded and refreshed by `bar`) and offers
    // "Reconnect now", which raises OnReconnect with the current row's id.
    void ShowHealth(TAccountHealth& health, THealthBar& bar);
    QAction* ReconnectAction() const { return m_reconnect; }
    TServerItemDelegate* HealthDelegate() const { return m_healthDelegate; }
    std::function<void(const QString& accountId)> OnReconnect;

    QListView* ListView1() const { return m_list; }
    QAbstractItemModel* Model() const { return m_model; }

    // A click on an account: it becomes CurrentId(), then the owner opens the editor.
    void ListView1Click(const QModelIndex& index);
    std::function<void(TFrServers& Sender)> OnOpenAccount;
    // The id of the account last clicked.
    const QString& CurrentId() const { return m_currentId; }

private:
    QAbstractItemModel* m_model;
    QString m_currentId;
    QListView* m_list;
    QAction* m_reconnect = nullptr;
    TServerItemDelegate* m_healthDelegate = nullptr;
};
