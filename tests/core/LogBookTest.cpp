#include "core/LogBook.h"
#include "core/LogFile.h"
#include "support/DrivenTimer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// The in-memory list keeps the newest lines within both bounds, whichever bites
// first, and a long line is kept as its head and the count of what was cut.
TEST(LogBook, holdsTheNewestLinesWithinItsBoundsAndShortensLongOnes)
{
    const struct {
        const char* name;
        int maxLines;
        qsizetype maxBytes;
        int lineChars;
        int written;
        int held;
    } cases[] = {
        {"lines bite", 10, 1 << 20, 5, 25, 10},
        {"bytes bite", 1000, 10 * 2 * 11, 10, 25, 10}, // 11 characters per line with its break
        {"one line over the bytes stays", 1000, 4, 10, 3, 1},
    };
    for (const auto& c : cases) {
        TLogBook book(c.maxLines, c.maxBytes);
        int emitted = 0;
        QObject::connect(&book, &TLogBook::added, [&emitted] { ++emitted; });
        for (int i = 0; i < c.written; ++i)
            book.Write(QString::number(i).rightJustified(c.lineChars, QLatin1Char('0')));
        EXPECT_EQ(book.LineCount(), c.held) << c.name;
        EXPECT_LE(book.Bytes(), qMax(c.maxBytes, qsizetype(2 * (c.lineChars + 1)))) << c.name;
        EXPECT_EQ(book.NextSeq(), c.written) << c.name;
        EXPECT_EQ(book.FirstSeq(), c.written - c.held) << c.name;
        EXPECT_EQ(book.At(book.NextSeq() - 1).Text.toInt(), c.written - 1) << c.name;
        EXPECT_EQ(emitted, c.written) << c.name;
    }

    TLogBook book;
    QString longLine(TLogBook::LineLimit + 12345, QLatin1Char('x'));
    longLine[TLogBook::LineLimit - 1] = QChar(0xD83D); // a surrogate pair across the cut
    longLine[TLogBook::LineLimit] = QChar(0xDE00);
    book.Write(longLine);
    const TLogBook::TLine& kept = book.At(0);
    EXPECT_EQ(kept.Text.size(), TLogBook::LineLimit - 1) << "the pair is not split";
    EXPECT_EQ(kept.Text.size() + kept.More, longLine.size());
    book.Write(QString(TLogBook::LineLimit, QLatin1Char('y')));
    EXPECT_EQ(book.At(1).More, 0);
}

// Every line reaches the file whole and in order, across rotations; the oldest
// file goes, no file grows past its size unless one line alone is larger, and
// the folder and files are private.
TEST(LogFile, writesEveryLineInOrderAndRotatesBySize)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/log/telvora.log");
    const qint64 maxBytes = 100;
    QStringList written;
    {
        TLogFile file;
        file.Write(QStringLiteral("before start")); // waits for the file
        written << QStringLiteral("before start");
        file.Start(path, maxBytes, 3);
        for (int i = 0; i < 40; ++i) {
            const QString line = QStringLiteral("line %1 ü").arg(i, 3, 10, QLatin1Char('0'));
            file.Write(line);
            written << line;
        }
        const QString huge(250, QLatin1Char('h')); // longer than a file: alone in one
        file.Write(huge);
        written << huge;
        file.Write(QStringLiteral("last"));
        written << QStringLiteral("last");
        file.Flush();
        EXPECT_EQ(file.Path(), path);
    } // the destructor writes the rest and stops the thread

    QByteArray all;
    for (int i = 2; i >= 0; --i) {
        const QString name = i == 0 ? path : path + QStringLiteral(".%1").arg(i);
        ASSERT_TRUE(QFile::exists(name)) << qPrintable(name);
        const QByteArray bytes = readAll(name);
        EXPECT_TRUE(bytes.size() <= maxBytes || bytes.count('\n') == 1) << qPrintable(name);
        EXPECT_EQ(QFileInfo(name).permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser)
            << qPrintable(name);
        all += bytes;
    }
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".3")));
    const QStringList lines = QString::fromUtf8(all).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // What the three files hold is the newest, unbroken tail of what was written.
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines, written.mid(written.size() - lines.size()));
    EXPECT_EQ(lines.last(), QStringLiteral("last"));
    EXPECT_TRUE(lines.contains(QString(250, QLatin1Char('h'))));
    const QFile::Permissions folder = QFileInfo(dir.path() + QStringLiteral("/log")).permissions();
    EXPECT_EQ(folder & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeGroup | QFile::ExeOther), QFile::Permissions());
}

