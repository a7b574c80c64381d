/*
 * Runs two rounds. Each round posts a queued call to a local QObject and spins the event loop in
 * 10 ms slices until the call runs. A single deadline bounds both rounds.
 */
#include "support/HandOver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>

namespace telvora::test {

bool deliverHandedOver(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (int round = 0; round < 2; ++round) {
        QObject context;
        bool done = false;
        QMetaObject::invokeMethod(&context, [&done] { done = true; }, Qt::QueuedConnection);
        while (!done && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!done)
            return false;
    }
    return true;
}

} // namespace telvora::test
