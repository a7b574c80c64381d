// The outbox with fake clients: what the user writes is stored with its entry,
// published when the account is online, followed to its acknowledgement, and
// kept across disconnects, failures and restarts.
#include "CoreFixture.h"

#include "base/Error.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QSqlQuery>

namespace {

class Outbox : public CoreFixture {
protected:
    // A new core on the same file, started as the program starts; the chat opened again.
    TChatConversation* restart(const QString& chatID, const QString& accountID)
    {
        TearDown();
        clients.clear();
        makeCore();
        core->OpenStore();
        core->StartMqtts();
        return core->GetChatFrameByID(chatID, accountID);
    }
    // An account with its (offline) fake client and an open conversation.
    struct Chat {
        QString id;
        FakeMqttClient* client;
        TChatConversation* view;
    };
    Chat openChat(const QString& user = QStringLiteral("jdoe"))
    {
        const QString id = addAccount(QStringLiteral("127.0.0.1"), 1883, user);
        return {id, client(id), core->GetChatFrameByID(QStringLiteral("room:") + id, id)};
    }
    static TDelivery delivery(const TChatConversation& view, int row)
    {
        const TBubbleModel& b = view.Bubbles();
        return TDelivery(b.data(b.index(row), TBubbleModel::DeliveryRole).toInt());
    }
    static QList<TDelivery> deliveries(const TChatConversation& view)
    {
        QList<TDelivery> out;
        for (int row = 0; row < view.Bubbles().rowCount(); ++row)
            out << delivery(view, row);
        return out;
    }
    // The texts of the chat messages a client published (the registration left out), in order.
    static QStringList sentTexts(const FakeMqttClient& c)
    {
        QStringList texts;
        for (const auto& p : c.published)
            if (p.topic != QLatin1String("telvora/register"))
                texts << QJsonDocument::fromJson(p.message).object().value(QStringLiteral("text")).toString();
        return texts;
    }
    int outboxRows(const QString& where = QStringLiteral("1"))
    {
        QSqlQuery q(core->Database().FDConnection());
        return q.exec(QStringLiteral("select count(*) from outbox where ") + where) && q.next() ? q.value(0).toInt()
                                                                                                : -1;
    }
    void send(const Chat& chat, const QString& text) { core->ksChatSendButtonClick(*chat.view, text); }
};

} // namespace

TEST_F(Outbox, offlineMessagesWaitAndGoOutOldestFirstAfterTheRegistrationThenAreRemovedOnAcknowledgement)
{
    const Chat chat = openChat();
    for (const char* text : {"one", "two", "three"})
        send(chat, QString::fromLatin1(text));
    EXPECT_TRUE(chat.client->published.isEmpty());
    EXPECT_EQ(deliveries(*chat.view), QList<TDelivery>(3, TDelivery::Queued));
    EXPECT_EQ(outboxRows(), 3);
    EXPECT_EQ(core->UnsentCount(chat.id), 3);

    chat.client->goOnline();
    ASSERT_EQ(chat.client->published.size(), 4);
    EXPECT_EQ(chat.client->published[0].topic, QStringLiteral("telvora/register"));
    EXPECT_EQ(sentTexts(*chat.client), (QStringList{"one", "two", "three"}));
    EXPECT_EQ(deliveries(*chat.view), QList<TDelivery>(3, TDelivery::Sent));

    // Acknowledgements in any order; an id that is not ours changes nothing.
    chat.client->acknowledge(2);
    chat.client->acknowledge(999);
    EXPECT_EQ(deliveries(*chat.view), (QList<TDelivery>{TDelivery::Sent, TDelivery::Delivered, TDelivery::Sent}));
    chat.client->acknowledge(1);
    chat.client->acknowledge(3);
    EXPECT_EQ(deliveries(*chat.view), QList<TDelivery>(3, TDelivery::Delivered));
    EXPECT_EQ(core->UnsentCount(chat.id), 0);
    // Removals are committed as a group, not one by one.
    EXPECT_EQ(outboxRows(), 3);
    core->Outbox().Flush();
    EXPECT_EQ(outboxRows(), 0);
    EXPECT_EQ(chat.client->published.size(), 4);
}

