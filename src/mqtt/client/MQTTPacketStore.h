#pragma once

#include "mqtt/client/RecordStore.h"

#include <QByteArray>
#include <QDateTime>

// An outgoing packet that waits for its acknowledgement, with the state the
// retransmission tick works on.
class TMQTTPacket {
public:
    TMQTTPacket();
    virtual ~TMQTTPacket();

    // Copies every field; `Msg` gets its own copy of the bytes.
    void Assign(const TMQTTPacket& From);

    quint16 ID = 0;
    QDateTime Stamp;
    // Ticks left until the next re-issue; 0 means idle (never counted down).
    quint32 Counter = 0;
    qint32 Retries = 0;
    // True while the packet's own bytes are what a re-issue sends; false once a
    // PUBREC has arrived for a QoS 2 PUBLISH, when a PUBREL is re-sent instead.
    bool Publishing = true;
    // The complete encoded packet as it was handed to the link.
    QByteArray Msg;
};

// Outgoing packets awaiting acknowledgement, keyed by message id.
class TMQTTPacketStore : public telvora::RecordStore<TMQTTPacket> {
public:
    // Appends a packet holding a copy of all of `aMsg`.
    TMQTTPacket* AddPacket(quint16 anID, const QByteArray& aMsg, quint32 aRetry, quint32 aCount);
    // Frees the last-added packet with that id, if any.
    void DelPacket(quint16 anID) { erase(anID); }
    // The first-added packet with that id, or null.
    TMQTTPacket* GetPacket(quint16 anID) const { return find(anID); }
};
