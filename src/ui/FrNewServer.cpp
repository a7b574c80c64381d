#include "ui/FrNewServer.h"

#include "core/Accounts.h"
#include "base/Error.h"
#include "ui/ErrorReport.h"
#include "ui/Lang.h"
#include "ui/TlsSettingsBox.h"
#include "ui/PlainText.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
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

TfrNewServer::TfrNewServer(telvora::Accounts& accounts, QWidget* parent)
    : QWidget(parent)
    , m_accounts(accounts)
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
    // A new account has nothing to delete, but the bar keeps the button's room:
    // the window's smallest width is the same for both.
    QSizePolicy keepPlace = m_spDelete->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    m_spDelete->setSizePolicy(keepPlace);
    m_spDelete->hide();
    auto* bar = new QHBoxLayout(toolBar);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(0);
    bar->addWidget(m_spBack);
    bar->addStretch(1);
    bar->addWidget(m_spDelete);
    bar->addWidget(m_spSave);

    m_lbError = telvora::ui::PlainLabel({}, this);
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
    // By pixel: the TLS row can be taller than a short window, and every part of it must be reachable.
    m_lbNewServer->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    QLabel* errors[4] = {};
    m_edHost = addRow("telvora Server Address", "Address", QStringLiteral("edHost"), &errors[0]);
    m_edPort = addRow("telvora Server Port", "Port", QStringLiteral("edPort"), &errors[1]);
    m_edUsername = addRow("Username", "Username", QStringLiteral("edUsername"), &errors[2]);
    m_edPassword = addRow("Password", "Password", QStringLiteral("edPassword"), &errors[3]);
    m_edPort->setInputMethodHints(Qt::ImhDigitsOnly);
    // Digits only: a letter or a sign is not even taken, so there is nothing to refuse later.
    m_edPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), m_edPort));
    m_edPort->setMaxLength(5);
    m_edPassword->setEchoMode(QLineEdit::Password);
    m_edPassword->installEventFilter(this);
    m_tlsBox = new TTlsSettingsBox(m_accounts);
    m_tlsItem = new QListWidgetItem(m_lbNewServer);
    m_tlsItem->setFlags(Qt::ItemIsEnabled);
    m_lbNewServer->setItemWidget(m_tlsItem, m_tlsBox);
    // The TLS part's lines wrap (the fingerprint, the certificate's details), so
    // its row is as high as its text needs at the list's width, and follows both.
    fitTlsItem();
    m_tlsBox->installEventFilter(this);
    m_lbNewServer->viewport()->installEventFilter(this);
    // Tab walks the boxes first, in their order, then the buttons.
    const QList<QWidget*> order{m_edHost, m_edPort, m_edUsername, m_edPassword, m_spSave, m_spDelete, m_spBack};
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
    m_bindings = {{m_edHost, QStringLiteral("host"), errors[0]},
                  {m_edPort, QStringLiteral("port"), errors[1]},
                  {m_edUsername, QStringLiteral("username"), errors[2]},
                  {m_edPassword, QStringLiteral("password"), errors[3]}};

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
        // The message goes once the user corrects the box; its line stays, so nothing moves.
        connect(box, &QLineEdit::textEdited, this, [this, box] { setBoxError(box, QString()); });
    }
    // Enter in any box saves, as the button does (the TLS part's boxes too).
    for (QLineEdit* box : findChildren<QLineEdit*>())
        connect(box, &QLineEdit::returnPressed, this, &TfrNewServer::spSaveClick);
    // A password box emptied by the user removes the stored password on save: its prompt stops saying "stored".
    connect(m_edPassword, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_edPassword->setPlaceholderText(text.isEmpty() || !m_passwordStored ? PasswordPrompt() : StoredPasswordPrompt());
    });
    LoadFields(true);
}

void TfrNewServer::setMode(TMode mode, const telvora::Account& account)
{
    m_mode = mode;
    m_account = account;
    m_password = TAccountCredentials::Placeholder();
    m_written = false;
    m_tlsBox->Show(account, mode == TMode::Adding);
    LoadFields(true);
    askPasswordStored();
}

