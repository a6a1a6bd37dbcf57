#pragma once

class QCoreApplication;

// A measuring aid, off unless QVPN_REPORT_FIRST_FRAME=1 is set: at the first paint of a
// top-level window that has reached the screen it prints "first frame: <ms> ms since start
// (<unix time in ms>), <ms> ms of CPU" on standard output; with QVPN_EXIT_AFTER_FIRST_FRAME=1 as
// well the process then ends at once (exit code 0), so a start can be timed as a whole command.
void reportFirstFrameIfAsked(QCoreApplication& app);

// With QVPN_REPORT_FIRST_FRAME=1, prints "start: <ms> ms <what>" on standard error: milestones
// of the start, to see where the time before the first frame goes. Nothing otherwise.
void markStartStep(const char* what);
