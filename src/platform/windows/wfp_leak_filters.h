#pragma once

// Free of Qt: included by the Win32 installer, which the MinGW check compiles on its own.

#include "core/leak_wfp.h"

#include <cstdint>
#include <string>
#include <vector>

// The leak policy's filters in the Windows Filtering Platform, held in a dynamic session of
// this (elevated) program: its own provider and sublayer, the ALE connect and accept layers
// for IPv4 and IPv6. Filters of a dynamic session end with the session, so a program that
// crashes or is killed never leaves the machine cut off.
class WfpLeakFilters {
public:
    WfpLeakFilters() = default;
    ~WfpLeakFilters(); // closes the session, which removes every filter of it
    WfpLeakFilters(const WfpLeakFilters&) = delete;
    WfpLeakFilters& operator=(const WfpLeakFilters&) = delete;

    // Replaces the installed filters with `filters` in one transaction, so the old set holds
    // until the new one is in place. The tunnel adapter is looked up by name now: a filter on
    // an adapter that does not exist at the moment is left out (nothing could match it), and
    // the caller installs again once the core has created the adapter. Returns an empty text
    // on success, else what failed.
    std::string install(const std::vector<WfpFilter>& filters);
    // Removes every filter (ends the session). Returns an empty text on success.
    std::string remove();
    bool installed() const { return !filterIds_.empty(); }

private:
    std::string openSession();

    void* engine_ = nullptr;
    std::vector<std::uint64_t> filterIds_;
};
