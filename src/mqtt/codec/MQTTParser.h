#pragma once

#include "mqtt/codec/ByteCursor.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>

// MQTT 3.1 wire codec: the packet builders of one connection and the incremental
// parser of its received bytes. Nothing here touches a socket or a timer; packets
// leave only through OnSend and arrive only through Parse.

class TMQTTParser;
class TqvMQTTClient;

// The packet type; the ordinal is the 4-bit type number on the wire.
enum TMQTTMessageType : quint8 {
    mtBROKERCONNECT = 0, // CONNECT of a client that connects as a broker
    mtCONNECT = 1,
    mtCONNACK = 2,
    mtPUBLISH = 3,
    mtPUBACK = 4,
    mtPUBREC = 5,
    mtPUBREL = 6,
    mtPUBCOMP = 7,
    mtSUBSCRIBE = 8,
    mtSUBACK = 9,
    mtUNSUBSCRIBE = 10,
    mtUNSUBACK = 11,
    mtPINGREQ = 12,
    mtPINGRESP = 13,
    mtDISCONNECT = 14,
    mtReserved15 = 15, // also the parser's value while no packet has been received
};

enum TMQTTQOSType : quint8 {
    qtAT_MOST_ONCE = 0,
    qtAT_LEAST_ONCE = 1,
    qtEXACTLY_ONCE = 2,
    qtReserved3 = 3,
};

inline constexpr char MQTT_PROTOCOL[] = "MQIsdp";
inline constexpr quint8 MQTT_VERSION = 3;

inline constexpr quint16 DefRetryTime = 60; // ticks of the client's retransmission timer
inline constexpr quint16 DefMaxRetries = 8;
inline constexpr qint32 frMAXRETRIES = 1; // failure reason: a stored packet ran out of retries

// CONNACK return codes.
inline constexpr quint8 rcACCEPTED = 0;
inline constexpr quint8 rcPROTOCOL = 1;
inline constexpr quint8 rcIDENTIFIER = 2;
inline constexpr quint8 rcSERVER = 3;
inline constexpr quint8 rcUSER = 4;
inline constexpr quint8 rcAUTHORISED = 5;

// Receive states of the parser.
inline constexpr qint32 rsHdr = 0;
inline constexpr qint32 rsLen = 1;
inline constexpr qint32 rsVarHdr = 2;

// The largest remaining length four length bytes can carry, and so the largest
// packet body a builder writes.
inline constexpr quint32 MaxRemainingLength = 268'435'455;
// The longest string (in UTF-8 bytes) a 16-bit length prefix can carry.
inline constexpr qsizetype MaxStringLength = 65'535;
// Default limit on the body a peer may announce. Chat texts and pictures of a
// few megabytes must pass; a peer that declares more is treated as broken rather
// than letting it make us reserve up to 256 MiB per connection.
inline constexpr quint32 DefMaxPacketSize = 16u * 1024u * 1024u;

// Display names of the QoS values, indexed by TMQTTQOSType.
inline const std::array<QString, 4> QOSNames = {
    QStringLiteral("AT_MOST_ONCE"),
    QStringLiteral("AT_LEAST_ONCE"),
    QStringLiteral("EXACTLY_ONCE"),
    QStringLiteral("RESERVED"),
};

// Display text of a CONNACK return code ("RESERVED <n>" for unknown codes).
QString CodeNames(quint8 aCode);

// Attached to every entry of a topic list. The low two bits of Sub are a QoS;
// the client packs more into the upper bits, the codec only reads the low two.
struct TMQTTSub {
    quint32 Sub = 0;

    TMQTTSub() = default;
    explicit TMQTTSub(quint32 ASub) : Sub(ASub) {}
};

struct TMQTTTopicEntry {
    QString Topic;
    TMQTTSub Sub;
};
// An ordered list of topics, each with its TMQTTSub.
using TMQTTTopicList = QList<TMQTTTopicEntry>;

