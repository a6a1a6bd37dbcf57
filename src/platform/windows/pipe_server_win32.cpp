// The control channel's pipe on Windows: the server end that claims its name, and the checks
// of the process at the other end.
// Free of Qt: plain Win32 and the standard library.
#include "platform/windows/win32_pipe.h"

// windows.h first: the other system headers build on its types.
// clang-format off
#include <windows.h>
// clang-format on
#include <sddl.h>
#include <thread>
#include <vector>

namespace win32 {

namespace {

constexpr DWORD kBufferBytes = 65536;
// Read and write without FILE_APPEND_DATA, which on a pipe is FILE_CREATE_PIPE_INSTANCE: a
// client may talk over the pipe but not put up instances of its own under the name.
constexpr wchar_t kClientRights[] = L"0x0012019b";

std::wstring currentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::wstring text;
    wchar_t* sid = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return text;
}

HANDLE createInstance(const std::wstring& path, PSECURITY_DESCRIPTOR security, bool first) {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = security;
    attributes.bInheritHandle = FALSE;
    const DWORD openMode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipeMode =
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    return CreateNamedPipeW(path.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                            kBufferBytes, kBufferBytes, 0, &attributes);
}

} // namespace

std::wstring pipePath(const std::wstring& name) {
    return L"\\\\.\\pipe\\" + name;
}

std::wstring controlPipeSecurity() {
    // Protected (no inherited entries): full access for SYSTEM, the Administrators and this
    // process's user; read and write for the interactive user, whose console client talks
    // to an elevated program.
    std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    const std::wstring owner = currentUserSid();
    if (!owner.empty())
        sddl += L"(A;;GA;;;" + owner + L")";
    sddl += L"(A;;" + std::wstring(kClientRights) + L";;;IU)";
    return sddl;
}

struct PipeServer::State {
    std::wstring path;
    OnConnection onConnection;
    PSECURITY_DESCRIPTOR security = nullptr;
    HANDLE stop = nullptr;
    HANDLE instance = INVALID_HANDLE_VALUE; // the instance waiting for the next client
    std::thread thread;

    ~State() {
        if (instance != INVALID_HANDLE_VALUE)
            CloseHandle(instance);
        if (stop)
            CloseHandle(stop);
        if (security)
            LocalFree(security);
    }

    bool stopRequested(DWORD waitMs) const {
        return WaitForSingleObject(stop, waitMs) == WAIT_OBJECT_0;
    }

    // Waits for a client on `instance`. False when asked to stop.
    bool waitForClient(OVERLAPPED* overlapped, bool* connected) {
        ResetEvent(overlapped->hEvent);
        *connected = false;
        if (ConnectNamedPipe(instance, overlapped)) {
            *connected = true;
            return true;
        }
        switch (GetLastError()) {
        case ERROR_PIPE_CONNECTED: // the client came between creation and this call
            *connected = true;
            return true;
        case ERROR_IO_PENDING: {
            const HANDLE events[2] = {stop, overlapped->hEvent};
            if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
                CancelIo(instance);
                DWORD ignored = 0;
                GetOverlappedResult(instance, overlapped, &ignored, TRUE);
                return false;
            }
            DWORD ignored = 0;
            *connected = GetOverlappedResult(instance, overlapped, &ignored, FALSE) != FALSE;
            if (!*connected)
                DisconnectNamedPipe(instance);
            return true;
        }
        case ERROR_NO_DATA: // the client came and left already
            DisconnectNamedPipe(instance);
            return true;
        default:
            // A broken instance: give it up once the next one stands, so the name stays held.
            return !stopRequested(100);
        }
    }

    void acceptLoop() {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        while (!stopRequested(0)) {
            if (instance == INVALID_HANDLE_VALUE) {
                instance = createInstance(path, security, false);
                if (instance == INVALID_HANDLE_VALUE && stopRequested(100))
                    break;
                continue;
            }
            bool connected = false;
            if (!waitForClient(&overlapped, &connected))
                break;
            if (!connected)
                continue;
            // The next instance is made before this one is handed over: the name is never
            // left without an instance of ours that someone else could take it in.
            const HANDLE served = instance;
            instance = createInstance(path, security, false);
            onConnection(served);
        }
        CloseHandle(overlapped.hEvent);
    }
};

PipeServer::PipeServer() = default;

PipeServer::~PipeServer() {
    close();
}

bool PipeServer::listen(const std::wstring& name, OnConnection onConnection,
                        unsigned long* errorCode) {
    close();
    auto state = std::make_unique<State>();
    state->path = pipePath(name);
    state->onConnection = std::move(onConnection);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            controlPipeSecurity().c_str(), SDDL_REVISION_1, &state->security, nullptr)) {
        *errorCode = GetLastError();
        return false;
    }
    state->instance = createInstance(state->path, state->security, true);
    if (state->instance == INVALID_HANDLE_VALUE) {
        *errorCode = GetLastError();
        return false;
    }
    // Ours must be the only instance. FILE_FLAG_FIRST_PIPE_INSTANCE already says so where the
    // system honours it; counting covers a system that ignores the flag.
    DWORD instances = 0;
    if (GetNamedPipeHandleStateW(state->instance, nullptr, &instances, nullptr, nullptr, nullptr,
                                 0) &&
        instances > 1) {
        *errorCode = ERROR_ACCESS_DENIED;
        return false;
    }
    state->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state->stop) {
        *errorCode = GetLastError();
        return false;
    }
    *errorCode = 0;
    State* running = state.get();
    state->thread = std::thread([running] { running->acceptLoop(); });
    state_ = std::move(state);
    return true;
}

void PipeServer::close() {
    if (!state_)
        return;
    SetEvent(state_->stop);
    if (state_->thread.joinable())
        state_->thread.join();
    state_.reset();
}

std::wstring processImage(unsigned long processId) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process)
        return {};
    std::vector<wchar_t> buffer(32768);
    DWORD size = static_cast<DWORD>(buffer.size());
    std::wstring path;
    if (QueryFullProcessImageNameW(process, 0, buffer.data(), &size))
        path.assign(buffer.data(), size);
    CloseHandle(process);
    return path;
}

std::wstring pipeServerImage(void* pipe) {
    ULONG serverProcess = 0;
    if (!GetNamedPipeServerProcessId(static_cast<HANDLE>(pipe), &serverProcess))
        return {};
    return processImage(serverProcess);
}

bool samePath(const std::wstring& first, const std::wstring& second) {
    if (first.empty() || second.empty())
        return false;
    return CompareStringOrdinal(first.c_str(), static_cast<int>(first.size()), second.c_str(),
                                static_cast<int>(second.size()), TRUE) == CSTR_EQUAL;
}

} // namespace win32
