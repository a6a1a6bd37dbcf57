// DPAPI for the key store.
// Free of Qt: plain Win32 and the standard library.
#include "platform/windows/win32_dpapi.h"

// clang-format off
#include <windows.h>
// clang-format on
#include <dpapi.h>
#include <wincrypt.h>

namespace win32 {

namespace {

DATA_BLOB blobOf(const std::string& bytes) {
    DATA_BLOB blob{};
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

std::string takeBlob(DATA_BLOB* blob) {
    std::string bytes(reinterpret_cast<const char*>(blob->pbData), blob->cbData);
    SecureZeroMemory(blob->pbData, blob->cbData);
    LocalFree(blob->pbData);
    return bytes;
}

std::optional<std::string> toBase64(const std::string& bytes) {
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD size = 0;
    if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &size))
        return std::nullopt;
    std::string text(size, '\0');
    if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, text.data(), &size))
        return std::nullopt;
    text.resize(size); // without the terminating zero
    while (!text.empty() && (text.back() == '\0' || text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

std::optional<std::string> fromBase64(const std::string& text) {
    DWORD size = 0;
    const DWORD length = static_cast<DWORD>(text.size());
    if (text.empty() || !CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, nullptr,
                                              &size, nullptr, nullptr))
        return std::nullopt;
    std::string bytes(size, '\0');
    if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(bytes.data()), &size, nullptr, nullptr))
        return std::nullopt;
    bytes.resize(size);
    return bytes;
}

} // namespace

std::optional<std::string> protectKey(const std::string& key) {
    DATA_BLOB plain = blobOf(key);
    DATA_BLOB sealed{};
    if (!CryptProtectData(&plain, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &sealed))
        return std::nullopt;
    return toBase64(takeBlob(&sealed));
}

UnprotectedKey unprotectKey(const std::string& base64) {
    const std::optional<std::string> bytes = fromBase64(base64);
    if (!bytes)
        return {};
    DATA_BLOB sealed = blobOf(*bytes);
    DATA_BLOB plain{};
    if (!CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &plain))
        return {};
    return {true, takeBlob(&plain)};
}

} // namespace win32
