#pragma once
// The agent rows feed: one background thread that, while a client is attached,
// gathers the agent rows once a second (the registry through the agent daemon,
// else the registry itself; the Claude rosters; transcript tails and branches)
// and hands the Core what changed as messages. It holds no Core state; the
// truth probe and the daemon start run beside it and report on their own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "mux/agents/agents.h"
#include "mux/rows/accounts.h"
#include "mux/rows/reader.h"

namespace jiv::mux_server {

namespace msg {
/// A republished row set with what was learnt for it.
struct AgentRows {
  std::vector<mux_agents::RegistryAgent> rows;
  std::map<std::string, std::string> branches;  ///< working directory → branch
  std::map<std::string, std::string> tails, context;
  bool rows_complete = false;
};
/// The same rows, but new tail or context texts.
struct AgentMaps {
  std::map<std::string, std::string> tails, context;
};
/// The readings of the n-th fleet truth probe.
struct TruthReadings {
  std::map<std::string, mux_agents::TruthReading> readings;
  uint64_t seq = 0;
};
}  // namespace msg
using FeedMsg = std::variant<msg::AgentRows, msg::AgentMaps, msg::TruthReadings>;

/// The attached-client count as the Core publishes it, with a wait for its change.
class ClientCount {
 public:
  enum class Wake { due, changed, closed };
  /// A new count; wakes the waiter only when it differs from the last.
  void publish(uint32_t count);
  /// The publisher is gone: the waiter ends.
  void close();
  uint32_t current() const;
  /// Waits until a change not yet seen, the close, or `until`.
  Wake wait_until(std::chrono::steady_clock::time_point until);
  /// The same for a second waiter, which keeps its own mark of the changes it saw.
  Wake wait_until(std::chrono::steady_clock::time_point until, uint64_t& seen);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint32_t count_ = 0;
  uint64_t changes_ = 0, seen_ = 0;
  bool closed_ = false;
};

/// One transcript to follow: its key (the session id) and its path when known.
using TailTarget = std::pair<std::string, std::optional<std::string>>;
using TextMap = std::map<std::string, std::string>;

/// Everything the feed reaches outside itself; the server gives the real ones.
struct FeedSources {
  std::function<Result<agents_view::FileRead, std::string>(const std::optional<agents_view::FileStamp>& since)> watch;
  std::function<agents_view::FileRead(const std::optional<agents_view::FileStamp>& held)> registry_fallback;
  /// A roster file read against its held stamp.
  std::function<agents_view::FileRead(const std::filesystem::path&, const std::optional<agents_view::FileStamp>&)>
      scan;
  std::function<std::vector<agents_view::IsolatedAccount>()> isolated_rosters;
  std::function<std::pair<TextMap, TextMap>(const std::vector<TailTarget>&)> tails;
  std::function<std::optional<std::string>(const std::filesystem::path&)> branch;
  /// Starts the n-th truth probe; it clears `running` when it ends.
  std::function<void(uint64_t seq, std::shared_ptr<std::atomic<bool>> running)> start_probe;
  /// Starts the agent daemon (once per outage).
  std::function<void()> start_daemon;
  std::function<void()> refresh_catalog;
  /// Waits for room in the Core's inbox; false when the Core is gone.
  std::function<bool(FeedMsg)> send;
  std::function<void(const std::string&)> print;
  std::function<uint64_t()> now_secs;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::filesystem::path sock, roster;
};

/// The key a row's transcript tail and context go by, for the feed and the Core
/// alike: the Claude session id, else the harness session id; none without either.
std::optional<std::string> tail_key_of(const mux_agents::RegistryAgent& row);

/// The tail targets of a row set, in row order, each keyed by `tail_key_of`, with
/// the JSONL transcript a non-Claude row records.
std::vector<TailTarget> tail_targets_of(const std::vector<mux_agents::RegistryAgent>& rows);

class RowsFeed {
 public:
  static constexpr std::chrono::seconds kProbePeriod{60};
  static constexpr std::chrono::seconds kCatalogPeriod{3600};

  explicit RowsFeed(FeedSources sources);
  /// The mark a running truth probe holds; the probe clears it when it ends.
  const std::shared_ptr<std::atomic<bool>>& probe_running() const { return probe_running_; }

  /// One pass; false when the Core is gone.
  bool pass();
  /// Passes every `period` while `count` is above 0, one at once on each change
  /// of it, the catalog refresh every hour; returns when `count` closes or the Core goes.
  void run(ClientCount& count, std::chrono::milliseconds period = std::chrono::seconds(1));

 private:
  FeedSources src_;
  agents_view::ReaderState reader_;
  std::vector<TailTarget> tail_targets_;
  TextMap last_tails_, last_context_;
  std::chrono::steady_clock::time_point last_probe_start_;
  std::shared_ptr<std::atomic<bool>> probe_running_ = std::make_shared<std::atomic<bool>>(false);
  uint64_t probe_seq_ = 0;
  bool daemon_down_ = false;
  bool overrun_warned_ = false;
};

/// The real sources: the daemon at `sock`, the registry, the Claude roster at
/// `roster`, git, and the Core's inbox through `send`. `agents_program` names the
/// jiv-agents program whose daemon is started when none answers.
FeedSources live_sources(std::filesystem::path sock, std::filesystem::path roster,
                         std::function<std::string()> agents_program, std::function<bool(FeedMsg)> send);

namespace truth_probe {
/// One fleet probe: `agent.list` within 120 s, read as truth readings by agent;
/// none when the round trip fails or the answer has no agent list.
std::optional<std::map<std::string, mux_agents::TruthReading>> probe_truth_map(const std::filesystem::path& sock);
}  // namespace truth_probe

/// The daemon program that goes with `agents_program`: JIV_AGENTS_DAEMON_BIN's,
/// else jiv-agents-daemon beside it.
std::filesystem::path daemon_program_for(const std::string& agents_program);

/// Makes sure a daemon of `agents_home` answers, starting `daemon_program` as every
/// client does; the one line to print, "started" only once one answers.
std::string start_agent_daemon(const std::filesystem::path& agents_home, const std::filesystem::path& daemon_program);

}  // namespace jiv::mux_server
