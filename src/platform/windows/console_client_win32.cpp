// The console client's Windows side.
// Free of Qt: plain Win32 and the standard library.
#include "platform/windows/console_client_win32.h"

#include "platform/windows/win32_pipe.h"

// windows.h first: the other system headers build on its types.
// clang-format off
#include <windows.h>
// clang-format on
#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace cli {

namespace {

constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

DWORD remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
}

std::string sha256Hex(const std::string& bytes) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32] = {};
    bool done = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0;
    done = done && BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    done = done && BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                  static_cast<ULONG>(bytes.size()), 0) >= 0;
    done = done && BCryptFinishHash(hash, digest, sizeof(digest), 0) >= 0;
    if (hash)
        BCryptDestroyHash(hash);
    if (algorithm)
        BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!done)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

// The pipe, opened for reading and writing only (the interactive user is granted no more),
// with the server allowed to identify but never to impersonate this client.
HANDLE openPipe(const std::wstring& path, DWORD* error) {
    const HANDLE pipe = CreateFileW(
        path.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    *error = pipe == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    return pipe;
}

// Opens the pipe, retrying a missing one for `connectWindow` (the program may be starting)
// and waiting for a busy one. INVALID_HANDLE_VALUE when nobody serves it.
HANDLE connect(const Exchange& exchange) {
    const std::wstring path = win32::pipePath(exchange.pipeName);
    const auto retryUntil = Clock::now() + exchange.connectWindow;
    while (true) {
        DWORD error = 0;
        const HANDLE pipe = openPipe(path, &error);
        if (pipe != INVALID_HANDLE_VALUE)
            return pipe;
        if (error == ERROR_PIPE_BUSY) {
            const auto waitMs = static_cast<DWORD>(exchange.connectWait.count());
            if (!WaitNamedPipeW(path.c_str(), waitMs) && Clock::now() >= retryUntil)
                return INVALID_HANDLE_VALUE;
            continue;
        }
        if (Clock::now() >= retryUntil)
            return INVALID_HANDLE_VALUE;
        Sleep(100);
    }
}

// One overlapped read or write, bounded by `deadline`. The byte count, or -1.
long long transfer(HANDLE pipe, bool write, void* buffer, DWORD size, Clock::time_point deadline) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent)
        return -1;
    DWORD count = 0;
    BOOL done = write ? WriteFile(pipe, buffer, size, nullptr, &overlapped)
                      : ReadFile(pipe, buffer, size, nullptr, &overlapped);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(overlapped.hEvent, remainingMs(deadline)) != WAIT_OBJECT_0) {
            CancelIo(pipe);
        }
        done = TRUE;
    }
    long long result = -1;
    if (done && GetOverlappedResult(pipe, &overlapped, &count, TRUE))
        result = count;
    CloseHandle(overlapped.hEvent);
    return result;
}

Reply clientMessage(int exitCode, std::string text) {
    return Reply{exitCode, {}, std::move(text)};
}

} // namespace

std::string utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                        nullptr, nullptr);
    return result;
}

std::wstring wide(const std::string& text) {
    if (text.empty())
        return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        size);
    return result;
}

std::string dataFolder() {
    wchar_t* folder = nullptr;
    std::wstring path;
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder) == S_OK)
        path = folder;
    CoTaskMemFree(folder);
    // The program names its folders with forward slashes.
    for (wchar_t& c : path)
        if (c == L'\\')
            c = L'/';
    return utf8(path) + "/Lumivor";
}

std::wstring controlPipeName(const std::string& dataFolder) {
    return L"lumivor-control-" + wide(sha256Hex(dataFolder).substr(0, 16));
}

std::wstring installedProgram() {
    std::wstring path(32768, L'\0');
    const DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(size);
    const size_t slash = path.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) +
           L"lumivor.exe";
}

Reply send(const Exchange& exchange, const Request& request) {
    const HANDLE pipe = connect(exchange);
    if (pipe == INVALID_HANDLE_VALUE)
        return clientMessage(exitcode::noInstance, "Q-VPN не запущен");
    // Another program can serve the name only if the program is not running (the program
    // claims it first); its answer is never believed.
    const std::wstring server = win32::pipeServerImage(pipe);
    if (!win32::samePath(server, exchange.expectedServer)) {
        CloseHandle(pipe);
        return clientMessage(exitcode::failed,
                             "Канал управления Q-VPN открыт другой программой: " +
                                 (server.empty() ? std::string("неизвестной") : utf8(server)));
    }
    std::string line = encodeRequest(request);
    const auto writeDeadline = Clock::now() + exchange.connectWait;
    const long long written =
        transfer(pipe, true, line.data(), static_cast<DWORD>(line.size()), writeDeadline);
    std::string received;
    if (written == static_cast<long long>(line.size())) {
        const auto deadline = Clock::now() + replyWaitFor(request.command);
        char buffer[4096];
        while (received.find('\n') == std::string::npos && received.size() < kMaxReplyBytes) {
            const long long count = transfer(pipe, false, buffer, sizeof(buffer), deadline);
            if (count <= 0)
                break;
            received.append(buffer, static_cast<size_t>(count));
        }
    }
    CloseHandle(pipe);
    const std::optional<Reply> reply = decodeReply(received);
    if (!reply)
        return clientMessage(exitcode::failed, "Q-VPN не ответил");
    return *reply;
}

void print(unsigned long stream, const std::string& text) {
    if (text.empty())
        return;
    std::string clean = printable(text);
    if (clean.empty() || clean.back() != '\n')
        clean += '\n';
    const HANDLE handle = GetStdHandle(stream);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring text16 = wide(clean);
        DWORD written = 0;
        WriteConsoleW(handle, text16.data(), static_cast<DWORD>(text16.size()), &written, nullptr);
        return;
    }
    DWORD written = 0;
    WriteFile(handle, clean.data(), static_cast<DWORD>(clean.size()), &written, nullptr);
}

int run(const std::vector<std::string>& arguments, const Exchange& exchange) {
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        print(STD_OUTPUT_HANDLE, usageText());
        return exitcode::done;
    }
    const Parsed parsed = parseArguments(arguments);
    if (!parsed.request) {
        print(STD_ERROR_HANDLE, parsed.problem);
        print(STD_ERROR_HANDLE, usageText());
        return exitcode::usage;
    }
    const Reply reply = send(exchange, *parsed.request);
    print(STD_OUTPUT_HANDLE, reply.output);
    print(STD_ERROR_HANDLE, reply.error);
    return reply.exitCode;
}

} // namespace cli
