// The Windows test program's entry and its child processes.
#include "child_process.h"

// clang-format off
#include <windows.h>
// clang-format on
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <shellapi.h>
#include <sstream>

namespace wintest {

namespace {

// Registry of child modes by name, kept as a function-local static so that registration objects in
// other test files find it constructed whatever order their static initialisers run in.
std::map<std::wstring, ChildMode>& childModes() {
    static std::map<std::wstring, ChildMode> modes;
    return modes;
}

// `word` as one argument of a command line, as CommandLineToArgvW reads it back: backslashes
// are doubled only before a quote, quotes are escaped.
std::wstring quoted(const std::wstring& word) {
    std::wstring line = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // A quote after n backslashes gets 2n+1 of them, so `say "hi"` becomes `say \"hi\"`. Any
        // other character keeps its n backslashes unchanged, so `C:\dir\x` passes through as it
        // is.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // Trailing backslashes are doubled because the closing quote follows them. `C:\dir\` becomes
    // `"C:\dir\\"`, which CommandLineToArgvW reads back as `C:\dir\`.
    line.append(backslashes * 2, L'\\');
    return line + L"\"";
}

// Reads the file as raw bytes with no newline translation; a file that cannot be opened gives an
// empty string.
std::string readWhole(const std::wstring& path) {
    std::ifstream file(std::filesystem::path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The inherit flag in the security attributes lets a child started with handle inheritance use
// this handle as its standard output or error. CREATE_ALWAYS empties any earlier file, and
// FILE_SHARE_READ lets readers open it meanwhile.
HANDLE inheritableFile(const std::wstring& path) {
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

// A second registration under the same name replaces the first.
ChildModeRegistration::ChildModeRegistration(const std::wstring& name, ChildMode mode) {
    childModes()[name] = std::move(mode);
}

// `prog --child serve-pipe a b c` runs the "serve-pipe" mode with {a, b, c}. An unknown mode still
// counts as a child and exits with 100, so such a process never falls through to running the
// tests.
bool runChildMode(int* exitCode) {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    const std::vector<std::wstring> arguments(words, words + count);
    // The words are copied into the vector first, because the array from CommandLineToArgvW is one
    // block freed with LocalFree.
    LocalFree(words);
    if (arguments.size() < 3 || arguments[1] != L"--child")
        return false;
    const auto mode = childModes().find(arguments[2]);
    *exitCode =
        mode == childModes().end()
            ? 100
            : mode->second(std::vector<std::wstring>(arguments.begin() + 3, arguments.end()));
    return true;
}

std::wstring ownProgram() {
    // 32768 wide characters holds the longest extended-length path. GetModuleFileNameW returns the
    // count it copied, and the resize trims the unused zeros.
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// The process id keeps names apart between parent and children, which all run this program; the
// atomic counter keeps them apart within one process. In process 4120, prefix "ready" gives
// "ready-4120-1", then "ready-4120-2".
std::wstring uniqueName(const std::wstring& prefix) {
    static std::atomic<int> counter{0};
    return prefix + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++counter);
}

// Manual reset (TRUE) and created unsignalled (FALSE). When the name already exists, CreateEventW
// opens that event, which is how parent and child share one.
Event::Event(const std::wstring& name)
    : name_(name), handle_(CreateEventW(nullptr, TRUE, FALSE, name.c_str())) {}

Event::~Event() {
    if (handle_)
        CloseHandle(handle_);
}

void Event::set() {
    SetEvent(handle_);
}

bool Event::wait(unsigned long waitMs) {
    return WaitForSingleObject(handle_, waitMs) == WAIT_OBJECT_0;
}

// The mode is appended unquoted, so it must be a single word. No handles are inherited. A failed
// start leaves process_ null, so started() is false and the destructor does nothing.
ChildProcess::ChildProcess(const std::wstring& mode, const std::vector<std::wstring>& arguments,
                           const std::wstring& program) {
    std::wstring commandLine = quoted(program) + L" --child " + mode;
    for (const auto& argument : arguments)
        commandLine += L" " + quoted(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &info)) {
        CloseHandle(info.hThread);
        process_ = info.hProcess;
    }
}

// Ending a still-running child here means a test that stops early at a failed ASSERT does not
// leave it behind.
ChildProcess::~ChildProcess() {
    if (!process_)
        return;
    kill();
    CloseHandle(process_);
}

long ChildProcess::waitForExit(unsigned long waitMs) {
    if (!process_ || WaitForSingleObject(process_, waitMs) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
}

void ChildProcess::kill() {
    // A zero-length wait that times out means the process still runs; only then is it terminated,
    // with code 99. The 5 s wait lets it really end before its handle is closed.
    if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 99);
        WaitForSingleObject(process_, 5000);
    }
}

// The output files live in a fresh temporary folder that the function's return removes. exitCode
// stays -1 when the start fails or the child is killed after `waitMs`.
RunResult runProgram(const std::wstring& commandLine, unsigned long waitMs) {
    TemporaryFolder folder;
    const std::wstring outputPath = folder.path() + L"\\out.txt";
    const std::wstring errorPath = folder.path() + L"\\err.txt";
    RunResult result;
    {
        const HANDLE output = inheritableFile(outputPath);
        const HANDLE error = inheritableFile(errorPath);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = output;
        startup.hStdError = error;
        PROCESS_INFORMATION info{};
        std::wstring line = commandLine;
        // bInheritHandles is TRUE so the two file handles reach the child. With a null application
        // name, `commandLine` must begin with the program, quoted if it has spaces. The copy
        // `line` is there because CreateProcessW may write into its buffer.
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &startup, &info)) {
            CloseHandle(info.hThread);
            if (WaitForSingleObject(info.hProcess, waitMs) == WAIT_OBJECT_0) {
                DWORD code = 0;
                GetExitCodeProcess(info.hProcess, &code);
                result.exitCode = static_cast<long>(code);
            } else {
                TerminateProcess(info.hProcess, 99);
                WaitForSingleObject(info.hProcess, 5000);
            }
            CloseHandle(info.hProcess);
        }
        // Our copies are closed before the files are read back; the child's copies ended with it.
        CloseHandle(output);
        CloseHandle(error);
    }
    result.output = readWhole(outputPath);
    result.error = readWhole(errorPath);
    return result;
}

TemporaryFolder::TemporaryFolder() {
    path_ = (std::filesystem::temp_directory_path() / uniqueName(L"qvpn-test")).wstring();
    std::filesystem::create_directories(path_);
}

// The error_code overload keeps a file still held open from throwing out of the destructor.
TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace wintest

namespace {

// A crash ends the test program at once with its code and address, instead of waiting for a
// debugger that nobody attends.
LONG WINAPI reportCrash(EXCEPTION_POINTERS* exception) {
    std::fprintf(stderr, "crash: exception 0x%08lx at %p\n",
                 exception->ExceptionRecord->ExceptionCode,
                 exception->ExceptionRecord->ExceptionAddress);
    // Up to 32 return addresses are printed, each with the module containing it. The path stays
    // empty when no module does.
    void* frames[32] = {};
    const USHORT count = RtlCaptureStackBackTrace(0, 32, frames, nullptr);
    for (USHORT i = 0; i < count; ++i) {
        HMODULE module = nullptr;
        wchar_t path[MAX_PATH] = {};
        // With UNCHANGED_REFCOUNT the module handle needs no FreeLibrary.
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(frames[i]), &module))
            GetModuleFileNameW(module, path, MAX_PATH);
        std::fprintf(stderr, "  %p %ls\n", frames[i], path);
    }
    // The flush comes first because TerminateProcess runs no stdio clean-up; the test program then
    // ends with code 3.
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

int main(int argc, char** argv) {
    // No system error dialogs wait for a click. The child check runs before InitGoogleTest, so
    // `--child` arguments never reach GoogleTest and a child runs no tests.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(reportCrash);
    int exitCode = 0;
    if (wintest::runChildMode(&exitCode))
        return exitCode;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
