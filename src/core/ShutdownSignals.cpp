/*
 * Turns SIGTERM and SIGINT into a call on the context object's thread. The handler only writes one
 * byte into one end of a socket pair. A socket notifier on the other end wakes the event loop,
 * drains the waiting bytes and runs the callback there.
 */
#include "core/ShutdownSignals.h"

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace telvora {

namespace {
int g_signalPipe[2] = {-1, -1};

void onProcessSignal(int)
{
    // Only async-signal-safe work here: wake the event loop through the pipe.
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[0], &byte, 1);
}
} // namespace

void InstallShutdownSignals(QObject* context, std::function<void()> onSignal)
{
    // When the socket pair cannot be made, no handler is installed and both signals keep their
    // default action.
    if (g_signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [callback = std::move(onSignal)] {
        char buffer[16];
        [[maybe_unused]] const auto n = ::read(g_signalPipe[1], buffer, sizeof buffer);
        callback();
    });
    struct sigaction action {};
    action.sa_handler = onProcessSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace telvora
