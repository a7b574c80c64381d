/*
 * Drives TMQTTParser.Parse with raw bytes and records each callback as one line of text through
 * EventLog. The table test feeds every case whole, one byte per call, and split in two at every
 * cut, and expects the same log each time, so the parser must carry partial headers, lengths and
 * bodies across calls. Other tests check the Rx… header fields, Reset after a partial packet or a
 * framing error, the MaxPacketSize setting, handlers that throw or reset, the keep-alive counter,
 * the ByteCursor reading helpers and the Mon prefix. After a protocol error the parser ignores
 * input until Reset.
 */
#include "mqtt/codec/MQTTParser.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Spaced hex text to bytes, spaces removed before decoding.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Every event of a parser as one line of text, in order. Header events are kept
// apart, so case tables can list only the packet events.
struct EventLog {
    // Packet events only, in the form the case tables list them.
    QStringList events;
    QStringList all; // header events included

    // Installs a handler for every event, each capturing this, so the log must outlive the
    // parser's use; each test declares it right after its parser.
    explicit EventLog(TMQTTParser& p)
    {
        // Header events go only to all: the tables leave them out, but the split comparisons
        // include them, so a header raised twice or at the wrong moment is still caught.
        p.OnHeader = [this](TMQTTParser&, TMQTTMessageType t, bool dup, TMQTTQOSType q, bool retain) {
            all << QStringLiteral("Header %1 %2 %3 %4").arg(t).arg(dup).arg(q).arg(retain);
        };
        p.OnConnAck = [this](TMQTTParser&, quint8 code) { add(QStringLiteral("ConnAck %1").arg(code)); };
        // The payload as the log shows it: stray bytes as lone surrogates.
        p.OnPublish = [this](TMQTTParser& s, quint16 id, const QString& topic, const QByteArray& msg) {
            add(QStringLiteral("Publish %1 [%2] [%3] qos=%4 retain=%5 dup=%6")
                    .arg(id).arg(topic, DecodePayload(msg)).arg(s.RxQos).arg(s.RxRetain).arg(s.RxDup));
        };
        // Makes the handler for events that carry only a packet id, labelled with the event's
        // name.
        auto id = [this](const char* name) {
            return [this, name](TMQTTParser&, quint16 anID) { add(QStringLiteral("%1 %2").arg(name).arg(anID)); };
        };
        p.OnPubAck = id("PubAck");
        p.OnPubRec = id("PubRec");
        p.OnPubRel = id("PubRel");
        p.OnPubComp = id("PubComp");
        p.OnUnsubAck = id("UnsubAck");
        p.OnSubAck = [this](TMQTTParser&, quint16 anID, const QList<TMQTTQOSType>& qoss) {
            QStringList q;
            for (TMQTTQOSType v : qoss)
                q << QString::number(v);
            add(QStringLiteral("SubAck %1 [%2]").arg(anID).arg(q.join(',')));
        };
        p.OnPing = [this](TMQTTParser&) { add(QStringLiteral("Ping")); };
        p.OnPingResp = [this](TMQTTParser&) { add(QStringLiteral("PingResp")); };
        p.OnDisconnect = [this](TMQTTParser&) { add(QStringLiteral("Disconnect")); };
        // OnConnect and OnBrokerConnect share one format and are told apart by the name in front.
        auto connect = [this](const char* name) {
            return [this, name](TMQTTParser&, const QString& proto, quint8 ver, const QString& cid,
                                const QString& user, const QString& pw, quint16 ka, bool clean) {
                add(QStringLiteral("%1 %2 %3 [%4] [%5] [%6] %7 %8")
                        .arg(name, proto).arg(ver).arg(cid, user, pw).arg(ka).arg(clean));
            };
        };
        p.OnConnect = connect("Connect");
        p.OnBrokerConnect = connect("BrokerConnect");
        p.OnSetWill = [this](TMQTTParser&, const QString& t, const QString& m, TMQTTQOSType q, bool r) {
            add(QStringLiteral("Will [%1] [%2] %3 %4").arg(t, m).arg(q).arg(r));
        };
        p.OnSubscribe = [this](TMQTTParser&, quint16 anID, const TMQTTTopicList& topics) {
            QStringList t;
            for (const TMQTTTopicEntry& e : topics)
                t << QStringLiteral("%1:%2").arg(e.Topic).arg(e.Sub.Sub);
            add(QStringLiteral("Subscribe %1 [%2]").arg(anID).arg(t.join(',')));
        };
        p.OnUnsubscribe = [this](TMQTTParser&, quint16 anID, const QStringList& topics) {
            add(QStringLiteral("Unsubscribe %1 [%2]").arg(anID).arg(topics.join(',')));
        };
        // The error text is left out, so the cases do not depend on its wording.
        p.OnProtocolError = [this](TMQTTParser&, const QString&) { add(QStringLiteral("ProtocolError")); };
    }
    // Packet events go to both lists, which keeps all in true order with the headers.
    void add(const QString& line)
    {
        events << line;
        all << line;
    }
};

