#include "ui/FrNewServer.h"

#include "core/TelvoraCore.h"
#include "base/Error.h"
#include "store/TableCursor.h"
#include "ui/ErrorReport.h"
#include "ui/Lang.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QToolButton* speedButton(const QString& name, const QString& text, int width, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setText(text);
    button->setFixedWidth(width);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    return button;
}

} // namespace

TfrNewServer::TfrNewServer(TTableCursor& servers, QWidget* parent)
    : QWidget(parent)
    , m_servers(servers)
{
    setObjectName(QStringLiteral("FrNewServer"));
    setAutoFillBackground(true);

    auto* toolBar = new QWidget(this);
    toolBar->setObjectName(QStringLiteral("ToolBar1"));
    toolBar->setFixedHeight(40);
    m_spBack = speedButton(QStringLiteral("spBack"), TLang::Text("cancel"), 80, toolBar);
    m_spDelete = speedButton(QStringLiteral("spDelete"), TLang::Text("Delete"), 128, toolBar);
    m_spSave = speedButton(QStringLiteral("spSave"), TLang::Text("ADD ACCOUNT"), 164, toolBar);
    m_spDelete->setStyleSheet(QStringLiteral("QToolButton { color: #c62828; }"));
    m_spDelete->hide();
    auto* bar = new QHBoxLayout(toolBar);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(0);
    bar->addWidget(m_spBack);
    bar->addStretch(1);
    bar->addWidget(m_spDelete);
    bar->addWidget(m_spSave);

    m_lbError = new QLabel(this);
    m_lbError->setObjectName(QStringLiteral("lbError"));
    m_lbError->setWordWrap(true);
    m_lbError->setContentsMargins(10, 4, 10, 4);
    m_lbError->setStyleSheet(QStringLiteral("QLabel { color: #c62828; }"));
    m_lbError->hide();

    m_lbNewServer = new QListWidget(this);
    m_lbNewServer->setObjectName(QStringLiteral("lbNewServer"));
    m_lbNewServer->setSelectionMode(QAbstractItemView::NoSelection);
    m_lbNewServer->setFocusPolicy(Qt::NoFocus);
    m_lbNewServer->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_edHost = addRow("telvora Server Address", "Address", QStringLiteral("edHost"));
    m_edPort = addRow("telvora Server Port", "Port", QStringLiteral("edPort"));
    m_edUsername = addRow("Username", "Username", QStringLiteral("edUsername"));
    m_edPassword = addRow("Password", "Password", QStringLiteral("edPassword"));
    m_edPort->setInputMethodHints(Qt::ImhDigitsOnly);
    m_edPassword->setEchoMode(QLineEdit::Password);
    m_edPassword->installEventFilter(this);
    // Tab walks the boxes first, in their order, then the buttons.
    const QList<QWidget*> order{m_edHost, m_edPort, m_edUsername, m_edPassword, m_spSave, m_spDelete, m_spBack};
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
    m_bindings = {{m_edHost, QStringLiteral("host")},
                  {m_edPort, QStringLiteral("port")},
                  {m_edUsername, QStringLiteral("username")},
                  {m_edPassword, QStringLiteral("password")}};

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolBar);
    layout->addWidget(m_lbError);
    layout->addWidget(m_lbNewServer, 1);

    connect(m_spBack, &QToolButton::clicked, this, &TfrNewServer::spBackClick);
    connect(m_spSave, &QToolButton::clicked, this, &TfrNewServer::spSaveClick);
    connect(m_spDelete, &QToolButton::clicked, this, &TfrNewServer::spDeleteClick);
    for (const TBinding& b : m_bindings) {
        QLineEdit* box = b.Box;
        connect(box, &QLineEdit::editingFinished, this, [this, box] { CommitBox(box); });
    }
    // A field written by another box, or by the new-record defaults, shows at once;
    // moving to another row or leaving insert/edit shows the row as it now is.
    connect(&m_servers, &TTableCursor::bufferChanged, this, [this] { LoadFields(false); });
    connect(&m_servers, &TTableCursor::currentChanged, this, [this] { LoadFields(true); });
    connect(&m_servers, &TTableCursor::stateChanged, this, [this] {
        // Entering edit state happens inside a box's commit; the other boxes keep their typing.
        if (m_servers.State() != TTableCursor::TState::Edit)
            LoadFields(true);
    });
    LoadFields(true);
}

QLineEdit* TfrNewServer::addRow(const char* caption, const char* prompt, const QString& name)
{
    auto* row = new QWidget;
    auto* label = new QLabel(TLang::Text(caption), row);
    auto* box = new QLineEdit(row);
    box->setObjectName(name);
    box->setPlaceholderText(TLang::Text(prompt));
    box->setFixedHeight(32);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(10, 6, 10, 10);
    layout->addWidget(label);
    layout->addStretch(1);
    layout->addWidget(box);

    auto* item = new QListWidgetItem(m_lbNewServer);
    item->setFlags(Qt::ItemIsEnabled);
    item->setSizeHint(QSize(0, 88));
    m_lbNewServer->setItemWidget(item, row);
    return box;
}

