#pragma once
// The session digest: in a few lines, what one agent session did since a
// moment. It reads the ledger (finished work with its sessions, cost and pull
// request) and the event journals (the stop hook's decisions and the session's
// end), writes nothing, and folds both into one summary. The mux's reattach
// overlay runs it on every reattach and shows the summary's lines.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::digest {

using Json = nlohmann::ordered_json;

/// The words of the `digest` verb, read.
struct DigestArgs {
  std::string session;                        ///< never empty once parsed
  std::string since_text;                     ///< `--since`; empty when not given
  std::optional<std::uint64_t> since_epoch;   ///< `--since-epoch` seconds
  std::vector<std::filesystem::path> events;  ///< `--events` paths, in order
  std::optional<std::filesystem::path> ledger;
  bool json = false;
};

/// Where the digest reads.
struct DigestSources {
  std::vector<std::filesystem::path> events;
  std::filesystem::path ledger;
};

/// The point from which things count: a time text, or seconds since the epoch.
class Since {
 public:
  static Since text(std::string since);
  static Since epoch(std::uint64_t secs);
  /// The epoch when `--since-epoch` was given, else the `--since` text.
  static Since of(const DigestArgs& args);
  /// Whether something at time text `t` counts.
  bool includes(std::string_view t) const;
  /// The summary's "since": the text, or "epoch:" and the seconds.
  std::string label() const;

 private:
  std::string text_;
  std::optional<std::uint64_t> epoch_;
};

/// The digest of one session.
struct DigestSummary {
  std::string session;
  std::string since;
  std::uint64_t commits = 0;
  std::optional<std::uint64_t> pr_number;
  std::optional<std::string> pr_url, pr_state, ci;
  bool reviewed = false;
  std::uint64_t blocked_episodes = 0;
  std::optional<std::string> last_block_reason;
  bool resolved = false;
  double cost_usd = 0;
  std::string state;  ///< "done", "blocked" or "working"
  std::uint64_t skipped_lines = 0;
  std::vector<std::string> lines;

  /// The summary object, its keys in their fixed order.
  Json to_json() const;
};

/// Reads the words after `digest`; the refusal text on error.
Result<DigestArgs, std::string> parse_args(std::span<const std::string> words);

/// The project journal, the state root's journal and the state root's ledger.
DigestSources default_sources(const paths::AgentsHome& home);

/// data.<name> when the event's "data" object has the key, else the event's own
/// member; null when neither exists.
const Json* field(const Json& event, std::string_view name);

/// The session key set: `session` and every id the ledger entries matching it
/// name, sorted.
std::vector<std::string> session_keys(std::string_view ledger_text, const std::string& session);

/// Folds the events text (JSON lines) and the ledger text for `session`.
DigestSummary fold_since(std::string_view events_text, std::string_view ledger_text, const std::string& session,
                         const Since& since);

/// The event types the fold reads; every other type changes nothing in it.
const std::vector<std::string>& folded_types();

/// The `digest` verb over the words after it: 0, or 2 after an argument error.
int run_digest(std::span<const std::string> rest, const paths::AgentsHome& home);

}  // namespace jiv::digest
