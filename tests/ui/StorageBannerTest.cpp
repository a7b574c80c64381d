// What the window tells the user when the database file fails it, and that it
// goes on running.
#include "UiFixture.h"

#include "core/MemTable.h"
#include "ui/FrChat.h"
#include "ui/FrChats.h"
#include "ui/StorageBanner.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QPushButton>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QUuid>

namespace {

class Storage : public UiFixture {
protected:
    void TearDown() override
    {
        other.reset();
        if (!otherName.isEmpty())
            QSqlDatabase::removeDatabase(std::exchange(otherName, QString()));
        UiFixture::TearDown();
    }
    QLabel* banner() { return form->findChild<TStorageBanner*>(QStringLiteral("StorageBanner")); }
    FakeMqttClient* account()
    {
        servers().Insert();
        servers().SetFieldByName(QStringLiteral("host"), QStringLiteral("h"));
        servers().SetFieldByName(QStringLiteral("port"), 1883);
        servers().SetFieldByName(QStringLiteral("username"), QStringLiteral("u"));
        servers().Post();
        return static_cast<FakeMqttClient*>(core().Mqtts()->Find(servers().FieldByName(QStringLiteral("id")).toString()));
    }
    static QString chat(const QString& guid)
    {
        return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("topic"), QStringLiteral("room")},
                                                           {QStringLiteral("text"), QStringLiteral("hi")},
                                                           {QStringLiteral("guid"), guid}})
                                     .toJson(QJsonDocument::Compact));
    }
    // Another program takes the write lock of the file.
    void lock()
    {
        otherName = QUuid::createUuid().toString();
        other = std::make_unique<QSqlDatabase>(QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), otherName));
        other->setDatabaseName(home.databasePath());
        ASSERT_TRUE(other->open());
        ASSERT_TRUE(QSqlQuery(*other).exec(QStringLiteral("begin exclusive")));
    }
    // Opens the client's chat "room" from the chat list, as the user does.
    void openChatOf(FakeMqttClient* client)
    {
        TMemTable& chats = core().FDMemChats();
        chats.Append();
        chats.SetFieldByName(QStringLiteral("id"), QStringLiteral("room:") + client->ClientID());
        chats.SetFieldByName(QStringLiteral("fullname"), QStringLiteral("Room"));
        chats.SetFieldByName(QStringLiteral("mqttid"), client->ClientID());
        chats.Post();
        activate(form->ChatsTab());
        form->FrChats()->ListView1Click(chats.index(chats.rowCount() - 1));
    }
    void unlock() { ASSERT_TRUE(QSqlQuery(*other).exec(QStringLiteral("rollback"))); }

    std::unique_ptr<QSqlDatabase> other;
    QString otherName;
};

} // namespace

TEST_F(Storage, theBannerSaysInPlainWordsWhatIsWrongAndHowManyWaitAndGoesWhenTheyAreStored)
{
    struct Case {
        QLocale locale;
        const char* problem;
        const char* waiting;
    };
    const QList<Case> cases = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "The message file is locked by another program.",
         "2 received messages wait to be stored."},
        {QLocale(QLocale::German, QLocale::Germany), "Die Nachrichtendatei ist von einem anderen Programm gesperrt.",
         "2 empfangene Nachrichten warten darauf, gespeichert zu werden."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        start(c.locale);
        FakeMqttClient* client = account();
        ASSERT_NE(client, nullptr);
        ASSERT_NE(banner(), nullptr);
        EXPECT_FALSE(banner()->isVisible());

        lock();
        const QString topic = QStringLiteral("x/telvora/client/chat/y");
        client->deliverDeferred(topic, chat(QStringLiteral("{G1}")), QStringLiteral("1"));
        client->deliverDeferred(topic, chat(QStringLiteral("{G2}")), QStringLiteral("2"));
        EXPECT_FALSE(core().Incoming().Flush());
        EXPECT_TRUE(banner()->isVisible());
        EXPECT_EQ(banner()->text(), QString::fromUtf8(c.problem) + QLatin1Char(' ') + QString::fromUtf8(c.waiting));
        EXPECT_TRUE(client->acked.isEmpty());

        // A message the user writes meanwhile fails visibly and stays in the box.
        openChatOf(client);
        TFrChat* view = form->findChild<TFrChat*>(QStringLiteral("FrChat"));
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(view->isVisible());
        QTest::keyClicks(view->EditLine(), QStringLiteral("mine"));
        testing::internal::CaptureStderr();
        view->SendButton()->click();
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_NE(reported.find("locked"), std::string::npos) << reported;
        EXPECT_EQ(view->EditLine()->text(), QStringLiteral("mine"));

        unlock();
        EXPECT_TRUE(core().Incoming().Flush());
        EXPECT_FALSE(banner()->isVisible());
        // Acknowledged once the log's sync has answered.
        EXPECT_TRUE(QTest::qWaitFor([&] { return client->acked.size() == 2; }, 5000));
        EXPECT_EQ(client->acked, (QStringList{"1", "2"}));
        view->SendButton()->click();
        EXPECT_TRUE(view->EditLine()->text().isEmpty());
        TearDown();
    }
}

