/*
 * Reuses the given subscription record, or creates one, and stores the packed Sub value in it.
 */
#include "mqtt/client/Subscriptions.h"

std::unique_ptr<TMQTTSub> GetSub(std::unique_ptr<TMQTTSub> MQTTSub, quint32 Sub)
{
    if (!MQTTSub)
        return std::make_unique<TMQTTSub>(Sub);
    MQTTSub->Sub = Sub;
    return MQTTSub;
}
