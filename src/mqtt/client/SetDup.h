#pragma once

#include <QByteArray>

// Sets (or clears) the DUP bit in the fixed header of an encoded packet; an
// empty buffer is left alone.
void SetDup(QByteArray& aStream, bool aState);
