#pragma once
// The machine-wide PR status cache's rows: the time to live, a PR's row files
// found by their exact key form, reading a row, and serving one (degraded to
// "unknown" when it may no longer describe the PR).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::pr_status::cache {

/// A status answered from a row: stdout text, exit code, stderr text.
struct Served {
  std::string out;
  int code = 0;
  std::string err;
};

/// A status answer: the payload, its exit code, its notes and the `gh` calls it cost.
struct StatusAnswer {
  json_text::Json value;
  int code = 0;
  std::vector<std::string> notes;
  std::uint64_t gh_calls = 0;
};

/// The seconds a row answers: `JIV_PR_STATUS_TTL` as digits with an optional
/// "+", 0 read as 1; 60 when unset, empty or anything else.
std::uint64_t ttl();

/// The PR's row files ("{flat slug}-{pr}-" then the key's 12 hex digits and
/// ".json"), newest modification first.
std::vector<std::filesystem::path> rows_newest_first(const std::filesystem::path& dir, const std::string& flat_slug,
                                                     const std::string& pr);
/// The parsed newest row of the PR (any JSON kind), or nothing.
std::optional<json_text::Json> newest_row(const std::filesystem::path& dir, const std::string& flat_slug,
                                          const std::string& pr);
/// The key's row when it reads and parses as an object.
std::optional<json_text::Json> read_row(const std::filesystem::path& dir, const std::string& key);

/// A row's `ts` in seconds; 0 when missing, not a number or not finite.
double row_ts(const json_text::Json& row);
/// Whether a row written at `ts` still answers at `now`.
bool fresh(double ts, double now);

/// The row served at `now` (seconds since the epoch), degraded when asked or
/// when it says its head was never verified; nothing when it cannot be served.
std::optional<Served> serve(const json_text::Json& row, bool degrade, double now);
/// The served answer as a status answer, costing no `gh` call.
StatusAnswer into_answer(const Served& served);

}  // namespace jiv::pr_status::cache
