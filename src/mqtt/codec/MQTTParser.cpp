#include "mqtt/codec/MQTTParser.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cstring>

namespace telvora {
Q_LOGGING_CATEGORY(lcMqttCodec, "telvora.mqtt.codec")
}

namespace {

void appendWord(QByteArray& aStream, quint16 aValue)
{
    aStream.append(char(aValue >> 8));
    aStream.append(char(aValue & 0xFF));
}

// A wire string from bytes already in UTF-8.
void appendWireString(QByteArray& aStream, const QByteArray& aUtf8)
{
    appendWord(aStream, quint16(aUtf8.size()));
    aStream.append(aUtf8);
}

quint16 readWord(telvora::ByteCursor& aStream)
{
    const quint8 hi = ReadByte(aStream);
    const quint8 lo = ReadByte(aStream);
    return quint16((hi << 8) | lo);
}

bool fitsString(const QByteArray& aUtf8)
{
    return aUtf8.size() <= MaxStringLength;
}

} // namespace

using telvora::lcMqttCodec;

QString CodeNames(quint8 aCode)
{
    switch (aCode) {
    case rcACCEPTED: return QStringLiteral("ACCEPTED");
    case rcPROTOCOL: return QStringLiteral("PROTOCOL UNACCEPTABLE");
    case rcIDENTIFIER: return QStringLiteral("IDENTIFIER REJECTED");
    case rcSERVER: return QStringLiteral("SERVER UNAVILABLE");
    case rcUSER: return QStringLiteral("BAD LOGIN");
    case rcAUTHORISED: return QStringLiteral("NOT AUTHORISED");
    default: return QStringLiteral("RESERVED ") + QString::number(aCode);
    }
}

// ---- coding functions

void AddByte(QByteArray& aStream, quint8 aValue)
{
    aStream.append(char(aValue));
}

void AddHdr(QByteArray& aStream, TMQTTMessageType MsgType, bool Dup, TMQTTQOSType Qos, bool Retain)
{
    AddByte(aStream, quint8(((MsgType & 0x0F) << 4) | (Dup ? 8 : 0) | ((Qos & 3) << 1) | (Retain ? 1 : 0)));
}

void AddLength(QByteArray& aStream, quint32 aLength)
{
    do {
        quint8 digit = aLength % 128;
        aLength /= 128;
        if (aLength > 0)
            digit |= 0x80;
        AddByte(aStream, digit);
    } while (aLength != 0);
}

void AddStr(QByteArray& aStream, const QString& aText)
{
    appendWireString(aStream, aText.toUtf8());
}

int utf8length(const QString& aText)
{
    return int(aText.toUtf8().size());
}

// ---- reading functions

quint8 ReadByte(telvora::ByteCursor& aStream)
{
    return aStream.Next();
}

void ReadHdr(telvora::ByteCursor& aStream, TMQTTMessageType& MsgType, bool& Dup, TMQTTQOSType& Qos, bool& Retain)
{
    const quint8 b = ReadByte(aStream);
    MsgType = TMQTTMessageType(b >> 4);
    Dup = (b & 0x08) != 0;
    Qos = TMQTTQOSType((b >> 1) & 3);
    Retain = (b & 0x01) != 0;
}

QString ReadStr(telvora::ByteCursor& aStream)
{
    const quint16 len = readWord(aStream);
    return ReadStr2(aStream, len);
}

QString ReadStr2(telvora::ByteCursor& aStream, qsizetype L)
{
    if (L < 0 || aStream.Remaining() < L) {
        aStream.NoteShort();
        return QString();
    }
    return QString::fromUtf8(aStream.Take(L));
}

