#pragma once
// The backlog board the server keeps for its clients: one thread that, while at
// least one client is attached, probes the store's version once a second,
// re-reads the nodes only when it moved (or reads an outside tracker's snapshot
// at most once per 10 seconds), sweeps live claims every 10 seconds, and hands
// the Core a board only when something a client sees changed. With no client
// attached it calls nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/backlog_view/reader_state.h"
#include "mux/server/rows_feed.h"

namespace jiv::mux_server {

class Inbox;

namespace msg {
/// The board as the board reader last derived it; it replaces the Core's copy whole.
struct Backlog {
  std::vector<proto::BacklogCard> cards;
  std::vector<std::pair<std::string, std::size_t>> lanes;
  std::map<std::string, std::string> claims;  ///< the last good claim sweep; empty before the first
  std::map<std::string, std::uint64_t> prs;
  std::map<std::string, std::string> sessions;
  bool stale = false;
  bool operator==(const Backlog&) const = default;
};
}  // namespace msg

namespace board_reader {

/// The fields every node re-read asks for. Never destroyed: the reader thread is
/// detached and may still be reading them while the server's process exits.
const std::vector<std::string>& node_fields();

/// Everything the reader reaches outside itself; `live_sources` gives the real ones.
struct Sources {
  /// The store's version; none on any failure.
  std::function<std::optional<backlog_view::Version>()> version;
  /// Every node (archived included) as `{"entries":[...]}`; none on any failure.
  std::function<std::optional<std::string>()> nodes;
  /// The outside tracker's snapshot; none on any failure.
  std::function<std::optional<std::string>()> tracker;
  std::function<std::optional<backlog_view::LiveClaims>()> sweep;
  /// Waits for room in the Core's inbox; false when the Core is gone.
  std::function<bool(msg::Backlog)> send;
  std::function<void(const std::string&)> print;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  bool external = false;
};

/// The reader's own state between passes.
class Reader {
 public:
  static constexpr std::chrono::seconds kSweepPeriod{10};
  static constexpr std::chrono::seconds kTrackerPeriod{10};

  Reader(Sources sources, backlog_view::BoardScope scope);

  /// One pass with clients attached; false when the Core is gone.
  bool pass();
  /// A pass every `period` and at once on each change of the count, none while
  /// the count is 0; returns when the count closes or the Core goes.
  void run(ClientCount& count, std::chrono::milliseconds period = std::chrono::seconds(1));

 private:
  void sweep_claims();

  Sources src_;
  backlog_view::ReaderState state_;
  std::optional<backlog_view::LiveClaims> overlay_;
  std::uint32_t sweep_failures_ = 0;
  bool sweep_warned_ = false;
  std::chrono::steady_clock::time_point next_sweep_, next_tracker_;
  std::int64_t generation_ = 0;
  bool tracker_read_ = false;
  // The version the reader state holds, as its own rule keeps it: taken with a
  // snapshot it applies, dropped when the store gives none. A probe equal to it
  // needs no re-read; a failed read leaves it, so the next pass reads again.
  std::optional<backlog_view::Version> held_;
};

/// The real sources: the store keeper of `graph` (or the tracker when
/// `external`), the claim sweep, the Core's inbox through `send`, standard error.
Sources live_sources(std::filesystem::path graph, bool external, std::function<bool(msg::Backlog)> send);

/// Starts the reader on a thread of its own, once per server run: it prints the
/// board scope it latched, then runs until the count closes or the inbox does.
void spawn(std::shared_ptr<Inbox> inbox, std::shared_ptr<ClientCount> count);

}  // namespace board_reader

}  // namespace jiv::mux_server
