/*
 * Feeds the server with agent rows gathered from the daemon, the roster files and the transcripts.
 * RowsFeed::run drives the timing and calls pass() while clients are attached; pass() reads the
 * sources in order, lets the reader decide whether the rows changed, and sends either full rows or
 * only the tail and context maps. ClientCount wakes the loop early when the number of clients
 * changes and ends it when closed. The outside world is reached through the functions in
 * FeedSources, which live_sources() fills with the real ones; slow work there runs on detached
 * threads that share a flag or a copied sender with the feed.
 */
#include "mux/server/rows_feed.h"

#include <cstdio>
#include <set>
#include <thread>

#include "base/json_text/json_text.h"
#include "client/rpc/client.h"
#include "history/model_catalog/model_catalog.h"
#include "history/transcript_tail/transcript_tail.h"
#include "mux/rows/daemon_link.h"
#include "mux/rows/node_ids.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::mux_server {

namespace fs = std::filesystem;
using agents_view::FileRead;
using agents_view::FileStamp;
using mux_agents::RegistryAgent;
using Clock = std::chrono::steady_clock;

void ClientCount::publish(uint32_t count) {
  {
    std::lock_guard lock(mu_);
    // An unchanged count wakes nobody, so repeated publishing costs no extra pass.
    if (count == count_) return;
    count_ = count;
    ++changes_;
  }
  cv_.notify_all();
}

void ClientCount::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

uint32_t ClientCount::current() const {
  std::lock_guard lock(mu_);
  return count_;
}

// Keeps its place in the member seen_, which suits a single waiter; another waiter passes its own
// counter to the overload below, or one would swallow the other's change.
ClientCount::Wake ClientCount::wait_until(Clock::time_point until) { return wait_until(until, seen_); }

ClientCount::Wake ClientCount::wait_until(Clock::time_point until, uint64_t& seen) {
  std::unique_lock lock(mu_);
  // Comparing counters instead of waiting for a signal means a change made between two waits is
  // still noticed. Several changes in between come back as one.
  cv_.wait_until(lock, until, [&] { return closed_ || changes_ != seen; });
  // Closing wins over a pending change.
  if (closed_) return Wake::closed;
  if (changes_ != seen) {
    seen = changes_;
    return Wake::changed;
  }
  return Wake::due;
}

std::optional<std::string> tail_key_of(const RegistryAgent& row) {
  // Only a Claude row has a second place for its id; it is used when the harness id is absent.
  if (row.harness == "claude" && !row.harness_session_id) return row.claude_session_uuid;
  return row.harness_session_id;
}

std::vector<TailTarget> tail_targets_of(const std::vector<RegistryAgent>& rows) {
  std::vector<TailTarget> out;
  for (const auto& r : rows) {
    const bool claude = r.harness == "claude";
    std::optional<std::string> key = tail_key_of(r);
    if (!key) continue;
    std::optional<std::string> path;
    // A log path is passed on only for other harnesses, and only if it is absolute and ends in
    // .jsonl. A row whose path fails this keeps its target, with the key alone.
    if (!claude && r.log_path) {
      const std::string& p = *r.log_path;
      if (!p.empty() && p.front() == '/' && p.size() >= 6 && p.ends_with(".jsonl")) path = p;
    }
    out.emplace_back(std::move(*key), std::move(path));
  }
  return out;
}

// The clock starts at construction, so the first probe comes a full kProbePeriod later and not in
// the first pass.
RowsFeed::RowsFeed(FeedSources sources) : src_(std::move(sources)), last_probe_start_(src_.monotonic()) {}

namespace {

// A blocking step whose failure yields its empty value and lets the pass go on.
template <typename T, typename F>
T or_empty(F&& f) {
  try {
    return f();
  } catch (...) {
    return T{};
  }
}

}  // namespace

