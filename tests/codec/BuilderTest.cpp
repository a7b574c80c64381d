/*
 * Checks the TMQTTParser Send… builders byte for byte: each case runs one call, captures what
 * reaches OnSend, and compares the hex text, the packet id and a retry of 0. Further tests cover
 * the keep-alive set by a connect, the one-to-four byte remaining-length encoding of AddLength,
 * refusal of texts too long for a 16-bit length prefix, a round trip in which one parser's OnSend
 * feeds another parser's Parse, and the QoS and return-code display names. Builders read parser
 * state as well as their arguments: the Clean field and the will set by SetWill shape the next
 * SendConnect.
 */
#include "mqtt/codec/MQTTParser.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Turns spaced hex text such as "C0 00" into bytes; spaces are removed first so fromHex sees only
// digits.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// What one Send… call handed to OnSend.
struct Sent {
    // Counts OnSend calls, so a builder that sends twice, or a refusal that sends anyway, is
    // caught.
    int calls = 0;
    // Starting values that no case expects, so a missing send cannot pass as id 0 with retry 0.
    quint16 id = 0xFFFF;
    qint32 retry = -1;
    QByteArray bytes;
};

// Replaces OnSend with a recorder, runs the call and returns what was recorded, checking also that
// the sender handed to OnSend is this parser.
Sent run(const std::function<void(TMQTTParser&)>& call, TMQTTParser& parser)
{
    Sent sent;
    parser.OnSend = [&](TMQTTParser& sender, quint16 anID, qint32 retry, const QByteArray& s) {
        EXPECT_EQ(&sender, &parser);
        ++sent.calls;
        sent.id = anID;
        sent.retry = retry;
        sent.bytes = s;
    };
    call(parser);
    return sent;
}

struct BuildCase {
    const char* name;
    std::function<void(TMQTTParser&)> call;
    const char* expected;
    quint16 id;
};

// Short shared texts; "a/b" encodes to three bytes, which the topic lengths in the expected
// packets count.
const QString u(QStringLiteral("u")), p(QStringLiteral("p")), abc(QStringLiteral("abc")), ab(QStringLiteral("a/b")),
    hi(QStringLiteral("hi"));

