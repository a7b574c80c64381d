#pragma once

#include <QWidget>

#include <functional>

class QListView;
class QModelIndex;
class TCursorModel;
class TTableCursor;

// The server list: every stored account, host with the user name beneath, in
// the order of the account cursor. A click opens the account in the editor.
class TFrServers : public QWidget {
    Q_OBJECT
public:
    explicit TFrServers(TTableCursor& servers, QWidget* parent = nullptr);

    QListView* ListView1() const { return m_list; }
    TCursorModel* Model() const { return m_model; }

    // A click on an account: its row becomes current, then the owner opens the editor.
    void ListView1Click(const QModelIndex& index);
    std::function<void(TFrServers& Sender)> OnOpenAccount;

private:
    TTableCursor& m_servers;
    TCursorModel* m_model;
    QListView* m_list;
};
