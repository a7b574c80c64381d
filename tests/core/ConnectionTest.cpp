/*
 * Checks how the core turns stored accounts into MQTT clients and keeps them in step with the
 * servers table, using the fixture's fake clients. Rows are written either straight into the table
 * with SQL or through the cursor, as the editor does. The tests then inspect the client registry
 * by key and index, the fakes' recorded activations and publishes, and the collected log lines.
 * Together they cover start-up order and configuration, the online log and registration message,
 * the defaults an inserted record gets, restarting on save, and freeing on delete or refetch.
 */
#include "CoreFixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QSysInfo>

namespace {

class Connections : public CoreFixture {
protected:
    // Writes a servers row with SQL, bypassing the cursor. The host is "h" plus the id, and the
    // username is D, a backslash, u and the id. The password is 'x' and the row is enabled and not
    // deleted. A null QVariant port stores SQL NULL.
    void insertRaw(const QString& id, const QVariant& port)
    {
        QSqlQuery q(core->Database().FDConnection());
        q.prepare(QStringLiteral("insert into servers (id, host, port, username, password, enabled, deleted) values (?, ?, ?, ?, 'x', 1, 0)"));
        for (const QVariant& v : {QVariant(id), QVariant(QStringLiteral("h") + id), port, QVariant(QStringLiteral("D\\u") + id)})
            q.addBindValue(v);
        ASSERT_TRUE(q.exec());
    }
};

} // namespace

