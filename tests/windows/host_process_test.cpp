// The host process's Win32 facilities, called for real: the single-instance mutex across
// processes and bringing another process's "Q-VPN" window forward.
#include "child_process.h"
#include "platform/single_instance.h"

// clang-format off
#include <windows.h>
// clang-format on
#include <filesystem>
#include <gtest/gtest.h>

using wintest::ChildProcess;
using wintest::Event;

namespace {

constexpr unsigned long kChildWaitMs = 10000;

// Claims the instance, reports whether that worked, then holds it until told to end.
const wintest::ChildModeRegistration holdInstance(L"hold-instance",
                                                  [](const std::vector<std::wstring>& arguments) {
                                                      const auto claim = claimSingleInstance({});
                                                      Event ready(arguments.at(0));
                                                      Event finish(arguments.at(1));
                                                      ready.set();
                                                      finish.wait(kChildWaitMs);
                                                      return claim ? 0 : 1;
                                                  });

HWND createWindow(const wchar_t* title, int show) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"QvpnTestWindow";
    RegisterClassW(&windowClass); // a second registration fails harmlessly
    HWND window = CreateWindowExW(0, L"QvpnTestWindow", title, WS_OVERLAPPEDWINDOW, 100, 100, 400,
                                  300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ShowWindow(window, show);
    return window;
}

void pumpMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// A minimised top-level window titled "Q-VPN", kept alive until told to end.
const wintest::ChildModeRegistration
    showWindow(L"show-window", [](const std::vector<std::wstring>& arguments) {
        HWND window = createWindow(L"Q-VPN", SW_SHOWMINNOACTIVE);
        Event ready(arguments.at(0));
        Event finish(arguments.at(1));
        pumpMessages();
        ready.set();
        const DWORD until = GetTickCount() + kChildWaitMs;
        while (!finish.wait(0) && GetTickCount() < until) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            pumpMessages();
        }
        DestroyWindow(window);
        return 0;
    });

struct Stepped {
    Event ready{wintest::uniqueName(L"ready")};
    Event finish{wintest::uniqueName(L"finish")};
    std::vector<std::wstring> names() const { return {ready.name(), finish.name()}; }
};

HWND findQvpnWindow() {
    return FindWindowW(L"QvpnTestWindow", L"Q-VPN");
}

// Polls `done` for up to two seconds: activation crosses processes.
template <typename Condition> bool eventually(Condition done) {
    for (int i = 0; i < 40; ++i) {
        if (done())
            return true;
        pumpMessages();
        Sleep(50);
    }
    return done();
}

} // namespace

// Order matters inside: the claim this process makes at the end is never released.
TEST(SingleInstance, MutexRefusesSecondOwnerAndIsFreedWhenItsOwnerEnds) {
    {
        Stepped steps;
        ChildProcess first(L"hold-instance", steps.names());
        ASSERT_TRUE(steps.ready.wait(kChildWaitMs));
        EXPECT_EQ(claimSingleInstance({}), nullptr) << "a second owner while the first runs";
        // The owner dies without any clean-up of its own.
        first.kill();
    }
    const auto claim = claimSingleInstance({});
    EXPECT_NE(claim, nullptr) << "the mutex outlived the process that held it";
    EXPECT_EQ(claimSingleInstance({}), nullptr);

    Stepped steps;
    ChildProcess late(L"hold-instance", steps.names());
    ASSERT_TRUE(steps.ready.wait(kChildWaitMs));
    steps.finish.set();
    EXPECT_EQ(late.waitForExit(kChildWaitMs), 1) << "a later process got the held claim";
}

TEST(WindowActivation, BringsAnotherInstancesMinimisedWindowForward) {
    Stepped steps;
    ChildProcess other(L"show-window", steps.names());
    ASSERT_TRUE(steps.ready.wait(kChildWaitMs));
    const HWND window = findQvpnWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(IsIconic(window));

    allowAnyProcessToTakeForeground();
    EXPECT_TRUE(bringRunningWindowForward());
    EXPECT_TRUE(eventually([&] { return !IsIconic(window) && IsWindowVisible(window); }));
    EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == window; }));
    steps.finish.set();
    EXPECT_EQ(other.waitForExit(kChildWaitMs), 0);
}

TEST(WindowActivation, IgnoresItsOwnWindowAndOtherPrograms) {
    // Its own window is not "the running instance".
    HWND own = createWindow(L"Q-VPN", SW_SHOWMINNOACTIVE);
    EXPECT_FALSE(bringRunningWindowForward());
    DestroyWindow(own);

    // A window with the right title from a program of another name.
    wintest::TemporaryFolder folder;
    const std::wstring stranger = folder.path() + L"\\stranger.exe";
    ASSERT_TRUE(CopyFileW(wintest::ownProgram().c_str(), stranger.c_str(), FALSE));
    Stepped steps;
    ChildProcess other(L"show-window", steps.names(), stranger);
    ASSERT_TRUE(steps.ready.wait(kChildWaitMs));
    EXPECT_FALSE(bringRunningWindowForward());
    EXPECT_TRUE(IsIconic(findQvpnWindow()));
    steps.finish.set();
    other.waitForExit(kChildWaitMs);
}
