#pragma once

#include <QIcon>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

// The program's icon in the desktop's tray: the unread total in its tooltip
// and drawn on it, a click that shows or hides the window, and a menu with
// Open, one disabled line per account with its state, and Quit. Built also
// where there is no tray (the icon is then never shown), so the window can
// ask it the same way everywhere.
class TTray : public QObject {
    Q_OBJECT
public:
    // The accounts' lines of the menu, "name — state", in the list's order.
    using TAccountLines = std::function<QStringList()>;

    TTray(QWidget& window, TAccountLines accounts, QObject* parent = nullptr);
    ~TTray() override;

    // Whether the desktop has a tray; what the window's close asks before it only hides.
    static bool Available();

    // The program's icon; the unread total is drawn on a copy of it.
    void SetIcon(const QIcon& icon);
    void SetUnread(int total);
    // Reads the account lines again (a state changed, an account came or went).
    void RefreshAccounts();
    // An account or its state changed: an open menu follows at once, a closed
    // one reads the accounts as it opens.
    void AccountsChanged();
    // The click on the icon: a window on screen goes, a hidden or minimised one comes up.
    void Toggle();

    QMenu* Menu() const { return m_menu; }
    QAction* OpenAction() const { return m_open; }
    QAction* QuitAction() const { return m_quit; }
    QString ToolTip() const;
    QSystemTrayIcon* Icon() const { return m_icon; }

    // The menu's Quit: the program ends even when closing only hides the window.
    std::function<void()> OnQuit;

private:
    void redraw();

    QWidget& m_window;
    TAccountLines m_accounts;
    QSystemTrayIcon* m_icon = nullptr;
    QMenu* m_menu = nullptr;
    QAction* m_open = nullptr;
    QAction* m_accountsEnd = nullptr;
    QAction* m_quit = nullptr;
    QList<QAction*> m_accountLines;
    QIcon m_plain;
    int m_unread = 0;
};
