#pragma once

#include <functional>

class QObject;

namespace telvora {
// Runs `onSignal` on the UI thread when the process receives SIGTERM or SIGINT,
// so a logout or Ctrl-C closes the window the normal way and the shutdown
// sequence runs. The only place that deals with process signals.
void InstallShutdownSignals(QObject* context, std::function<void()> onSignal);
}
