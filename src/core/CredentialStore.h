#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace telvora {

// The platform's credential store (Secret Service on Linux, Credential Manager
// on Windows), holding one password per account id. Jobs are asynchronous: each
// call returns at once and its callback runs later on the UI thread, also when
// the store cannot be reached (ok false, `error` says why). Passwords never go
// to a log. The jobs are virtual so a test can put a store of its own in place.
class CredentialStore : public QObject {
    Q_OBJECT
public:
    using TDone = std::function<void(bool ok, const QString& error)>;
    using TReadDone = std::function<void(bool ok, const QString& password, const QString& error)>;

    explicit CredentialStore(QString service = QStringLiteral("telvora"), QObject* parent = nullptr);

    const QString& Service() const { return m_service; }

    virtual void Write(const QString& accountId, const QString& password, TDone done);
    virtual void Read(const QString& accountId, TReadDone done);
    // Removing an entry that does not exist counts as success.
    virtual void Remove(const QString& accountId, TDone done);

private:
    QString m_service;
};

} // namespace telvora
