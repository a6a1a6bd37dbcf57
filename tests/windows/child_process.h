#pragma once

// What the Windows tests need beyond GoogleTest: a second process (this same test program,
// started in a child mode), named events to step it, and unique names. Plain Win32.
#include <functional>
#include <string>
#include <vector>

namespace wintest {

// A child mode: this program started as `<program> --child <name> <arguments...>` runs it
// instead of the tests and exits with its result.
using ChildMode = std::function<int(const std::vector<std::wstring>& arguments)>;

// Registers a child mode; used as a static object in the test file that needs it.
struct ChildModeRegistration {
    ChildModeRegistration(const std::wstring& name, ChildMode mode);
};

// Runs the child mode named in the command line, if any. True when this process is a child;
// `exitCode` is then its result.
bool runChildMode(int* exitCode);

// The full path of this test program.
std::wstring ownProgram();

// A name no other test in this run uses ("<prefix>-<process id>-<counter>").
std::wstring uniqueName(const std::wstring& prefix);

// A named manual-reset event, created unsignalled (or opened when it exists).
class Event {
public:
    explicit Event(const std::wstring& name);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    void set();
    // True when signalled within `waitMs`.
    bool wait(unsigned long waitMs);
    const std::wstring& name() const { return name_; }

private:
    std::wstring name_;
    void* handle_;
};

// A started child process. Ended by force when still running at destruction.
class ChildProcess {
public:
    // Starts `program` (this test program by default) as `--child mode arguments...`, its
    // standard output and error going to `outputFile` when one is given.
    ChildProcess(const std::wstring& mode, const std::vector<std::wstring>& arguments,
                 const std::wstring& program = ownProgram());
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return process_ != nullptr; }
    // The exit code, or -1 when it did not end within `waitMs`.
    long waitForExit(unsigned long waitMs);
    void kill();

private:
    void* process_ = nullptr;
};

// Runs `commandLine` (a whole command line) with standard output and error captured.
struct RunResult {
    long exitCode = -1;
    std::string output;
    std::string error;
};
RunResult runProgram(const std::wstring& commandLine, unsigned long waitMs);

// A fresh temporary folder, removed with everything in it at destruction.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
};

} // namespace wintest