QList<BuildCase> buildCases()
{
    // Each case: a name for the trace, one builder call, the expected bytes as spaced hex, and the
    // id OnSend must report. A QoS 0 publish puts no identifier in its bytes, yet OnSend still
    // gets id 7; 3D is 0x30 plus dup 0x08, QoS 2 as 0x04 and retain 0x01; "ä" is one character but
    // two UTF-8 bytes, so its topic length is 2.
    return {
        {"ping", [](TMQTTParser& m) { m.SendPing(); }, "C0 00", 0},
        {"pingresp", [](TMQTTParser& m) { m.SendPingResp(); }, "D0 00", 0},
        {"disconnect", [](TMQTTParser& m) { m.SendDisconnect(); }, "E0 00", 0},
        {"connack", [](TMQTTParser& m) { m.SendConnAck(5); }, "20 02 00 05", 0},
        {"connect", [](TMQTTParser& m) { m.SendConnect(abc, {}, {}, 10, false); },
         "12 11 00 06 4D 51 49 73 64 70 03 00 00 0A 00 03 61 62 63", 0},
        {"connect with login and clean session",
         [](TMQTTParser& m) {
             // Clean is read from the field, so setting it here puts 0x02 in the flags; with user
             // 0x80 and password 0x40 that gives C2, and 0x3C is the keep-alive 60.
             m.Clean = true;
             m.SendConnect(abc, u, p, 60, true);
         },
         "12 17 00 06 4D 51 49 73 64 70 03 C2 00 3C 00 03 61 62 63 00 01 75 00 01 70", 0},
        {"broker connect differs in the first byte only",
         [](TMQTTParser& m) {
             // Same fields as the connect above; the expected bytes differ only in the first, 02
             // instead of 12.
             m.Clean = true;
             m.SendBrokerConnect(abc, u, p, 60, true);
         },
         "02 17 00 06 4D 51 49 73 64 70 03 C2 00 3C 00 03 61 62 63 00 01 75 00 01 70", 0},
        {"clean flag comes from the field, not the argument", [](TMQTTParser& m) { m.SendConnect({}, {}, {}, 10, true); },
         "12 0E 00 06 4D 51 49 73 64 70 03 00 00 0A 00 00", 0},
        {"password without user name",
         [](TMQTTParser& m) { m.SendConnect(abc, {}, p, 10, false); },
         "12 14 00 06 4D 51 49 73 64 70 03 40 00 0A 00 03 61 62 63 00 01 70", 0},
        {"will with qos 2 and retain, before the login",
         [](TMQTTParser& m) {
             // Will flags add to the login flags: user 0x80, password 0x40, will retain 0x20, will
             // QoS 2 as 0x10 and the will itself 0x04 give F4; the will topic and message are
             // written before the user name and password.
             m.SetWill(QStringLiteral("w"), QStringLiteral("m"), qtEXACTLY_ONCE, true);
             m.SendConnect(abc, u, p, 10, false);
         },
         "12 1D 00 06 4D 51 49 73 64 70 03 F4 00 0A 00 03 61 62 63 00 01 77 00 01 6D 00 01 75 00 01 70", 0},
        {"a will with an empty message is no will",
         [](TMQTTParser& m) {
             m.SetWill(QStringLiteral("w"), QStringLiteral("m"), qtEXACTLY_ONCE, true);
             // A later SetWill with an empty message cancels the earlier one, so the flags byte is
             // 00 and no will texts follow the client id.
             m.SetWill(QStringLiteral("w"), {}, qtEXACTLY_ONCE, true);
             m.SendConnect(abc, {}, {}, 10, false);
         },
         "12 11 00 06 4D 51 49 73 64 70 03 00 00 0A 00 03 61 62 63", 0},
        {"publish qos 1", [](TMQTTParser& m) { m.SendPublish(1, ab, hi, qtAT_LEAST_ONCE, false, false); },
         "32 09 00 03 61 2F 62 00 01 68 69", 1},
        {"publish qos 0 has no identifier", [](TMQTTParser& m) { m.SendPublish(7, ab, hi, qtAT_MOST_ONCE, false, false); },
         "30 07 00 03 61 2F 62 68 69", 7},
        {"publish qos 2 with identifier 0, dup and retain",
         [](TMQTTParser& m) { m.SendPublish(0, ab, hi, qtEXACTLY_ONCE, true, true); },
         "3D 09 00 03 61 2F 62 00 00 68 69", 0},
        {"publish with empty message", [](TMQTTParser& m) { m.SendPublish(2, ab, {}, qtAT_LEAST_ONCE, false, false); },
         "32 07 00 03 61 2F 62 00 02", 2},
        {"topic length counts utf-8 bytes",
         [](TMQTTParser& m) { m.SendPublish(0, QStringLiteral("\u00E4"), {}, qtAT_MOST_ONCE, false, false); },
         "30 04 00 02 C3 A4", 0},
        {"puback", [](TMQTTParser& m) { m.SendPubAck(258); }, "40 02 01 02", 258},
        {"pubrec", [](TMQTTParser& m) { m.SendPubRec(258); }, "50 02 01 02", 258},
        {"pubrel", [](TMQTTParser& m) { m.SendPubRel(258, false); }, "62 02 01 02", 258},
        {"pubrel dup", [](TMQTTParser& m) { m.SendPubRel(258, true); }, "6A 02 01 02", 258},
        {"pubcomp", [](TMQTTParser& m) { m.SendPubComp(258); }, "70 02 01 02", 258},
        {"unsuback", [](TMQTTParser& m) { m.SendUnsubAck(258); }, "B0 02 01 02", 258},
        {"subscribe one topic", [](TMQTTParser& m) { m.SendSubscribe(2, QStringLiteral("a/#"), qtAT_LEAST_ONCE); },
         "82 08 00 02 00 03 61 2F 23 01", 2},
        {"subscribe list sends the low two bits of each Sub",
         [](TMQTTParser& m) {
             // Only the low two bits of each Sub go on the wire: 0x0003FF02 sends 02 and 1 sends
             // 01.
             m.SendSubscribe(3, TMQTTTopicList{{QStringLiteral("a"), TMQTTSub(0x0003FF02)},
                                               {QStringLiteral("bc"), TMQTTSub(1)}});
         },
         "82 0B 00 03 00 01 61 02 00 02 62 63 01", 3},
        {"subscribe empty list", [](TMQTTParser& m) { m.SendSubscribe(4, TMQTTTopicList{}); }, "82 02 00 04", 4},
        {"suback", [](TMQTTParser& m) { m.SendSubAck(7, {qtAT_LEAST_ONCE, qtEXACTLY_ONCE}); }, "90 04 00 07 01 02", 7},
        {"unsubscribe one topic", [](TMQTTParser& m) { m.SendUnsubscribe(5, QStringLiteral("a/#")); },
         "A2 07 00 05 00 03 61 2F 23", 5},
        {"unsubscribe list",
         [](TMQTTParser& m) {
             // The topic-list and string-list forms give identical bytes; the Sub values do not
             // appear, since unsubscribe carries no QoS.
             m.SendUnsubscribe(6, TMQTTTopicList{{QStringLiteral("a"), TMQTTSub(1)}, {QStringLiteral("bc"), TMQTTSub(2)}});
         },
         "A2 09 00 06 00 01 61 00 02 62 63", 6},
        {"unsubscribe string list",
         [](TMQTTParser& m) { m.SendUnsubscribe(6, QStringList{QStringLiteral("a"), QStringLiteral("bc")}); },
         "A2 09 00 06 00 01 61 00 02 62 63", 6},
    };
}

} // namespace

