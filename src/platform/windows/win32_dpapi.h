#pragma once

// The access key's protection on Windows, by the DPAPI functions themselves: the same file
// form that PowerShell's ProtectedData gives (Base64, standard alphabet, no line breaks, of
// the CurrentUser-scope blob of the key's UTF-8 bytes, no extra entropy). Plain Win32 with no
// Qt, so the Windows tests can run it.
#include <optional>
#include <string>

namespace win32 {

// The Base64 text of the protected `key` (UTF-8); none when encryption fails.
std::optional<std::string> protectKey(const std::string& key);

// What a stored text gives back.
struct UnprotectedKey {
    // False when the text is not Base64 or its blob cannot be decrypted by this user on this
    // machine (damaged, or another user's): the store's "unreadable", never a crash.
    bool readable = false;
    std::string key; // UTF-8
};
UnprotectedKey unprotectKey(const std::string& base64);

} // namespace win32
