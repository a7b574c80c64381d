#include "core/ShutdownSignals.h"
#include "store/Database.h"
#include "store/DatabaseError.h"
#include "ui/TelvoraForm.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <exception>
#include <memory>

namespace {

// A run without a display (offscreen, minimal) must never wait for a click.
bool onDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void reportStartFailure(const QString& text)
{
    std::fprintf(stderr, "telvora: %s\n", qPrintable(text));
    if (onDisplay())
        QMessageBox::critical(nullptr, QStringLiteral("Ostrival telvora"), text);
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("telvora"));

    auto telvoraForm = std::make_unique<TtelvoraForm>();
    // Before the slow start-up steps: a SIGTERM arriving meanwhile waits in the
    // pipe and closes the window once the event loop runs, instead of killing
    // the program halfway through.
    telvora::InstallShutdownSignals(telvoraForm.get(), [form = telvoraForm.get()] { form->close(); });
    try {
        telvoraForm->FormCreate();
    } catch (const DatabaseError& error) {
        reportStartFailure(QStringLiteral("Cannot open the database %1: %2").arg(telvoraDB(), error.message()));
        return 1;
    } catch (const std::exception& error) {
        reportStartFailure(QStringLiteral("Cannot start: %1").arg(QString::fromLocal8Bit(error.what())));
        return 1;
    }
    telvoraForm->show();
    const int status = app.exec();
    telvoraForm.reset();
    return status;
}
