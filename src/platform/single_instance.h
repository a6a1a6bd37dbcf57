#pragma once

// Facilities of the host process that only the operating system offers: one running instance
// per user, bringing that instance's window forward, a terminal for the command line and the
// title bar's light or dark frame. Free of Qt, so the Windows side can be compiled by a
// cross-compiler without Qt for Windows.

#include <filesystem>
#include <memory>

// Held by the running instance until the process ends.
class InstanceClaim {
public:
    virtual ~InstanceClaim() = default;
};

// Claims the single running instance of this user. None when another instance already holds
// it. On Linux the claim belongs to the data folder (a lock file in it); on Windows to the
// logon session (the named mutex "Local\FalcoraVPN.SingleInstance", which installers look
// for). A claim that cannot be made for another reason lets the start go on.
std::unique_ptr<InstanceClaim> claimSingleInstance(const std::filesystem::path& dataFolder);

// Brings the running instance's window titled "Q-VPN" forward by the operating system's own
// means (restored when minimised). False where the system leaves this to the control channel
// or no such window exists yet.
bool bringRunningWindowForward();

// Lets the running instance take the foreground when a second start asks it to.
void allowAnyProcessToTakeForeground();

// Connects standard output and error to the terminal that started the program, where the
// program has none of its own (a Windows GUI program). True when output reaches a terminal.
bool attachParentConsole();

// Makes the frame of the native window `nativeHandle` follow the system's light or dark
// setting. Does nothing where the desktop draws frames by its own theme.
void followSystemTitleBarTheme(void* nativeHandle);