// One round of reading and sending. False means only that a send failed; sources that fail count
// as empty and do not end the round.
bool RowsFeed::pass() {
  // Truth probes: one at a time, each at least a period after the last began.
  if (src_.monotonic() - last_probe_start_ >= kProbePeriod) {
    // The exchange claims the flag that the probe's thread clears at its end. If it was still set
    // no second probe starts, and since last_probe_start_ stays as it was, the next pass tries
    // again.
    if (!probe_running_->exchange(true)) {
      last_probe_start_ = src_.monotonic();
      src_.start_probe(++probe_seq_, probe_running_);
    } else if (!overrun_warned_) {
      overrun_warned_ = true;
      src_.print("jiv mux: a fleet truth probe has run over 60s; skipping probes until it exits\n");
    }
  }

  FileRead registry;
  if (auto watched = src_.watch(reader_.registry_stamp)) {
    if (daemon_down_) {
      // The flag turns a state into single events: one line when the daemon goes silent and one
      // when it answers again, not one per pass.
      daemon_down_ = false;
      src_.print("jiv mux: agent daemon answering again; rows are served\n");
    }
    registry = std::move(*watched);
  } else {
    if (!daemon_down_) {
      daemon_down_ = true;
      src_.print("jiv mux: no agent daemon answering at " + src_.sock.string() + " (" + watched.error() +
                 "); reading the registry file directly (degraded fallback, retried every tick)\n");
      // Asked for once per outage, when the daemon is first found down.
      src_.start_daemon();
    }
    const auto held = reader_.registry_stamp;
    registry = or_empty<FileRead>([&] { return src_.registry_fallback(held); });
  }

  const auto roster_held = reader_.roster_stamp;
  FileRead roster = or_empty<FileRead>([&] { return src_.scan(src_.roster, roster_held); });

  std::vector<agents_view::IsolatedRead> isolated;
  for (auto& [name, path] : or_empty<std::vector<agents_view::IsolatedAccount>>(src_.isolated_rosters)) {
    std::optional<FileStamp> held;
    // Each account has its own stamp, looked up by name; an account not read before has none.
    if (auto it = reader_.isolated.find(name); it != reader_.isolated.end()) held = it->second.stamp;
    FileRead read = or_empty<FileRead>([&] { return src_.scan(path, held); });
    isolated.push_back({name, std::move(read)});
  }

  auto rows = reader_.tick(std::move(registry), std::move(roster), std::move(isolated), src_.now_secs());
  // Without new rows the old targets stay in use, because transcripts grow even while the registry
  // and rosters stand still.
  if (rows) tail_targets_ = tail_targets_of(*rows);

  auto [tails, context] = or_empty<std::pair<TextMap, TextMap>>([&] { return src_.tails(tail_targets_); });

  if (rows) {
    std::vector<std::string> dirs;
    // Many agents can share a directory; the set makes the branch lookup run once for each.
    std::set<std::string> seen;
    for (const auto& r : *rows)
      if (!r.cwd.empty() && seen.insert(r.cwd).second) dirs.push_back(r.cwd);
    // The guard is around the whole loop: one lookup that throws leaves this pass with no branches
    // at all.
    TextMap branches = or_empty<TextMap>([&] {
      TextMap out;
      for (const auto& d : dirs)
        if (auto b = src_.branch(d)) out.emplace(d, std::move(*b));
      return out;
    });
    // Copied before the message takes the maps by move; later passes compare against these copies.
    last_tails_ = tails;
    last_context_ = context;
    const bool complete = reader_.registry_fresh && reader_.roster_fresh;
    return src_.send(msg::AgentRows{std::move(*rows), std::move(branches), std::move(tails), std::move(context), complete});
  }
  // Nothing new to tell, which is success: false here would end run().
  if (tails == last_tails_ && context == last_context_) return true;
  last_tails_ = tails;
  last_context_ = context;
  return src_.send(msg::AgentMaps{std::move(tails), std::move(context)});
}

// Runs until the count is closed or a send fails. The first turn finds both deadlines due, so the
// catalog is refreshed at once, whether or not a client is attached.
void RowsFeed::run(ClientCount& count, std::chrono::milliseconds period) {
  // Missed periods are delayed, never bursted: a late deadline moves to now.
  auto next_pass = Clock::now();
  auto next_catalog = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (now >= next_catalog) {
      src_.refresh_catalog();
      next_catalog = now + kCatalogPeriod;
    }
    bool due = false;
    if (now >= next_pass) {
      due = true;
      // Set from the start of this turn. With a period of 1 s and a pass from 0 to 3 s, the next
      // pass starts at 3 and the one after is due at 4; the deadlines at 1 and 2 are not made up
      // for.
      next_pass = now + period;
    } else {
      switch (count.wait_until(std::min(next_pass, next_catalog))) {
        case ClientCount::Wake::closed:
          return;
        case ClientCount::Wake::changed:
          // A changed count brings a pass at once, so a new client need not wait for the period;
          // next_pass stays where it was.
          due = true;
          break;
        case ClientCount::Wake::due:
          break;
      }
    }
    // With no client attached the deadline still moves on but nothing is read.
    if (due && count.current() > 0 && !pass()) return;
  }
}

