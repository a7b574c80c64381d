// libFuzzer target for the MQTT receive parser.
//
// Input layout: byte 0 seeds the chunking, byte 1 holds options, the rest is the
// received byte stream. Besides memory and UB errors (ASan/UBSan), it aborts when
//  - the stream cut into pieces yields other events than the stream in one call;
//  - a PUBLISH built from texts taken from the input does not parse back to them.
#include "mqtt/codec/MQTTParser.h"

#include <QLoggingCategory>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

namespace {

// Feeds the stream to a fresh parser, either in one call or in pieces, and returns one text line
// per event so that the two ways compare as lists.
QStringList events(QByteArrayView stream, quint8 seed, quint8 options, bool pieces)
{
    TMQTTParser parser;
    // Bit 0 of the options byte caps packets at 64 bytes, so size limits are exercised too.
    if (options & 1)
        parser.MaxPacketSize = 64;
    QStringList log;
    parser.OnHeader = [&](TMQTTParser&, TMQTTMessageType t, bool d, TMQTTQOSType q, bool r) {
        log << QStringLiteral("H%1%2%3%4").arg(t).arg(d).arg(q).arg(r);
    };
    parser.OnConnAck = [&](TMQTTParser&, quint8 c) { log << QStringLiteral("CA%1").arg(c); };
    parser.OnPublish = [&](TMQTTParser& p, quint16 id, const QString& t, const QByteArray& m) {
        const QString text = DecodePayload(m);
        // The check and the decode must agree on which bytes are UTF-8.
        if (IsValidUtf8(m) != text.isValidUtf16())
            std::abort();
        log << QStringLiteral("P%1|%2|%3|%4").arg(id).arg(t, text).arg(p.RxQos);
    };
    // The inner lambda copies tag, since the outer call's parameter is gone by the time the parser
    // calls it; log is captured by reference and outlives the parser.
    const auto id = [&](char tag) {
        return [&log, tag](TMQTTParser&, quint16 anID) { log << QStringLiteral("%1%2").arg(tag).arg(anID); };
    };
    parser.OnPubAck = id('a');
    parser.OnPubRec = id('r');
    parser.OnPubRel = id('l');
    parser.OnPubComp = id('c');
    parser.OnUnsubAck = id('u');
    parser.OnSubAck = [&](TMQTTParser&, quint16 anID, const QList<TMQTTQOSType>& q) {
        log << QStringLiteral("SA%1/%2").arg(anID).arg(q.size());
    };
    parser.OnPing = [&](TMQTTParser&) { log << QStringLiteral("PI"); };
    parser.OnPingResp = [&](TMQTTParser&) { log << QStringLiteral("PR"); };
    parser.OnDisconnect = [&](TMQTTParser&) { log << QStringLiteral("D"); };
    // As with id, one handler shape serves both connect events, told apart by tag 'C' or 'B'.
    const auto connect = [&](char tag) {
        return [&log, tag](TMQTTParser&, const QString& pr, quint8 v, const QString& c, const QString& u,
                           const QString& pw, quint16 k, bool cl) {
            log << QStringLiteral("%1%2|%3|%4|%5|%6|%7|%8").arg(tag).arg(pr).arg(v).arg(c, u, pw).arg(k).arg(cl);
        };
    };
    parser.OnConnect = connect('C');
    parser.OnBrokerConnect = connect('B');
    parser.OnSetWill = [&](TMQTTParser&, const QString& t, const QString& m, TMQTTQOSType q, bool r) {
        log << QStringLiteral("W%1|%2|%3|%4").arg(t, m).arg(q).arg(r);
    };
    parser.OnSubscribe = [&](TMQTTParser&, quint16 anID, const TMQTTTopicList& topics) {
        QString line = QStringLiteral("S%1").arg(anID);
        for (const TMQTTTopicEntry& e : topics)
            line += QStringLiteral("|%1:%2").arg(e.Topic).arg(e.Sub.Sub);
        log << line;
    };
    parser.OnUnsubscribe = [&](TMQTTParser&, quint16 anID, const QStringList& topics) {
        log << QStringLiteral("U%1|%2").arg(anID).arg(topics.join('|'));
    };
    // Only that an error happened is logged, not its text.
    parser.OnProtocolError = [&](TMQTTParser&, const QString&) { log << QStringLiteral("E"); };

    if (!pieces) {
        parser.Parse(stream);
        return log;
    }
    // OR-ing 0x100 gives every seed, 0 included, a start state of its own that is never zero.
    quint32 state = seed | 0x100u;
    qsizetype pos = 0;
    while (pos < stream.size()) {
        state = state * 1103515245u + 12345u;
        // A pick (0..255) below 200 gives a piece of 1 to 7 bytes, e.g. pick 10 gives 4; otherwise
        // 601 to 766 bytes, e.g. 200 gives 601. The last piece is cut to what remains.
        const quint32 pick = (state >> 16) & 0xFF;
        qsizetype len = pick < 200 ? 1 + pick % 7 : 1 + pick * 3;
        len = std::min(len, stream.size() - pos);
        parser.Parse(stream.sliced(pos, len));
        pos += len;
    }
    return log;
}

void checkPublishRoundTrip(QByteArrayView stream, quint8 options)
{
    // The texts come from the input's two halves through fromUtf8, which replaces invalid byte
    // sequences, so topic and message are valid text whatever the input.
    const qsizetype half = stream.size() / 2;
    const QString topic = QString::fromUtf8(stream.first(half));
    const QString message = QString::fromUtf8(stream.sliced(half));
    // The top two option bits give a QoS value of 0 to 3.
    const auto qos = TMQTTQOSType(options >> 6);

    TMQTTParser sender, receiver;
    bool delivered = false;
    // A second delivery aborts, as does one differing in topic, bytes, decoded text, QoS or packet
    // id (4711 above QoS 0, else 0).
    receiver.OnPublish = [&](TMQTTParser& p, quint16 id, const QString& t, const QByteArray& m) {
        if (delivered || t != topic || m != message.toUtf8() || DecodePayload(m) != message || p.RxQos != qos
            || id != (qos ? 4711 : 0))
            std::abort();
        delivered = true;
    };
    // The sender's output goes straight into the receiver, so the round trip needs no socket.
    sender.OnSend = [&](TMQTTParser&, quint16, qint32, const QByteArray& s) { receiver.Parse(s); };
    if (!sender.SendPublish(4711, topic, message, qos, false, options & 2))
        return; // refused: a topic beyond a wire string
    // A body under four bytes is dropped by design.
    if (!delivered && 2 + topic.toUtf8().size() + (qos ? 2 : 0) + message.toUtf8().size() >= 4)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Codec warnings are switched off once, so malformed inputs do not flood the fuzzer's output.
    QLoggingCategory::setFilterRules(QStringLiteral("telvora.mqtt.codec.warning=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Inputs shorter than the two header bytes are skipped.
    if (size < 2)
        return 0;
    const quint8 seed = data[0];
    const quint8 options = data[1];
    const QByteArrayView stream(reinterpret_cast<const char*>(data) + 2, qsizetype(size - 2));

    if (events(stream, seed, options, false) != events(stream, seed, options, true))
        std::abort();
    checkPublishRoundTrip(stream, options);
    return 0;
}