TEST_F(Connections, startUpMakesOneConfiguredClientPerAccountInIdOrder)
{
    // Inserted out of id order and with a null port for {A}, so the checks below show the registry
    // sorted by id and a null port read as 0.
    insertRaw(QStringLiteral("{C}"), 1);
    insertRaw(QStringLiteral("{A}"), QVariant());
    insertRaw(QStringLiteral("{B}"), 1884);
    core->StartMqtts();
    ASSERT_EQ(core->Mqtts()->Count(), 3);
    EXPECT_EQ(core->Mqtts()->Key(0), QStringLiteral("{A}"));
    EXPECT_EQ(core->Mqtts()->Key(2), QStringLiteral("{C}"));
    // Looking up "{b}" finds the client of "{B}", so Find matches ids regardless of case.
    auto* b = client(QStringLiteral("{b}"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Host(), QStringLiteral("h{B}"));
    EXPECT_EQ(b->Port(), 1884);
    EXPECT_EQ(b->Username(), QStringLiteral("D\\u{B}"));
    EXPECT_EQ(b->ClientID(), QStringLiteral("{B}"));
    EXPECT_TRUE(b->Clean());
    // A client made at start-up is activated exactly once.
    EXPECT_EQ(b->activations, QList<bool>{true});
    EXPECT_EQ(client(QStringLiteral("{A}"))->Port(), 0);

    // Stopping deactivates the clients but keeps all three in the registry.
    core->StopMqtts();
    EXPECT_EQ(core->Mqtts()->Count(), 3);
    EXPECT_FALSE(b->Enabled());
}

TEST_F(Connections, onlineLogsAndRegistersEveryTime)
{
    const QString id = addAccount(QStringLiteral("10.0.0.5"), 1883, QStringLiteral("ACME\\jdoe"));
    FakeMqttClient* c = client(id);
    // Cleared after the account is added, so only lines from the steps below are compared.
    log.clear();
    c->goOnline();
    c->OnMon(*c, QStringLiteral("Connecting"));
    c->Activate(false);
    c->Activate(true);
    c->goOnline();
    // Every log line ends with the client's MqttStr text, then ": " and the event. The expected
    // list shows a monitor line, the going offline, and a second online with its ClientID line.
    const QString prefix = QStringLiteral(" 10.0.0.5:1883(ACME\\jdoe) : ");
    const QStringList expected = {QStringLiteral("Now Online"), QStringLiteral("ClientID: ") + id, QStringLiteral("Mon: Connecting"),
                                  QStringLiteral("Now Offline"), QStringLiteral("Now Online"), QStringLiteral("ClientID: ") + id};
    ASSERT_EQ(log.size(), expected.size());
    for (int i = 0; i < log.size(); ++i)
        EXPECT_TRUE(log[i].endsWith(prefix + expected[i])) << log[i].toStdString();

    // Two goings online give two publishes. The second one is checked, to show the registration is
    // sent again each time.
    ASSERT_EQ(c->published.size(), 2);
    const auto& p = c->published[1];
    EXPECT_EQ(p.topic, QStringLiteral("telvora/register"));
    EXPECT_EQ(p.qos, qtAT_LEAST_ONCE);
    EXPECT_FALSE(p.retain);
    const QString json = QString::fromUtf8(p.message);
    // The regex pins the member order username, computername, domain, version, which parsing the
    // JSON alone would not reveal.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\{"username":.*,"computername":.*,"domain":.*,"version":.*\}$)")).match(json).hasMatch()) << json.toStdString();
    const QJsonObject o = QJsonDocument::fromJson(p.message).object();
    EXPECT_EQ(o.value(QStringLiteral("username")).toString(), QStringLiteral("jdoe"));
    // Domain and username come from splitting the account's "ACME\jdoe"-style username at its
    // backslash.
    EXPECT_EQ(o.value(QStringLiteral("domain")).toString(), QStringLiteral("ACME"));
    EXPECT_EQ(o.value(QStringLiteral("computername")).toString(), QSysInfo::machineHostName());
    EXPECT_EQ(o.value(QStringLiteral("version")).toString(), QStringLiteral("6.0.0"));
}

TEST_F(Connections, anAccountRecordGetsItsDefaultsAndSavingRestartsTheSameClient)
{
    const QString id = addAccount(QStringLiteral("one"), 1883, QStringLiteral("u"));
    // A new id is a GUID in upper-case hex inside braces.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}$")).match(id).hasMatch());
    TTableCursor& s = core->FDServers();
    EXPECT_EQ(s.FieldByName(QStringLiteral("enabled")).toInt(), 1);
    EXPECT_EQ(s.FieldByName(QStringLiteral("deleted")).toInt(), 0);
    // An insert that sets no password stores the core's placeholder text.
    EXPECT_EQ(s.FieldByName(QStringLiteral("password")).toString(), TTelvoraCore::PasswordPlaceholder());
    // A second account gets an id different from the first.
    EXPECT_NE(addAccount(QStringLiteral("two"), 1, QStringLiteral("u")), id);

    ASSERT_TRUE(s.Locate(QStringLiteral("id"), id));
    QPointer<FakeMqttClient> c = client(id);
    c->goOnline();
    log.clear();
    // Editing the host and posting restarts the same client in place. It keeps the same object and
    // index, takes the new host, and records the activations true, false, true.
    s.Edit();
    s.SetFieldByName(QStringLiteral("host"), QStringLiteral("changed"));
    s.Post();
    EXPECT_EQ(client(id), c.data());
    EXPECT_EQ(core->Mqtts()->IndexOf(id), 0);
    EXPECT_EQ(c->Host(), QStringLiteral("changed"));
    EXPECT_EQ(c->activations, (QList<bool>{true, false, true}));
    ASSERT_FALSE(log.isEmpty());
    // The restart's first log line is the client going offline.
    EXPECT_TRUE(log[0].endsWith(QStringLiteral("(u) : Now Offline")));

    // A cancelled insert writes nothing and starts nothing.
    const int before = s.RecordCount();
    // Insert, set a field, then cancel: the record count and the registry must not change.
    s.Insert();
    s.SetFieldByName(QStringLiteral("host"), QStringLiteral("x"));
    s.Cancel();
    EXPECT_EQ(s.RecordCount(), before);
    // Still only the two accounts added above.
    EXPECT_EQ(core->Mqtts()->Count(), 2);
}

TEST_F(Connections, deletingOrRefetchingAnAccountStopsAndFreesItsClient)
{
    const QString kept = addAccount(QStringLiteral("a"), 1, QStringLiteral("u"));
    const QString gone = addAccount(QStringLiteral("b"), 1, QStringLiteral("u"));
    QPointer<FakeMqttClient> c = client(gone);
    TTableCursor& s = core->FDServers();
    ASSERT_TRUE(s.Locate(QStringLiteral("id"), gone));
    s.Delete();
    // Deleting the row frees the client object, which the QPointer shows by turning null.
    EXPECT_TRUE(c.isNull());
    EXPECT_EQ(core->Mqtts()->IndexOf(gone), -1);

    QPointer<FakeMqttClient> k = client(kept);
    ASSERT_TRUE(s.Locate(QStringLiteral("id"), kept));
    // Refetching the record also stops and frees its client, even though the row stays. The
    // registry is then empty.
    s.RefreshRecord();
    EXPECT_TRUE(k.isNull());
    EXPECT_EQ(core->Mqtts()->Count(), 0);
    core->StopMqtt(kept); // unknown id: nothing
}
