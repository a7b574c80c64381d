#include "ui/Tray.h"

#include "ui/ChatItemDelegate.h"
#include "ui/Lang.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

TTray::TTray(QWidget& window, TAccountLines accounts, QObject* parent)
    : QObject(parent)
    , m_window(window)
    , m_accounts(std::move(accounts))
{
    setObjectName(QStringLiteral("Tray"));
    // No parent widget: the menu is a window of its own, and goes with the tray.
    m_menu = new QMenu;
    m_menu->setObjectName(QStringLiteral("TrayMenu"));
    m_open = m_menu->addAction(TLang::Text("Open"));
    m_open->setObjectName(QStringLiteral("TrayOpen"));
    connect(m_open, &QAction::triggered, this, [this] {
        if (m_window.isMinimized())
            m_window.showNormal();
        m_window.show();
        m_window.raise();
        m_window.activateWindow();
    });
    m_menu->addSeparator();
    m_accountsEnd = m_menu->addSeparator();
    m_quit = m_menu->addAction(TLang::Text("Quit"));
    m_quit->setObjectName(QStringLiteral("TrayQuit"));
    connect(m_quit, &QAction::triggered, this, [this] {
        if (OnQuit)
            OnQuit();
    });
    // States change while the menu is closed; it reads them as it opens.
    connect(m_menu, &QMenu::aboutToShow, this, &TTray::RefreshAccounts);

    m_icon = new QSystemTrayIcon(this);
    m_icon->setContextMenu(m_menu);
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            Toggle();
    });
    RefreshAccounts();
    redraw();
    if (Available())
        m_icon->show();
}

TTray::~TTray()
{
    delete m_menu;
}

bool TTray::Available()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TTray::SetIcon(const QIcon& icon)
{
    m_plain = icon;
    redraw();
}

void TTray::SetUnread(int total)
{
    if (total == m_unread)
        return;
    m_unread = total;
    redraw();
}

QString TTray::ToolTip() const
{
    const QString name = TLang::Text("Ostrival telvora");
    if (m_unread <= 0)
        return name;
    return name + QStringLiteral(" \u2014 ") + TLang::Text("%1 unread").arg(m_unread);
}

void TTray::RefreshAccounts()
{
    const QStringList lines = m_accounts ? m_accounts() : QStringList();
    // Reused where they are, so an open menu does not jump.
    while (m_accountLines.size() > lines.size())
        delete m_accountLines.takeLast();
    for (int i = 0; i < lines.size(); ++i) {
        if (i == m_accountLines.size()) {
            auto* line = new QAction(m_menu);
            line->setObjectName(QStringLiteral("TrayAccount"));
            line->setEnabled(false);
            m_menu->insertAction(m_accountsEnd, line);
            m_accountLines.append(line);
        }
        m_accountLines[i]->setText(lines[i]);
    }
}

void TTray::AccountsChanged()
{
    if (m_menu->isVisible())
        RefreshAccounts();
}

void TTray::Toggle()
{
    if (m_window.isVisible() && !m_window.isMinimized()) {
        m_window.hide();
        return;
    }
    m_open->trigger();
}

void TTray::redraw()
{
    m_icon->setToolTip(ToolTip());
    QIcon base = m_plain;
    if (base.isNull()) {
        // Before the program's icon is read (and in tests): a plain square.
        QPixmap square(32, 32);
        square.fill(QColor(0x2a, 0x6f, 0xdb));
        base = QIcon(square);
    }
    if (m_unread <= 0) {
        m_icon->setIcon(base);
        return;
    }
    // The count in a red disc over the lower right, as the chat list draws it.
    const int size = 64;
    QPixmap pixmap = base.pixmap(size, size);
    if (pixmap.isNull())
        pixmap = QPixmap(size, size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF disc(size * 0.4, size * 0.4, size * 0.6, size * 0.6);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xd3, 0x2f, 0x2f));
    painter.drawEllipse(disc);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(int(size * 0.3));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(disc, Qt::AlignCenter, TChatItemDelegate::BadgeText(m_unread));
    painter.end();
    m_icon->setIcon(QIcon(pixmap));
}
