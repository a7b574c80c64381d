#include "UiFixture.h"

#include "core/LogBook.h"
#include "ui/BubbleDelegate.h"
#include "ui/FrChat.h"
#include "ui/FrLog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QListView>
#include <QPlainTextEdit>
#include <QTextDocument>

namespace {

const QString kAccount = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
const QString kChatTopic = QStringLiteral("x/telvora/client/chat/y");

class LargeText : public UiFixture {
protected:
    QStringList fileLines()
    {
        core().LogBook().File().Flush();
        QFile f(TLogBook::DefaultFilePath());
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << qPrintable(f.fileName());
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QPlainTextEdit* memo() { return form->FrLog()->mmLog(); }
};

} // namespace

// A flood of log lines: the memo follows the book in batches and never holds
// more than its bounds, while the file gets every line whole.
TEST_F(LargeText, theLogViewStaysBoundedWhileTheFileHoldsEveryLine)
{
    TLogBook& book = core().LogBook();
    const qint64 before = book.NextSeq();
    // Long lines make the byte bound bite before the line bound; a few span several text lines.
    const QString tail(TLogBook::LineLimit + 500, QLatin1Char('t'));
    const int n = book.MaxLines() + 1000;
    for (int i = 0; i < n; ++i)
        core().WriteLog(QStringLiteral("flood %1%2").arg(i).arg(i % 500 == 0 ? QStringLiteral("\r\nsecond\nthird") : tail));
    form->FrLog()->ShowPending();

    EXPECT_LE(book.LineCount(), book.MaxLines());
    EXPECT_LE(book.Bytes(), book.MaxBytes());
    EXPECT_GT(book.FirstSeq(), before) << "the byte bound dropped old lines";
    const QString shown = memo()->toPlainText();
    EXPECT_LE(shown.size() * qsizetype(sizeof(QChar)), book.MaxBytes());
    // The memo holds exactly the book's lines, oldest first.
    const TLogBook::TLine& oldest = book.At(book.FirstSeq());
    EXPECT_TRUE(shown.startsWith(TFrLog::ViewText(oldest.Text, oldest.More))) << qPrintable(shown.left(80));
    const QString newest = QStringLiteral("flood %1").arg(n - 1) + tail.left(TLogBook::LineLimit - 10) +
                           QStringLiteral("… (%1 more characters)").arg(510);
    EXPECT_TRUE(shown.endsWith(newest)) << qPrintable(shown.right(80));

    const QStringList lines = fileLines();
    const QStringList flood = lines.filter(QStringLiteral("flood "));
    ASSERT_EQ(flood.size(), n) << "every line, whole";
    EXPECT_EQ(lines.filter(QStringLiteral("third")).size(), n / 500) << "line breaks inside a line are kept";
    EXPECT_EQ(flood.last(), QStringLiteral("flood %1").arg(n - 1) + tail);

    // Lines written after a trim keep following, a frame later.
    core().WriteLog(QStringLiteral("after the flood"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return memo()->toPlainText().endsWith(QStringLiteral("\nafter the flood")); }, 5000));
}

// A 4 MiB chat message is filed whole, while the log view and the bubble draw
// a bounded part of it; the whole text stays reachable.
TEST_F(LargeText, aFourMebibyteMessageIsFiledWholeAndShownBounded)
{
    QString text;
    text.reserve(4 * 1024 * 1024);
    while (text.size() < 4 * 1024 * 1024)
        text += QStringLiteral("0123456789abcdef ");
    text.truncate(4 * 1024 * 1024);
    const QString payload = QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("topic"), QStringLiteral("room")},
                                  {QStringLiteral("text"), text},
                                  {QStringLiteral("guid"), QStringLiteral("{BIG}")},
                                  {QStringLiteral("username"), QStringLiteral("bob")}})
            .toJson(QJsonDocument::Compact));
    FakeMqttClient client;
    client.SetClientID(kAccount);
    client.SetHost(QStringLiteral("127.0.0.1"));
    client.OnMsg = [this](telvora::IMqttClient& s, const QString& t, const QByteArray& m, TMQTTQOSType q, bool r) {
        core().OnMsg(s, t, m, q, r);
    };
    client.deliver(kChatTopic, payload, qtAT_LEAST_ONCE);
    client.deliver(kChatTopic, payload, qtAT_LEAST_ONCE); // a repeat is known, not stored twice

    const QString chatID = QStringLiteral("room:") + kAccount;
    QSqlQuery q(core().Database().FDConnection());
    ASSERT_TRUE(q.exec(QStringLiteral("select text from chats where guid = '{BIG}'")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), text);
    EXPECT_FALSE(q.next());

    // The log: the view's line is short, the file's whole.
    form->FrLog()->ShowPending();
    EXPECT_LT(memo()->toPlainText().size(), 3 * TLogBook::LineLimit);
    const QStringList logged = fileLines().filter(QStringLiteral("{BIG}"));
    ASSERT_EQ(logged.size(), 3); // received twice, known once
    EXPECT_TRUE(logged[0].endsWith(kChatTopic + QStringLiteral(": ") + payload));

    // The bubble draws the start of the text and a note; a double click shows all of it.
    TChatConversation* conversation = core().GetChatFrameByID(chatID, kAccount);
    ASSERT_NE(conversation, nullptr);
    TFrChat* frame = form->findChild<TFrChat*>(QStringLiteral("FrChat"));
    ASSERT_NE(frame, nullptr);
    QListView* list = frame->Bubbles();
    ASSERT_EQ(list->model()->rowCount(), 1);
    const QModelIndex bubble = list->model()->index(0, 0);
    auto* delegate = qobject_cast<TBubbleDelegate*>(list->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 400, 100);
    option.font = list->font();
    const TBubbleDelegate::TLayout layout = delegate->doLayout(option, bubble);
    EXPECT_LE(layout.Lines.size(), TBubbleDelegate::DisplayLimit + 40);
    EXPECT_TRUE(layout.Lines.contains(QStringLiteral("0123456789abcdef")));
    EXPECT_TRUE(layout.Lines.endsWith(QStringLiteral(" more characters)"))) << qPrintable(layout.Lines.right(60));
    const QString whole = bubble.data(TBubbleModel::TextRole).toString();
    EXPECT_TRUE(whole.endsWith(text));
    // The window for the whole text (fed a shorter cut here: a 4 MiB paragraph takes seconds to lay out).
    const QString cut = whole.left(TBubbleDelegate::DisplayLimit + 1000);
    std::unique_ptr<QWidget> window(TBubbleDelegate::WholeTextWindow(cut, nullptr));
    auto* all = window->findChild<QPlainTextEdit*>(QStringLiteral("mmWholeText"));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->toPlainText(), QString(cut).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}
