#include "ui/TlsSettingsBox.h"

#include "base/Error.h"
#include "store/TableCursor.h"
#include "store/TlsSettings.h"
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
#include <QMetaObject>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <mutex>
#include <thread>

namespace {

constexpr int FetchTimeoutMs = 5000;
constexpr int SecurePort = 8883;

} // namespace

// What a fetch thread and the box share: the thread hands its result to the
// box only while the box still wants it (it may close or fetch again first).
struct TTlsSettingsBox::Pending {
    std::mutex mutex;
    TTlsSettingsBox* box = nullptr; // guarded by mutex
};

TTlsSettingsBox::TTlsSettingsBox(TTableCursor& servers, QWidget* parent)
    : QWidget(parent), m_servers(servers)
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
    // A new account follows its port until the user sets the switch.
    connect(&m_servers, &TTableCursor::bufferChanged, this, [this] {
        if (m_servers.State() == TTableCursor::TState::Insert && !m_touched && !m_stored) {
            m_cbTls->setChecked(m_servers.FieldByName(QStringLiteral("port")).toInt() == SecurePort);
            updateEnabled();
        }
    });
    connect(&m_servers, &TTableCursor::currentChanged, this, &TTlsSettingsBox::Load);
    connect(&m_servers, &TTableCursor::stateChanged, this, [this] {
        if (m_servers.State() != TTableCursor::TState::Edit)
            Load();
    });
    Load();
}

TTlsSettingsBox::~TTlsSettingsBox()
{
    if (m_pending) {
        std::lock_guard lock(m_pending->mutex);
        m_pending->box = nullptr;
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
    // A fetch for the row shown before has nobody to tell any more.
    if (m_pending) {
        std::lock_guard lock(m_pending->mutex);
        m_pending->box = nullptr;
    }
    m_pending.reset();
    m_touched = false;
    m_stored = false;
    std::optional<TTlsSettings::TRow> row;
    if (m_servers.Active() && !m_servers.ConnectionName().isEmpty()) {
        try {
            row = TTlsSettings(m_servers.ConnectionName()).Read(m_servers.FieldByName(QStringLiteral("id")).toString());
        } catch (const telvora::Error& error) {
            m_lbCertificate->setText(error.message());
        }
    }
    m_stored = row.has_value();
    const TTlsSettings::TRow shown = row.value_or(TTlsSettings::TRow{});
    m_loaded = shown;
    const bool newAccount = m_servers.State() == TTableCursor::TState::Insert;
    m_cbTls->setChecked(row ? shown.Enabled
                            : newAccount && m_servers.FieldByName(QStringLiteral("port")).toInt() == SecurePort);
    m_edCaFile->setText(shown.CaFile);
    m_edCertFile->setText(shown.CertFile);
    m_edKeyFile->setText(shown.KeyFile);
    // Whether the store holds a passphrase is not known here (and not asked):
    // an account that uses a client key shows the stand-in, as the password box does.
    m_edKeyPassphrase->setText(!newAccount && !shown.CertFile.isEmpty() ? TAccountCredentials::Placeholder()
                                                                        : QString());
    m_edKeyPassphrase->setModified(false);
    m_cbPin->setChecked(!shown.PinSha256.isEmpty());
    m_lbCertificate->clear();
    showFingerprint(shown.PinSha256, {});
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
                                 : TLang::Text("Server certificate SHA-256: %1").arg(telvora::formatFingerprint(sha256)));
    m_lbCertificate->setText(details);
    updateEnabled();
}

TTlsSettings::TRow TTlsSettingsBox::shown() const
{
    return {m_cbTls->isChecked(), m_edCaFile->text().trimmed(), m_edCertFile->text().trimmed(),
            m_edKeyFile->text().trimmed(), m_cbPin->isChecked() ? m_fingerprint : QByteArray()};
}

