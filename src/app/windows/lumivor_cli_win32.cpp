// lumivor-cli.exe: the console command line of the running program. It runs as the user who
// started it (the program itself runs elevated) and talks to the program over its pipe.
// Free of Qt: plain Win32 and the standard library.
#include "platform/windows/console_client_win32.h"

// windows.h first: the other system headers build on its types.
// clang-format off
#include <windows.h>
// clang-format on
#include <shellapi.h>

int main() {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; words && i < count; ++i)
        arguments.push_back(cli::utf8(words[i]));
    LocalFree(words);
    const cli::Exchange exchange{.pipeName = cli::controlPipeName(cli::dataFolder()),
                                 .expectedServer = cli::installedProgram()};
    return cli::run(arguments, exchange);
}
