#include "core/CredentialStore.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>

namespace telvora {

namespace {

QString describe(QKeychain::Job& job)
{
    switch (job.error()) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::OtherError:
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("no credential store is reachable (%1)").arg(job.errorString());
    default:
        return job.errorString();
    }
}

} // namespace

CredentialStore::CredentialStore(QString service, QObject* parent)
    : QObject(parent)
    , m_service(std::move(service))
{
}

// Jobs are the application's children, not the store's: one still running when
// the store goes (the window closed, a test ended) is finished later by the
// credential service's library, which calls back into it, and a job the store
// had freed would be used after its end. Each deletes itself once finished; its
// answer reaches the store only while the store exists (the connection's context).
void CredentialStore::Write(const QString& accountId, const QString& password, TDone done)
{
    auto* job = new QKeychain::WritePasswordJob(m_service, QCoreApplication::instance());
    job->setAutoDelete(true);
    job->setInsecureFallback(false); // never a plain file instead of the store
    job->setKey(accountId);
    job->setTextData(password);
    connect(job, &QKeychain::Job::finished, this, [done = std::move(done)](QKeychain::Job* j) {
        if (done)
            done(j->error() == QKeychain::NoError, j->error() == QKeychain::NoError ? QString() : describe(*j));
    });
    job->start();
}

void CredentialStore::Read(const QString& accountId, TReadDone done)
{
    auto* job = new QKeychain::ReadPasswordJob(m_service, QCoreApplication::instance());
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(accountId);
    connect(job, &QKeychain::Job::finished, this, [done = std::move(done)](QKeychain::Job* j) {
        auto* read = static_cast<QKeychain::ReadPasswordJob*>(j);
        if (done)
            done(j->error() == QKeychain::NoError, read->textData(),
                 j->error() == QKeychain::NoError ? QString() : describe(*j));
    });
    job->start();
}

void CredentialStore::Remove(const QString& accountId, TDone done)
{
    auto* job = new QKeychain::DeletePasswordJob(m_service, QCoreApplication::instance());
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(accountId);
    connect(job, &QKeychain::Job::finished, this, [done = std::move(done)](QKeychain::Job* j) {
        const bool ok = j->error() == QKeychain::NoError || j->error() == QKeychain::EntryNotFound;
        if (done)
            done(ok, ok ? QString() : describe(*j));
    });
    job->start();
}

} // namespace telvora