TEST(Builder, eachCallWritesExactlyItsBytes)
{
    // Every builder must hand exactly one packet to OnSend with retry 0 and the id it was given,
    // even where that id is not in the bytes.
    for (const BuildCase& c : buildCases()) {
        SCOPED_TRACE(c.name);
        TMQTTParser parser;
        const Sent sent = run(c.call, parser);
        EXPECT_EQ(sent.calls, 1);
        EXPECT_EQ(sent.bytes.toHex(' ').toUpper(), QByteArray(c.expected));
        EXPECT_EQ(sent.id, c.id);
        EXPECT_EQ(sent.retry, 0);
    }
}

TEST(Builder, connectAppliesItsKeepAlive)
{
    TMQTTParser parser;
    parser.SendConnect(abc, {}, {}, 1, false);
    EXPECT_EQ(parser.KeepAlive(), 1);
    QList<bool> results;
    for (int i = 0; i < 11; ++i)
        results << parser.CheckKeepAlive();
    // With keep-alive 1, eleven checks after the connect give one false, at the tenth call; the
    // counter runs out once, not on every later check.
    EXPECT_EQ(results.count(false), 1);
    EXPECT_FALSE(results[9]);
}

TEST(Builder, remainingLengthUsesOneToFourBytes)
{
    const struct {
        quint32 length;
        const char* bytes;
    } rows[] = {{0, "00"},           {127, "7F"},          {128, "80 01"},          {16383, "FF 7F"},
                {16384, "80 80 01"}, {2097151, "FF FF 7F"}, {2097152, "80 80 80 01"}, {268435455, "FF FF FF 7F"}};
    // Each row is a length and its AddLength bytes: seven bits per byte, low group first, with
    // 0x80 marking that another byte follows. For 128 the low seven bits are 0, written as 80,
    // then 128 >> 7 = 1 as 01; 268435455 is the largest value four bytes hold.
    for (const auto& row : rows) {
        QByteArray out;
        AddLength(out, row.length);
        EXPECT_EQ(out, hex(row.bytes)) << row.length;
    }

    // and a real packet across the one-to-two byte boundary, topic "t" plus message
    TMQTTParser parser;
    // Topic "t" costs 3 bytes (two for its length, one for the text) and QoS 0 adds no id, so 124
    // message bytes give length 127, the last one-byte value, and 125 give 128, the first two-byte
    // one.
    for (const auto& [messageSize, lengthBytes] : {std::pair{124, "7F"}, std::pair{125, "80 01"}}) {
        const Sent sent = run([&](TMQTTParser& m) {
            m.SendPublish(0, QStringLiteral("t"), QString(messageSize, QLatin1Char('x')), qtAT_MOST_ONCE, false, false);
        }, parser);
        // qstrlen / 3 + 1 turns the hex text into its byte count: "7F" gives 1, "80 01" gives 2.
        EXPECT_EQ(sent.bytes.mid(1, qstrlen(lengthBytes) / 3 + 1), hex(lengthBytes));
        // Total size: header byte, the length bytes, the 3 topic bytes and the message.
        EXPECT_EQ(sent.bytes.size(), 1 + qstrlen(lengthBytes) / 3 + 1 + 3 + messageSize);
    }
}