struct ParseCase {
    const char* name;
    QByteArray bytes;
    QStringList expected;
};

// Builds a publish with the builder itself: 200 message bytes, topic "t/x" (5 bytes with its
// length) and a 2-byte id give remaining length 207, which needs two length bytes.
QByteArray longPublish(int messageSize)
{
    TMQTTParser builder;
    QByteArray out;
    builder.OnSend = [&](TMQTTParser&, quint16, qint32, const QByteArray& s) { out = s; };
    builder.SendPublish(9, QStringLiteral("t/x"), QString(messageSize, QLatin1Char('m')), qtEXACTLY_ONCE, false, true);
    return out;
}

// Each case is raw bytes and the packet events they must raise, in order; an empty list means
// none. In the invalid UTF-8 case the topic's FF becomes U+FFFD while the payload's stray C3 shows
// as the lone surrogate 0xDCC3. Subscribe keeps the low two bits of each QoS byte, so FE gives 2;
// a single leftover byte after the last entry is ignored, but a leftover bare topic length is a
// protocol error.
QList<ParseCase> parseCases()
{
    // The expected text of the two-byte-length case, matching longPublish(200).
    const QString m200(200, QLatin1Char('m'));
    // Many malformed cases end in D0 00, a PingResp; where only ProtocolError is expected, those
    // bytes were ignored after the error, while dropped packets such as the reserved type F0 or a
    // ping with a body keep the framing, so the next packet still parses. For the limit, 80 80 80
    // 08 is 8 × 128³ = 16777216 and is accepted, while 81 80 80 08 is one more and is refused.
    return {
        {"pingresp", hex("D0 00"), {"PingResp"}},
        {"pingreq", hex("C0 00"), {"Ping"}},
        {"disconnect", hex("E0 00"), {"Disconnect"}},
        {"connack without body raises nothing", hex("20 00"), {}},
        {"connack", hex("20 02 00 05"), {"ConnAck 5"}},
        {"connack of wrong size", hex("20 03 00 00 00"), {}},
        {"publish qos 1", hex("32 09 00 03 61 2F 62 00 01 68 69"), {"Publish 1 [a/b] [hi] qos=1 retain=0 dup=0"}},
        {"publish qos 0", hex("30 07 00 03 61 2F 62 68 69"), {"Publish 0 [a/b] [hi] qos=0 retain=0 dup=0"}},
        {"publish dup retain qos 2", hex("3D 07 00 01 74 00 00 6D 6D"), {"Publish 0 [t] [mm] qos=2 retain=1 dup=1"}},
        {"publish shorter than 4 bytes", hex("30 03 00 01 61"), {}},
        {"publish topic overrunning body", hex("30 04 00 05 61 62 D0 00"), {"ProtocolError"}},
        {"publish qos 1 topic overrunning into the identifier", hex("32 04 00 05 00 07 D0 00"), {"ProtocolError"}},
        {"publish topic overrunning a body under 4 bytes", hex("30 02 00 05 D0 00"), {"ProtocolError"}},
        {"publish of a lone length byte", hex("30 01 00 D0 00"), {"ProtocolError"}},
        {"publish qos 1 without identifier", hex("32 03 00 01 61 D0 00"), {"ProtocolError"}},
        {"publish qos 2 with half an identifier", hex("34 04 00 01 61 00 D0 00"), {"ProtocolError"}},
        {"publish qos 3 without identifier", hex("36 04 00 02 61 62 D0 00"), {"ProtocolError"}},
        {"publish topic filling the body", hex("30 04 00 02 61 62"), {"Publish 0 [ab] [] qos=0 retain=0 dup=0"}},
        {"publish qos 1 with empty topic and message", hex("32 04 00 00 00 05"), {"Publish 5 [] [] qos=1 retain=0 dup=0"}},
        {"publish with invalid utf-8", hex("30 06 00 01 FF C3 28 41"),
         {QStringLiteral("Publish 0 [\uFFFD] [%1(A] qos=0 retain=0 dup=0").arg(QChar(0xDCC3))}},
        {"publish with a stray byte among ASCII words",
         hex("30 16 00 01 74 61 62 63 64 65 66 67 68 FF 69 6A 6B 6C 6D 6E 6F 70 C3 A9"),
         {QStringLiteral("Publish 0 [t] [abcdefgh%1ijklmnop\u00E9] qos=0 retain=0 dup=0").arg(QChar(0xDCFF))}},
        {"publish with two-byte length", longPublish(200),
         {QStringLiteral("Publish 9 [t/x] [%1] qos=2 retain=1 dup=0").arg(m200)}},
        {"puback", hex("40 02 01 02"), {"PubAck 258"}},
        {"pubrec", hex("50 02 00 07"), {"PubRec 7"}},
        {"pubrel", hex("62 02 00 07"), {"PubRel 7"}},
        {"pubcomp", hex("70 02 FF FF"), {"PubComp 65535"}},
        {"unsuback", hex("B0 02 01 02"), {"UnsubAck 258"}},
        {"puback of wrong size", hex("40 03 00 01 00"), {}},
        {"suback", hex("90 03 00 07 01"), {"SubAck 7 [1]"}},
        {"suback qos keeps low two bits", hex("90 03 00 07 80"), {"SubAck 7 [0]"}},
        {"suback without entries", hex("90 02 00 07"), {"SubAck 7 []"}},
        {"suback too short", hex("90 01 00"), {}},
        {"subscribe", hex("82 0D 00 02 00 03 61 2F 23 01 00 01 62 FE 00"), {"Subscribe 2 [a/#:1,b:2]"}},
        {"subscribe with an empty topic", hex("82 05 00 02 00 00 01"), {"Subscribe 2 [:1]"}},
        {"subscribe topic overrunning", hex("82 07 00 02 00 05 61 62 01 D0 00"), {"ProtocolError"}},
        {"subscribe entry without its qos", hex("82 05 00 02 00 01 61 D0 00"), {"ProtocolError"}},
        {"subscribe ending in a bare topic length", hex("82 08 00 02 00 01 61 01 00 00 D0 00"), {"ProtocolError"}},
        {"unsubscribe", hex("A2 0A 00 03 00 01 61 00 02 62 63 00"), {"Unsubscribe 3 [a,bc]"}},
        {"unsubscribe second topic overrunning", hex("A2 09 00 03 00 01 61 00 04 62 63 D0 00"), {"ProtocolError"}},
        {"unsubscribe topic overrunning by one", hex("A2 04 00 03 00 01 D0 00"), {"ProtocolError"}},
        {"connect", hex("12 17 00 06 4D 51 49 73 64 70 03 C2 00 3C 00 03 61 62 63 00 01 75 00 01 70"),
         {"Connect MQIsdp 3 [abc] [u] [p] 60 1"}},
        {"broker connect", hex("02 11 00 06 4D 51 49 73 64 70 03 00 00 0A 00 03 61 62 63"),
         {"BrokerConnect MQIsdp 3 [abc] [] [] 10 0"}},
        {"connect with will, retain, qos 0", hex("10 14 00 06 4D 51 49 73 64 70 03 24 00 0A 00 00 00 01 77 00 01 6D"),
         {"Will [w] [m] 0 1", "Connect MQIsdp 3 [] [] [] 10 0"}},
        {"truncated connect", hex("10 01 00 D0 00"), {"ProtocolError"}},
        {"connect protocol name overrunning", hex("10 03 00 06 4D D0 00"), {"ProtocolError"}},
        {"connect ending inside its keep-alive", hex("10 0B 00 06 4D 51 49 73 64 70 03 00 00 D0 00"), {"ProtocolError"}},
        {"connect client id overrunning", hex("10 10 00 06 4D 51 49 73 64 70 03 00 00 0A 00 05 61 62 D0 00"),
         {"ProtocolError"}},
        {"connect will message overrunning raises no will",
         hex("10 14 00 06 4D 51 49 73 64 70 03 04 00 0A 00 00 00 01 77 00 03 6D D0 00"), {"ProtocolError"}},
        {"connect user name overrunning", hex("10 11 00 06 4D 51 49 73 64 70 03 80 00 0A 00 00 00 04 75 D0 00"),
         {"ProtocolError"}},
        {"broker connect password flag without password",
         hex("02 0F 00 06 4D 51 49 73 64 70 03 40 00 0A 00 01 63 D0 00"), {"ProtocolError"}},
        {"reserved type with body is dropped", hex("F0 03 01 02 03 D0 00"), {"PingResp"}},
        {"ping with body is dropped", hex("C0 01 00 C0 00"), {"Ping"}},
        {"two packets in one call", hex("40 02 00 01 50 02 00 02"), {"PubAck 1", "PubRec 2"}},
        {"fifth length byte", hex("30 FF FF FF FF 01 D0 00"), {"ProtocolError"}},
        {"length above the limit", hex("30 81 80 80 08 D0 00"), {"ProtocolError"}},
        {"length at the limit is accepted", hex("30 80 80 80 08 00 01"), {}},
    };
}