TEST_F(Outbox, sentGoesBackToQueuedAtADisconnectAndIsPublishedAgainWithTheSameBytes)
{
    const Chat chat = openChat();
    chat.client->goOnline();
    send(chat, QStringLiteral("hello"));
    ASSERT_EQ(chat.client->published.size(), 2);
    const QByteArray first = chat.client->published[1].message;
    EXPECT_EQ(delivery(*chat.view, 0), TDelivery::Sent);

    chat.client->goOffline();
    EXPECT_EQ(delivery(*chat.view, 0), TDelivery::Queued);
    // The acknowledgement of the lost connection's id is no longer this message's.
    chat.client->acknowledge(chat.client->publishedIds[0]);
    EXPECT_EQ(delivery(*chat.view, 0), TDelivery::Queued);

    chat.client->goOnline();
    ASSERT_EQ(chat.client->published.size(), 4);
    EXPECT_EQ(chat.client->published[3].message, first); // same guid, same payload
    chat.client->acknowledge(chat.client->publishedIds.last());
    EXPECT_EQ(delivery(*chat.view, 0), TDelivery::Delivered);
}

TEST_F(Outbox, aLongQueueGoesOutInSlicesAsAcknowledgementsComeIn)
{
    const Chat chat = openChat();
    constexpr int count = 3 * TOutboxSender::SliceSize + 10;
    QStringList texts;
    for (int i = 0; i < count; ++i) {
        texts << QString::number(i);
        send(chat, texts.last());
    }
    chat.client->goOnline();
    EXPECT_EQ(sentTexts(*chat.client).size(), TOutboxSender::SliceSize);
    // Each acknowledgement lets the next one out; the order stays that of writing.
    for (int acked = 0; acked < count; ++acked)
        chat.client->acknowledge(chat.client->publishedIds[acked]);
    EXPECT_EQ(sentTexts(*chat.client), texts);
    EXPECT_EQ(core->UnsentCount(chat.id), 0);
}

// The slice is bounded in bytes too: large messages go out a few at a time,
// each acknowledgement letting the next one out, in the order of writing.
TEST_F(Outbox, largeMessagesGoOutInSlicesBoundedInBytes)
{
    const Chat chat = openChat();
    constexpr qsizetype size = 4 * 1024 * 1024;
    QStringList texts;
    for (int i = 0; i < 6; ++i) {
        texts << QString::number(i) + QString(size, QLatin1Char('x'));
        send(chat, texts.last());
    }
    chat.client->goOnline();
    // Published while less than the bound is in flight: the fourth fills it.
    ASSERT_EQ(chat.client->publishedIds.size(), 4);
    EXPECT_EQ(sentTexts(*chat.client), texts.mid(0, int(TOutboxSender::SliceBytes / size)));
    chat.client->acknowledge(chat.client->publishedIds[0]);
    EXPECT_EQ(sentTexts(*chat.client), texts.mid(0, 5));
    chat.client->acknowledge(chat.client->publishedIds[1]);
    EXPECT_EQ(sentTexts(*chat.client), texts);
    EXPECT_EQ(deliveries(*chat.view), (QList<TDelivery>{TDelivery::Delivered, TDelivery::Delivered, TDelivery::Sent,
                                                        TDelivery::Sent, TDelivery::Sent, TDelivery::Sent}));
}

// A client out of message ids: with messages of ours in flight the next one
// waits for their acknowledgements; with none it could never go out and fails
// (a retry or a new connection sends it again).
TEST_F(Outbox, aMessageTheClientHasNoIdForWaitsForAnAcknowledgementOrFails)
{
    const Chat chat = openChat();
    chat.client->goOnline();
    send(chat, QStringLiteral("in flight"));
    chat.client->refuseIds = true;
    send(chat, QStringLiteral("waits"));
    EXPECT_EQ(deliveries(*chat.view), (QList<TDelivery>{TDelivery::Sent, TDelivery::Queued}));
    chat.client->refuseIds = false;
    chat.client->acknowledge(chat.client->publishedIds[0]);
    ASSERT_EQ(sentTexts(*chat.client), (QStringList{"in flight", "waits"}));
    chat.client->acknowledge(chat.client->publishedIds[1]);
    EXPECT_EQ(deliveries(*chat.view), QList<TDelivery>(2, TDelivery::Delivered));

    chat.client->refuseIds = true;
    send(chat, QStringLiteral("no id"));
    EXPECT_EQ(delivery(*chat.view, 2), TDelivery::Failed);
    EXPECT_TRUE(core->HasUndelivered(chat.view->ChatID));
    chat.client->refuseIds = false;
    EXPECT_TRUE(core->RetryOutgoing(chat.view->Bubbles().Bubble(2).RowId));
    EXPECT_EQ(sentTexts(*chat.client), (QStringList{"in flight", "waits", "no id"}));
    EXPECT_EQ(delivery(*chat.view, 2), TDelivery::Sent);
}

