// The Windows side of the host process: the named mutex of the single instance, bringing the
// running window forward, the parent's console and the title bar's theme.
// Free of Qt: plain Win32 and the standard library.
#include "platform/single_instance.h"
#include "platform/windows/win32_pipe.h"

#include <cstdio>
#include <dwmapi.h>
#include <io.h>
#include <iostream>
#include <string>
#include <vector>
#include <windows.h>

namespace {

constexpr wchar_t kMutexName[] = L"Local\\FalcoraVPN.SingleInstance";
constexpr wchar_t kWindowTitle[] = L"Q-VPN";
// DWMWA_USE_IMMERSIVE_DARK_MODE, named only in newer SDK headers.
constexpr DWORD kDarkModeAttribute = 20;

class MutexClaim final : public InstanceClaim {
public:
    explicit MutexClaim(HANDLE mutex) : mutex_(mutex) {}
    // The mutex is never released: the system drops it when the process ends, which is the
    // moment installers wait for.
    ~MutexClaim() override = default;

private:
    HANDLE mutex_;
};

std::wstring moduleBaseName(const std::wstring& path) {
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring ownExecutableName() {
    std::vector<wchar_t> buffer(32768);
    const DWORD size =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return moduleBaseName(std::wstring(buffer.data(), size));
}

struct WindowSearch {
    std::wstring executableName;
    DWORD ownProcess = 0;
    HWND found = nullptr;
};

// A top-level window titled "Q-VPN" that belongs to another process of this program. With Qt
// there is no class name of our own to look for, so the owning program decides.
BOOL CALLBACK matchWindow(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<WindowSearch*>(context);
    wchar_t title[64] = {};
    if (GetWindowTextW(window, title, 64) <= 0 || std::wstring(title) != kWindowTitle)
        return TRUE;
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    if (processId == search->ownProcess)
        return TRUE;
    const std::wstring owner = moduleBaseName(win32::processImage(processId));
    if (_wcsicmp(owner.c_str(), search->executableName.c_str()) != 0)
        return TRUE;
    search->found = window;
    return FALSE;
}

void reopenStream(FILE* stream, const char* mode, int descriptor) {
    FILE* reopened = nullptr;
    if (freopen_s(&reopened, "CONOUT$", mode, stream) != 0) {
        // The console cannot be reopened by name: point the descriptor at standard output.
        _dup2(_fileno(stdout), descriptor);
    }
}

} // namespace

std::unique_ptr<InstanceClaim> claimSingleInstance(const std::filesystem::path&) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kMutexName);
    if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return nullptr;
    }
    // No handle at all is not a second instance: the start goes on.
    return std::make_unique<MutexClaim>(mutex);
}

bool bringRunningWindowForward() {
    WindowSearch search{ownExecutableName(), GetCurrentProcessId(), nullptr};
    EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
    if (!search.found)
        return false;
    ShowWindow(search.found, IsIconic(search.found) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(search.found);
    return true;
}

void allowAnyProcessToTakeForeground() {
    // The second start holds the foreground right (the user just started it); it hands that
    // right on before asking the running instance to come forward.
    AllowSetForegroundWindow(ASFW_ANY);
}

bool attachParentConsole() {
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (!IsDebuggerPresent() || !AllocConsole())
            return false;
    }
    reopenStream(stdout, "w", 1);
    reopenStream(stderr, "w", 2);
    std::ios::sync_with_stdio(true);
    return true;
}

void followSystemTitleBarTheme(void* nativeHandle) {
    HWND window = static_cast<HWND>(nativeHandle);
    DWORD lightTheme = 1;
    DWORD size = sizeof(lightTheme);
    if (RegGetValueW(
            HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
            L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &lightTheme, &size) != ERROR_SUCCESS)
        return; // the system default frame stays
    const BOOL dark = lightTheme == 0 ? TRUE : FALSE;
    DwmSetWindowAttribute(window, kDarkModeAttribute, &dark, sizeof(dark));
}
