#pragma once
// Claim rows for tests: records of this machine with or without a pid, a pid that
// provably names no process, seeding a claims directory's store and reading back
// its keys.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "claims/store/claim_record.h"

namespace jiv::claims::testing {

/// A lease of this machine without a pid, acquired at `acquired_at`, expiring far in the future.
ClaimRecord ttl_claim(const std::string& key, const std::string& holder, std::int64_t acquired_at = 1000);
/// A claim of this machine backed by `pid`, without expiry.
ClaimRecord pid_claim(const std::string& key, const std::string& holder, std::int32_t pid,
                      std::int64_t acquired_at = 1000);
/// A claim of this machine on `key` by "worker", acquired now, backed by `pid`
/// without expiry; with no pid, pid-unavailable with a lease of one hour.
ClaimRecord local_claim(const std::string& key, std::optional<std::int32_t> pid);
/// The pid of a child that has exited and been reaped.
std::int32_t dead_pid();
/// Inserts the records into the directory's store, creating the state root above it and the store.
Result<void, std::string> seed(const std::filesystem::path& dir, const std::vector<ClaimRecord>& records);
/// Runs SQL on the directory's store behind the claim operations' back (a trigger
/// standing in for a concurrent writer, a row made unreadable).
Result<void, std::string> store_sql(const std::filesystem::path& dir, const std::string& sql);
/// The keys the directory's store holds, in key order; a store that cannot be read
/// fails the running test.
std::vector<std::string> stored_keys(const std::filesystem::path& dir);

}  // namespace jiv::claims::testing