// Coding functions: each appends to the end of the buffer.
void AddByte(QByteArray& aStream, quint8 aValue);
void AddHdr(QByteArray& aStream, TMQTTMessageType MsgType, bool Dup, TMQTTQOSType Qos, bool Retain);
// The variable-length form, least significant group first. Values above
// MaxRemainingLength take a fifth byte, which no MQTT 3.1 peer accepts, so the
// builders never pass them.
void AddLength(QByteArray& aStream, quint32 aLength);
// Length prefix (UTF-8 byte count, big-endian) and the UTF-8 bytes. The caller
// keeps the text within MaxStringLength bytes; the builders check it.
void AddStr(QByteArray& aStream, const QString& aText);
int utf8length(const QString& aText);

// Reading functions: each consumes from the cursor and never reads past its end;
// a read that finds too few bytes also marks the cursor Short.
quint8 ReadByte(telvora::ByteCursor& aStream); // 0 at the end, nothing consumed
void ReadHdr(telvora::ByteCursor& aStream, TMQTTMessageType& MsgType, bool& Dup, TMQTTQOSType& Qos,
             bool& Retain);
// A 16-bit length L and L bytes as UTF-8 (invalid sequences become U+FFFD). When
// fewer than L bytes remain: the empty string, only the length consumed.
QString ReadStr(telvora::ByteCursor& aStream);
// L bytes as UTF-8; the empty string, nothing consumed, when fewer remain.
QString ReadStr2(telvora::ByteCursor& aStream, qsizetype L);
// A PUBLISH payload as text. Valid UTF-8 decodes as usual; each byte that is not
// part of a valid sequence (overlong, surrogate, beyond U+10FFFF, cut short)
// becomes the lone surrogate U+DC80..U+DCFF, which no valid UTF-8 yields: two
// payloads that differ only in such bytes stay apart, and a reader can tell an
// invalid payload (QString::isValidUtf16 is false) and refuse it.
QString DecodePayload(QByteArrayView aBytes);
// Whether the bytes are UTF-8 throughout, by the same strict rules: no overlong
// form, no surrogate, nothing beyond U+10FFFF, no sequence cut short.
bool IsValidUtf8(QByteArrayView aBytes);

// Events of the parser; Sender is the parser raising them.
using TMQTTStreamEvent =
    std::function<void(TMQTTParser& Sender, quint16 anID, qint32 Retry, const QByteArray& aStream)>;
using TMQTTNotifyEvent = std::function<void(TMQTTParser& Sender)>;
using TMQTTHeaderEvent =
    std::function<void(TMQTTParser& Sender, TMQTTMessageType MsgType, bool Dup, TMQTTQOSType Qos, bool Retain)>;
using TMQTTAckEvent = std::function<void(TMQTTParser& Sender, quint8 aCode)>;
using TMQTTIDEvent = std::function<void(TMQTTParser& Sender, quint16 anID)>;
// The payload is handed over as received, bytes and all; DecodePayload gives its text.
using TMQTTPublishEvent =
    std::function<void(TMQTTParser& Sender, quint16 anID, const QString& aTopic, const QByteArray& aMessage)>;
using TMQTTSubAckEvent =
    std::function<void(TMQTTParser& Sender, quint16 anID, const QList<TMQTTQOSType>& Qoss)>;
using TMQTTConnectEvent = std::function<void(TMQTTParser& Sender, const QString& Protocol, quint8 Version,
                                             const QString& ClientID, const QString& UserName,
                                             const QString& Password, quint16 KeepAlive, bool Clean)>;
using TMQTTWillEvent = std::function<void(TMQTTParser& Sender, const QString& aTopic, const QString& aMessage,
                                          TMQTTQOSType aQos, bool aRetain)>;