// Delivered entries leave the file in groups: none is removed at its
// acknowledgement, and the group goes once the removal's timer has run.
TEST_F(Outbox, deliveredEntriesAreRemovedTogetherByTheRemovalTimer)
{
    const Chat chat = openChat();
    chat.client->goOnline();
    for (const char* text : {"one", "two"})
        send(chat, QString::fromLatin1(text));
    ASSERT_EQ(chat.client->publishedIds.size(), 2);
    chat.client->acknowledge(chat.client->publishedIds[0]);
    chat.client->acknowledge(chat.client->publishedIds[1]);
    EXPECT_EQ(deliveries(*chat.view), QList<TDelivery>(2, TDelivery::Delivered));
    EXPECT_EQ(outboxRows(), 2) << "removed at once, one by one";
    ASSERT_TRUE(QTest::qWaitFor([&] { return outboxRows() == 0; }, 5000)) << "never removed";
    EXPECT_EQ(core->UnsentCount(chat.id), 0);
}

TEST_F(Outbox, aFailedMessageKeepsTheConnectionStaysFailedAndGoesAgainOnRetryOrANewConnection)
{
    const Chat chat = openChat();
    QSignalSpy marks(core.get(), &TTelvoraCore::undeliveredChanged);
    chat.client->goOnline();
    send(chat, QStringLiteral("hello"));
    const qint64 rowId = chat.view->Bubbles().Bubble(0).RowId;
    EXPECT_EQ(outboxRows(QStringLiteral("state = 3")), 0);

    EXPECT_FALSE(chat.client->failPublish(chat.client->publishedIds[0]));
    EXPECT_EQ(delivery(*chat.view, 0), TDelivery::Failed);
    EXPECT_EQ(outboxRows(QStringLiteral("state = 3 and attempts = 1")), 1);
    EXPECT_TRUE(core->HasUndelivered(chat.view->ChatID));
    // A failure of what is not ours (the registration, say) closes as before.
    EXPECT_TRUE(chat.client->failPublish(4242));
    // Nothing goes out again by itself while the connection lasts.
    EXPECT_EQ(sentTexts(*chat.client).size(), 1);

    EXPECT_TRUE(core->RetryOutgoing(rowId));
    EXPECT_FALSE(core->RetryOutgoing(rowId)); // sent now, not failed
    ASSERT_EQ(sentTexts(*chat.client).size(), 2);
    EXPECT_EQ(chat.client->published[2].message, chat.client->published[1].message);
    EXPECT_EQ(delivery(*chat.view, 0), TDelivery::Sent);

    // Failed once more, then a new connection: queued again and sent.
    chat.client->failPublish(chat.client->publishedIds[1]);
    chat.client->goOffline();
    EXPECT_EQ(delivery(*chat.view, 0), TDelivery::Failed);
    chat.client->goOnline();
    ASSERT_EQ(sentTexts(*chat.client).size(), 3);
    chat.client->acknowledge(chat.client->publishedIds[2]);
    EXPECT_EQ(delivery(*chat.view, 0), TDelivery::Delivered);
    EXPECT_FALSE(core->HasUndelivered(chat.view->ChatID));
    ASSERT_EQ(marks.size(), 2);
    EXPECT_EQ(marks[0][1].toBool(), true);
    EXPECT_EQ(marks[1][1].toBool(), false);
}

