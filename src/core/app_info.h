#pragma once

// Fixed facts about this build of the client.
namespace appinfo {

inline constexpr const char* kVersion = "0.2.15";
inline constexpr const char* kUserAgent = "Lumivor/0.2.15";
inline constexpr const char* kProductTitle = "Q-VPN";

// What the service and the support form are told about the operating system.
#if defined(_WIN32)
inline constexpr const char* kPlatformName = "Windows";
inline constexpr const char* kCoreExecutable = "lumivor-core.exe";
#else
inline constexpr const char* kPlatformName = "Linux";
inline constexpr const char* kCoreExecutable = "lumivor-core";
#endif

} // namespace appinfo
