#pragma once

#include "core/CredentialStore.h"

#include <QStringList>

#include <map>

namespace telvora::test {

// A credential store that answers every job at once and records the writes
// and removals it was asked for ("write <key> <secret>", "remove <key>").
class InstantCredentialStore : public CredentialStore {
public:
    std::map<QString, QString> held;
    QStringList calls;
    void Write(const QString& key, const QString& secret, TDone done) override
    {
        calls << "write " + key + " " + secret;
        held[key] = secret;
        done(true, {});
    }
    void Read(const QString& key, TReadDone done) override
    {
        const auto it = held.find(key);
        done(it != held.end(), it != held.end() ? it->second : QString(), QStringLiteral("not found"));
    }
    void Remove(const QString& key, TDone done) override
    {
        calls << "remove " + key;
        held.erase(key);
        done(true, {});
    }
};

} // namespace telvora::test