// The topic list lives only while the event runs; copy what you keep.
using TMQTTSubscribeEvent = std::function<void(TMQTTParser& Sender, quint16 anID, const TMQTTTopicList& Topics)>;
using TMQTTUnsubscribeEvent = std::function<void(TMQTTParser& Sender, quint16 anID, const QStringList& Topics)>;
// The parser's monitor line. The client's monitor event (TMQTTMonEvent) has the
// client as its sender, so the two need types of their own.
using TMQTTParserMonEvent = std::function<void(TMQTTParser& Sender, const QString& aStr)>;
// The byte stream broke the framing rules (a fifth length byte, a body above
// MaxPacketSize, or a length inside a packet that runs past the packet's end).
// Packet boundaries can no longer be trusted, so the parser drops its partial
// packet, raises no event of the broken one and ignores all further input until
// Reset; the owner should close the connection.
using TMQTTProtocolErrorEvent = std::function<void(TMQTTParser& Sender, const QString& aReason)>;

// Events of the MQTT client component, declared with the codec so both sides share them.
using TMQTTMsgEvent = std::function<void(TqvMQTTClient& Sender, const QString& aTopic, const QByteArray& aMessage,
                                         TMQTTQOSType aQos, bool aRetained)>;
using TMQTTDisconnectEvent = std::function<void(TqvMQTTClient& Sender, bool Graceful)>;
using TMQTTMonEvent = std::function<void(TqvMQTTClient& Sender, const QString& aStr)>;
using TMQTTFailureEvent = std::function<void(TqvMQTTClient& Sender, qint32 aReason, bool& CloseClient)>;
using TMQTTClientIDEvent = std::function<void(TqvMQTTClient& Sender, QString& aClientID)>;

// Builder and receive parser of one MQTT connection. Not thread-safe; the owner
// feeds it received bytes and sends what OnSend hands out.
class TMQTTParser {
public:
    TMQTTParser();
    virtual ~TMQTTParser();
    TMQTTParser(const TMQTTParser&) = delete;
    TMQTTParser& operator=(const TMQTTParser&) = delete;

    // ---- receive side
    // Consumes all bytes and raises the events of every packet that completes;
    // a packet may span any number of calls.
    void Parse(QByteArrayView aStream);
    void Parse(const QByteArray& aStream) { Parse(QByteArrayView(aStream)); }
    // Text converted with the local 8-bit encoding, then parsed as bytes.
    void Parse(const QString& aStr);
    // Drops any partly received packet and the transmit buffer, and clears a
    // framing error.
    void Reset();
    // Counts the keep-alive counter down; false exactly once when it runs out.
    bool CheckKeepAlive();
    // Raises OnMon with "P " + aStr.
    void Mon(const QString& aStr);

    // ---- builders
    // Each clears the transmit buffer, builds one packet and raises OnSend with
    // it. They return true when the packet was built. A text longer than
    // MaxStringLength UTF-8 bytes, or a packet body above MaxRemainingLength, is
    // refused: false, nothing built, OnSend not raised.
    bool SendConnect(const QString& aClientID, const QString& aUsername, const QString& aPassword,
                     quint16 aKeepAlive, bool aClean);
    bool SendBrokerConnect(const QString& aClientID, const QString& aUsername, const QString& aPassword,
                           quint16 aKeepAlive, bool aClean);
    bool SendConnAck(quint8 aCode);
    bool SendPublish(quint16 anID, const QString& aTopic, const QString& aMessage, TMQTTQOSType aQOS, bool aDup,
                     bool aRetain);
    bool SendPubAck(quint16 anID);
    bool SendPubRec(quint16 anID);
    bool SendPubRel(quint16 anID, bool aDup = false);
    bool SendPubComp(quint16 anID);
    bool SendSubscribe(quint16 anID, const QString& aTopic, TMQTTQOSType aQOS);
    bool SendSubscribe(quint16 anID, const TMQTTTopicList& Topics);
    bool SendSubAck(quint16 anID, const QList<TMQTTQOSType>& Qoss);
    bool SendUnsubscribe(quint16 anID, const QString& aTopic);
    bool SendUnsubscribe(quint16 anID, const TMQTTTopicList& Topics);
    bool SendUnsubscribe(quint16 anID, const QStringList& Topics);
    bool SendUnsubAck(quint16 anID);
    bool SendPing();
    bool SendPingResp();
    bool SendDisconnect();

