#pragma once

class QCoreApplication;

// A measuring aid, off unless QVPN_REPORT_FIRST_FRAME=1 is set: at the first paint of a
// top-level window that has reached the screen it prints "first frame: <ms> ms since start
// (<unix time in ms>)" on standard output; with QVPN_EXIT_AFTER_FIRST_FRAME=1 as well the
// process then ends at once (exit code 0), so a start can be timed as a whole command.
void reportFirstFrameIfAsked(QCoreApplication& app);
