#pragma once

#include "FakeMqttClient.h"
#include "core/TelvoraCore.h"
#include "support/TempHome.h"

#include <QFile>
#include <QPointer>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// The database file deleted, or replaced by a copy, while the program has it open.
struct FileMishap {
    const char* name;
    std::function<void(const QString& path)> act;
};
inline QList<FileMishap> fileMishaps()
{
    return {
        {"deleted", [](const QString& path) { ASSERT_TRUE(QFile::remove(path)); }},
        {"replaced",
         [](const QString& path) {
             ASSERT_TRUE(QFile::rename(path, path + QStringLiteral(".old")));
             ASSERT_TRUE(QFile::copy(path + QStringLiteral(".old"), path));
         }},
    };
}

// A started core on a private database whose MQTT clients are fakes; the log
// lines are collected in `log`.
class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        makeCore();
        core->OpenStore();
    }
    // A new core whose clients are fakes and whose log lines land in `log`; its store is not open yet.
    void makeCore()
    {
        core = std::make_unique<TTelvoraCore>();
        core->SetMqttClientFactory([this] {
            auto client = std::make_unique<FakeMqttClient>();
            clients.append(client.get());
            return client;
        });
        QObject::connect(core.get(), &TTelvoraCore::logLine, [this](const QString& line) { log << line; });
    }
    void TearDown() override
    {
        if (!core)
            return;
        if (core->Mqtts()) {
            core->StopMqtts();
            core->FreeRegistries();
        }
        core.reset();
    }

    // Stores an account through the cursor, as the editor does; returns its id.
    QString addAccount(const QString& host, int port, const QString& user, const QString& password = {})
    {
        TTableCursor& s = core->FDServers();
        s.Insert();
        s.SetFieldByName(QStringLiteral("host"), host);
        s.SetFieldByName(QStringLiteral("port"), port);
        s.SetFieldByName(QStringLiteral("username"), user);
        if (!password.isNull())
            s.SetFieldByName(QStringLiteral("password"), password);
        s.Post();
        return s.FieldByName(QStringLiteral("id")).toString();
    }

    FakeMqttClient* client(const QString& id) const { return static_cast<FakeMqttClient*>(core->Mqtts()->Find(id)); }

    // A detached client for routing tests (not registered).
    std::unique_ptr<FakeMqttClient> makeClient(const QString& id, const QString& host = QStringLiteral("10.0.0.5"),
                                               int port = 1883, const QString& user = QStringLiteral("ACME\\jdoe"))
    {
        auto c = std::make_unique<FakeMqttClient>();
        c->SetClientID(id);
        c->SetHost(host);
        c->SetPort(port);
        c->SetUsername(user);
        c->OnMsg = [this](telvora::IMqttClient& s, const QString& t, const QByteArray& m, TMQTTQOSType q, bool r) {
            core->OnMsg(s, t, m, q, r);
        };
        return c;
    }

    QStringList linesContaining(const QString& text) const { return log.filter(text); }

    telvora::test::TempHome home;
    std::unique_ptr<TTelvoraCore> core;
    QList<QPointer<FakeMqttClient>> clients;
    QStringList log;
};