void TfrNewServer::askPasswordStored()
{
    m_passwordStored = false;
    m_edPassword->setPlaceholderText(PasswordPrompt());
    const quint64 question = ++m_passwordQuestion;
    if (m_mode != TMode::Editing)
        return;
    QPointer<TfrNewServer> self(this);
    m_accounts.Credentials().PasswordStored(m_account.id, [self, question](bool stored) {
        // The store may answer after the editor moved on to another account, or went.
        if (!self || question != self->m_passwordQuestion || self->m_mode != TMode::Editing)
            return;
        self->m_passwordStored = stored;
        if (stored && self->m_edPassword->text().isEmpty() && !self->m_edPassword->isModified()
            && self->m_password == TAccountCredentials::Placeholder())
            self->m_edPassword->setPlaceholderText(StoredPasswordPrompt());
    });
}

void TfrNewServer::StartNew()
{
    setMode(TMode::Adding, telvora::Accounts::NewAccount());
}

bool TfrNewServer::Open(const QString& accountId)
{
    const std::optional<telvora::Account> account = m_accounts.Find(accountId);
    if (!account) {
        close();
        return false;
    }
    setMode(TMode::Editing, *account);
    return true;
}

QLineEdit* TfrNewServer::addRow(const char* caption, const char* prompt, const QString& name, QLabel** error)
{
    auto* row = new QWidget;
    auto* label = telvora::ui::PlainLabel(TLang::Text(caption), row);
    auto* box = new QLineEdit(row);
    box->setObjectName(name);
    box->setPlaceholderText(TLang::Text(prompt));
    box->setFixedHeight(32);
    *error = telvora::ui::PlainLabel({}, row);
    (*error)->setObjectName(name + QStringLiteral("Error"));
    (*error)->setFixedHeight(18);
    (*error)->setStyleSheet(QStringLiteral("QLabel { color: #c62828; }"));
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(10, 6, 10, 4);
    layout->addWidget(label);
    layout->addStretch(1);
    layout->addWidget(box);
    layout->addWidget(*error);

    auto* item = new QListWidgetItem(m_lbNewServer);
    item->setFlags(Qt::ItemIsEnabled);
    item->setSizeHint(QSize(0, 100));
    m_lbNewServer->setItemWidget(item, row);
    return box;
}

void TfrNewServer::fitTlsItem()
{
    const int width = m_lbNewServer->viewport()->width();
    const int height = m_tlsBox->hasHeightForWidth() ? m_tlsBox->heightForWidth(width) : m_tlsBox->sizeHint().height();
    if (m_tlsItem->sizeHint().height() != height)
        m_tlsItem->setSizeHint(QSize(0, height));
}

bool TfrNewServer::eventFilter(QObject* watched, QEvent* event)
{
    // A text of the TLS part changed (its layout asks to be redone), it is shown
    // again, or the list's width changed.
    if ((watched == m_tlsBox && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show))
        || (watched == m_lbNewServer->viewport() && event->type() == QEvent::Resize))
        fitTlsItem();
    // The masked box holds a stand-in, not the password: typing replaces it
    // rather than appending to characters the user cannot see.
    if (watched == m_edPassword && event->type() == QEvent::FocusIn && !m_edPassword->isModified())
        QTimer::singleShot(0, m_edPassword, &QLineEdit::selectAll);
    return QWidget::eventFilter(watched, event);
}

QString TfrNewServer::PortError()
{
    return TLang::Text("The port is a number from 1 to 65535.");
}

QString TfrNewServer::HostError()
{
    return TLang::Text("Enter the server's address.");
}

QString TfrNewServer::UsernameError()
{
    return TLang::Text("Enter your username.");
}

QString TfrNewServer::PasswordPrompt()
{
    return TLang::Text("Password");
}

QString TfrNewServer::StoredPasswordPrompt()
{
    return TLang::Text("stored in the credential store");
}

QString TfrNewServer::DiscardQuestion()
{
    return TLang::Text("Discard the changes to this account?");
}

QLabel* TfrNewServer::ErrorOf(const QLineEdit* box) const
{
    for (const TBinding& b : m_bindings)
        if (b.Box == box)
            return b.Error;
    return nullptr;
}