bool TfrNewServer::eventFilter(QObject* watched, QEvent* event)
{
    // The masked box holds a stand-in, not the password: typing replaces it
    // rather than appending to characters the user cannot see.
    if (watched == m_edPassword && event->type() == QEvent::FocusIn && !m_edPassword->isModified())
        QTimer::singleShot(0, m_edPassword, &QLineEdit::selectAll);
    return QWidget::eventFilter(watched, event);
}

QString TfrNewServer::PortError()
{
    return QStringLiteral("The port must be a whole number from 0 to 65535.");
}

void TfrNewServer::LoadFields(bool force)
{
    const bool open = m_servers.Active();
    for (const TBinding& b : m_bindings) {
        if (!force && b.Box->isModified())
            continue;
        QString text;
        if (open) {
            const QVariant value = m_servers.FieldByName(b.Field);
            text = value.isNull() ? QString() : value.toString();
            // A new account has no password yet: an empty box says so, where the
            // masked stand-in would suggest one. Left empty, the stand-in stays.
            // A post that failed has already taken the typed password aside for the
            // next attempt and left the stand-in: the box keeps showing what was typed.
            if (b.Box == m_edPassword && m_servers.State() == TTableCursor::TState::Insert
                && text == TTelvoraCore::PasswordPlaceholder()) {
                if (!force)
                    continue;
                text.clear();
            }
        }
        if (b.Box->text() != text)
            b.Box->setText(text);
        b.Box->setModified(false);
    }
}

bool TfrNewServer::CommitBox(QLineEdit* box)
{
    if (!box->isModified())
        return true;
    QString field;
    for (const TBinding& b : m_bindings)
        if (b.Box == box)
            field = b.Field;
    if (field.isEmpty())
        return true;
    QVariant value = box->text();
    if (box == m_edPort) {
        const QString text = box->text().trimmed();
        if (text.isEmpty()) {
            value = QVariant();
        } else {
            bool ok = false;
            const int port = text.toInt(&ok);
            if (!ok || port < 0 || port > 65535) {
                ShowError(PortError());
                return false;
            }
            value = port;
        }
    }
    try {
        m_servers.SetFieldByName(field, value);
    } catch (const telvora::Error& error) {
        ShowError(error.message());
        return false;
    }
    box->setModified(false);
    ClearError();
    return true;
}

bool TfrNewServer::commitAll()
{
    // The buttons take no focus, so a box being typed in has not completed its editing yet.
    for (const TBinding& b : m_bindings)
        if (!CommitBox(b.Box))
            return false;
    return true;
}

void TfrNewServer::spBackClick()
{
    const auto state = m_servers.State();
    if (state == TTableCursor::TState::Insert || state == TTableCursor::TState::Edit)
        m_servers.Cancel();
    close();
}

void TfrNewServer::spSaveClick()
{
    if (!commitAll())
        return;
    try {
        m_servers.Post();
    } catch (const telvora::Error& error) {
        // The pending insert or edit stays, so the user can correct it or cancel.
        ShowError(error.message());
        return;
    }
    close();
}

void TfrNewServer::AddFooter(QWidget* footer)
{
    static_cast<QVBoxLayout*>(layout())->addWidget(footer);
}

void TfrNewServer::spDeleteClick()
{
    try {
        const auto state = m_servers.State();
        if (state == TTableCursor::TState::Insert || state == TTableCursor::TState::Edit)
            m_servers.Cancel();
        m_servers.Delete();
    } catch (const telvora::Error& error) {
        ShowError(error.message());
        return;
    }
    close();
}

void TfrNewServer::ShowError(const QString& text)
{
    m_lbError->setText(text);
    m_lbError->show();
    // The dialog takes the focus from the box, which ends its editing a second
    // time; that second end must not open a second dialog over the first.
    if (m_reporting)
        return;
    m_reporting = true;
    telvora::ReportError(this, text);
    m_reporting = false;
}

void TfrNewServer::ClearError()
{
    m_lbError->clear();
    m_lbError->hide();
}

void TfrNewServer::close()
{
    ClearError();
    // The button has finished with the cursor, but a box still being typed in
    // completes its editing only when the hidden editor gives its focus away,
    // and would write into the cursor then, starting an edit nobody sees. The
    // closed editor keeps no typing, so that late completion has nothing to write.
    LoadFields(true);
    if (OnClose)
        OnClose(*this);
}
