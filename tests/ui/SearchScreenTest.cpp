#include "UiFixture.h"

#include "core/ChatConversation.h"
#include "store/Database.h"
#include "ui/BubbleDelegate.h"
#include "ui/FrChat.h"
#include "ui/FrInfo.h"
#include "ui/FrLog.h"
#include "ui/FrSearch.h"

#include <QAction>
#include <QListView>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTextBlock>

namespace {

const QString kAccount = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
const QString kLongChat = QStringLiteral("long:") + kAccount;

class SearchScreen : public UiFixture {
protected:
    TFrSearch& search() { return *form->FrSearch(); }

    // The list rows holding results whose plain text contains `text`.
    QList<int> rowsWith(const QString& text)
    {
        QList<int> rows;
        for (int row = 0; row < search().Results()->count(); ++row)
            if (search().ResultAt(row) && search().Results()->item(row)->text().contains(text))
                rows.append(row);
        return rows;
    }
    void searchFor(const QString& text)
    {
        search().SearchLine()->setText(text);
        search().Run();
    }
};

TEST_F(SearchScreen, ctrlFAndTheHeaderButtonOpenItTypingSearchesAfterAPauseAndEscapeCloses)
{
    core().WriteLog(QStringLiteral("10:00 the zeppelin landed"));
    form->SearchAction()->trigger();
    ASSERT_TRUE(search().isVisible());
    EXPECT_FALSE(form->Header()->isVisible());
    EXPECT_TRUE(search().SearchLine()->hasFocus());

    QTest::keyClicks(search().SearchLine(), QStringLiteral("ZEPP"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !rowsWith(QStringLiteral("zeppelin")).isEmpty(); }, 5000));
    // A group header names the group and is not a result.
    EXPECT_EQ(search().Results()->item(0)->text(), QStringLiteral("Log"));
    EXPECT_EQ(search().ResultAt(0), nullptr);

    QTest::keyClick(&search(), Qt::Key_Escape);
    EXPECT_FALSE(search().isVisible());
    EXPECT_TRUE(form->Header()->isVisible());
    form->sbSearch()->click();
    EXPECT_TRUE(search().isVisible());

    searchFor(QStringLiteral("nothing like this"));
    ASSERT_EQ(search().Results()->count(), 1);
    EXPECT_EQ(search().Results()->item(0)->text(), QStringLiteral("No results"));
}

TEST_F(SearchScreen, aChatResultDeepInALongChatOpensThePageAroundItWithTheMessageInSight)
{
    constexpr int kRows = 5'000;
    constexpr int kTarget = 1'234;
    qint64 targetId = 0;
    {
        QSqlQuery q(core().Database().FDConnection());
        ASSERT_TRUE(q.exec(QStringLiteral("begin")));
        ASSERT_TRUE(q.prepare(QStringLiteral("insert into chats (chatid, text, inout, guid, username, datetime) "
                                             "values (?, ?, 0, ?, 'anna', '2024-05-06T07:08:09')")));
        for (int i = 0; i < kRows; ++i) {
            q.bindValue(0, kLongChat);
            q.bindValue(1, i == kTarget ? QStringLiteral("the hidden needle") : QStringLiteral("line %1").arg(i));
            q.bindValue(2, GetNewID());
            ASSERT_TRUE(q.exec());
            if (i == kTarget)
                targetId = q.lastInsertId().toLongLong();
        }
        ASSERT_TRUE(QSqlQuery(core().Database().FDConnection()).exec(QStringLiteral("commit")));
    }

    form->OpenSearch();
    searchFor(QStringLiteral("needle"));
    const QList<int> found = rowsWith(QStringLiteral("needle"));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(search().ResultAt(found[0])->RowId, targetId);
    search().Choose(found[0]);

    EXPECT_FALSE(search().isVisible());
    EXPECT_EQ(activeTab(), QStringLiteral("ChatTab"));
    TChatConversation* conversation = core().Chats()->Find(kLongChat);
    ASSERT_NE(conversation, nullptr);
    TFrChat* frame = form->ChatFrame(conversation);
    ASSERT_TRUE(frame->isVisible());
    TBubbleModel& bubbles = conversation->Bubbles();
    EXPECT_LE(bubbles.BubbleCount(), TBubbleModel::WindowSize);
    EXPECT_FALSE(bubbles.AtEnd());
    EXPECT_FALSE(bubbles.AtStart());
    const int row = bubbles.RowOf(targetId);
    ASSERT_GE(row, 0);
    const QModelIndex index = bubbles.index(row);
    EXPECT_EQ(index.data(TBubbleModel::BubbleColorRole).value<QColor>(), QColor::fromRgba(0xFFFFD54Fu));
    QCoreApplication::processEvents();
    EXPECT_TRUE(frame->Bubbles()->viewport()->rect().intersects(frame->Bubbles()->visualRect(index)));

    // Scrolling down brings the newer pages in order; a send shows the newest again.
    const int held = bubbles.BubbleCount();
    const qint64 lastHeld = bubbles.Bubble(held - 1).RowId;
    ASSERT_TRUE(bubbles.FetchNewer());
    ASSERT_GT(bubbles.BubbleCount(), held);
    EXPECT_EQ(bubbles.Bubble(held).RowId, lastHeld + 1);
    frame->ScrollToLast();
    EXPECT_TRUE(bubbles.AtEnd());
    EXPECT_EQ(bubbles.Bubble(bubbles.BubbleCount() - 1).Text, QStringLiteral("line %1").arg(kRows - 1));
}

