/*
 * Unit tests for the core's helper functions and in-memory models, each driven directly without a
 * running core or connection. They cover splitting a domain-qualified user name, the client
 * description text, date and time formatting from values and text, the code-unit complement and
 * ordered JSON output. They also cover the memory table with its field lookups and value index,
 * the received-info list, and the chat bubble model with its windowed history.
 */
#include "FakeMqttClient.h"
#include "core/CoreFunctions.h"
#include "core/BubbleModel.h"
#include "core/MemTable.h"
#include "core/MessageRouter.h"
#include "core/ReceivedLists.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <gtest/gtest.h>

TEST(UserNameSplit, splitsAtTheFirstBackslash)
{
    struct Case {
        const char* user;
        const char* domain;
        const char* name;
    };
    // Only the first backslash splits: "A\B\C" gives domain A and name B\C. No backslash gives an
    // empty domain, and empty input gives both parts empty.
    const Case cases[] = {
        {"ACME\\jdoe", "ACME", "jdoe"}, {"jdoe", "", "jdoe"},   {"A\\B\\C", "A", "B\\C"},
        {"ACME\\", "ACME", ""},         {"\\jdoe", "", "jdoe"}, {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(Domain(QString::fromUtf8(c.user)), QString::fromUtf8(c.domain));
        EXPECT_EQ(Username(QString::fromUtf8(c.user)), QString::fromUtf8(c.name));
    }
}

TEST(MqttStr, isHostPortAndUserBetweenBlanks)
{
    FakeMqttClient c;
    c.SetHost(QStringLiteral("10.0.0.5"));
    c.SetPort(1883);
    c.SetUsername(QStringLiteral("ACME\\jdoe"));
    // The leading and trailing blanks are part of the value; the connection test's log lines end
    // with this text followed by ": ".
    EXPECT_EQ(MqttStr(c), QStringLiteral(" 10.0.0.5:1883(ACME\\jdoe) "));
}

TEST(DateTimeStr, leavesTheTimeOutExactlyAtMidnightAndShowsUnreadableTextAsItIs)
{
    // The expected strings are built with the system locale, so the test holds under whatever
    // locale it runs in.
    const QLocale l = QLocale::system();
    const QDate d(2024, 3, 9);
    // A time of exactly 00:00:00 shows the date alone; one second later the long-format time is
    // appended after a blank.
    EXPECT_EQ(DateTimeStr(QDateTime(d, QTime(0, 0))), l.toString(d, QLocale::ShortFormat));
    const QDateTime t(d, QTime(0, 0, 1));
    EXPECT_EQ(DateTimeStr(t), l.toString(d, QLocale::ShortFormat) + ' ' + l.toString(t.time(), QLocale::LongFormat));
    // ISO text is read as the same local time. Text that does not parse comes back unchanged, and
    // a null variant gives an empty string.
    EXPECT_EQ(DateTimeStr(QVariant(QStringLiteral("2024-03-09T00:00:01.000"))), DateTimeStr(t));
    EXPECT_EQ(DateTimeStr(QVariant(QStringLiteral("yesterday"))), QStringLiteral("yesterday"));
    EXPECT_EQ(DateTimeStr(QVariant()), QString());
}

TEST(DateTimeStr, showsAStampWithAZoneOnTheUsersClock)
{
    // A zone with an offset, so a stamp shown in its own zone would read an hour off.
    const QByteArray oldTz = qgetenv("TZ");
    // The old TZ value and whether it was set at all are kept, so the end of the test can restore
    // or unset it.
    const bool hadTz = qEnvironmentVariableIsSet("TZ");
    // In POSIX notation "CET-1" is one hour east of UTC.
    qputenv("TZ", "CET-1");
    const QDateTime local(QDate(2026, 12, 13), QTime(10, 48, 0, 720));
    const QString expected = DateTimeStr(local);
    // The plain local text, the form with a blank separator, 09:48 with Z and 11:48 with +02:00
    // all name the instant 10:48 local, so each must print like `local`.
    for (const char* text : {"2026-12-13T10:48:00.720", "2026-12-13 10:48:00.720", "2026-12-13T09:48:00.720Z",
                             "2026-12-13T11:48:00.720+02:00"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(DateTimeStr(QVariant(QString::fromLatin1(text))), expected);
    }
    // A UTC QDateTime is converted to the local clock in the same way.
    EXPECT_EQ(DateTimeStr(QDateTime(QDate(2026, 12, 13), QTime(9, 48, 0, 720), Qt::UTC)), expected);
    if (hadTz)
        qputenv("TZ", oldTz);
    else
        qunsetenv("TZ");
}

TEST(EnDeCrypt, complementsEveryCodeUnitAndIsItsOwnInverse)
{
    // Each code unit is complemented to 0xFFFF minus its value: 'a', 0x0061, gives 0xFF9E.
    EXPECT_EQ(EnDeCrypt(QStringLiteral("abc")), QString::fromUtf16(u"\uFF9E\uFF9D\uFF9C"));
    EXPECT_EQ(EnDeCrypt(QString()), QString());
    const QString mixed = QString::fromUtf16(u"p\u00E4ss\u2000\U0001F600");
    // Complementing works per code unit, so the surrogate pair comes back whole after two rounds.
    EXPECT_EQ(EnDeCrypt(EnDeCrypt(mixed)), mixed);
}

TEST(OrderedJsonObject, keepsMemberOrderAndEscapes)
{
    // "z" is given before "a" and the output must start with "z", so members keep their insertion
    // order. The quote, backslash and newline must parse back exactly.
    const QString json = telvora::OrderedJsonObject(
        {{QStringLiteral("z"), QStringLiteral("a\"b\\c\n")}, {QStringLiteral("a"), QString::fromUtf16(u"\u00FC")}});
    EXPECT_TRUE(json.startsWith(QStringLiteral("{\"z\":")));
    const QJsonObject o = QJsonDocument::fromJson(json.toUtf8()).object();
    EXPECT_EQ(o.value(QStringLiteral("z")).toString(), QStringLiteral("a\"b\\c\n"));
    EXPECT_EQ(o.value(QStringLiteral("a")).toString(), QString::fromUtf16(u"\u00FC"));
}

TEST(MemTable, locatesEditsAppendsAndServesRolesByFieldName)
{
    TMemTable t({{QStringLiteral("id"), TFieldKind::String, 255, false}, {QStringLiteral("name"), TFieldKind::String, 255, false}});
    t.Append();
    // Writing "ID" sets the "id" field, so field names match regardless of case.
    t.SetFieldByName(QStringLiteral("ID"), QStringLiteral("a"));
    t.SetFieldByName(QStringLiteral("name"), QString(300, 'x')); // longer than declared: kept whole
    t.Post();
    t.Append();
    t.SetFieldByName(QStringLiteral("id"), QStringLiteral("b"));
    t.Post();
    // After the second Post the cursor sits on the appended row, row 1.
    EXPECT_EQ(t.RecNo(), 1);
    ASSERT_TRUE(t.Locate(QStringLiteral("id"), QStringLiteral("a")));
    EXPECT_EQ(t.RecNo(), 0);
    EXPECT_EQ(t.FieldByName(QStringLiteral("name")).toString().size(), 300);
    // Locate compares exactly, and on a miss it leaves the cursor where it was.
    EXPECT_FALSE(t.Locate(QStringLiteral("id"), QStringLiteral("A"))); // exact
    EXPECT_EQ(t.RecNo(), 0);
    t.Edit();
    t.SetFieldByName(QStringLiteral("name"), QStringLiteral("n"));
    // Cancel drops the pending edit, so the stored name keeps its 300 characters.
    t.Cancel();
    EXPECT_EQ(t.Value(0, QStringLiteral("name")).toString().size(), 300);
    // A field's model role is FieldRole of its position: "name" is field 1.
    const int nameRole = t.roleNames().key("name");
    EXPECT_EQ(nameRole, TMemTable::FieldRole(1));
    t.Edit();
    t.SetFieldByName(QStringLiteral("name"), QStringLiteral("n"));
    t.Post();
    EXPECT_EQ(t.data(t.index(0), nameRole).toString(), QStringLiteral("n"));
    EXPECT_EQ(t.rowCount(), 2);
}

// The index behind Locate/IndexOf must answer exactly as a walk of the table
// would, also after keys change under it and for values sharing a text form.
TEST(MemTable, indexedLookupsFollowEditsAndStayExact)
{
    TMemTable t({{QStringLiteral("id"), TFieldKind::String, 255, false}, {QStringLiteral("n"), TFieldKind::Integer, 0, false}});
    // Appends one row with the given id and n, and posts it.
    const auto add = [&t](const QVariant& id, int n) {
        t.Append();
        t.SetFieldByName(QStringLiteral("id"), id);
        t.SetFieldByName(QStringLiteral("n"), n);
        t.Post();
    };
    add(QStringLiteral("a"), 0);
    EXPECT_EQ(t.IndexOf(QStringLiteral("id"), QStringLiteral("a")), 0); // builds the index
    add(QStringLiteral("b"), 1);
    add(QStringLiteral("a"), 2);  // a twin: the first row stays the answer
    add(QVariant(7), 3);          // equal to the text "7" for QVariant, so it answers for both
    add(QStringLiteral("7"), 4);
    add(QVariant(), 5);           // null shares the empty text form with ""

    // Rekeying "b" to "c", then moving row 0 from "a" to "z", checks that the index drops old keys
    // and lets a later twin take over.
    ASSERT_TRUE(t.Locate(QStringLiteral("id"), QStringLiteral("b")));
    t.SetFieldByName(QStringLiteral("id"), QStringLiteral("c")); // rekey row 1
    t.Post();
    ASSERT_TRUE(t.Locate(QStringLiteral("ID"), QStringLiteral("a")));
    t.SetFieldByName(QStringLiteral("id"), QStringLiteral("z")); // row 0 leaves "a": row 2 answers now
    t.Post();

    // "7" and QVariant(7) both answer row 3, the first of the pair. "" answers -1 while null
    // answers row 5, so the shared text form does not merge them.
    const struct {
        QVariant key;
        int row;
    } cases[] = {
        {QStringLiteral("a"), 2}, {QStringLiteral("b"), -1}, {QStringLiteral("c"), 1}, {QStringLiteral("z"), 0},
        {QVariant(7), 3},         {QStringLiteral("7"), 3},  {QString(""), -1},        {QVariant(), 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.IndexOf(QStringLiteral("id"), c.key), c.row) << c.key.toString().toStdString();
    // A field indexed only now sees every row posted before.
    EXPECT_EQ(t.IndexOf(QStringLiteral("n"), 4), 4);
    // Row 4 holds n = 4.
    t.SetRecNo(4);
    t.Edit();
    t.SetFieldByName(QStringLiteral("n"), 40);
    t.Cancel(); // a cancelled edit leaves the index as it was
    EXPECT_EQ(t.IndexOf(QStringLiteral("n"), 4), 4);
    EXPECT_EQ(t.IndexOf(QStringLiteral("n"), 40), -1);
    // Removing rows moves those after them: lookups follow.
    ASSERT_EQ(t.RemoveWhere(QStringLiteral("id"), QStringLiteral("z")), 1);
    EXPECT_EQ(t.IndexOf(QStringLiteral("id"), QStringLiteral("a")), 1);
    EXPECT_EQ(t.IndexOf(QStringLiteral("id"), QStringLiteral("z")), -1);
    EXPECT_EQ(t.IndexOf(QStringLiteral("n"), 4), 3);
}

// Rows are kept packed (one byte a character while a row is all Latin-1):
// every value must come back as it went in, and a key must be found whichever
// way its row is stored, also after an edit changes that.
TEST(MemTable, keepsEveryValueExactlyAndFindsKeysInEitherStorage)
{
    TMemTable t({{QStringLiteral("id"), TFieldKind::String, 255, false},
                 {QStringLiteral("text"), TFieldKind::LongText, 0, false},
                 {QStringLiteral("at"), TFieldKind::DateTime, 0, false}});
    // A fixed millisecond value, so an exact comparison shows no precision is lost.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    const QString wide = QString::fromUtf16(u"caf\u00e9 \u4e2d\U0001F600 \u0000end"); // CJK, a surrogate pair, a NUL
    // Each row gives id, text and at. Across the rows they mix null variants, null and empty
    // strings, a date and an int in the DateTime field, and Latin-1 and wide text.
    const QVariant rows[][3] = {
        {QStringLiteral("latin"), QString::fromLatin1("\xe9t\xe9 \xff"), QVariant()},
        {QStringLiteral("mixed"), wide, at},           // a Latin-1 key in a UTF-16 row
        {wide, QString(""), QString()},                // empty and null strings stay apart
        {QString(""), QVariant(), QVariant(42)},
    };
    for (const auto& r : rows) {
        t.Append();
        t.SetFieldByName(QStringLiteral("id"), r[0]);
        t.SetFieldByName(QStringLiteral("text"), r[1]);
        t.SetFieldByName(QStringLiteral("at"), r[2]);
        t.Post();
    }
    // Every cell is compared on type, value and validity, and string cells also on nullness, so
    // storage may not convert or merge any of them.
    for (int row = 0; row < 4; ++row)
        for (int field = 0; field < 3; ++field) {
            const QVariant v = t.Value(row, t.Fields()[field].Name);
            const QVariant& want = rows[row][field];
            SCOPED_TRACE(testing::Message() << row << "/" << field);
            EXPECT_EQ(v.metaType(), want.metaType());
            EXPECT_EQ(v, want);
            EXPECT_EQ(v.isValid(), want.isValid());
            if (want.typeId() == QMetaType::QString)
                EXPECT_EQ(v.toString().isNull(), want.toString().isNull());
        }
    // Reading through the model role returns the same wide text as Value does.
    EXPECT_EQ(t.data(t.index(1), TMemTable::FieldRole(1)).toString(), wide);
    // Keys are found in the Latin-1 row, in a UTF-16 row with a Latin-1 key, and as the wide text
    // itself.
    EXPECT_EQ(t.IndexOf(QStringLiteral("id"), QStringLiteral("latin")), 0);
    EXPECT_EQ(t.IndexOf(QStringLiteral("id"), QStringLiteral("mixed")), 1);
    EXPECT_EQ(t.IndexOf(QStringLiteral("id"), wide), 2);
    EXPECT_EQ(t.IndexOf(QStringLiteral("id"), QString("")), 3);
    EXPECT_EQ(t.IndexOf(QStringLiteral("text"), wide), 1);
    EXPECT_EQ(t.IndexOf(QStringLiteral("at"), at), 1);
    // The int 42 stored in the DateTime field is indexed as it is.
    EXPECT_EQ(t.IndexOf(QStringLiteral("at"), 42), 3);

    // The Latin-1 row turns UTF-16 and back: the index follows, the value is whole.
    ASSERT_TRUE(t.Locate(QStringLiteral("id"), QStringLiteral("latin")));
    t.SetFieldByName(QStringLiteral("text"), wide);
    t.Post();
    // After this post row 0 is found both by its new text and by its unchanged id.
    EXPECT_EQ(t.IndexOf(QStringLiteral("text"), wide), 0);
    EXPECT_EQ(t.IndexOf(QStringLiteral("id"), QStringLiteral("latin")), 0);
    t.Edit();
    t.SetFieldByName(QStringLiteral("id"), QStringLiteral("plain"));
    t.SetFieldByName(QStringLiteral("text"), QStringLiteral("plain"));
    t.Post();
    // Once rekeyed, the old key no longer answers.
    EXPECT_EQ(t.IndexOf(QStringLiteral("id"), QStringLiteral("latin")), -1);
    EXPECT_EQ(t.IndexOf(QStringLiteral("id"), QStringLiteral("plain")), 0);
    EXPECT_EQ(t.Value(0, QStringLiteral("text")).toString(), QStringLiteral("plain"));
    // Removing row 1 by its wide text moves the row whose id is that text from 2 up to 1.
    EXPECT_EQ(t.RemoveWhere(QStringLiteral("text"), wide), 1);
    EXPECT_EQ(t.IndexOf(QStringLiteral("id"), wide), 1);
}

// An info is one row per id and account: a later one with the same id replaces its text.
TEST(ReceivedLists, anInfoReplacedByIdKeepsOneRow)
{
    TReceivedLists lists;
    const QString a = QStringLiteral("host:1(a)"), b = QStringLiteral("host:1(b)");
    // Each call gives the account id, the account's text and a record of info id, info text and
    // caption.
    lists.FileInfo(QStringLiteral("{A}"), a, {QStringLiteral("i1"), QStringLiteral("first"), QStringLiteral("c")});
    lists.FileInfo(QStringLiteral("{A}"), a, {QStringLiteral("i2"), QString::fromUtf16(u"\u4e2d"), QStringLiteral("c")});
    lists.FileInfo(QStringLiteral("{B}"), b, {QStringLiteral("i1"), QStringLiteral("other account"), QStringLiteral("c")});
    lists.FileInfo(QStringLiteral("{A}"), a, {QStringLiteral("i1"), QString::fromUtf16(u"second \u00e9\U0001F600"), QString()});
    ASSERT_EQ(lists.Infos.RecordCount(), 3);
    // The row key is the info id followed by the account text, so the same id under another
    // account is a separate row. The order is i1 of a, i2 of a, i1 of b.
    const int row = lists.Infos.IndexOf(QStringLiteral("ID"), QStringLiteral("i1") + a);
    ASSERT_EQ(row, 0);
    EXPECT_EQ(lists.Infos.Value(row, QStringLiteral("Info")).toString(), QString::fromUtf16(u"second \u00e9\U0001F600"));
    // The replacing record's null caption overwrites the earlier "c".
    EXPECT_EQ(lists.Infos.Value(row, QStringLiteral("Caption")).toString(), QString());
    EXPECT_EQ(lists.Infos.Value(row, QStringLiteral("MQTTID")).toString(), a);
    EXPECT_EQ(lists.Infos.Value(2, QStringLiteral("Info")).toString(), QStringLiteral("other account"));
}

TEST(BubbleModel, showsTheNewestWindowAndFetchesOlderRowsInBatches)
{
    TBubbleModel m;
    // Two whole windows plus 10 rows, so the history takes more than one fetch to show.
    const int total = TBubbleModel::WindowSize * 2 + 10;
    m.BeginUpdate();
    for (int i = 0; i < total; ++i)
        m.Add({QVariant(), QStringLiteral("u"), QString::number(i), i % 2 == 1});
    m.EndUpdate();
    // After the bulk add only the newest WindowSize rows are shown, ending with the text of row
    // total - 1.
    EXPECT_EQ(m.rowCount(), TBubbleModel::WindowSize);
    EXPECT_TRUE(m.data(m.index(m.rowCount() - 1), TBubbleModel::TextRole).toString().endsWith(QString::number(total - 1)));
    // Two fetches reach all rows, and a third finds nothing older and returns false.
    EXPECT_TRUE(m.FetchOlder());
    EXPECT_TRUE(m.FetchOlder());
    EXPECT_EQ(m.rowCount(), total);
    EXPECT_FALSE(m.FetchOlder());
    // The text role joins the user and the text with CRLF breaks: a break, the user, two breaks,
    // then the text.
    EXPECT_EQ(m.data(m.index(0), TBubbleModel::TextRole).toString(), QStringLiteral("\r\nu\r\n\r\n0"));

    // A live message is one row inserted at the end, whatever the history size.
    int inserted = -1;
    // Records the first row of the insertion the next Add reports.
    QObject::connect(&m, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int) { inserted = first; });
    m.Add({QVariant(), QStringLiteral("me"), QStringLiteral("new"), true});
    // The new row lands at index total, after all the fetched history.
    EXPECT_EQ(inserted, total);

    const QModelIndex out = m.index(m.rowCount() - 1);
    // The row with the flag true goes on the left with one colour pair. Row 0, with the flag
    // false, goes on the right with another.
    EXPECT_EQ(m.data(out, TBubbleModel::SideRole).toInt(), int(TBubbleSide::Left));
    EXPECT_EQ(m.data(out, TBubbleModel::BubbleColorRole).value<QColor>().rgba(), 0xFF1E90FFu);
    EXPECT_EQ(m.data(out, TBubbleModel::TextColorRole).value<QColor>().rgba(), 0xFFFFFFFFu);
    const QModelIndex in = m.index(0);
    EXPECT_EQ(m.data(in, TBubbleModel::SideRole).toInt(), int(TBubbleSide::Right));
    EXPECT_EQ(m.data(in, TBubbleModel::BubbleColorRole).value<QColor>().rgba(), 0xFFDDDDDDu);
    EXPECT_EQ(m.data(in, TBubbleModel::TextColorRole).value<QColor>().rgba(), 0xFF000000u);
    const QImage picture = m.data(in, TBubbleModel::PictureRole).value<QImage>();
    // The picture role gives a 24 by 24 image, and it differs between the two sides.
    EXPECT_EQ(picture.size(), QSize(24, 24));
    EXPECT_NE(picture, m.data(out, TBubbleModel::PictureRole).value<QImage>());
}