// Runs the pieces through a new parser, one Parse call each; returns the full log with header
// events and, when asked, the packet events alone.
QStringList feed(const QList<QByteArray>& pieces, QStringList* packetEvents = nullptr)
{
    TMQTTParser parser;
    EventLog log(parser);
    for (const QByteArray& piece : pieces)
        parser.Parse(piece);
    if (packetEvents)
        *packetEvents = log.events;
    return log.all;
}

} // namespace

TEST(Parser, eachCaseRaisesItsEventsHoweverTheBytesAreCut)
{
    for (const ParseCase& c : parseCases()) {
        SCOPED_TRACE(c.name);
        QStringList events;
        // The whole-input run gives both the packet events checked against the table and the full
        // log that every split run must reproduce.
        const QStringList whole = feed({c.bytes}, &events);
        EXPECT_EQ(events, c.expected);

        QList<QByteArray> bytes;
        for (char b : c.bytes)
            bytes << QByteArray(1, b);
        EXPECT_EQ(feed(bytes), whole) << "one byte at a time";
        // Every two-piece split, from one byte in the first piece to one byte in the second.
        for (qsizetype cut = 1; cut < c.bytes.size(); ++cut)
            EXPECT_EQ(feed({c.bytes.left(cut), c.bytes.mid(cut)}), whole) << "cut at " << cut;
    }
}