    // The will goes into every later CONNECT; an empty topic or message clears it.
    void SetWill(const QString& aTopic, const QString& aMessage, TMQTTQOSType aQos, bool aRetain);
    quint16 KeepAlive() const { return FKeepAlive; }
    void SetKeepAlive(quint16 aValue);
    bool WillFlag() const { return FWillFlag; }

    // ---- events (raised only when set)
    TMQTTStreamEvent OnSend;
    TMQTTAckEvent OnConnAck;
    TMQTTIDEvent OnUnsubAck;
    TMQTTSubscribeEvent OnSubscribe;
    TMQTTNotifyEvent OnPing;
    TMQTTNotifyEvent OnDisconnect;
    TMQTTNotifyEvent OnPingResp;
    TMQTTPublishEvent OnPublish;
    TMQTTConnectEvent OnConnect;
    TMQTTUnsubscribeEvent OnUnsubscribe;
    TMQTTSubAckEvent OnSubAck;
    TMQTTWillEvent OnSetWill;
    TMQTTHeaderEvent OnHeader;
    TMQTTParserMonEvent OnMon;
    TMQTTIDEvent OnPubAck;
    TMQTTIDEvent OnPubRel;
    TMQTTIDEvent OnPubComp;
    TMQTTIDEvent OnPubRec;
    TMQTTConnectEvent OnBrokerConnect;
    TMQTTProtocolErrorEvent OnProtocolError;

    // ---- settings and state the owner reads or writes
    quint16 MaxRetries = DefMaxRetries; // kept here for the client's retransmission
    quint16 RetryTime = DefRetryTime;
    // Largest body a peer may announce before the stream counts as broken.
    quint32 MaxPacketSize = DefMaxPacketSize;

    // The most recent fixed header; valid while the events of its packet run.
    TMQTTMessageType RxMsg = mtReserved15;
    TMQTTQOSType RxQos = qtAT_MOST_ONCE;
    bool RxDup = false;
    bool RxRetain = false;

    QString UserName;
    QString Password;
    QString WillTopic;
    QString WillMessage;
    bool WillRetain = false;
    TMQTTQOSType WillQos = qtAT_LEAST_ONCE;
    QString ClientID;
    bool Clean = false; // clean-session flag sent in CONNECT

private:
    bool BuildConnect(TMQTTMessageType aType, const QString& aClientID, const QString& aUsername,
                      const QString& aPassword, quint16 aKeepAlive);
    bool BuildIdPacket(quint8 aHeader, quint16 anID);
    bool BuildEmpty(quint8 aHeader);
    bool BuildFramed(TMQTTMessageType aType, const QByteArray& aBody, quint16 anID, const char* aTooLong);
    bool Refuse(const char* aWhat);
    void Emit(quint16 anID);
    void Decode(QByteArrayView aBody);
    void DecodeConnect(telvora::ByteCursor& aBody);
    bool Overran(const telvora::ByteCursor& aBody, const char* aWhat);
    void LengthComplete();
    void ProtocolError(const QString& aReason);

    QByteArray FTxStream;
    QByteArray FRxStream;
    quint32 FKeepAliveCount = 0;
    quint16 FKeepAlive = 10;
    bool FWillFlag = false;
    qint32 FRxState = rsHdr;
    quint32 FRxMult = 0;
    quint32 FRxVal = 0;
    int FRxLenBytes = 0; // remaining-length bytes read of the current packet
    bool FRxBroken = false; // a framing error was seen; input is ignored until Reset
};
