/*
 * Installs two optional benchmark probes on a window, each enabled by an environment variable
 * naming its output file: a 10 ms precise timer that logs event-loop stalls, and an event filter
 * that records the monotonic time of the first paint. Both objects are parented to the window and
 * end with it.
 */
#include "BenchHooks.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <time.h>

namespace telvora::bench {

namespace {

void append(const QString& path, const QByteArray& line, QIODevice::OpenMode mode = QIODevice::Append)
{
    // Opens the file anew for each write and skips the output when it cannot be opened.
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | mode))
        f.write(line);
}

class ShownProbe : public QObject {
public:
    ShownProbe(QWidget& window, QString path)
        : QObject(&window)
        , m_path(std::move(path))
    {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            append(m_path, QByteArray::number(qint64(now.tv_sec) * 1000000000 + now.tv_nsec) + '\n',
                   QIODevice::Truncate);
            // Removing itself after the first paint leaves one timestamp in the file; Truncate
            // drops any earlier run's value.
            watched->removeEventFilter(this);
        }
        return false;
    }

private:
    QString m_path;
};

} // namespace

void Install(QWidget& window)
{
    const QString stalls = qEnvironmentVariable("TELVORA_BENCH_STALLS");
    if (!stalls.isEmpty()) {
        auto* timer = new QTimer(&window);
        auto* clock = new QElapsedTimer;
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(10);
        // The clock is not a QObject, so it is freed when its timer is destroyed.
        QObject::connect(timer, &QObject::destroyed, [clock] { delete clock; });
        QObject::connect(timer, &QTimer::timeout, [clock, stalls] {
            // The first tick only starts the clock and reports 0; later, a tick 17 ms after the
            // previous one gives late 7 and is logged.
            const qint64 late = clock->isValid() ? clock->restart() - 10 : (clock->start(), 0);
            if (late >= 5)
                append(stalls, QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + ' ' +
                                   QByteArray::number(late) + '\n');
        });
        timer->start();
    }
    const QString shown = qEnvironmentVariable("TELVORA_BENCH_SHOWN");
    if (!shown.isEmpty())
        new ShownProbe(window, shown);
}

} // namespace telvora::bench