PendingCredential TTlsSettingsBox::passphraseChange() const
{
    using TAction = PendingCredential::TAction;
    const QString text = m_edKeyPassphrase->text();
    if (!m_edKeyPassphrase->isModified() || text == TAccountCredentials::Placeholder())
        return {{}, TAction::Keep, {}};
    const QString id = m_servers.FieldByName(QStringLiteral("id")).toString();
    return {id, text.isEmpty() ? TAction::Remove : TAction::Set, text};
}

bool TTlsSettingsBox::Changed() const
{
    return shown() != m_loaded || passphraseChange().Action != PendingCredential::TAction::Keep;
}

QString TTlsSettingsBox::Save()
{
    const TTlsSettings::TRow row = shown();
    if (!row.Enabled && !m_stored && row == TTlsSettings::TRow{})
        return {};
    if (row.Enabled) {
        for (const QString& file : {row.CaFile, row.CertFile, row.KeyFile})
            if (!file.isEmpty() && !QFileInfo(file).isReadable())
                return TLang::Text("The file %1 cannot be read.").arg(file);
    }
    try {
        TTlsSettings(m_servers.ConnectionName()).Write(m_servers.FieldByName(QStringLiteral("id")).toString(), row);
    } catch (const telvora::Error& error) {
        return error.message();
    }
    m_stored = true;
    m_loaded = row;
    if (PendingCredential change = passphraseChange(); change.Action != PendingCredential::TAction::Keep && OnKeyPassphrase)
        OnKeyPassphrase(*this, std::move(change));
    return {};
}

void TTlsSettingsBox::FetchCertificate()
{
    if (m_pending) {
        std::lock_guard lock(m_pending->mutex);
        m_pending->box = nullptr;
    }
    m_pending = std::make_shared<Pending>();
    m_pending->box = this;
    const QString host = m_servers.FieldByName(QStringLiteral("host")).toString();
    const quint16 port = quint16(m_servers.FieldByName(QStringLiteral("port")).toInt());
    const PendingCredential typed = passphraseChange();
    const telvora::TlsOptions options{true, m_edCaFile->text().trimmed(), m_edCertFile->text().trimmed(),
                                      m_edKeyFile->text().trimmed(), {}, typed.Password};
    m_lbCertificate->setText(TLang::Text("Fetching the certificate…"));
    m_spFetch->setEnabled(false);
    std::thread([pending = m_pending, host, port, options] {
        telvora::ServerCertificate certificate;
        QString error;
        try {
            certificate = telvora::fetchServerCertificate(host, port, options, FetchTimeoutMs);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        std::lock_guard lock(pending->mutex);
        // Under the lock the box cannot go away before the call is queued; a
        // queued call to a box destroyed later is dropped with it.
        if (TTlsSettingsBox* box = pending->box)
            QMetaObject::invokeMethod(box, [box, certificate, error] { box->showFetched(certificate, error); },
                                      Qt::QueuedConnection);
    }).detach();
}

void TTlsSettingsBox::showFetched(const telvora::ServerCertificate& certificate, const QString& error)
{
    m_pending.reset();
    m_spFetch->setEnabled(m_cbTls->isChecked());
    if (!error.isEmpty()) {
        m_lbCertificate->setText(TLang::Text("Cannot fetch the certificate: %1").arg(error));
        return;
    }
    // A pin of another certificate is no longer what the user looks at.
    if (certificate.sha256 != m_fingerprint)
        m_cbPin->setChecked(false);
    const QString verdict = certificate.problem.isEmpty() ? TLang::Text("Trusted")
                                                          : TLang::Text(certificate.problem.toUtf8().constData());
    const QString details = QStringLiteral("%1\n%2\n%3")
                                .arg(certificate.subject,
                                     TLang::Text("Valid until %1")
                                         .arg(QLocale().toString(certificate.expires.toLocalTime(), QLocale::ShortFormat)),
                                     verdict);
    showFingerprint(certificate.sha256, details);
}
