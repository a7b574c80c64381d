#include "BenchHooks.h"
#include "CommandLine.h"
#include "SingleInstance.h"
#include "StartupWarmup.h"

#include "core/ShutdownSignals.h"
#include "store/Database.h"
#include "store/DocumentsFolder.h"
#include "base/Error.h"
#include "ui/ErrorReport.h"
#include "ui/Lang.h"
#include "ui/TelvoraForm.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QLocale>

#include <cstdio>
#include <exception>
#include <memory>

namespace {

// The icon theme's when it has one (the installed icons, or the user's theme),
// else the sizes built into the program.
QIcon programIcon()
{
    QIcon builtIn;
    for (const int size : {48, 64, 128, 256})
        builtIn.addFile(QStringLiteral(":/icons/%1/%2.png").arg(size).arg(QStringLiteral(TELVORA_ICON_NAME)),
                        QSize(size, size));
    return QIcon::fromTheme(QStringLiteral(TELVORA_ICON_NAME), builtIn);
}

} // namespace

int main(int argc, char* argv[])
{
    // Read before QApplication exists: --help and --version answer without a
    // display, without touching the database and without claiming the profile.
    {
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        const telvora::CommandLine line = telvora::ReadCommandLine(
            arguments, {QStringLiteral(TELVORA_VERSION), telvora::DocumentsFolder()}, QLocale::system());
        if (line.action != telvora::CommandLine::Action::Run) {
            std::FILE* out = line.action == telvora::CommandLine::Action::Error ? stderr : stdout;
            std::fputs(line.text.toLocal8Bit().constData(), out);
            std::fflush(out);
            return line.exitCode;
        }
    }

    // Starts at once, beside Qt's own start (see StartupWarmup.h).
    telvora::StartupWarmup warmup;
    QApplication app(argc, argv);
    warmup.ApplicationReady();
    // The application name is also the X11 window class (the desktop entry's
    // StartupWMClass), and the desktop file name the Wayland app id.
    QApplication::setApplicationName(QStringLiteral("telvora"));
    QApplication::setApplicationVersion(QStringLiteral(TELVORA_VERSION));
    QApplication::setDesktopFileName(QStringLiteral(TELVORA_APP_ID));

    // One program per profile (the database folder): a second one would log in
    // with the same client ids and store every message twice. A later start
    // brings the running window to the front and ends.
    telvora::SingleInstance instance(QFileInfo(telvoraDB()).path());
    switch (instance.Start()) {
    case telvora::SingleInstance::Role::Secondary:
        warmup.Finish();
        return 0;
    case telvora::SingleInstance::Role::Refused:
        warmup.Finish();
        telvora::ReportError(nullptr, QStringLiteral("Cannot start: %1, so a second program could use the same "
                                                     "profile at the same time.")
                                          .arg(instance.Reason()));
        return 1;
    case telvora::SingleInstance::Role::Primary:
    case telvora::SingleInstance::Role::NoProfile:
        break;
    }

    warmup.FontsReady();
    auto telvoraForm = std::make_unique<TtelvoraForm>();
    QObject::connect(&instance, &telvora::SingleInstance::activationRequested, telvoraForm.get(),
                     [form = telvoraForm.get()] {
                         form->showNormal();
                         form->raise();
                         form->activateWindow();
                     });
    // Before the slow start-up steps: a SIGTERM arriving meanwhile waits in the
    // pipe and ends the program (also when closing only hides the window in the
    // tray) once the event loop runs, instead of killing
    // the program halfway through.
    telvora::InstallShutdownSignals(telvoraForm.get(), [form = telvoraForm.get()] { form->Quit(); });
    warmup.Finish();
    try {
        telvoraForm->FormCreate();
    } catch (const telvora::Refusal& refusal) {
        // The whole story is in the text; the window's translation (installed
        // by the form) gives the dialog the user's language.
        telvora::ReportError(nullptr, refusal.message(),
                             telvora::Refusal::Fill(TLang::Text(refusal.form()), refusal.values()));
        return 1;
    } catch (const telvora::Error& error) {
        telvora::ReportError(nullptr, QStringLiteral("Cannot open the database %1: %2").arg(telvoraDB(), error.message()));
        return 1;
    } catch (const std::exception& error) {
        telvora::ReportError(nullptr, QStringLiteral("Cannot start: %1").arg(QString::fromLocal8Bit(error.what())));
        return 1;
    }
    // Reading the icon's images loads the image plugins: that waits until the window is up.
    telvoraForm->AfterFirstPaint = [] { QApplication::setWindowIcon(programIcon()); };
    telvora::bench::Install(*telvoraForm);
    telvoraForm->show();
    const int status = app.exec();
    // What the connections have read is filed and acknowledged before they
    // close, and before the profile is given up: a start right after this
    // finds every acknowledged message in the file. The rest of the shutdown
    // (the database's log folded into the file) comes after, so such a start
    // runs instead of handing over to a program on its way out.
    telvoraForm->StopConnections();
    instance.Release();
    telvoraForm.reset();
    return status;
}