TEST_F(Outbox, queuedAndFailedMessagesSurviveARestartInTheirOrder)
{
    const Chat chat = openChat();
    chat.client->goOnline();
    send(chat, QStringLiteral("one"));
    chat.client->failPublish(chat.client->publishedIds[0]);
    chat.client->goOffline();
    send(chat, QStringLiteral("two"));
    send(chat, QStringLiteral("three"));
    const QString chatID = chat.view->ChatID;
    TChatConversation* view = restart(chatID, chat.id);
    EXPECT_EQ(deliveries(*view), (QList<TDelivery>{TDelivery::Failed, TDelivery::Queued, TDelivery::Queued}));
    EXPECT_EQ(core->UnsentCount(chat.id), 3);
    FakeMqttClient* c = client(chat.id);
    c->goOnline();
    EXPECT_EQ(sentTexts(*c), (QStringList{"one", "two", "three"}));
}

TEST_F(Outbox, oneAccountOfflineDoesNotHoldUpAnother)
{
    const Chat away = openChat(QStringLiteral("away"));
    const Chat here = openChat(QStringLiteral("here"));
    here.client->goOnline();
    send(away, QStringLiteral("waits"));
    send(here, QStringLiteral("goes"));
    EXPECT_TRUE(away.client->published.isEmpty());
    EXPECT_EQ(sentTexts(*here.client), QStringList{"goes"});
    here.client->acknowledge(here.client->publishedIds[0]);
    EXPECT_EQ(delivery(*here.view, 0), TDelivery::Delivered);
    EXPECT_EQ(delivery(*away.view, 0), TDelivery::Queued);
}

TEST_F(Outbox, whatCannotBeStoredOrSentIsRefusedBeforeAnythingShows)
{
    const Chat chat = openChat();
    chat.client->goOnline();
    QSqlQuery q(core->Database().FDConnection());
    // The history row goes in first; the refused entry must take it back out.
    ASSERT_TRUE(q.exec(QStringLiteral("create temp trigger refuse before insert on outbox "
                                      "when cast(new.payload as text) like '%refused%' "
                                      "begin select raise(abort, 'disk says no'); end")));
    struct Case {
        QString text;
        QString error; // contained in the raised message
    };
    const Case cases[] = {
        {QString(TOutboxSender::MaxPayloadBytes + 1, QLatin1Char('x')), QString::fromLatin1(TTelvoraCore::MessageTooLarge)},
        {QStringLiteral("refused by the database"), QStringLiteral("disk says no")},
    };
    for (const Case& k : cases) {
        try {
            send(chat, k.text);
            ADD_FAILURE() << "not refused";
        } catch (const telvora::Error& e) {
            EXPECT_TRUE(e.message().contains(k.error)) << e.message().toStdString();
        }
    }
    // A topic longer than a PUBLISH can carry.
    const QString longChat = QString(70000, QLatin1Char('t')) + QLatin1Char(':') + chat.id;
    try {
        core->ksChatSendButtonClick(*core->GetChatFrameByID(longChat, chat.id), QStringLiteral("hi"));
        ADD_FAILURE() << "not refused";
    } catch (const telvora::Error& e) {
        EXPECT_EQ(e.message(), QString::fromLatin1(TTelvoraCore::MessageTooLarge));
    }
    // Neither the history row nor its entry, no bubble, nothing published.
    QSqlQuery rows(core->Database().FDConnection());
    ASSERT_TRUE(rows.exec(QStringLiteral("select count(*) from chats")) && rows.next());
    EXPECT_EQ(rows.value(0).toInt(), 0);
    EXPECT_EQ(outboxRows(), 0);
    EXPECT_EQ(chat.view->Bubbles().BubbleCount(), 0);
    EXPECT_TRUE(sentTexts(*chat.client).isEmpty());

    // The next message is stored and sent as usual.
    send(chat, QStringLiteral("ok"));
    EXPECT_EQ(sentTexts(*chat.client), QStringList{"ok"});
}

TEST_F(Outbox, deletingAnAccountTakesItsEntriesAndLeavesTheHistory)
{
    const Chat chat = openChat();
    const Chat other = openChat(QStringLiteral("other"));
    send(chat, QStringLiteral("a"));
    send(chat, QStringLiteral("b"));
    send(other, QStringLiteral("c"));
    EXPECT_EQ(core->UnsentCount(chat.id), 2);

    TTableCursor& s = core->FDServers();
    ASSERT_TRUE(s.Locate(QStringLiteral("id"), chat.id));
    s.Delete();
    EXPECT_EQ(core->UnsentCount(chat.id), 0);
    EXPECT_EQ(outboxRows(), 1);
    EXPECT_EQ(core->UnsentCount(other.id), 1);
    QSqlQuery rows(core->Database().FDConnection());
    ASSERT_TRUE(rows.exec(QStringLiteral("select count(*) from chats")) && rows.next());
    EXPECT_EQ(rows.value(0).toInt(), 3);
}

