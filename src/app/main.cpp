#include "SingleInstance.h"

#include "core/ShutdownSignals.h"
#include "store/Database.h"
#include "base/Error.h"
#include "ui/ErrorReport.h"
#include "ui/TelvoraForm.h"

#include <QApplication>
#include <QFileInfo>

#include <exception>
#include <memory>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("telvora"));
    QApplication::setApplicationVersion(QStringLiteral(TELVORA_VERSION));

    // Command-line arguments are handled above this line. An option that only
    // prints and ends must do so before the profile is claimed below.

    // One program per profile (the database folder): a second one would log in
    // with the same client ids and store every message twice. A later start
    // brings the running window to the front and ends.
    telvora::SingleInstance instance(QFileInfo(telvoraDB()).path());
    if (instance.Start() == telvora::SingleInstance::Role::Secondary)
        return 0;

    auto telvoraForm = std::make_unique<TtelvoraForm>();
    QObject::connect(&instance, &telvora::SingleInstance::activationRequested, telvoraForm.get(),
                     [form = telvoraForm.get()] {
                         form->showNormal();
                         form->raise();
                         form->activateWindow();
                     });
    // Before the slow start-up steps: a SIGTERM arriving meanwhile waits in the
    // pipe and closes the window once the event loop runs, instead of killing
    // the program halfway through.
    telvora::InstallShutdownSignals(telvoraForm.get(), [form = telvoraForm.get()] { form->close(); });
    try {
        telvoraForm->FormCreate();
    } catch (const telvora::Error& error) {
        telvora::ReportError(nullptr, QStringLiteral("Cannot open the database %1: %2").arg(telvoraDB(), error.message()));
        return 1;
    } catch (const std::exception& error) {
        telvora::ReportError(nullptr, QStringLiteral("Cannot start: %1").arg(QString::fromLocal8Bit(error.what())));
        return 1;
    }
    telvoraForm->show();
    const int status = app.exec();
    // The profile is given up before the slow part of the shutdown (closing the
    // connections and the database), so a start right after the window closed
    // runs instead of handing over to a program on its way out.
    instance.Release();
    telvoraForm.reset();
    return status;
}
