#include "mqtt/client/MQTTPacketStore.h"

TMQTTPacket::TMQTTPacket()
    : Stamp(QDateTime::currentDateTime())
{
}

TMQTTPacket::~TMQTTPacket() = default;

void TMQTTPacket::Assign(const TMQTTPacket& From)
{
    ID = From.ID;
    Stamp = From.Stamp;
    Counter = From.Counter;
    Retries = From.Retries;
    Publishing = From.Publishing;
    Msg = From.Msg;  // QByteArray copies are values: later writes to either side stay apart
}

TMQTTPacket* TMQTTPacketStore::AddPacket(quint16 anID, const QByteArray& aMsg, quint32 aRetry, quint32 aCount)
{
    auto packet = std::make_unique<TMQTTPacket>();
    packet->ID = anID;
    packet->Counter = aCount;
    packet->Retries = qint32(aRetry);
    packet->Publishing = true;
    packet->Msg = aMsg;
    return append(std::move(packet));
}