// The unsent messages of a deleted account stay in the history as not sent
// (abandoned), never as delivered, and are never sent: not when another account
// comes online, not after a restart. A delivered message whose entry still
// waits for its removal stays delivered.
TEST_F(Outbox, aDeletedAccountsUnsentMessagesStayAbandonedAcrossARestartAndAreNeverSent)
{
    const Chat chat = openChat();
    const Chat other = openChat(QStringLiteral("other"));
    chat.client->goOnline();
    send(chat, QStringLiteral("note kept"));
    chat.client->acknowledge(chat.client->publishedIds.last());
    chat.client->goOffline();
    send(chat, QStringLiteral("note waits"));
    send(chat, QStringLiteral("note lingers"));
    send(other, QStringLiteral("other queued"));
    const QString chatID = chat.view->ChatID;
    ASSERT_EQ(outboxRows(), 4) << "the delivered entry's removal is still waiting";

    core->Accounts().Remove(chat.id);

    // What the bubbles and the search results show, by text.
    const auto expectShown = [&](TChatConversation& view) {
        const QList<TDelivery> expected{TDelivery::Delivered, TDelivery::Abandoned, TDelivery::Abandoned};
        EXPECT_EQ(deliveries(view), expected);
        const TBubbleModel& b = view.Bubbles();
        for (int row = 0; row < b.rowCount(); ++row) {
            const QModelIndex i = b.index(row);
            EXPECT_EQ(i.data(TBubbleModel::FinalRole).toBool(), expected[row] == TDelivery::Abandoned) << row;
            // Nothing to send again: the account is gone.
            EXPECT_FALSE(core->RetryOutgoing(i.data(TBubbleModel::RowIdRole).toLongLong())) << row;
        }
        QHash<QString, TDelivery> found;
        for (const TSearchResult& r : core->Search().Find(QStringLiteral("note"), {}).Chats)
            found.insert(QString(r.Excerpt).remove(QStringLiteral("<b>")).remove(QStringLiteral("</b>")), r.Delivery);
        EXPECT_EQ(found, (QHash<QString, TDelivery>{{"note kept", TDelivery::Delivered},
                                                   {"note waits", TDelivery::Abandoned},
                                                   {"note lingers", TDelivery::Abandoned}}));
        EXPECT_EQ(core->UnsentCount(chat.id), 0);
        EXPECT_FALSE(core->HasUndelivered(chatID));
    };
    expectShown(*core->GetChatFrameByID(chatID, chat.id));
    EXPECT_EQ(outboxRows(), 1);
    EXPECT_EQ(core->UnsentCount(other.id), 1);

    expectShown(*restart(chatID, chat.id));
    // A new account reuses nothing of the deleted one: its messages go as usual.
    const Chat fresh = openChat(QStringLiteral("fresh"));
    send(fresh, QStringLiteral("fresh words"));
    EXPECT_EQ(deliveries(*fresh.view), QList<TDelivery>{TDelivery::Queued});
    for (const QString& id : {other.id, fresh.id})
        client(id)->goOnline();
    EXPECT_EQ(sentTexts(*client(other.id)), QStringList{"other queued"});
    EXPECT_EQ(sentTexts(*client(fresh.id)), QStringList{"fresh words"});
    client(fresh.id)->acknowledge(client(fresh.id)->publishedIds.last());
    EXPECT_EQ(deliveries(*fresh.view), QList<TDelivery>{TDelivery::Delivered});
    expectShown(*core->GetChatFrameByID(chatID, chat.id));
}

// The mark and the removal of the entries are one transaction: when the mark
// cannot be written the entries stay, so the messages never read as delivered.
TEST_F(Outbox, whenTheAbandonedMarkCannotBeWrittenTheEntriesStay)
{
    const Chat chat = openChat();
    send(chat, QStringLiteral("one"));
    send(chat, QStringLiteral("two"));
    const QString chatID = chat.view->ChatID;
    QSqlQuery q(core->Database().FDConnection());
    ASSERT_TRUE(q.exec(QStringLiteral("create temp trigger refuse before insert on outbox_abandoned "
                                      "begin select raise(abort, 'disk says no'); end")));
    core->Accounts().Remove(chat.id);
    EXPECT_EQ(outboxRows(), 2);
    EXPECT_EQ(deliveries(*restart(chatID, chat.id)), QList<TDelivery>(2, TDelivery::Queued));
}

