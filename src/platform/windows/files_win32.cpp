// Win32 calls behind win32_files.h. Windows only.
// Free of Qt: plain Win32 and the standard library.
#include "platform/windows/win32_files.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

namespace win32 {

bool createAdminOnlyFolder(const std::wstring& path, unsigned long* errorCode) {
    // Protected DACL (P), inherited by files and folders inside (OICI): full access for
    // SYSTEM (SY) and the Administrators group (BA), nobody else.
    const wchar_t* descriptor = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                              &security, nullptr)) {
        *errorCode = GetLastError();
        return false;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = security;
    attributes.bInheritHandle = FALSE;
    // CreateDirectoryW fails with ERROR_ALREADY_EXISTS for anything planted at the path, a
    // junction included.
    const BOOL created = CreateDirectoryW(path.c_str(), &attributes);
    *errorCode = created ? 0 : GetLastError();
    LocalFree(security);
    return created != FALSE;
}

void* holdFileAgainstChanges(const std::wstring& path) {
    // Sharing read access only: no one may write, rename or delete the file while it is held.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

void releaseFile(void* handle) {
    if (handle)
        CloseHandle(static_cast<HANDLE>(handle));
}

unsigned oemCodePage() {
    return GetOEMCP();
}

bool decodeCodePage(unsigned codePage, const std::string& bytes, std::wstring* text) {
    text->clear();
    if (bytes.empty())
        return true;
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
    if (length <= 0)
        return false;
    text->resize(static_cast<size_t>(length));
    return MultiByteToWideChar(codePage, 0, bytes.data(), size, text->data(), length) == length;
}

} // namespace win32
