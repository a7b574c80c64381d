/*
 * Clears bit 3 (0x08) of the first byte in place, then sets it again when aState is true.
 */
#include "mqtt/client/SetDup.h"

void SetDup(QByteArray& aStream, bool aState)
{
    if (aStream.isEmpty())
        return;
    aStream[0] = char((quint8(aStream[0]) & 0xF7) | (aState ? 0x08 : 0x00));
}