namespace {

// What a bubble's status line knows of a failed message.
struct Failure {
    TDelivery state;
    QString reason;
    bool final;
};
Failure failureOf(const TChatConversation& view, int row)
{
    const TBubbleModel& b = view.Bubbles();
    const QModelIndex i = b.index(row);
    return {TDelivery(i.data(TBubbleModel::DeliveryRole).toInt()), i.data(TBubbleModel::FailureRole).toString(),
            i.data(TBubbleModel::FinalRole).toBool()};
}

} // namespace

// A chat whose topic no broker takes: the message is stored and failed with
// the reason at once, never handed to the client, not by a click, not by a new
// connection, not after a restart; the queue behind it goes on.
TEST_F(Outbox, aChatTopicNoBrokerTakesFailsTheMessageAtOnceAndNeverHandsItToTheClient)
{
    const Chat chat = openChat();
    chat.client->goOnline();
    const QString prefix = QStringLiteral("This chat cannot be written to: its topic ");
    struct Case {
        QString topic; // the chat's topic; its chat id is topic ":" account id
        QString reason;
    };
    const Case cases[] = {
        {QStringLiteral("c++"), prefix + QStringLiteral("holds '+'")},
        {QStringLiteral("room/#"), prefix + QStringLiteral("holds '#'")},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), prefix + QStringLiteral("holds a NUL character")},
        {QString(), prefix + QStringLiteral("is empty")},
        {QStringLiteral("bell\u0007"), prefix + QStringLiteral("holds a control character")},
        {QStringLiteral("next\u0085line"), prefix + QStringLiteral("holds a control character")},
        {QStringLiteral("half") + QChar(0xD800), prefix + QStringLiteral("is not valid text")},
        {QStringLiteral("non\uFFFE"), prefix + QStringLiteral("is not valid text")},
    };
    QList<TChatConversation*> views;
    for (const Case& k : cases) {
        // An empty topic: the chat id begins with the account id.
        const QString chatID = k.topic.isEmpty() ? chat.id : k.topic + QLatin1Char(':') + chat.id;
        TChatConversation* view = core->GetChatFrameByID(chatID, chat.id);
        ASSERT_NE(view, nullptr);
        core->ksChatSendButtonClick(*view, QStringLiteral("hi"));
        const Failure f = failureOf(*view, 0);
        EXPECT_EQ(f.state, TDelivery::Failed) << k.reason.toStdString();
        EXPECT_EQ(f.reason, k.reason);
        EXPECT_TRUE(f.final);
        EXPECT_FALSE(core->RetryOutgoing(view->Bubbles().Bubble(0).RowId)) << k.reason.toStdString();
        views << view;
    }
    // A topic that is fine after all: '$', a blank, an emoji and an empty level.
    send(chat, QStringLiteral("ok"));
    const QString fine = QStringLiteral("a b$/\U0001F600/:") + chat.id;
    core->ksChatSendButtonClick(*core->GetChatFrameByID(fine, chat.id), QStringLiteral("fine"));
    EXPECT_EQ(sentTexts(*chat.client), (QStringList{"ok", "fine"}));
    chat.client->acknowledge(chat.client->publishedIds[1]);
    EXPECT_EQ(outboxRows(QStringLiteral("state = 3")), int(std::size(cases)));
    EXPECT_EQ(linesContaining(QStringLiteral("Message not sent: ") + prefix).size(), qsizetype(std::size(cases)));

    chat.client->goOffline();
    chat.client->goOnline();
    EXPECT_EQ(sentTexts(*chat.client), (QStringList{"ok", "fine", "ok"}));
    for (TChatConversation* view : std::as_const(views))
        EXPECT_EQ(failureOf(*view, 0).state, TDelivery::Failed);

    const QString chatID = views.first()->ChatID;
    TChatConversation* view = restart(chatID, chat.id);
    const Failure after = failureOf(*view, 0);
    EXPECT_EQ(after.state, TDelivery::Failed);
    EXPECT_EQ(after.reason, cases[0].reason);
    FakeMqttClient* c = client(chat.id);
    c->goOnline();
    EXPECT_EQ(sentTexts(*c), QStringList{"ok"}); // not acknowledged yet; none of the others
}

