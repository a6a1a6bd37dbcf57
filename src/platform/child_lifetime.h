#pragma once

class QProcess;

// Ties a child process about to be started to this process: on Linux the child is sent
// SIGTERM when this process ends by any way (a crash, SIGKILL, the X connection breaking at
// logout), so no core outlives the program that started it. Elsewhere nothing changes.
// Call before `start()`, from the thread that starts it (the signal follows that thread).
void endWithThisProcess(QProcess& process);
