#pragma once

class QProcess;

namespace telvora::test {

// Makes a process the test is about to start die with the test program, so a
// crash or an abort of the test leaves no broker, bus or program behind. The
// normal stop in destructors stays the way processes end; this is the net.
// Call before QProcess::start().
void endWithTestProgram(QProcess& process);

} // namespace telvora::test
