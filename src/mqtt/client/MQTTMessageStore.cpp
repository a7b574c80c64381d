#include "mqtt/client/MQTTMessageStore.h"

TMQTTMessage::TMQTTMessage()
    : Stamp(QDateTime::currentDateTime())
    , LastUsed(Stamp)
{
}

TMQTTMessage::~TMQTTMessage() = default;

void TMQTTMessage::Assign(const TMQTTMessage& From)
{
    ID = From.ID;
    Stamp = From.Stamp;
    LastUsed = From.LastUsed;
    Retained = From.Retained;
    Counter = From.Counter;
    Retries = From.Retries;
    Topic = From.Topic;
    Message = From.Message;
    Qos = From.Qos;
}

TMQTTMessage* TMQTTMessageStore::AddMsg(quint16 anID, const QString& aTopic, const QByteArray& aMessage,
                                        TMQTTQOSType aQos, quint32 aRetry, quint32 aCount, bool aRetained)
{
    auto message = std::make_unique<TMQTTMessage>();
    message->ID = anID;
    message->Topic = aTopic;
    message->Message = aMessage;
    message->Qos = aQos;
    message->Retries = qint32(aRetry);
    message->Counter = aCount;
    message->Retained = aRetained;
    return append(std::move(message));
}