namespace {

// The length of the valid UTF-8 sequence at i, 0 when the byte there starts none.
qsizetype utf8SequenceAt(QByteArrayView b, qsizetype i)
{
    const auto at = [&](qsizetype k) { return i + k < b.size() ? quint8(b[i + k]) : quint8(0); };
    const auto cont = [&](qsizetype k, quint8 lo = 0x80, quint8 hi = 0xBF) {
        const quint8 c = at(k);
        return i + k < b.size() && c >= lo && c <= hi;
    };
    const quint8 c = at(0);
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // E0 would be overlong below A0, ED a surrogate from A0 on.
        const bool second = c == 0xE0 ? cont(1, 0xA0) : c == 0xED ? cont(1, 0x80, 0x9F) : cont(1);
        return second && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // F0 would be overlong below 90, F4 beyond U+10FFFF from 90 on.
        const bool second = c == 0xF0 ? cont(1, 0x90) : c == 0xF4 ? cont(1, 0x80, 0x8F) : cont(1);
        return second && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// Where the first byte that does not start a valid sequence lies; the size
// when there is none. Eight ASCII bytes are passed over at a time.
qsizetype firstInvalidUtf8(QByteArrayView b, qsizetype i = 0)
{
    const qsizetype n = b.size();
    while (i < n) {
        quint64 word;
        if (n - i >= qsizetype(sizeof word)) {
            std::memcpy(&word, b.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += sizeof word;
                continue;
            }
        }
        const qsizetype len = utf8SequenceAt(b, i);
        if (len == 0)
            return i;
        i += len;
    }
    return n;
}

} // namespace

bool IsValidUtf8(QByteArrayView aBytes)
{
    return firstInvalidUtf8(aBytes) == aBytes.size();
}

QString DecodePayload(QByteArrayView aBytes)
{
    // Qt's decoder turns every byte these rules refuse into U+FFFD: without one
    // in its result the bytes were valid, and one pass was enough.
    QString whole = QString::fromUtf8(aBytes);
    if (!whole.contains(QChar::ReplacementCharacter))
        return whole;
    qsizetype i = firstInvalidUtf8(aBytes);
    if (i == aBytes.size())
        return whole; // a U+FFFD of its own
    QString text;
    qsizetype run = 0; // start of the valid bytes not yet decoded
    while (i < aBytes.size()) {
        text += QString::fromUtf8(aBytes.sliced(run, i - run));
        text += QChar(char16_t(0xDC00 + quint8(aBytes[i])));
        run = ++i;
        i = firstInvalidUtf8(aBytes, i);
    }
    return text + QString::fromUtf8(aBytes.sliced(run));
}

// ---- parser

TMQTTParser::TMQTTParser()
{
    SetKeepAlive(10);
    FKeepAliveCount = 0;
}

TMQTTParser::~TMQTTParser() = default;

void TMQTTParser::SetKeepAlive(quint16 aValue)
{
    FKeepAlive = aValue;
    FKeepAliveCount = quint32(aValue) * 10;
}

void TMQTTParser::SetWill(const QString& aTopic, const QString& aMessage, TMQTTQOSType aQos, bool aRetain)
{
    WillTopic = aTopic;
    WillMessage = aMessage;
    WillQos = aQos;
    WillRetain = aRetain;
    FWillFlag = !aTopic.isEmpty() && !aMessage.isEmpty();
}

bool TMQTTParser::CheckKeepAlive()
{
    if (FKeepAliveCount == 0)
        return true;
    --FKeepAliveCount;
    return FKeepAliveCount > 0;
}

void TMQTTParser::Mon(const QString& aStr)
{
    if (OnMon)
        OnMon(*this, QStringLiteral("P ") + aStr);
}

void TMQTTParser::Reset()
{
    FRxState = rsHdr;
    FRxMult = 0;
    FRxVal = 0;
    FRxLenBytes = 0;
    FRxBroken = false;
    FTxStream.clear();
    FRxStream.clear();
    RxMsg = mtReserved15;
    RxDup = false;
    RxQos = qtAT_MOST_ONCE;
    RxRetain = false;
}

void TMQTTParser::Parse(const QString& aStr)
{
    Parse(QByteArrayView(aStr.toLocal8Bit()));
}

// The state machine works byte by byte through the fixed header, but takes the
// body as one run: straight from the input when all of it is there, otherwise
// collected in FRxStream across calls. Events, their order and the keep-alive
// counter are the same as for a byte-at-a-time reader.
void TMQTTParser::Parse(QByteArrayView aStream)
{
    const char* p = aStream.data();
    const char* const end = p + aStream.size();
    while (p < end && !FRxBroken) {
        switch (FRxState) {
        case rsHdr: {
            const quint8 b = quint8(*p++);
            RxMsg = TMQTTMessageType(b >> 4);
            RxDup = (b & 0x08) != 0;
            RxQos = TMQTTQOSType((b >> 1) & 3);
            RxRetain = (b & 0x01) != 0;
            FRxState = rsLen;
            FRxMult = 1;
            FRxVal = 0;
            FRxLenBytes = 0;
            if (OnHeader)
                OnHeader(*this, RxMsg, RxDup, RxQos, RxRetain);
            break;
        }
        case rsLen: {
            const quint8 b = quint8(*p++);
            FRxVal += (b & 0x7F) * FRxMult;
            FRxMult *= 128;
            ++FRxLenBytes;
            if (b & 0x80) {
                // Four length bytes are the most the format has; a fifth would
                // let a peer announce lengths we could never frame.
                if (FRxLenBytes >= 4) {
                    ProtocolError(QStringLiteral("remaining length longer than four bytes"));
                    break;
                }
                break;
            }
            if (FRxVal > MaxPacketSize) {
                ProtocolError(QStringLiteral("packet of %1 bytes exceeds the limit of %2 bytes")
                                  .arg(FRxVal)
                                  .arg(MaxPacketSize));
                break;
            }
            LengthComplete();
            break;
        }
        case rsVarHdr: {
            const qsizetype avail = end - p;
            if (FRxStream.isEmpty() && avail >= qsizetype(FRxVal)) {
                // The whole body is in this input: decode it where it lies.
                const QByteArrayView body(p, qsizetype(FRxVal));
                p += FRxVal;
                FRxVal = 0;
                FRxState = rsHdr; // set first, so a throwing handler leaves a clean state
                Decode(body);
                FKeepAliveCount = quint32(FKeepAlive) * 10;
                break;
            }
            const qsizetype take = std::min(avail, qsizetype(FRxVal));
            FRxStream.append(p, take);
            p += take;
            FRxVal -= quint32(take);
            if (FRxVal == 0) {
                FRxState = rsHdr;
                Decode(FRxStream);
                FKeepAliveCount = quint32(FKeepAlive) * 10;
            }
            break;
        }
        default:
            Reset();
            break;
        }
    }
}

void TMQTTParser::LengthComplete()
{
    FKeepAliveCount = quint32(FKeepAlive) * 10;
    FRxStream.resize(0); // keeps its capacity for the next body
    if (FRxVal != 0) {
        FRxState = rsVarHdr;
        return;
    }
    FRxState = rsHdr;
    switch (RxMsg) {
    case mtPINGREQ:
        if (OnPing)
            OnPing(*this);
        break;
    case mtPINGRESP:
        if (OnPingResp)
            OnPingResp(*this);
        break;
    case mtDISCONNECT:
        if (OnDisconnect)
            OnDisconnect(*this);
        break;
    default:
        break;
    }
}

void TMQTTParser::ProtocolError(const QString& aReason)
{
    qCWarning(lcMqttCodec) << "protocol error:" << aReason;
    Reset();
    FRxBroken = true;
    if (OnProtocolError)
        OnProtocolError(*this, aReason);
}

// A length inside the body that runs past its end means the peer and we disagree
// on where fields (and so perhaps packets) lie: whatever we would read next came
// from the wrong bytes. Nothing of such a packet is raised.
bool TMQTTParser::Overran(const telvora::ByteCursor& aBody, const char* aWhat)
{
    if (!aBody.Short())
        return false;
    ProtocolError(QStringLiteral("%1 field runs past the end of its %2-byte body")
                      .arg(QLatin1StringView(aWhat))
                      .arg(aBody.Size()));
    return true;
}

// Every field is read before any event is raised, so a handler that resets the
// parser (and so frees the body buffer) cannot pull the bytes away mid-decode,
// and a packet whose fields overrun it raises nothing but the protocol error.
void TMQTTParser::Decode(QByteArrayView aBody)
{
    telvora::ByteCursor s(aBody);
    const qsizetype n = aBody.size();
    switch (RxMsg) {
    case mtBROKERCONNECT:
    case mtCONNECT:
        DecodeConnect(s);
        break;
    case mtCONNACK:
        if (n == 2) {
            ReadByte(s);
            const quint8 code = ReadByte(s);
            if (OnConnAck)
                OnConnAck(*this, code);
        }
        break;
    case mtPUBLISH: {
        // Checked before the size rule: a short body is dropped only when its
        // topic and identifier fit.
        const QString topic = ReadStr(s);
        const quint16 id = RxQos != qtAT_MOST_ONCE ? readWord(s) : 0;
        if (Overran(s, "PUBLISH"))
            return;
        if (n >= 4 && OnPublish) {
            // The one copy out of the receive buffer; everyone after shares it.
            const QByteArray message = s.Take(s.Remaining()).toByteArray();
            OnPublish(*this, id, topic, message);
        }
        break;
    }
    case mtPUBACK:
    case mtPUBREC:
    case mtPUBREL:
    case mtPUBCOMP:
    case mtUNSUBACK: {
        if (n != 2)
            break;
        const quint16 id = readWord(s);
        const TMQTTIDEvent& event = RxMsg == mtPUBACK    ? OnPubAck
                                    : RxMsg == mtPUBREC  ? OnPubRec
                                    : RxMsg == mtPUBREL  ? OnPubRel
                                    : RxMsg == mtPUBCOMP ? OnPubComp
                                                         : OnUnsubAck;
        if (event)
            event(*this, id);
        break;
    }
    case mtSUBSCRIBE: {
        if (n < 2)
            break;
        const quint16 id = readWord(s);
        TMQTTTopicList topics;
        // Every complete length field starts an entry; a lone last byte cannot.
        while (s.Remaining() >= 2 && !s.Short()) {
            TMQTTTopicEntry entry;
            entry.Topic = ReadStr(s);
            entry.Sub = TMQTTSub(ReadByte(s) & 3);
            topics.append(std::move(entry));
        }
        if (Overran(s, "SUBSCRIBE"))
            return;
        if (OnSubscribe)
            OnSubscribe(*this, id, topics);
        break;
    }
    case mtSUBACK:
        if (n >= 2 && OnSubAck) {
            const quint16 id = readWord(s);
            QList<TMQTTQOSType> qoss;
            qoss.reserve(s.Remaining());
            while (!s.AtEnd())
                qoss.append(TMQTTQOSType(ReadByte(s) & 3));
            OnSubAck(*this, id, qoss);
        }
        break;
    case mtUNSUBSCRIBE: {
        if (n < 2)
            break;
        const quint16 id = readWord(s);
        QStringList topics;
        while (s.Remaining() >= 2 && !s.Short())
            topics.append(ReadStr(s));
        if (Overran(s, "UNSUBSCRIBE"))
            return;
        if (OnUnsubscribe)
            OnUnsubscribe(*this, id, topics);
        break;
    }
    default:
        break; // types 12 to 15 carry no body worth reading
    }
}

void TMQTTParser::DecodeConnect(telvora::ByteCursor& s)
{
    const TMQTTMessageType type = RxMsg;
    const QString protocol = ReadStr(s);
    const quint8 version = ReadByte(s);
    const quint8 flags = ReadByte(s);
    const quint16 keepAlive = readWord(s);
    const QString clientID = ReadStr(s);
    const bool will = (flags & 0x04) != 0;
    QString willTopic, willMessage, userName, password;
    if (will) {
        willTopic = ReadStr(s);
        willMessage = ReadStr(s);
    }
    if (flags & 0x80)
        userName = ReadStr(s);
    if (flags & 0x40)
        password = ReadStr(s);
    const TMQTTQOSType willQos = TMQTTQOSType((flags >> 3) & 3);
    const bool willRetain = (flags & 0x20) != 0;
    const bool clean = (flags & 0x02) != 0;
    if (Overran(s, type == mtCONNECT ? "CONNECT" : "broker CONNECT"))
        return;

    if (will && OnSetWill)
        OnSetWill(*this, willTopic, willMessage, willQos, willRetain);
    const TMQTTConnectEvent& event = type == mtCONNECT ? OnConnect : OnBrokerConnect;
    if (event)
        event(*this, protocol, version, clientID, userName, password, keepAlive, clean);
}

// ---- builders

bool TMQTTParser::Refuse(const char* aWhat)
{
    qCWarning(lcMqttCodec) << "packet refused:" << aWhat;
    FTxStream.resize(0);
    return false;
}

void TMQTTParser::Emit(quint16 anID)
{
    if (OnSend)
        OnSend(*this, anID, 0, FTxStream);
}

bool TMQTTParser::SendConnect(const QString& aClientID, const QString& aUsername, const QString& aPassword,
                              quint16 aKeepAlive, bool)
{
    return BuildConnect(mtCONNECT, aClientID, aUsername, aPassword, aKeepAlive);
}

bool TMQTTParser::SendBrokerConnect(const QString& aClientID, const QString& aUsername, const QString& aPassword,
                                    quint16 aKeepAlive, bool)
{
    return BuildConnect(mtBROKERCONNECT, aClientID, aUsername, aPassword, aKeepAlive);
}

// The clean flag comes from the Clean field; the caller's aClean carries the same value.
bool TMQTTParser::BuildConnect(TMQTTMessageType aType, const QString& aClientID, const QString& aUsername,
                               const QString& aPassword, quint16 aKeepAlive)
{
    SetKeepAlive(aKeepAlive);
    FTxStream.resize(0);
    const QByteArray clientID = aClientID.toUtf8();
    const QByteArray user = aUsername.toUtf8();
    const QByteArray password = aPassword.toUtf8();
    const QByteArray willTopic = FWillFlag ? WillTopic.toUtf8() : QByteArray();
    const QByteArray willMessage = FWillFlag ? WillMessage.toUtf8() : QByteArray();
    if (!fitsString(clientID) || !fitsString(user) || !fitsString(password) || !fitsString(willTopic)
        || !fitsString(willMessage))
        return Refuse("CONNECT text longer than 65535 bytes");

    quint8 flags = 0;
    qsizetype payload = 2 + clientID.size();
    if (!user.isEmpty()) {
        flags |= 0x80;
        payload += 2 + user.size();
    }
    if (!password.isEmpty()) {
        flags |= 0x40;
        payload += 2 + password.size();
    }
    if (FWillFlag) {
        flags |= 0x04 | quint8((WillQos & 3) << 3) | (WillRetain ? 0x20 : 0);
        payload += 4 + willTopic.size() + willMessage.size();
    }
    if (Clean)
        flags |= 0x02;

    const quint32 length = quint32(12 + payload); // at most six strings: always within the limit
    FTxStream.reserve(5 + length);
    // Type 1 or 0 with the QoS field set to 1, as peers of this protocol expect.
    AddHdr(FTxStream, aType, false, qtAT_LEAST_ONCE, false);
    AddLength(FTxStream, length);
    appendWireString(FTxStream, QByteArray(MQTT_PROTOCOL));
    AddByte(FTxStream, MQTT_VERSION);
    AddByte(FTxStream, flags);
    appendWord(FTxStream, aKeepAlive);
    appendWireString(FTxStream, clientID);
    if (FWillFlag) {
        appendWireString(FTxStream, willTopic);
        appendWireString(FTxStream, willMessage);
    }
    if (!user.isEmpty())
        appendWireString(FTxStream, user);
    if (!password.isEmpty())
        appendWireString(FTxStream, password);
    Emit(0);
    return true;
}

bool TMQTTParser::SendConnAck(quint8 aCode)
{
    FTxStream.resize(0);
    AddHdr(FTxStream, mtCONNACK, false, qtAT_MOST_ONCE, false);
    AddLength(FTxStream, 2);
    AddByte(FTxStream, 0);
    AddByte(FTxStream, aCode);
    Emit(0);
    return true;
}

bool TMQTTParser::SendPublish(quint16 anID, const QString& aTopic, const QString& aMessage, TMQTTQOSType aQOS,
                              bool aDup, bool aRetain)
{
    FTxStream.resize(0);
    const QByteArray topic = aTopic.toUtf8();
    if (!fitsString(topic))
        return Refuse("PUBLISH topic longer than 65535 bytes");
    const QByteArray message = aMessage.toUtf8();
    const bool withID = aQOS != qtAT_MOST_ONCE;
    const qint64 length = 2 + qint64(topic.size()) + (withID ? 2 : 0) + qint64(message.size());
    if (length > MaxRemainingLength)
        return Refuse("PUBLISH longer than the largest remaining length");
    FTxStream.reserve(5 + length);
    AddHdr(FTxStream, mtPUBLISH, aDup, aQOS, aRetain);
    AddLength(FTxStream, quint32(length));
    appendWireString(FTxStream, topic);
    if (withID)
        appendWord(FTxStream, anID);
    FTxStream.append(message);
    Emit(anID);
    return true;
}

bool TMQTTParser::BuildIdPacket(quint8 aHeader, quint16 anID)
{
    FTxStream.resize(0);
    AddByte(FTxStream, aHeader);
    AddLength(FTxStream, 2);
    appendWord(FTxStream, anID);
    Emit(anID);
    return true;
}

// A packet whose body was written first: its size is what was written.
// Both kinds that use it carry QoS 1 in their header.
bool TMQTTParser::BuildFramed(TMQTTMessageType aType, const QByteArray& aBody, quint16 anID, const char* aTooLong)
{
    if (aBody.size() > MaxRemainingLength)
        return Refuse(aTooLong);
    FTxStream.resize(0);
    FTxStream.reserve(5 + aBody.size());
    AddHdr(FTxStream, aType, false, qtAT_LEAST_ONCE, false);
    AddLength(FTxStream, quint32(aBody.size()));
    FTxStream.append(aBody);
    Emit(anID);
    return true;
}

bool TMQTTParser::BuildEmpty(quint8 aHeader)
{
    FTxStream.resize(0);
    AddByte(FTxStream, aHeader);
    AddLength(FTxStream, 0);
    Emit(0);
    return true;
}

bool TMQTTParser::SendPubAck(quint16 anID)
{
    return BuildIdPacket(0x40, anID);
}

bool TMQTTParser::SendPubRec(quint16 anID)
{
    return BuildIdPacket(0x50, anID);
}

bool TMQTTParser::SendPubRel(quint16 anID, bool aDup)
{
    return BuildIdPacket(aDup ? 0x6A : 0x62, anID);
}

bool TMQTTParser::SendPubComp(quint16 anID)
{
    return BuildIdPacket(0x70, anID);
}

bool TMQTTParser::SendUnsubAck(quint16 anID)
{
    return BuildIdPacket(0xB0, anID);
}

bool TMQTTParser::SendPing()
{
    return BuildEmpty(0xC0);
}

bool TMQTTParser::SendPingResp()
{
    return BuildEmpty(0xD0);
}

bool TMQTTParser::SendDisconnect()
{
    return BuildEmpty(0xE0);
}

bool TMQTTParser::SendSubscribe(quint16 anID, const QString& aTopic, TMQTTQOSType aQOS)
{
    return SendSubscribe(anID, TMQTTTopicList{{aTopic, TMQTTSub(aQOS)}});
}

bool TMQTTParser::SendSubscribe(quint16 anID, const TMQTTTopicList& Topics)
{
    QByteArray body;
    appendWord(body, anID);
    for (const TMQTTTopicEntry& entry : Topics) {
        const QByteArray topic = entry.Topic.toUtf8();
        if (!fitsString(topic))
            return Refuse("SUBSCRIBE topic longer than 65535 bytes");
        appendWireString(body, topic);
        AddByte(body, quint8(entry.Sub.Sub & 3));
    }
    return BuildFramed(mtSUBSCRIBE, body, anID, "SUBSCRIBE longer than the largest remaining length");
}

bool TMQTTParser::SendSubAck(quint16 anID, const QList<TMQTTQOSType>& Qoss)
{
    FTxStream.resize(0);
    const qint64 length = 2 + qint64(Qoss.size());
    if (length > MaxRemainingLength)
        return Refuse("SUBACK longer than the largest remaining length");
    FTxStream.reserve(5 + length);
    AddHdr(FTxStream, mtSUBACK, false, qtAT_MOST_ONCE, false);
    AddLength(FTxStream, quint32(length));
    appendWord(FTxStream, anID);
    for (TMQTTQOSType qos : Qoss)
        AddByte(FTxStream, quint8(qos));
    Emit(anID);
    return true;
}

bool TMQTTParser::SendUnsubscribe(quint16 anID, const QString& aTopic)
{
    return SendUnsubscribe(anID, QStringList{aTopic});
}

bool TMQTTParser::SendUnsubscribe(quint16 anID, const TMQTTTopicList& Topics)
{
    QStringList topics;
    topics.reserve(Topics.size());
    for (const TMQTTTopicEntry& entry : Topics)
        topics.append(entry.Topic);
    return SendUnsubscribe(anID, topics);
}

bool TMQTTParser::SendUnsubscribe(quint16 anID, const QStringList& Topics)
{
    QByteArray body;
    appendWord(body, anID);
    for (const QString& text : Topics) {
        const QByteArray topic = text.toUtf8();
        if (!fitsString(topic))
            return Refuse("UNSUBSCRIBE topic longer than 65535 bytes");
        appendWireString(body, topic);
    }
    return BuildFramed(mtUNSUBSCRIBE, body, anID, "UNSUBSCRIBE longer than the largest remaining length");
}
