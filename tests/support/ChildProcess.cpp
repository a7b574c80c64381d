#include "support/ChildProcess.h"

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace telvora::test {

void endWithTestProgram(QProcess& process)
{
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test program may have died between fork and prctl.
        if (::getppid() != parent)
            ::_exit(127);
    });
}

} // namespace telvora::test