TEST_F(Storage, aChatWhoseHistoryCannotBeReadShowsTheErrorAndTheWindowGoesOn)
{
    TMemTable& chats = core().FDMemChats();
    chats.Append();
    chats.SetFieldByName(QStringLiteral("id"), QStringLiteral("room:{A}"));
    chats.SetFieldByName(QStringLiteral("fullname"), QStringLiteral("Room"));
    chats.SetFieldByName(QStringLiteral("mqttid"), QStringLiteral("{A}"));
    chats.Post();
    activate(form->ChatsTab());
    // The history's table is unreadable, as a damaged page would leave it.
    ASSERT_TRUE(QSqlQuery(core().Database().FDConnection()).exec(QStringLiteral("alter table chats rename to gone")));
    testing::internal::CaptureStderr();
    form->FrChats()->ListView1Click(chats.index(0));
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("chats"), std::string::npos) << reported;
    EXPECT_EQ(activeTab(), QStringLiteral("ChatsTab"));
    EXPECT_TRUE(form->Header()->isVisible());

    ASSERT_TRUE(QSqlQuery(core().Database().FDConnection()).exec(QStringLiteral("alter table gone rename to chats")));
    form->FrChats()->ListView1Click(chats.index(0));
    EXPECT_EQ(activeTab(), QStringLiteral("ChatTab"));
}

// A log file that cannot be written has a bar of its own, in the window's
// language, for as long as it fails; a retry that works takes it away, and the
// lines logged meanwhile are in the file.
TEST_F(Storage, aLogFileThatCannotBeWrittenHasItsOwnBarUntilItIsWrittenAgain)
{
    struct Case {
        QLocale locale;
        const char* text;
    };
    const QList<Case> cases = {
        {QLocale(QLocale::English, QLocale::UnitedStates),
         "The log file cannot be written: a folder has its name. Messages are still stored."},
        {QLocale(QLocale::German, QLocale::Germany),
         "Die Protokolldatei kann nicht geschrieben werden: ein Ordner trägt ihren Namen. "
         "Nachrichten werden weiterhin gespeichert."},
    };
    const QString path = TLogBook::DefaultFilePath();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        form.reset();
        QFile::remove(path);
        ASSERT_TRUE(QDir().mkpath(path)); // a folder in the log file's place
        start(c.locale);
        auto* bar = form->findChild<TLogFileBanner*>(QStringLiteral("LogFileBanner"));
        ASSERT_NE(bar, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible(); }, 5000));
        EXPECT_EQ(bar->text(), QString::fromUtf8(c.text));
        EXPECT_FALSE(banner()->isVisible()) << "the messages are stored all the same";

        ASSERT_TRUE(QDir(path).removeRecursively());
        core().LogBook().RetryFile();
        core().LogBook().File().Flush();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !bar->isVisible(); }, 5000));
        core().LogBook().File().Flush();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString written = QString::fromUtf8(file.readAll());
        EXPECT_TRUE(written.contains(QStringLiteral("The log file cannot be written: a folder has its name")));
        EXPECT_TRUE(written.contains(QStringLiteral("The log file is written again.")));
    }
}
