#pragma once

#include <QWidget>

#include <functional>

class QAction;
class QListView;
class QModelIndex;
class TAccountHealth;
class TCursorModel;
class TTableCursor;
class THealthBar;
class TServerItemDelegate;

// The server list: every stored account, host with the user name beneath and
// its connection state below, in the order of the account cursor. A click
// opens the account in the editor; the row's context menu reconnects it.
class TFrServers : public QWidget {
    Q_OBJECT
public:
    explicit TFrServers(TTableCursor& servers, QWidget* parent = nullptr);

    // Shows the accounts' states (worded and refreshed by `bar`) and offers
    // "Reconnect now", which raises OnReconnect with the current row's id.
    void ShowHealth(TAccountHealth& health, THealthBar& bar);
    QAction* ReconnectAction() const { return m_reconnect; }
    TServerItemDelegate* HealthDelegate() const { return m_healthDelegate; }
    std::function<void(const QString& accountId)> OnReconnect;

    QListView* ListView1() const { return m_list; }
    TCursorModel* Model() const { return m_model; }

    // A click on an account: its row becomes current, then the owner opens the editor.
    void ListView1Click(const QModelIndex& index);
    std::function<void(TFrServers& Sender)> OnOpenAccount;

private:
    TTableCursor& m_servers;
    TCursorModel* m_model;
    QListView* m_list;
    QAction* m_reconnect = nullptr;
    TServerItemDelegate* m_healthDelegate = nullptr;
};
