#pragma once

class QApplication;

// The application-wide look: title "Q-VPN", a dark palette derived from the seed colour
// 0xFF7C3AED, the "Segoe UI" font where present, English (United States) as the toolkit's
// locale (every text of the program is a Russian literal), and the window icon.
void applyApplicationLook(QApplication& app);
