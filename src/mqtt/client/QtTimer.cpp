#include "mqtt/client/Timer.h"

#include <QTimer>

#include <chrono>

namespace telvora {
namespace {

class QtTimer final : public Timer {
public:
    explicit QtTimer(QObject* parent)
    {
        // Not a child of `parent`: the wrapper owns the QTimer, so the
        // client's destruction order decides when it goes. It only takes the
        // parent's thread, where it must fire.
        if (parent)
            m_timer.moveToThread(parent->thread());
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::CoarseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
            if (onTimeout)
                onTimeout();
        });
    }

    void start(int msec) override { m_timer.start(msec); }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }
    int interval() const override { return m_timer.interval(); }

private:
    QTimer m_timer;
};

} // namespace

qint64 Timer::clockMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<Timer> makeQtTimer(QObject* parent)
{
    return std::make_unique<QtTimer>(parent);
}

} // namespace telvora
