#include "ui/TlsSettingsBox.h"

#include "base/Error.h"
#include "core/Accounts.h"
#include "ui/Lang.h"
#include "ui/PlainText.h"

#include <QCheckBox>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int SecurePort = 8883;

} // namespace

TTlsSettingsBox::TTlsSettingsBox(telvora::Accounts& accounts, QWidget* parent)
    : QWidget(parent), m_accounts(accounts)
{
    setObjectName(QStringLiteral("TlsSettingsBox"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 10);
    layout->setSpacing(4);

    m_cbTls = new QCheckBox(TLang::Text("Secure connection (TLS)"), this);
    m_cbTls->setObjectName(QStringLiteral("cbTls"));
    layout->addWidget(m_cbTls);
    m_edCaFile = addFileRow("CA file (PEM)", "System trust store", QStringLiteral("edCaFile"));
    m_edCertFile = addFileRow("Client certificate (PEM)", "None", QStringLiteral("edCertFile"));
    m_edKeyFile = addFileRow("Client key (PEM)", "In the certificate file", QStringLiteral("edKeyFile"));
    auto* passphraseLabel = telvora::ui::PlainLabel(TLang::Text("Key passphrase"), this);
    m_edKeyPassphrase = new QLineEdit(this);
    m_edKeyPassphrase->setObjectName(QStringLiteral("edKeyPassphrase"));
    m_edKeyPassphrase->setEchoMode(QLineEdit::Password);
    m_edKeyPassphrase->setPlaceholderText(TLang::Text("Only for an encrypted key"));
    m_edKeyPassphrase->installEventFilter(this);
    layout->addWidget(passphraseLabel);
    layout->addWidget(m_edKeyPassphrase);

    m_lbFingerprint = telvora::ui::PlainLabel({}, this);
    m_lbFingerprint->setObjectName(QStringLiteral("lbFingerprint"));
    m_lbFingerprint->setWordWrap(true);
    m_lbFingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_lbCertificate = telvora::ui::PlainLabel({}, this); // the subject and issuer are the server's text
    m_lbCertificate->setObjectName(QStringLiteral("lbCertificate"));
    m_lbCertificate->setWordWrap(true);
    m_spFetch = new QToolButton(this);
    m_spFetch->setObjectName(QStringLiteral("spFetch"));
    m_spFetch->setText(TLang::Text("Show server certificate"));
    m_cbPin = new QCheckBox(TLang::Text("Accept only this certificate (pin)"), this);
    m_cbPin->setObjectName(QStringLiteral("cbPin"));
    layout->addWidget(m_lbFingerprint);
    layout->addWidget(m_lbCertificate);
    layout->addWidget(m_spFetch, 0, Qt::AlignLeft);
    layout->addWidget(m_cbPin);

    connect(m_cbTls, &QCheckBox::clicked, this, [this] {
        m_touched = true;
        updateEnabled();
    });
    connect(m_spFetch, &QToolButton::clicked, this, &TTlsSettingsBox::FetchCertificate);
    Load();
}

TTlsSettingsBox::~TTlsSettingsBox()
{
    cancelFetch();
}

void TTlsSettingsBox::cancelFetch()
{
    if (m_cancelFetch)
        m_cancelFetch();
    m_cancelFetch = nullptr;
}

void TTlsSettingsBox::Show(const telvora::Account& account, bool adding)
{
    m_account = account;
    m_adding = adding;
    Load();
}

void TTlsSettingsBox::Follow(const telvora::Account& account)
{
    m_account = account;
    // A new account follows its port until the user sets the switch.
    if (m_adding && !m_touched && !m_stored) {
        m_cbTls->setChecked(account.portOrZero() == SecurePort);
        updateEnabled();
    }
}

bool TTlsSettingsBox::eventFilter(QObject* watched, QEvent* event)
{
    // The box holds a stand-in, not the passphrase: typing replaces it whole.
    if (watched == m_edKeyPassphrase && event->type() == QEvent::FocusIn && !m_edKeyPassphrase->isModified())
        QTimer::singleShot(0, m_edKeyPassphrase, &QLineEdit::selectAll);
    return QWidget::eventFilter(watched, event);
}

QLineEdit* TTlsSettingsBox::addFileRow(const char* caption, const char* prompt, const QString& name)
{
    auto* label = telvora::ui::PlainLabel(TLang::Text(caption), this);
    auto* box = new QLineEdit(this);
    box->setObjectName(name);
    box->setPlaceholderText(TLang::Text(prompt));
    auto* choose = new QToolButton(this);
    choose->setObjectName(name + QStringLiteral("Choose"));
    choose->setText(QStringLiteral("…"));
    connect(choose, &QToolButton::clicked, this, [this, box, caption] {
        const QString file = QFileDialog::getOpenFileName(this, TLang::Text(caption), box->text(),
                                                          QStringLiteral("PEM (*.pem *.crt *.key);;* (*)"));
        if (!file.isEmpty())
            box->setText(file);
    });
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(box, 1);
    row->addWidget(choose);
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    layout->addWidget(label);
    layout->addLayout(row);
    return box;
}

void TTlsSettingsBox::Load()
{
    // A fetch for the account shown before has nobody to tell any more.
    cancelFetch();
    m_touched = false;
    m_stored = false;
    std::optional<telvora::AccountTls> row;
    QString problem;
    if (!m_account.id.isEmpty()) {
        try {
            row = m_accounts.Tls(m_account.id);
        } catch (const telvora::Error& error) {
            problem = error.message();
        }
    }
    m_stored = row.has_value();
    const telvora::AccountTls shown = row.value_or(telvora::AccountTls{});
    m_loaded = shown;
    const bool newAccount = m_adding;
    m_cbTls->setChecked(row ? shown.enabled : newAccount && m_account.portOrZero() == SecurePort);
    m_edCaFile->setText(shown.caFile);
    m_edCertFile->setText(shown.certFile);
    m_edKeyFile->setText(shown.keyFile);
    // Whether the store holds a passphrase is not known here (and not asked):
    // an account that uses a client key shows the stand-in, as the password box does.
    m_edKeyPassphrase->setText(!newAccount && !shown.certFile.isEmpty() ? TAccountCredentials::Placeholder()
                                                                        : QString());
    m_edKeyPassphrase->setModified(false);
    m_cbPin->setChecked(!shown.pinSha256.isEmpty());
    m_lbCertificate->clear();
    showFingerprint(shown.pinSha256, problem);
    updateEnabled();
}

void TTlsSettingsBox::updateEnabled()
{
    const bool on = m_cbTls->isChecked();
    for (QWidget* w : {static_cast<QWidget*>(m_edCaFile), static_cast<QWidget*>(m_edCertFile),
                       static_cast<QWidget*>(m_edKeyFile), static_cast<QWidget*>(m_edKeyPassphrase),
                       static_cast<QWidget*>(m_spFetch)})
        w->setEnabled(on);
    m_cbPin->setEnabled(on && !m_fingerprint.isEmpty());
}

void TTlsSettingsBox::showFingerprint(const QByteArray& sha256, const QString& details)
{
    m_fingerprint = sha256;
    m_lbFingerprint->setText(sha256.isEmpty()
                                 ? TLang::Text("No server certificate seen yet")
                                 : TLang::Text("Server certificate SHA-256: %1").arg(telvora::Accounts::FingerprintText(sha256)));
    m_lbCertificate->setText(details);
    updateEnabled();
}

telvora::AccountTls TTlsSettingsBox::shown() const
{
    return {m_cbTls->isChecked(), m_edCaFile->text().trimmed(), m_edCertFile->text().trimmed(),
            m_edKeyFile->text().trimmed(), m_cbPin->isChecked() ? m_fingerprint : QByteArray()};
}

PendingCredential TTlsSettingsBox::PassphraseChange() const
{
    using TAction = PendingCredential::TAction;
    const QString text = m_edKeyPassphrase->text();
    if (!m_edKeyPassphrase->isModified() || text == TAccountCredentials::Placeholder())
        return {{}, TAction::Keep, {}};
    return {m_account.id, text.isEmpty() ? TAction::Remove : TAction::Set, text};
}

bool TTlsSettingsBox::Changed() const
{
    return shown() != m_loaded || PassphraseChange().Action != PendingCredential::TAction::Keep;
}

QString TTlsSettingsBox::Save()
{
    const telvora::AccountTls row = shown();
    if (!row.enabled && !m_stored && row == telvora::AccountTls{})
        return {};
    if (row.enabled) {
        for (const QString& file : {row.caFile, row.certFile, row.keyFile})
            if (!file.isEmpty() && !QFileInfo(file).isReadable())
                return TLang::Text("The file %1 cannot be read.").arg(file);
    }
    try {
        m_accounts.SetTls(m_account.id, row);
    } catch (const telvora::Error& error) {
        return error.message();
    }
    m_stored = true;
    m_loaded = row;
    return {};
}

void TTlsSettingsBox::FetchCertificate()
{
    cancelFetch();
    const PendingCredential typed = PassphraseChange();
    const telvora::AccountTls tls{true, m_edCaFile->text().trimmed(), m_edCertFile->text().trimmed(),
                                  m_edKeyFile->text().trimmed(), {}};
    m_lbCertificate->setText(TLang::Text("Fetching the certificate…"));
    m_spFetch->setEnabled(false);
    m_cancelFetch = m_accounts.FetchCertificate(m_account.host, quint16(m_account.portOrZero()), tls, typed.Password,
                                                this, [this](const telvora::CertificateLook& look) { showFetched(look); });
}

void TTlsSettingsBox::showFetched(const telvora::CertificateLook& look)
{
    m_cancelFetch = nullptr;
    m_spFetch->setEnabled(m_cbTls->isChecked());
    if (!look.error.isEmpty()) {
        m_lbCertificate->setText(TLang::Text("Cannot fetch the certificate: %1").arg(look.error));
        return;
    }
    // A pin of another certificate is no longer what the user looks at.
    if (look.sha256 != m_fingerprint)
        m_cbPin->setChecked(false);
    const QString verdict = look.problem.isEmpty() ? TLang::Text("Trusted") : TLang::Text(look.problem.toUtf8().constData());
    const QString details = QStringLiteral("%1\n%2\n%3")
                                .arg(look.subject,
                                     TLang::Text("Valid until %1")
                                         .arg(QLocale().toString(look.expires.toLocalTime(), QLocale::ShortFormat)),
                                     verdict);
    showFingerprint(look.sha256, details);
}
