#pragma once
// The test hold puts a fleet stop that holds tests into effect and lifts it
// again: while the breaker holds tests a store (`test-pause.json`) says a hold
// is in force and the hold is announced once; when it no longer does, the
// processes the store names are resumed, the all-clear goes out and the store
// is removed. Every reconcile, of any process, runs under the store's lock.
// While it holds, the test runs that agent sessions started are killed: the
// test processes descending from a live agent's pid, with their descendants,
// never the reconciling process or its ancestors.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "os/census/census.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::test_hold {

/// The store's content.
struct PauseState {
  uint64_t generation = 0;                         ///< the breaker's generation when last written
  std::vector<std::pair<uint32_t, uint64_t>> paused;  ///< [pid, start in microseconds] a lift resumes
  std::optional<std::string> announced;            ///< the hold announcement's message id
};

/// The store as written: compact JSON, keys generation, paused, announced.
std::string pause_text(const PauseState& s);

/// The store read back: an object by its three keys (each at most once, with its
/// type; any other key skipped) or an array of them in order, `generation` and
/// `paused` required; else the reader's message with its line and column.
Result<PauseState, std::string> parse_pause(std::string_view text);

/// What one reconcile did.
struct Outcome {
  std::optional<std::string> announced;      ///< the id of an announcement sent
  std::optional<std::string> announce_error;  ///< why an announcement failed
  uint64_t paused = 0;
  uint64_t resumed = 0;
  uint64_t killed = 0;

  /// "tests: paused P, resumed R, killed K" and the announcement's part; nothing
  /// when there was no announcement and every count is 0.
  std::optional<std::string> line() const;
};

/// True when the process is a live test run (cargo test or nextest run, pytest,
/// python -m pytest) that is one of `roots` or has one among its nearest 63
/// ancestors; `parents` maps pid to parent pid. Zombies never.
bool pick(const census::ProcessRow& row, const std::set<uint32_t>& roots, const std::map<uint32_t, uint32_t>& parents);

/// Sends `text` to every session from "jiv/fleet-incident" with the subject
/// "test-hold", and records its message id or its error in `out`.
void announce(Outcome& out, const std::string& text);

/// How an announcement goes out: the message id, or why it failed.
using Announcer = Result<std::string, std::string> (*)(const std::string& body);

/// Reconciles the hold of `home` with its fleet breaker, announcing through
/// `announce` (every live session, by default).
Result<Outcome, std::string> reconcile(const paths::AgentsHome& home, Announcer announce = nullptr);

/// A runaway machine holds tests first: when no fleet stop is in force, a stop
/// of scope "tests" expiring `ttl_secs` from now is written in the machine
/// watch's name and reconciled at once. Gives "tests held first (generation
/// G, K ended)"; nothing when a stop is in force or the stop file cannot be
/// read (it is left alone); an error when the expiry, the write or the
/// reconcile fails (a written stop stays).
Result<std::optional<std::string>, std::string> hold_for_runaway(const paths::AgentsHome& home,
                                                                 const std::string& reason, uint64_t ttl_secs,
                                                                 Announcer announce = nullptr);

}  // namespace jiv::test_hold
