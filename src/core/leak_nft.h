#pragma once

#include "core/leak_policy.h"

#include <string>

// The nftables form of a leak policy: one table, `inet lumivor`, with an output and an input
// chain. The text first declares and deletes the table, then creates it whole, so one
// `nft -f` replaces an installed table (or installs a new one) in a single transaction:
// there is no moment without the policy while it is being changed.
// Throws std::invalid_argument when the adapter name could not be written safely.
std::string renderNftRuleset(const LeakPolicy& policy);

// Removes the table whether it is installed or not (one `nft -f`).
std::string nftDeleteTable();

inline constexpr const char* kNftTableName = "lumivor";
