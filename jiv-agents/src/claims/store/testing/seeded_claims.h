#pragma once
// Test-only: claims written straight into a claims directory's store and read back,
// so that a test of a reader or a reaper starts from exactly the rows it names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "claims/store/claim_record.h"

namespace jiv::claims::testing {

/// A pid that no process has: a child that has exited and been waited for.
std::int32_t dead_pid();

/// A claim of this machine on `key` by "worker", acquired now, backed by `pid`
/// without expiry; with no pid, pid-unavailable with a lease of one hour.
ClaimRecord local_claim(const std::string& key, std::optional<std::int32_t> pid);

/// Writes the records into the directory's store, creating the store first.
void seed(const std::filesystem::path& dir, const std::vector<ClaimRecord>& records);

/// Runs one statement on the directory's store (to change a row behind a reader's back).
void exec_sql(const std::filesystem::path& dir, const std::string& sql);

/// The keys the directory's store holds, in key order.
std::vector<std::string> stored_keys(const std::filesystem::path& dir);

}  // namespace jiv::claims::testing
