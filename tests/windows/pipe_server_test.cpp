// The control pipe's server end, called for real: the name is claimed by its first creator,
// clients get in with the rights the interactive user is given, and the checks of each end.
#include "child_process.h"
#include "pipe_test_server.h"
#include "platform/windows/win32_pipe.h"

// clang-format off
#include <windows.h>
// clang-format on
#include <aclapi.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <sddl.h>

// Declared here rather than included; the tests pass a pipe or event HANDLE to it cast to
// std::intptr_t.
bool peerIsCurrentUser(std::intptr_t descriptor);

namespace {

// Used only to print a read-back descriptor in a failure message; each wchar_t is narrowed to a
// char one by one.
std::string ascii(const std::wstring& text) {
    return std::string(text.begin(), text.end()); // SDDL is ASCII
}

// FILE_WRITE_DATA rather than GENERIC_WRITE keeps the request inside the rights the control pipe's
// list gives interactive users, which leave out FILE_CREATE_PIPE_INSTANCE.
constexpr DWORD kClientRights = GENERIC_READ | FILE_WRITE_DATA;

HANDLE openClient(const std::wstring& name, DWORD rights = kClientRights) {
    // With no instance of the name, OPEN_EXISTING fails with ERROR_FILE_NOT_FOUND.
    // SECURITY_IDENTIFICATION lets the server identify the client but not impersonate it.
    return CreateFileW(win32::pipePath(name).c_str(), rights, 0, nullptr, OPEN_EXISTING,
                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

std::string roundTrip(const std::wstring& name, const std::string& request) {
    const HANDLE pipe = openClient(name);
    // The error code goes into the returned text, so a failed EXPECT_EQ shows why the client could
    // not connect.
    if (pipe == INVALID_HANDLE_VALUE)
        return "no connection: " + std::to_string(GetLastError());
    DWORD count = 0;
    // The server reads until it sees '\n', so every request passed here ends with one.
    WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &count, nullptr);
    std::string answer;
    char buffer[256];
    // Reads until the server disconnects: ReadFile then fails, or returns 0 bytes, and the loop
    // ends with whatever answer arrived.
    while (ReadFile(pipe, buffer, sizeof(buffer), &count, nullptr) && count > 0)
        answer.append(buffer, count);
    CloseHandle(pipe);
    return answer;
}

} // namespace

TEST(ControlPipe, TheNameBelongsToItsFirstCreator) {
    const std::wstring name = wintest::uniqueName(L"qvpn-claim");
    wintest::TestPipeServer first("first\n");
    unsigned long code = 0;
    ASSERT_TRUE(first.listen(name, &code)) << code;

    wintest::TestPipeServer second("second\n");
    EXPECT_FALSE(second.listen(name, &code)) << "a second creator shared the name";
    // Either refusal is accepted: a first-instance flag gives access denied when the name already
    // exists, and an instance limit gives pipe busy.
    EXPECT_TRUE(code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) << code;
    // The client still reaches the first server, so the failed second listen left its instance in
    // place.
    EXPECT_EQ(roundTrip(name, "hello\n"), "first\n");
}

TEST(ControlPipe, RefusesANameSomeoneElseCreatedFirst) {
    // What another account does when it takes the name before the program starts.
    const std::wstring name = wintest::uniqueName(L"qvpn-squat");
    // Default security and unlimited instances, so listen has to refuse the name on its own rather
    // than quietly add an instance beside this one.
    const HANDLE squatter = CreateNamedPipeW(win32::pipePath(name).c_str(), PIPE_ACCESS_DUPLEX,
                                             PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                             4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    wintest::TestPipeServer server("answer\n");
    unsigned long code = 0;
    EXPECT_FALSE(server.listen(name, &code));
    // Closed only after listen, so the name was taken for the whole attempt.
    CloseHandle(squatter);
}

TEST(ControlPipe, ServesClientsOneAfterAnotherAndStopsWhenClosed) {
    const std::wstring name = wintest::uniqueName(L"qvpn-serve");
    {
        wintest::TestPipeServer server("{\"exitCode\":0}\n");
        unsigned long code = 0;
        ASSERT_TRUE(server.listen(name, &code));
        // Three connections in a row, each opened and closed by roundTrip, so the server has to
        // offer a new instance after serving each one.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(roundTrip(name, "request " + std::to_string(i) + "\n"), "{\"exitCode\":0}\n");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        // Requests are kept in arrival order with their trailing newline.
        EXPECT_EQ(requests[2], "request 2\n");
    }
    // Once the server is destroyed, no instance is left, so opening fails with file not found
    // rather than pipe busy.
    EXPECT_EQ(openClient(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(ControlPipe, AccessListLetsTheInteractiveUserTalkButNotCreateInstances) {
    const std::wstring sddl = win32::controlPipeSecurity();
    // rfind(x, 0) == 0 tests for a prefix: the DACL is protected (P) and starts by allowing
    // GENERIC_ALL to SYSTEM (SY) and built-in administrators (BA).
    EXPECT_EQ(sddl.rfind(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", 0), 0u) << "protected, SYSTEM, admins";
    EXPECT_NE(sddl.find(L"(A;;0x0012019b;;;IU)"), std::wstring::npos);
    // The mask must grant reading and writing data but not creating instances, so an interactive
    // user can talk to the program but cannot serve the name.
    const DWORD interactive = 0x0012019b;
    EXPECT_EQ(interactive & FILE_CREATE_PIPE_INSTANCE, 0u);
    EXPECT_EQ(interactive & (FILE_READ_DATA | FILE_WRITE_DATA), FILE_READ_DATA | FILE_WRITE_DATA);

    // The pipe really carries that list.
    const std::wstring name = wintest::uniqueName(L"qvpn-acl");
    wintest::TestPipeServer server("x\n");
    unsigned long code = 0;
    ASSERT_TRUE(server.listen(name, &code));
    // A connected client handle is enough to read the pipe object's security, which the server put
    // there.
    const HANDLE client = openClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    // The system allocates the descriptor; dacl points into it, so only the descriptor is freed
    // with LocalFree.
    ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::wstring read = text;
    LocalFree(text);
    LocalFree(descriptor);
    CloseHandle(client);
    // Only the trustees are checked here; the interactive rights were checked against the string
    // above.
    EXPECT_NE(read.find(L";;;IU)"), std::wstring::npos) << ascii(read);
    EXPECT_NE(read.find(L";;;SY)"), std::wstring::npos) << ascii(read);
}

TEST(PipePeers, EachEndRecognisesTheProcessBehindTheOther) {
    // The program's side: the client of a connected instance runs as this user.
    const std::wstring name = wintest::uniqueName(L"qvpn-peer");
    // Made directly as a single first instance, without PipeServer, so the test decides when a
    // client is attached.
    const HANDLE server = CreateNamedPipeW(win32::pipePath(name).c_str(),
                                           PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // Before any client connects, the peer check fails.
    EXPECT_FALSE(peerIsCurrentUser(reinterpret_cast<std::intptr_t>(server))) << "no client yet";
    const HANDLE client = openClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // CreateFileW attaches to the waiting instance even though ConnectNamedPipe is never called;
    // the client is this process, so it runs as the current user.
    EXPECT_TRUE(peerIsCurrentUser(reinterpret_cast<std::intptr_t>(server)));

    // The console client's side: the server runs this very program, and nothing else.
    const std::wstring image = win32::pipeServerImage(client);
    // On failure only the length is printed, not the path.
    EXPECT_TRUE(win32::samePath(image, wintest::ownProgram())) << image.size();
    std::wstring shouted = wintest::ownProgram();
    for (auto& c : shouted)
        c = towupper(c);
    // An upper-cased copy still matches, so samePath ignores case.
    EXPECT_TRUE(win32::samePath(image, shouted));
    // A longer path with the real one as prefix does not match, so the comparison is not a prefix
    // test.
    EXPECT_FALSE(win32::samePath(image, wintest::ownProgram() + L".forged"));
    // Two empty paths never match, so an image lookup that came back empty cannot pass as this
    // program.
    EXPECT_FALSE(win32::samePath(L"", L""));
    CloseHandle(client);
    CloseHandle(server);

    // Handles that are no pipe at all are never a peer.
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // An event handle is not a pipe, so it has no client to check and no server image.
    EXPECT_FALSE(peerIsCurrentUser(reinterpret_cast<std::intptr_t>(event)));
    EXPECT_TRUE(win32::pipeServerImage(event).empty());
    CloseHandle(event);
}
