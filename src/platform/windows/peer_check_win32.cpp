// The control channel's peer check on Windows: the pipe client's process runs under the same
// user as this one.
// Free of Qt: plain Win32 and the standard library.
#include <cstdint>
#include <vector>
#include <windows.h>

namespace {

std::vector<unsigned char> tokenUserOf(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        buffer.clear();
    CloseHandle(token);
    return buffer;
}

bool sameUser(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    if (a.empty() || b.empty())
        return false;
    const auto* first = reinterpret_cast<const TOKEN_USER*>(a.data());
    const auto* second = reinterpret_cast<const TOKEN_USER*>(b.data());
    return EqualSid(first->User.Sid, second->User.Sid) != FALSE;
}

} // namespace

// Declared in platform/control_channel.h (a Qt header), repeated here so this file needs none.
bool peerIsCurrentUser(std::intptr_t descriptor);

bool peerIsCurrentUser(std::intptr_t descriptor) {
    ULONG clientProcessId = 0;
    if (!GetNamedPipeClientProcessId(reinterpret_cast<HANDLE>(descriptor), &clientProcessId))
        return false;
    HANDLE client = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, clientProcessId);
    if (!client)
        return false;
    const bool same = sameUser(tokenUserOf(client), tokenUserOf(GetCurrentProcess()));
    CloseHandle(client);
    return same;
}