TEST(Parser, headerEventAndFieldsDescribeTheLatestPacket)
{
    TMQTTParser parser;
    EventLog log(parser);
    // Before any input RxMsg holds mtReserved15.
    EXPECT_EQ(parser.RxMsg, mtReserved15);
    // One byte 0x3B is enough for the header event: type 3 from the upper four bits, dup from
    // 0x08, QoS 1 from 0x02 and retain from 0x01, all set before any length arrives.
    parser.Parse(hex("3B"));
    EXPECT_EQ(log.all, QStringList{"Header 3 1 1 1"});
    EXPECT_EQ(parser.RxMsg, mtPUBLISH);
    EXPECT_EQ(parser.RxQos, qtAT_LEAST_ONCE);
    EXPECT_TRUE(parser.RxDup);
    EXPECT_TRUE(parser.RxRetain);
}

TEST(Parser, resetDropsAPartialPacketAndClearsAFramingError)
{
    TMQTTParser parser;
    EventLog log(parser);
    // Stops partway into the topic; Reset drops those bytes, so D0 00 is then read as a new
    // packet.
    parser.Parse(hex("32 09 00 03"));
    parser.Reset();
    EXPECT_EQ(parser.RxMsg, mtReserved15);
    EXPECT_FALSE(parser.RxDup);
    parser.Parse(hex("D0 00"));
    EXPECT_EQ(log.events, QStringList{"PingResp"});

    // Four length bytes all with the continuation bit set: the error is raised at once, without
    // waiting for a fifth byte.
    parser.Parse(hex("30 FF FF FF FF"));
    parser.Parse(hex("D0 00")); // ignored: the stream has lost its framing
    parser.Reset();
    parser.Parse(hex("C0 00"));
    EXPECT_EQ(log.events, (QStringList{"PingResp", "ProtocolError", "Ping"}));
}

