#pragma once

#include "mqtt/client/RecordStore.h"
#include "mqtt/codec/MQTTParser.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// A QoS 2 message received from the server, held until its PUBREL arrives.
class TMQTTMessage {
public:
    TMQTTMessage();
    virtual ~TMQTTMessage();

    // Copies every field.
    void Assign(const TMQTTMessage& From);

    quint16 ID = 0;
    QDateTime Stamp;
    QDateTime LastUsed;
    TMQTTQOSType Qos = qtAT_MOST_ONCE;
    bool Retained = false;
    quint32 Counter = 0;
    qint32 Retries = 0;
    QString Topic;
    QByteArray Message; // the payload as received
};

// Received QoS 2 messages awaiting release, keyed by the server's message id.
class TMQTTMessageStore : public telvora::RecordStore<TMQTTMessage> {
public:
    TMQTTMessage* AddMsg(quint16 anID, const QString& aTopic, const QByteArray& aMessage, TMQTTQOSType aQos,
                         quint32 aRetry, quint32 aCount, bool aRetained);
    // Frees the last-added message with that id, if any.
    void DelMsg(quint16 anID) { erase(anID); }
    // The first-added message with that id, or null.
    TMQTTMessage* GetMsg(quint16 anID) const { return find(anID); }
};