TEST_F(SearchScreen, infoAndLogResultsShowTheInfoAndTheLogLine)
{
    TMemTable& infos = core().FDMemInfos();
    for (const QString& caption : {QStringLiteral("Weather"), QStringLiteral("Canteen")}) {
        infos.Append();
        infos.SetFieldByName(QStringLiteral("ID"), caption + QStringLiteral("-id"));
        infos.SetFieldByName(QStringLiteral("Caption"), caption);
        infos.SetFieldByName(QStringLiteral("Info"), caption + QStringLiteral(" today: quiche"));
        infos.Post();
    }
    for (int i = 0; i < 300; ++i)
        core().WriteLog(i == 7 ? QStringLiteral("line with a quokka") : QStringLiteral("filler %1").arg(i));

    form->OpenSearch();
    searchFor(QStringLiteral("weather quiche"));
    QList<int> found = rowsWith(QStringLiteral("Weather"));
    ASSERT_EQ(found.size(), 1);
    search().Choose(found[0]);
    EXPECT_EQ(activeTab(), QStringLiteral("InfoTab"));
    EXPECT_EQ(form->FrInfo()->ListView1()->currentIndex().row(), 0);

    form->OpenSearch();
    searchFor(QStringLiteral("quokka"));
    found = rowsWith(QStringLiteral("quokka"));
    ASSERT_EQ(found.size(), 1);
    const int line = search().ResultAt(found[0])->LogLine;
    search().Choose(found[0]);
    EXPECT_EQ(activeTab(), QStringLiteral("LogTab"));
    EXPECT_EQ(form->FrLog()->mmLog()->textCursor().block().blockNumber(), line);
    EXPECT_TRUE(form->FrLog()->mmLog()->textCursor().selectedText().contains(QStringLiteral("quokka")));
}

TEST_F(SearchScreen, itsTextsAreGermanUnderAGermanLocale)
{
    start(QLocale(QLocale::German, QLocale::Germany));
    core().WriteLog(QStringLiteral("eine Zeile"));
    // The search button is a row of the window's label table (LangTest).
    EXPECT_EQ(search().SearchLine()->placeholderText(), QStringLiteral("Chats, Infos und Protokoll durchsuchen"));
    form->OpenSearch();
    searchFor(QStringLiteral("zeile"));
    EXPECT_EQ(search().Results()->item(0)->text(), QStringLiteral("Protokoll"));
    searchFor(QStringLiteral("xyzzy"));
    EXPECT_EQ(search().Results()->item(0)->text(), QStringLiteral("Keine Treffer"));

    // A message whose account was deleted before it went out says so, in its bubble and its result.
    const QString id = addAccount(QStringLiteral("127.0.0.1"), QStringLiteral("1883"), QStringLiteral("jdoe"));
    const QString chatID = QStringLiteral("room:") + id;
    core().ksChatSendButtonClick(*core().GetChatFrameByID(chatID, id), QStringLiteral("unterwegs"));
    core().Accounts().Remove(id);
    const QString notice = QStringLiteral("Nicht gesendet \u2014 das Konto wurde gel\u00F6scht");
    searchFor(QStringLiteral("unterwegs"));
    EXPECT_EQ(rowsWith(notice).size(), 1);
    const TBubbleModel& bubbles = core().GetChatFrameByID(chatID, id)->Bubbles();
    ASSERT_EQ(bubbles.rowCount(), 1);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 384, 10);
    EXPECT_EQ(TBubbleDelegate().doLayout(option, bubbles.index(0)).StatusText, notice);
}

} // namespace