namespace truth_probe {

std::optional<std::map<std::string, mux_agents::TruthReading>> probe_truth_map(const fs::path& sock) {
  auto answer = agents_view::agent_list_rpc(sock);
  // No answer is kept apart from an empty map: the caller then sends no readings at all.
  if (!answer) return std::nullopt;
  return mux_agents::truth_map_from_list(json_text::compact_dumps(*answer, false));
}

}  // namespace truth_probe

fs::path daemon_program_for(const std::string& agents_program) {
  // The daemon jiv-agents itself would start: the one it is told of, else the
  // one of its own build, beside it.
  if (env::var("JIV_AGENTS_DAEMON_BIN")) return client::resolve_daemon_bin();
  std::optional<fs::path> program;
  // As in a shell, a name with a slash is taken as a path and any other is searched for on the
  // path.
  if (agents_program.find('/') != std::string::npos)
    program = fs::path(agents_program);
  else
    program = bounded_cmd::search_env_path(agents_program);
  if (!program) return client::resolve_daemon_bin();
  std::error_code ec;
  // Follows links to the real program: if /usr/bin/jiv-agents links to /opt/jiv/jiv-agents, the
  // daemon is /opt/jiv/jiv-agents-daemon. If that fails, the plain absolute path is used.
  fs::path real = fs::canonical(*program, ec);
  if (ec) real = fs::absolute(*program, ec);
  return real.parent_path() / "jiv-agents-daemon";
}

// Blocks until the daemon is up or has failed, and returns the line to print in either case, so
// callers run it off the feed's thread.
std::string start_agent_daemon(const fs::path& agents_home, const fs::path& daemon_program) {
  auto up = client::ensure_daemon(paths::AgentsHome::at(agents_home), daemon_program);
  if (up) return "jiv mux: started the agent daemon\n";
  if (up.error().kind == client::ClientError::Kind::start_timed_out)
    return "jiv mux: agent daemon start failed: timed out after 10s\n";
  return "jiv mux: agent daemon start failed: " + up.error().message() + "\n";
}

FeedSources live_sources(fs::path sock, fs::path roster, std::function<std::string()> agents_program,
                         std::function<bool(FeedMsg)> send) {
  FeedSources s;
  s.sock = sock;
  s.roster = std::move(roster);
  s.watch = [sock](const std::optional<FileStamp>& since) { return agents_view::watch_registry(sock, since); };
  s.registry_fallback = [](const std::optional<FileStamp>& held) { return agents_view::registry_fallback_read(held); };
  s.scan = [](const fs::path& p, const std::optional<FileStamp>& held) {
    return agents_view::file_read(p, held, agents_view::kMaxAnswerBytes);
  };
  s.isolated_rosters = [] { return agents_view::isolated_roster_paths(); };
  // Only the tail step touches the reader, one pass at a time; the lock keeps it so.
  auto reader = std::make_shared<std::pair<std::mutex, transcript_tail::TailReader>>();
  // The pair is held by shared_ptr because a std::function must be copyable and a mutex is not.
  s.tails = [reader](const std::vector<TailTarget>& targets) {
    std::lock_guard lock(reader->first);
    return reader->second.tails_and_ctx(targets);
  };
  s.branch = [](const fs::path& dir) { return agents_view::resolve_branch(dir); };
  s.start_probe = [sock, send](uint64_t seq, std::shared_ptr<std::atomic<bool>> running) {
    // Detached, so it captures copies: the socket path, the sender and the shared flag stay valid
    // however long the probe takes.
    std::thread([sock, send, seq, running] {
      auto readings = truth_probe::probe_truth_map(sock);
      // Cleared with or without readings, and before the send, so a probe that got no answer does
      // not block the next one.
      running->store(false);
      if (readings) (void)send(msg::TruthReadings{std::move(*readings), seq});
    }).detach();
  };
  s.start_daemon = [sock, agents_program] {
    // The captures are evaluated on the calling thread, so the program is resolved there; only the
    // start itself, which may wait for seconds, runs apart.
    std::thread([home = sock.parent_path(), daemon = daemon_program_for(agents_program())] {
      const std::string line = start_agent_daemon(home, daemon);
      std::fputs(line.c_str(), stderr);
    }).detach();
  };
  s.refresh_catalog = [] { model_catalog::refresh_if_stale(model_catalog::state_dir()); };
  // Moved only here, after start_probe has taken its copy; moved any earlier, the probe would hold
  // an empty function.
  s.send = std::move(send);
  s.print = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
  s.now_secs = [] { return mux_agents::now_secs(); };
  s.monotonic = [] { return Clock::now(); };
  return s;
}

}  // namespace jiv::mux_server