// A folder that cannot be made loses the file, not the program.
TEST(LogFile, anUnwritableFolderLosesOnlyTheFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile blocker(dir.path() + QStringLiteral("/log"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    TLogFile file;
    file.Start(dir.path() + QStringLiteral("/log/telvora.log"));
    file.Write(QStringLiteral("lost"));
    file.Flush();
    EXPECT_FALSE(QFile::exists(dir.path() + QStringLiteral("/log/telvora.log")));
}

// A writer that cannot keep up (here: not started yet) holds at most the bound;
// what does not fit is dropped as one gap, marked in order once the writer
// takes the queue, and a single line larger than the bound still goes alone.
TEST(LogFile, boundsWhatWaitsForTheWriterAndMarksTheDroppedLines)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/log/telvora.log");
    const QString huge(300, QLatin1Char('h'));
    {
        TLogFile file(100); // 9 lines of 10 characters and their breaks fit, the 10th does not
        for (int i = 0; i < 30; ++i)
            file.Write(QStringLiteral("line %1").arg(i, 5, 10, QLatin1Char('0')));
        file.Write(QStringLiteral("short")); // fits, but the gap is kept in one piece
        file.Start(path);
        file.Flush();
        file.Write(huge); // an empty queue takes a line of any size
        file.Write(QStringLiteral("after"));
        file.Flush();
    }
    QStringList expected;
    for (int i = 0; i < 9; ++i)
        expected << QStringLiteral("line %1").arg(i, 5, 10, QLatin1Char('0'));
    expected << TLogFile::DroppedNote(22) << huge;
    const QStringList lines = QString::fromUtf8(readAll(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(lines.mid(0, expected.size()), expected);
    // "after" came while the huge line waited: written, or dropped and marked, never lost unmarked.
    const QStringList rest = lines.mid(expected.size());
    EXPECT_TRUE(rest == QStringList{QStringLiteral("after")} || rest == QStringList{TLogFile::DroppedNote(1)})
        << qPrintable(rest.join(QLatin1Char('|')));
}

namespace {

// The writer has run everything given to it, and its answers have arrived.
void settle(TLogBook& book)
{
    book.File().Flush();
    QCoreApplication::sendPostedEvents();
}

} // namespace

// A log file that cannot be written (opened, or written to) is told once for
// the whole failure, however many retries fail; the retries back off on the
// book's timer; once the file works the kept lines land first, in order, then
// the new ones, and the notice goes.
TEST(LogBook, aFileThatCannotBeWrittenIsToldOnceAndGetsTheKeptLinesFirstOnceItCan)
{
    struct Case {
        const char* name;
        std::function<void(const QString& path, TLogFile& file)> fail;
        std::function<void(const QString& path, TLogFile& file)> heal;
        QString reason;
    };
    const Case cases[] = {
        {"a folder in the file's place", [](const QString& path, TLogFile&) { ASSERT_TRUE(QDir().mkpath(path)); },
         [](const QString& path, TLogFile&) { ASSERT_TRUE(QDir(path).removeRecursively()); },
         QStringLiteral("a folder has its name")},
        {"a full disk", [](const QString&, TLogFile& file) { file.SetFailure(ENOSPC); },
         [](const QString&, TLogFile& file) { file.SetFailure(0); }, QStringLiteral("disk full")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.path() + QStringLiteral("/log/telvora.log");
        telvora::test::DrivenClock clock;
        TLogBook book;
        book.SetTimerFactory(clock.factory());
        int told = 0;
        QObject::connect(&book, &TLogBook::fileChanged, [&told] { ++told; });

        ASSERT_NO_FATAL_FAILURE(c.fail(path, book.File()));
        book.Write(QStringLiteral("before"));
        book.File().Start(path);
        settle(book);
        EXPECT_EQ(book.FileProblem(), c.reason);
        EXPECT_EQ(told, 1);
        EXPECT_EQ(clock.nextDue(), TLogBook::FirstRetryMs);

        for (int i = 0; i < 3; ++i) {
            book.Write(QStringLiteral("during %1").arg(i));
            clock.advance(clock.nextDue()); // a retry that fails again
            settle(book);
        }
        EXPECT_EQ(told, 1) << "one notice for the whole failure";
        EXPECT_EQ(book.FileProblem(), c.reason);
        EXPECT_EQ(clock.nextDue(), 8 * TLogBook::FirstRetryMs) << "each retry waits twice as long";
        EXPECT_TRUE(!QFile::exists(path) || QFileInfo(path).isDir() || readAll(path).isEmpty());

        ASSERT_NO_FATAL_FAILURE(c.heal(path, book.File()));
        book.Write(QStringLiteral("healed, not tried yet"));
        clock.advance(clock.nextDue());
        settle(book);
        EXPECT_EQ(told, 2);
        EXPECT_TRUE(book.FileProblem().isEmpty());
        EXPECT_EQ(clock.nextDue(), -1) << "no retry once it works";
        book.Write(QStringLiteral("new"));
        settle(book);

        const QStringList lines = QString::fromUtf8(readAll(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QStringList expected{QStringLiteral("before"), QStringLiteral(": The log file cannot be written: ") + c.reason,
                                   QStringLiteral("during 0"), QStringLiteral("during 1"), QStringLiteral("during 2"),
                                   QStringLiteral("healed, not tried yet"), QStringLiteral(": The log file is written again."),
                                   QStringLiteral("new")};
        ASSERT_EQ(lines.size(), expected.size()) << qPrintable(lines.join(QLatin1Char('|')));
        for (qsizetype i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i].endsWith(expected[i])) << qPrintable(lines[i]);
    }
}

// While the file fails the writer keeps the newest lines within its bound;
// the older ones become one note in their place.
TEST(LogFile, whileTheFileFailsTheNewestLinesAreKeptWithinTheBoundAndTheGapIsMarked)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/log/telvora.log");
    {
        TLogFile file(TLogFile::DefaultMaxQueuedBytes, nullptr, 100); // 9 lines of 10 characters and their breaks
        file.SetFailure(ENOSPC);
        file.Start(path);
        for (int i = 0; i < 30; ++i) {
            file.Write(QStringLiteral("line %1").arg(i, 5, 10, QLatin1Char('0')));
            if (i % 7 == 0)
                file.Flush(); // kept in several pieces
        }
        file.Flush();
        file.SetFailure(0);
        file.Retry();
        file.Flush();
        file.Write(QStringLiteral("after"));
        file.Flush();
    }
    QStringList expected{TLogFile::UnwrittenNote(21)};
    for (int i = 21; i < 30; ++i)
        expected << QStringLiteral("line %1").arg(i, 5, 10, QLatin1Char('0'));
    expected << QStringLiteral("after");
    EXPECT_EQ(QString::fromUtf8(readAll(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);
}
