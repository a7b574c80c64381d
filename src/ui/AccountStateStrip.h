#pragma once

#include <QWidget>

#include <functional>

class QPushButton;
class TAccountHealth;
class THealthBar;
namespace telvora::ui {
class TElidedLabel;
}

// The account editor's line about the account being edited: its connection
// state and "Reconnect now". Shows nothing for an account not stored yet.
class TAccountStateStrip : public QWidget {
    Q_OBJECT
public:
    TAccountStateStrip(TAccountHealth& health, THealthBar& bar, QWidget* parent = nullptr);

    // The account shown; empty hides the strip.
    void ShowAccount(const QString& accountId);
    QString Account() const { return m_account; }
    // One line, cut with "…" when the window is narrow; the whole state in its tooltip.
    telvora::ui::TElidedLabel* StateLabel() const { return m_state; }
    QPushButton* ReconnectButton() const { return m_reconnect; }

    std::function<void(const QString& accountId)> OnReconnect;

private:
    void refresh();

    TAccountHealth& m_health;
    QString m_account;
    telvora::ui::TElidedLabel* m_state;
    QPushButton* m_reconnect;
};
