#pragma once

// The control channel's named pipe on Windows, in plain Win32 with no Qt, so a cross-compiler
// can check it and the Windows tests can run it: the running program's server end and the
// checks both ends make of the other.
#include <functional>
#include <memory>
#include <string>

namespace win32 {

// "\\.\pipe\<name>".
std::wstring pipePath(const std::wstring& name);

// The server end of a pipe name. The name is claimed: the first instance is created with
// FILE_FLAG_FIRST_PIPE_INSTANCE, so a name that another process created first is refused
// rather than shared with it. SYSTEM, the Administrators, this process's own user and the
// interactive user may connect, read and write; none of them except SYSTEM, the
// Administrators and the owner may create further instances (the write right granted
// leaves out FILE_CREATE_PIPE_INSTANCE); remote clients are refused.
class PipeServer {
public:
    // Receives each connected pipe (an overlapped HANDLE) on the server's own thread; the
    // receiver owns it and closes it.
    using OnConnection = std::function<void(void* pipe)>;

    PipeServer();
    ~PipeServer(); // stops accepting and joins the thread
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // Creates the first instance of `name` and starts accepting connections. False, with the
    // system's error code, when the name exists already (ERROR_ACCESS_DENIED or
    // ERROR_PIPE_BUSY) or the pipe cannot be created.
    bool listen(const std::wstring& name, OnConnection onConnection, unsigned long* errorCode);

    // Stops accepting; connections already handed over stay with their receivers.
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The access list that PipeServer gives its pipe, as SDDL (for tests and the docs).
std::wstring controlPipeSecurity();

// The full path of the program image of the process behind the server end of `pipe` (a client
// handle). Empty when the system does not tell.
std::wstring pipeServerImage(void* pipe);

// The full path of the program image of the process `processId`; empty when it cannot be read.
std::wstring processImage(unsigned long processId);

// True when the two paths name the same file by the system's case-insensitive comparison.
bool samePath(const std::wstring& first, const std::wstring& second);

} // namespace win32
