#pragma once

// Win32 file-system and console calls used by the portable classes on Windows. Plain C++ with
// no Qt, so a cross-compiler can check the implementation (files_win32.cpp, Windows only).
#include <string>

namespace win32 {

// Creates a new folder whose access list grants only Administrators and SYSTEM (inherited by
// everything created inside), with no entries inherited from the parent. Fails, with the
// system's error code, when anything exists at `path` already.
bool createAdminOnlyFolder(const std::wstring& path, unsigned long* errorCode);

// Opens `path` for reading while refusing every other writer, renamer and deleter until
// releaseFile. Null when it cannot be opened so.
void* holdFileAgainstChanges(const std::wstring& path);
void releaseFile(void* handle);

// The console's OEM code page (866 on Russian Windows), which console tools write in.
unsigned oemCodePage();

// `bytes` in code page `codePage`; false when the code page is unknown.
bool decodeCodePage(unsigned codePage, const std::string& bytes, std::wstring* text);

} // namespace win32
