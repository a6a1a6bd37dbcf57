#include "pipe_test_server.h"

// clang-format off
#include <windows.h>
// clang-format on

namespace wintest {

namespace {

// One overlapped read or write, waited for at most two seconds. The byte count, or -1.
long long transfer(HANDLE pipe, bool write, void* buffer, DWORD size) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL done = write ? WriteFile(pipe, buffer, size, nullptr, &overlapped)
                      : ReadFile(pipe, buffer, size, nullptr, &overlapped);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(overlapped.hEvent, 2000) != WAIT_OBJECT_0)
            CancelIo(pipe);
        done = TRUE;
    }
    DWORD count = 0;
    // A call that failed at once (the client is gone) has nothing to collect.
    long long result = -1;
    if (done && GetOverlappedResult(pipe, &overlapped, &count, TRUE))
        result = count;
    CloseHandle(overlapped.hEvent);
    return result;
}

} // namespace

bool TestPipeServer::listen(const std::wstring& name, unsigned long* errorCode) {
    return server_.listen(
        name, [this](void* pipe) { serve(pipe); }, errorCode);
}

std::vector<std::string> TestPipeServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TestPipeServer::serve(void* handle) {
    const HANDLE pipe = static_cast<HANDLE>(handle);
    ++connections_;
    std::string request;
    char buffer[1024];
    while (request.find('\n') == std::string::npos) {
        const long long count = transfer(pipe, false, buffer, sizeof(buffer));
        if (count <= 0)
            break;
        request.append(buffer, static_cast<size_t>(count));
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    if (!answer_.empty()) {
        transfer(pipe, true, answer_.data(), static_cast<DWORD>(answer_.size()));
        FlushFileBuffers(pipe);
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
}

} // namespace wintest