void TfrNewServer::setBoxError(QLineEdit* box, const QString& text)
{
    if (QLabel* label = ErrorOf(box))
        label->setText(text);
}

namespace {

// The port as typed, or 0 when it is not one from 1 to 65535.
int portOf(const QString& typed)
{
    bool ok = false;
    const int port = typed.trimmed().toInt(&ok);
    return ok && port >= 1 && port <= 65535 ? port : 0;
}

} // namespace

bool TfrNewServer::Validate()
{
    QLineEdit* first = nullptr;
    const auto check = [&](QLineEdit* box, bool ok, const QString& message) {
        setBoxError(box, ok ? QString() : message);
        if (!ok && !first)
            first = box;
    };
    check(m_edHost, !m_edHost->text().trimmed().isEmpty(), HostError());
    // An empty port is refused too: saved, the account would try port 0 again and again.
    check(m_edPort, portOf(m_edPort->text()) > 0, PortError());
    check(m_edUsername, !m_edUsername->text().trimmed().isEmpty(), UsernameError());
    if (first)
        first->setFocus();
    return !first;
}

QString TfrNewServer::DeleteQuestion() const
{
    const QString id = m_account.id;
    QString question = TLang::Text("Delete the account %1 on %2? Its chat history stays on this computer.")
                           .arg(m_account.username, m_account.host);
    const int unsent = UnsentOf ? UnsentOf(id) : 0;
    if (unsent == 1)
        question += QLatin1Char(' ') + TLang::Text("1 message has not been sent yet.");
    else if (unsent > 1)
        question += QLatin1Char(' ') + TLang::Text("%1 messages have not been sent yet.").arg(unsent);
    return question;
}

QString TfrNewServer::fieldText(const QString& field) const
{
    if (field == QLatin1String("host"))
        return m_account.host;
    if (field == QLatin1String("port"))
        return m_account.port ? QString::number(*m_account.port) : QString();
    if (field == QLatin1String("username"))
        return m_account.username;
    return m_mode == TMode::Closed ? QString() : m_password;
}