TEST(Parser, maxPacketSizeIsASetting)
{
    TMQTTParser parser;
    EventLog log(parser);
    parser.MaxPacketSize = 4;
    // With the limit at 4 the PubAck still passes, while the publish announcing length 5 raises a
    // protocol error.
    parser.Parse(hex("40 02 00 01 30 05"));
    EXPECT_EQ(log.events, (QStringList{"PubAck 1", "ProtocolError"}));
}

TEST(Parser, aThrowingHandlerStopsTheCallAndLeavesTheParserUsable)
{
    TMQTTParser parser;
    QStringList seen;
    parser.OnPubAck = [&](TMQTTParser&, quint16 id) {
        seen << QString::number(id);
        if (id == 1)
            throw std::runtime_error("handler failed");
    };
    // The exception leaves Parse, so the second PubAck in the same input is never delivered; the
    // parser still takes the next call's PubAck 3.
    EXPECT_THROW(parser.Parse(hex("40 02 00 01 40 02 00 02")), std::runtime_error);
    EXPECT_EQ(seen, QStringList{"1"});
    parser.Parse(hex("40 02 00 03"));
    EXPECT_EQ(seen, (QStringList{"1", "3"}));
}

TEST(Parser, aHandlerMayResetAndTheRestOfTheInputStillParses)
{
    TMQTTParser parser;
    EventLog log(parser);
    // This replaces the log's ConnAck handler, so no ConnAck line appears; the reset inside the
    // handler ends that packet, and the PingResp after it in the same input is still parsed.
    parser.OnConnAck = [&](TMQTTParser& p, quint8) { p.Reset(); };
    parser.Parse(hex("20 02 00 00 D0 00"));
    EXPECT_EQ(log.events, QStringList{"PingResp"});
}

TEST(Parser, keepAliveCounterRunsOutOnceAfterTheLastPacket)
{
    TMQTTParser parser;
    // A new parser reports keep-alive 10.
    EXPECT_EQ(parser.KeepAlive(), 10);
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(parser.CheckKeepAlive()) << "a new parser's counter is stopped";

    // With keep-alive 1, received bytes re-arm the counter at the length and again at the end of
    // the body.
    parser.SetKeepAlive(1);
    parser.Parse(hex("30 07")); // the length re-arms the counter
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(parser.CheckKeepAlive());
    parser.Parse(hex("00 03 61 2F 62 68 69")); // and so does the end of the body
    // The counter expires on the tenth check after the last re-arm, the false at index 9; the
    // eleventh check is true again, so it runs out once per packet.
    QList<bool> results;
    for (int i = 0; i < 11; ++i)
        results << parser.CheckKeepAlive();
    EXPECT_EQ(results, (QList<bool>{true, true, true, true, true, true, true, true, true, false, true}));

    // With keep-alive 0, the check right after a packet stays true.
    parser.SetKeepAlive(0);
    parser.Parse(hex("D0 00"));
    EXPECT_TRUE(parser.CheckKeepAlive());
}

TEST(Parser, readingFunctionsStopAtTheEnd)
{
    // A string declaring length 5 followed by only three bytes, the last, C3, an incomplete UTF-8
    // sequence.
    const QByteArray bytes = hex("00 05 61 62 C3");
    telvora::ByteCursor s(bytes);
    EXPECT_EQ(ReadStr(s), QString()); // declared 5, only 3 left: only the length is consumed
    EXPECT_EQ(s.Position(), 2);
    // Asking for 4 of the 3 remaining bytes returns empty without moving the cursor, so the next
    // call still reads from offset 2.
    EXPECT_EQ(ReadStr2(s, 4), QString());
    // The lone C3 decodes to U+FFFD here, not to a lone surrogate as DecodePayload shows in the
    // log.
    EXPECT_EQ(ReadStr2(s, 3), QStringLiteral("ab\uFFFD"));
    // Reading past the end gives 0.
    EXPECT_EQ(ReadByte(s), 0);
    EXPECT_TRUE(s.AtEnd());
}

TEST(Parser, monPrefixesItsLine)
{
    TMQTTParser parser;
    parser.Mon(QStringLiteral("unheard")); // unassigned: nothing happens
    QString line;
    // Mon puts "P " in front of the text before handing it to OnMon.
    parser.OnMon = [&](TMQTTParser&, const QString& s) { line = s; };
    parser.Mon(QStringLiteral("hello"));
    EXPECT_EQ(line, QStringLiteral("P hello"));
}