TEST(Builder, textsLongerThanAWireStringAreRefused)
{
    const QString fits(65535, QLatin1Char('a'));
    // 65536 characters need 65536 bytes, one more than a 16-bit length prefix can state.
    const QString tooLong(65536, QLatin1Char('a'));
    const QString tooLongInUtf8(32768, QChar(0x00E4)); // 65,536 bytes in UTF-8

    TMQTTParser parser;
    // 65535 bytes still fit: the remaining length 65537 takes three bytes after the header, so the
    // topic's length prefix sits at offsets 4 and 5 and reads FF FF.
    EXPECT_EQ(run([&](TMQTTParser& m) { EXPECT_TRUE(m.SendPublish(1, fits, {}, qtAT_MOST_ONCE, false, false)); }, parser)
                  .bytes.mid(4, 2),
              hex("FF FF"));

    // Each call carries one oversized field: publish topic, client id, password, will message,
    // subscribe topic, or the second of two unsubscribe topics; each must return false before
    // anything reaches OnSend.
    const std::function<bool(TMQTTParser&)> refused[] = {
        [&](TMQTTParser& m) { return m.SendPublish(1, tooLong, {}, qtAT_MOST_ONCE, false, false); },
        [&](TMQTTParser& m) { return m.SendPublish(1, tooLongInUtf8, {}, qtAT_MOST_ONCE, false, false); },
        [&](TMQTTParser& m) { return m.SendConnect(tooLong, {}, {}, 10, false); },
        [&](TMQTTParser& m) { return m.SendConnect(abc, {}, tooLong, 10, false); },
        [&](TMQTTParser& m) {
            m.SetWill(QStringLiteral("w"), tooLong, qtAT_MOST_ONCE, false);
            return m.SendConnect(abc, {}, {}, 10, false);
        },
        [&](TMQTTParser& m) { return m.SendSubscribe(1, tooLong, qtAT_MOST_ONCE); },
        [&](TMQTTParser& m) { return m.SendUnsubscribe(1, QStringList{abc, tooLong}); },
    };
    for (const auto& call : refused) {
        // A fresh parser per call, so the will set by one call cannot carry into the next.
        TMQTTParser refusing;
        bool result = true;
        const Sent sent = run([&](TMQTTParser& m) { result = call(m); }, refusing);
        EXPECT_FALSE(result);
        EXPECT_EQ(sent.calls, 0);
    }
}

TEST(Builder, builtPacketsParseBackToTheirFields)
{
    TMQTTParser sender, receiver;
    // Every built packet is parsed at once, so the receiver's handlers run inside the sender's
    // calls.
    sender.OnSend = [&](TMQTTParser&, quint16, qint32, const QByteArray& s) { receiver.Parse(s); };
    QStringList got;
    receiver.OnSetWill = [&](TMQTTParser&, const QString& t, const QString& m, TMQTTQOSType q, bool r) {
        got << QStringLiteral("will %1 %2 %3 %4").arg(t, m).arg(q).arg(r);
    };
    receiver.OnConnect = [&](TMQTTParser&, const QString& proto, quint8 ver, const QString& cid, const QString& user,
                             const QString& pw, quint16 ka, bool clean) {
        got << QStringLiteral("connect %1 %2 %3 %4 %5 %6 %7").arg(proto).arg(ver).arg(cid, user, pw).arg(ka).arg(clean);
    };
    receiver.OnPublish = [&](TMQTTParser& r, quint16 id, const QString& t, const QByteArray& m) {
        // RxQos is read inside the handler, where it describes the packet being delivered.
        got << QStringLiteral("publish %1 %2 %3 %4").arg(id).arg(t, QString::fromUtf8(m)).arg(r.RxQos);
    };
    sender.Clean = true;
    sender.SetWill(QStringLiteral("last/will"), QStringLiteral("gone \u00E4"), qtAT_MOST_ONCE, true);
    sender.SendConnect(QStringLiteral("{ID}"), QStringLiteral("dom\\user"), QStringLiteral("pw"), 30, true);
    // 0xBEEF appears as 48879 in the expected line; the euro sign and the emoji, which lies
    // outside the Basic Multilingual Plane, must survive UTF-8 both ways. The receiver raises the
    // will before the connect, so the will line comes first.
    sender.SendPublish(0xBEEF, QStringLiteral("chat/\u20AC"), QStringLiteral("\U0001F600 text"), qtEXACTLY_ONCE, false, false);
    EXPECT_EQ(got, (QStringList{QStringLiteral("will last/will gone \u00E4 0 1"),
                                QStringLiteral("connect MQIsdp 3 {ID} dom\\user pw 30 1"),
                                QStringLiteral("publish 48879 chat/\u20AC \U0001F600 text 2")}));
}

TEST(Builder, displayNames)
{
    // QOSNames is indexed by the QoS value; the reserved value 3 reads "RESERVED".
    EXPECT_EQ(QOSNames[qtEXACTLY_ONCE], QStringLiteral("EXACTLY_ONCE"));
    EXPECT_EQ(QOSNames[qtReserved3], QStringLiteral("RESERVED"));
    const std::pair<quint8, const char*> codes[] = {{0, "ACCEPTED"},         {1, "PROTOCOL UNACCEPTABLE"},
                                                    {2, "IDENTIFIER REJECTED"}, {3, "SERVER UNAVILABLE"},
                                                    {4, "BAD LOGIN"},          {5, "NOT AUTHORISED"},
                                                    {6, "RESERVED 6"},         {255, "RESERVED 255"}};
    // Codes 0 to 5 have their own names; 6 and 255 show as "RESERVED" followed by the number.
    for (const auto& [code, text] : codes)
        EXPECT_EQ(CodeNames(code), QString::fromLatin1(text));
}