void TfrNewServer::LoadFields(bool force)
{
    for (const TBinding& b : m_bindings) {
        if (!force && b.Box->isModified())
            continue;
        QString text = fieldText(b.Field);
        // The stand-in is never shown: masked, it would pass for a password
        // whether or not one is stored. The box's prompt says which.
        if (b.Box == m_edPassword && text == TAccountCredentials::Placeholder())
            text.clear();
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
    // A closed editor keeps no typing: a box completing late has nothing to write into.
    if (m_mode == TMode::Closed) {
        box->setModified(false);
        return true;
    }
    if (box == m_edPort) {
        const QString text = box->text().trimmed();
        if (text.isEmpty()) {
            m_account.port.reset();
        } else {
            const int port = portOf(text);
            // Not written, and not told yet: the save says what is wrong, next to the box.
            if (port == 0)
                return false;
            m_account.port = port;
        }
    } else if (box == m_edHost) {
        m_account.host = box->text();
    } else if (box == m_edUsername) {
        m_account.username = box->text();
    } else {
        m_password = box->text();
    }
    m_written = true;
    box->setModified(false);
    m_lbError->clear();
    m_lbError->hide();
    // The TLS part follows the port of a new account; the other boxes show the account as it now is.
    m_tlsBox->Follow(m_account);
    LoadFields(false);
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
    if (m_mode != TMode::Closed)
        m_accounts.Discard();
    close();
}

bool TfrNewServer::HasChanges() const
{
    if (m_mode == TMode::Closed)
        return false;
    if (m_written || m_tlsBox->Changed())
        return true;
    for (const TBinding& b : m_bindings)
        if (b.Box->isModified())
            return true;
    return false;
}

void TfrNewServer::CancelByKey()
{
    if (HasChanges()) {
        const auto ask = [this] {
            QMessageBox box(QMessageBox::Question, TLang::Text("Ostrival telvora"), DiscardQuestion(),
                            QMessageBox::NoButton, this);
            box.setTextFormat(Qt::PlainText);
            QPushButton* discard = box.addButton(TLang::Text("Discard"), QMessageBox::DestructiveRole);
            QPushButton* keep = box.addButton(TLang::Text("Keep editing"), QMessageBox::RejectRole);
            discard->setObjectName(QStringLiteral("DiscardButton"));
            keep->setObjectName(QStringLiteral("KeepEditingButton"));
            // Enter and Esc keep what was typed: only a deliberate choice throws it away.
            box.setDefaultButton(keep);
            box.setEscapeButton(keep);
            box.exec();
            return box.clickedButton() == discard;
        };
        const bool discard = OnDiscard ? OnDiscard(*this) : !telvora::OnDisplay() || ask();
        if (!discard)
            return;
    }
    spBackClick();
}

void TfrNewServer::spSaveClick()
{
    // A closed editor has nothing on screen to check.
    if (isVisible() && !Validate())
        return;
    if (m_mode == TMode::Closed) {
        close();
        return;
    }
    if (!commitAll())
        return;
    // Written first: saving the account starts its client, which reads them.
    const bool tlsChanged = m_tlsBox->Changed();
    if (const QString refused = m_tlsBox->Save(); !refused.isEmpty()) {
        ShowError(refused);
        return;
    }
    // The TLS settings are no fields of the account: a change of them alone
    // still saves the account, so its client is set up again with them rather
    // than keeping its connection as it was. Nothing written, nothing saved.
    if (m_mode == TMode::Adding || m_written || tlsChanged) {
        using TAction = PendingCredential::TAction;
        PendingCredential passphrase = m_tlsBox->PassphraseChange();
        try {
            m_accounts.Save(m_account, TAccountCredentials::Decide(m_account.id, m_password, QVariant()),
                            passphrase.Action == TAction::Keep ? std::nullopt
                                                               : std::optional<PendingCredential>(std::move(passphrase)));
        } catch (const telvora::Error& error) {
            // The account stays in the editor, so the user can correct it or cancel.
            ShowError(error.message());
            return;
        }
    }
    close();
}

void TfrNewServer::AddFooter(QWidget* footer)
{
    static_cast<QVBoxLayout*>(layout())->addWidget(footer);
    // Its controls come last in the Tab walk, after the editor's buttons.
    QWidget* last = m_spBack;
    for (QWidget* child : footer->findChildren<QWidget*>())
        if (child->focusPolicy() & Qt::TabFocus) {
            QWidget::setTabOrder(last, child);
            last = child;
        }
}

void TfrNewServer::spDeleteClick()
{
    try {
        const QString question = DeleteQuestion();
        const auto ask = [this, &question] {
            // Plain: the question quotes the account's user name and host.
            QMessageBox box(QMessageBox::Question, TLang::Text("Ostrival telvora"), question,
                            QMessageBox::Yes | QMessageBox::No, this);
            box.setTextFormat(Qt::PlainText);
            box.setDefaultButton(QMessageBox::No);
            return box.exec() == QMessageBox::Yes;
        };
        const bool yes = OnConfirm ? OnConfirm(*this, question) : !telvora::OnDisplay() || ask();
        if (!yes)
            return;
        // What was typed is dropped first; a new account has no row to delete.
        m_accounts.Discard();
        if (m_mode == TMode::Editing)
            m_accounts.Remove(m_account.id);
    } catch (const telvora::Error& error) {
        ShowError(error.message());
        return;
    }
    close();
}

void TfrNewServer::ShowError(const QString& text)
{
    // Shown once, here; a dialog on top would say it a second time and take the focus from the box.
    m_lbError->setText(text);
    m_lbError->show();
}

void TfrNewServer::ClearError()
{
    m_lbError->clear();
    m_lbError->hide();
    for (const TBinding& b : m_bindings)
        b.Error->clear();
}

void TfrNewServer::close()
{
    ClearError();
    // The button has finished with the account, but a box still being typed in
    // completes its editing only when the hidden editor gives its focus away.
    // The closed editor keeps no typing, so that late completion has nothing to write.
    m_mode = TMode::Closed;
    m_password.clear();
    LoadFields(true);
    if (OnClose)
        OnClose(*this);
}
