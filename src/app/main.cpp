#include "core/ShutdownSignals.h"
#include "store/Database.h"
#include "store/DatabaseError.h"
#include "ui/ErrorReport.h"
#include "ui/TelvoraForm.h"

#include <QApplication>

#include <exception>
#include <memory>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("telvora"));
    QApplication::setApplicationVersion(QStringLiteral(TELVORA_VERSION));

    auto telvoraForm = std::make_unique<TtelvoraForm>();
    // Before the slow start-up steps: a SIGTERM arriving meanwhile waits in the
    // pipe and closes the window once the event loop runs, instead of killing
    // the program halfway through.
    telvora::InstallShutdownSignals(telvoraForm.get(), [form = telvoraForm.get()] { form->close(); });
    try {
        telvoraForm->FormCreate();
    } catch (const DatabaseError& error) {
        telvora::ReportError(nullptr, QStringLiteral("Cannot open the database %1: %2").arg(telvoraDB(), error.message()));
        return 1;
    } catch (const std::exception& error) {
        telvora::ReportError(nullptr, QStringLiteral("Cannot start: %1").arg(QString::fromLocal8Bit(error.what())));
        return 1;
    }
    telvoraForm->show();
    const int status = app.exec();
    telvoraForm.reset();
    return status;
}
