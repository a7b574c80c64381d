#pragma once

#include "mqtt/codec/MQTTParser.h"

#include <memory>

// The client's subscription list is a TMQTTTopicList whose Sub values pack
// three things:
//   bits 16..31  message id of the SUBSCRIBE that carried the filter (0 once granted)
//   bits  8..15  position of the filter in that SUBSCRIBE (255 once granted)
//   bits  0..1   QoS requested, then QoS granted
// A filter beyond position 254 of a list subscription keeps its requested QoS
// alone and no SUBACK updates it.

// Sets `Sub` on the given record and hands it back; with none, a new record
// holding `Sub`.
std::unique_ptr<TMQTTSub> GetSub(std::unique_ptr<TMQTTSub> MQTTSub, quint32 Sub);

// The upper 16 bits.
constexpr quint16 hiword(quint32 C)
{
    return quint16(C >> 16);
}