// The server closes the connection on one message each time it is published:
// after three such connections in a row it fails with the reason, and the
// queue behind it goes on. Only a close that nothing published after the
// message outlived counts, and a deliberate close does not count at all.
TEST_F(Outbox, aMessageTheServerClosesOnThreeTimesInARowFailsAndTheQueueGoesOn)
{
    const Chat chat = openChat();
    send(chat, QStringLiteral("poison"));
    send(chat, QStringLiteral("next"));
    const qint64 poison = chat.view->Bubbles().Bubble(0).RowId;
    const auto connectAndLose = [&] {
        chat.client->goOnline();
        chat.client->goOffline();
    };
    connectAndLose();
    // A deliberate close between: no count.
    chat.client->goOnline();
    chat.client->Activate(false);
    chat.client->Activate(true);
    connectAndLose();
    EXPECT_EQ(deliveries(*chat.view), QList<TDelivery>(2, TDelivery::Queued));
    connectAndLose();
    const Failure f = failureOf(*chat.view, 0);
    EXPECT_EQ(f.state, TDelivery::Failed);
    EXPECT_EQ(f.reason, QString::fromLatin1(TOutboxSender::ClosedText));
    EXPECT_FALSE(f.final);
    EXPECT_EQ(delivery(*chat.view, 1), TDelivery::Queued) << "the one behind it is not blamed";
    EXPECT_EQ(outboxRows(QStringLiteral("state = 3")), 1);

    // A new connection does not send it again; the next one goes and is delivered.
    const qsizetype published = chat.client->published.size();
    chat.client->goOnline();
    ASSERT_EQ(chat.client->published.size(), published + 2); // the registration and "next"
    EXPECT_EQ(sentTexts(*chat.client).last(), QStringLiteral("next"));
    chat.client->acknowledge(chat.client->publishedIds.last());
    EXPECT_EQ(delivery(*chat.view, 1), TDelivery::Delivered);

    // The user's click gives it one more chance: the next close fails it again.
    ASSERT_TRUE(core->RetryOutgoing(poison));
    EXPECT_EQ(sentTexts(*chat.client).last(), QStringLiteral("poison"));
    EXPECT_EQ(outboxRows(QStringLiteral("state = 3")), 0);
    chat.client->goOffline();
    EXPECT_EQ(failureOf(*chat.view, 0).reason, QString::fromLatin1(TOutboxSender::ClosedText));

    // The reason survives a restart, and so does the rule that only the user sends it again.
    const QString chatID = chat.view->ChatID;
    TChatConversation* view = restart(chatID, chat.id);
    EXPECT_EQ(failureOf(*view, 0).state, TDelivery::Failed);
    EXPECT_EQ(failureOf(*view, 0).reason, QString::fromLatin1(TOutboxSender::ClosedText));
    FakeMqttClient* c = client(chat.id);
    c->goOnline();
    EXPECT_TRUE(sentTexts(*c).isEmpty());
}

TEST_F(Outbox, aCloseAfterALaterMessageWasAcknowledgedIsNotCountedAgainstAnEarlierOne)
{
    const Chat chat = openChat();
    send(chat, QStringLiteral("slow"));
    send(chat, QStringLiteral("quick"));
    for (int connection = 0; connection < 2 * TOutboxSender::CloseLimit; ++connection) {
        chat.client->goOnline();
        // The server got past "slow": "quick", published after it, is acknowledged.
        if (connection == TOutboxSender::CloseLimit - 1)
            chat.client->acknowledge(chat.client->publishedIds.last());
        chat.client->goOffline();
        if (connection < TOutboxSender::CloseLimit - 1 || connection > TOutboxSender::CloseLimit)
            continue;
        EXPECT_EQ(delivery(*chat.view, 0), TDelivery::Queued) << connection;
    }
    // Counted again from the acknowledgement on: three closes after it.
    EXPECT_EQ(delivery(*chat.view, 0), TDelivery::Failed);
    EXPECT_EQ(delivery(*chat.view, 1), TDelivery::Delivered);
}
