// The start-up baseline: the least a Qt Widgets program does to show a window.
// It writes CLOCK_MONOTONIC in ns to the file named by TELVORA_BENCH_SHOWN at its
// first paint, as the program's benchmark hook does, and ends.
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QWidget>

#include <time.h>

namespace {

class Window : public QWidget {
protected:
    bool event(QEvent* e) override
    {
        const bool handled = QWidget::event(e);
        if (e->type() == QEvent::Paint && !m_done) {
            m_done = true;
            timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            QFile f(qEnvironmentVariable("TELVORA_BENCH_SHOWN"));
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                f.write(QByteArray::number(qint64(now.tv_sec) * 1000000000 + now.tv_nsec) + '\n');
            QMetaObject::invokeMethod(qApp, &QApplication::quit, Qt::QueuedConnection);
        }
        return handled;
    }

private:
    bool m_done = false;
};

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    Window window;
    window.resize(400, 700);
    window.show();
    return app.exec();
}
