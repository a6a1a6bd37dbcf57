#pragma once

// A control pipe served in this process: each connection gets its request read and a canned
// answer written, as the program would. For the tests of the pipe and its clients.
#include "platform/windows/win32_pipe.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace wintest {

class TestPipeServer {
public:
    // `answer` is written after the request line arrives; empty closes without answering.
    explicit TestPipeServer(std::string answer) : answer_(std::move(answer)) {}

    bool listen(const std::wstring& name, unsigned long* errorCode);

    std::vector<std::string> requests() const;
    int connections() const { return connections_; }

private:
    void serve(void* pipe);

    std::string answer_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::atomic<int> connections_{0};
    win32::PipeServer server_; // last: stopped before the rest goes
};

} // namespace wintest
