// What each account last received, kept for a start without a connection:
// replaced whole by a new chat list, infos by their id, gone with the account,
// and whatever a server wrote comes back as the text it was.
#include "support/OpenedDatabase.h"
#include "store/KnownLists.h"

#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

namespace {

using Chat = TKnownLists::Chat;
using Info = TKnownLists::Info;

// Opens the known-lists store on top of a database already run through every start-up step.
struct Opened : OpenedDatabase {
    Opened() { known.Open(); }
    // The OpenedDatabase base is built before this member, so db exists when the reference is
    // bound.
    TKnownLists& known = db.KnownLists();
    // The stored lists of one account; an empty value when it has none.
    TKnownLists::Account of(const QString& id)
    {
        // A linear search over LoadAll; a default Account with an empty AccountId means the
        // account has nothing stored.
        for (const TKnownLists::Account& account : known.LoadAll())
            if (account.AccountId == id)
                return account;
        return {};
    }
    static QStringList names(const TKnownLists::Account& account)
    {
        QStringList out;
        for (const Chat& chat : account.Chats)
            out << chat.Name;
        return out;
    }
};

const QDateTime kWhen(QDate(2026, 3, 4), QTime(14, 2, 7, 250));

} // namespace

TEST(KnownLists, aChatListReplacesTheKeptOneWholeInfosReplaceByIdAndTheAccountTakesItsOwn)
{
    Opened o;
    const QString a = QStringLiteral("{A}"), b = QStringLiteral("{B}");
    // The third value of each chat is its Name, which names() reads back.
    o.known.ReplaceChats(a, QStringLiteral(" h:1(u) "), {{"one:{A}", "one", "One", "d1"}, {"two:{A}", "two", "Two", ""}}, kWhen);
    o.known.ReplaceChats(b, QStringLiteral(" g:2(v) "), {{"x:{B}", "x", "X", ""}}, kWhen);
    // This list replaces the first one for {A}: "Two" disappears, and "three" appears once, at its
    // first position and with its first name. The result is {"Three", "One again"}.
    o.known.ReplaceChats(a, QStringLiteral(" h:1(u) "),
                         {{"three:{A}", "three", "Three", ""}, {"one:{A}", "one", "One again", ""},
                          {"three:{A}", "three", "twice", ""}},
                         kWhen.addSecs(60));
    o.known.PutInfo(a, QStringLiteral(" h:1(u) "), {"7", "old", "c"}, kWhen);
    o.known.PutInfo(a, QStringLiteral(" h:1(u) "), {"8", "other", "c"}, kWhen);
    // Id 7 again replaces text and caption, while id 8 stays, so two infos remain.
    o.known.PutInfo(a, QStringLiteral(" h:1(u) "), {"7", "new", "c2"}, kWhen.addSecs(120));

    TKnownLists::Account kept = o.of(a);
    EXPECT_EQ(kept.MqttStr, QStringLiteral(" h:1(u) "));
    EXPECT_EQ(Opened::names(kept), (QStringList{"Three", "One again"})) << "in the list's order, a repeat once";
    ASSERT_EQ(kept.Infos.size(), 2);
    EXPECT_EQ(kept.Infos[0].Text, QStringLiteral("new"));
    EXPECT_EQ(kept.Infos[0].Caption, QStringLiteral("c2"));
    // Each time comes from the most recent call of its kind: ChatsUpdated from the +60 list,
    // InfosUpdated from the +120 info.
    EXPECT_EQ(kept.ChatsUpdated, kWhen.addSecs(60));
    EXPECT_EQ(kept.InfosUpdated, kWhen.addSecs(120));
    EXPECT_EQ(Opened::names(o.of(b)), QStringList{"X"});
    // {B} never received an info, so its info time stays invalid.
    EXPECT_FALSE(o.of(b).InfosUpdated.isValid());

    o.known.ReplaceChats(a, QStringLiteral(" h:1(u) "), {}, kWhen);
    EXPECT_TRUE(o.of(a).Chats.isEmpty()) << "an empty list replaces too";
    o.known.RemoveAccount(a);
    EXPECT_TRUE(o.of(a).AccountId.isEmpty());
    EXPECT_EQ(Opened::names(o.of(b)), QStringList{"X"}) << "another account keeps its own";
    QSqlQuery q(QSqlDatabase::database(o.db.ConnectionName()));
    // of() can no longer find {A}, so a raw count shows its infos went with it.
    ASSERT_TRUE(q.exec(QStringLiteral("select count(*) from known_infos where account_id = '{A}'")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
}

TEST(KnownLists, hostileTextsAreKeptAsThePlainTextTheyWere)
{
    Opened o;
    // The list covers SQL, markup, a bidirectional override, an embedded NUL, 100,000 characters
    // and a null QString.
    const QStringList texts = {
        QStringLiteral("'); drop table known_chats; --"),
        QStringLiteral("<b>bold</b> & <script>x</script>"),
        QStringLiteral("\u202Eevil\u202C rtl"),
        QString(QChar(0)) + QStringLiteral("nul inside"),
        QString(100'000, QLatin1Char('w')),
        QString(),
    };
    QList<Chat> chats;
    for (int i = 0; i < texts.size(); ++i)
        chats.append({QStringLiteral("c%1:{A}").arg(i), texts[i], texts[i], texts[i]});
    // Hostile text is also used as the account id and the connection string, not only as values.
    o.known.ReplaceChats(texts[0], texts[1], chats, kWhen);
    o.known.PutInfo(texts[0], texts[1], {texts[0], texts[1], texts[2]}, kWhen);

    const TKnownLists::Account kept = o.of(texts[0]);
    EXPECT_EQ(kept.MqttStr, texts[1]);
    ASSERT_EQ(kept.Chats.size(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kept.Chats[i].Name, texts[i]);
        EXPECT_EQ(kept.Chats[i].Topic, texts[i]);
        EXPECT_EQ(kept.Chats[i].Description, texts[i]);
    }
    ASSERT_EQ(kept.Infos.size(), 1);
    EXPECT_EQ(kept.Infos[0].InfoId, texts[0]);
    EXPECT_EQ(kept.Infos[0].Text, texts[1]);
}

TEST(KnownLists, theHistorysChatsAreListedOnce)
{
    Opened o;
    // b:{A} is appended twice; HistoryChats gives a set over every account, so it appears once.
    for (const char* chat : {"b:{A}", "a:{A}", "b:{A}", "c:{B}"})
        o.db.History().Append(QString::fromLatin1(chat), QStringLiteral("t"), false, QStringLiteral("g"), QStringLiteral("u"),
                              kWhen);
    EXPECT_EQ(o.known.HistoryChats(), (QSet<QString>{"a:{A}", "b:{A}", "c:{B}"}));
}
