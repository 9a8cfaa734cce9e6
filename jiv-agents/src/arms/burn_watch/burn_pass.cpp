/*
 * Finds the sessions that are in an open execute phase, joins them to the live registry rows, and
 * compares what each checkout and its cost show now with what the previous pass stored. `decide`
 * makes the choice from the stored state and the fresh reading; the code here carries it out by
 * mailing a wake, filing a fleet task or closing one. The memory between passes is one JSON file
 * per session under `burn-watch`, written after the decision and the notes have both updated it.
 * The prune comes last because it deletes the file of every session the loop did not mark as seen.
 * `run_arm` reads the settings and the clock and hands them in, so a pass can be run with chosen
 * values.
 */
#include "arms/burn_watch/burn_pass.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "daemon/arms/arm_rows.h"
#include "daemon/context/context.h"
#include "drivers/claude/agents_listing.h"
#include "feed/fleet_task/fleet_task.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "loopcheck/engine/budget.h"
#include "os/safe_read/safe_read.h"
#include "registry/row/registry_entry.h"
#include "spawn/gate/axes.h"
#include "spawn/gate/provider_cap.h"
#include "telemetry/otel_read/otel_read.h"

namespace jiv::burn_watch::arm {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A state file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kStateCap = 1 << 20;

// What the backlog says of one session: the node it works on and when its phase started. The model
// is filled in only when the entry marks it as observed and it isn't blank.
struct ScopedSession {
  std::optional<std::int64_t> started_at;
  std::string node;
  std::optional<std::string> observed_model;
};

// The few values kept of a node, ended ones included. `execute_start` is the earliest start of all
// its execute entries, closed ones too, so it can be older than the watched session's own start.
struct NodeFacts {
  std::optional<std::int64_t> touched_at;
  std::optional<std::uint64_t> pr_number;
  std::optional<std::int64_t> execute_start;
  std::string status;
};

// Gives null for a non-object, a missing key and a value that is not a string, so callers need one
// check for all three. The pointer leads into `j` and holds only while `j` lives unchanged.
const std::string* str_at(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Applied twice in a pass, to the row while sessions are collected and to the node's facts before
// one is watched.
bool ended_status(std::string_view s) { return s == "superseded" || s == "deferred" || s == "done"; }

// Fractions of a second are cut off. A missing key and text that is not a timestamp both give
// nullopt, so an unreadable time is treated as no time.
std::optional<std::int64_t> unix_secs(const Json& j, const char* key) {
  const std::string* s = str_at(j, key);
  if (!s) return std::nullopt;
  auto t = time_text::parse_rfc3339(*s);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// Takes the text only as a whole: "5" gives 5, while "5x", " 5", an empty string and a number too
// large for `Int` give nullopt.
template <class Int>
std::optional<Int> parse_int(std::string_view s) {
  Int v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// No path, a file that can't be read and text that doesn't decode all look the same as a session
// never seen, so the pass goes on without a prior state and does not stop.
std::optional<BurnState> read_prior(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  auto text = safe_read::read_regular(*path, kStateCap);
  if (!text) return std::nullopt;
  return decode_state(*text);
}

// Errors do not stop the pass: the directory's error code is dropped and a stream that did not
// open ignores the write. The next pass then works from whatever file is there.
void write_state(const fs::path& path, const BurnState& state) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << encode_state(state);
}

// The key and cwd must be the ones the task was filed under, which is why the state file stores
// both. A refusal is reported on stderr and the caller carries on.
void close_task(const fs::path& home, const std::string& key, const std::string& cwd, const std::string& reason) {
  auto closed = fleet_task::close(provider_cap::questions_path(home), std::string(kLane), key, cwd, reason,
                                  std::string(kLane));
  if (!closed) std::fprintf(stderr, "burn-watch: task close refused: %s\n", closed.error().c_str());
}

// Each value is gathered by itself, and one that can't be had stays unset instead of failing the
// reading. Of the two git commands only the first line of stdout is used; the exit code is not
// looked at.
BurnReading measure(const fs::path& home, const std::string& session, const std::string& cwd,
                    const std::optional<std::int64_t>& touched_at, const CommandRunner& run) {
  BurnReading r;
  if (auto line = first_line(run({"git", "log", "-1", "--format=%H %ct"}, cwd).out)) {
    std::vector<std::string_view> words;
    // Splits the line at runs of whitespace: "abc123 1700000000" gives the head abc123 and the
    // commit time 1700000000. A line with one word sets the head and leaves the time unset.
    std::string_view rest = *line;
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of(" \t\r\n\v\f");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      // The last word has no blank after it, so the search gives npos; the minimum turns that into
      // the end of the text.
      const auto stop = std::min(rest.find_first_of(" \t\r\n\v\f"), rest.size());
      words.push_back(rest.substr(0, stop));
      rest.remove_prefix(stop);
    }
    if (!words.empty()) r.head = std::string(words[0]);
    if (words.size() > 1) r.last_commit_at = parse_int<std::int64_t>(words[1]);
  }
  if (auto line = first_line(run({"git", "rev-list", "--count", "HEAD"}, cwd).out)) {
    std::string_view digits = *line;
    // from_chars takes no leading plus, so one is removed here: "+5" counts as 5. Anything with a
    // minus becomes empty text and so no count.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.starts_with('-')) digits = {};
    r.commits = parse_int<std::uint64_t>(digits);
  }
  r.cost_usd = otel_read::session_cost_usd(home / "otel" / "otel.db", session);
  // The ledger is asked only when telemetry has no figure at all. A telemetry cost of 0 is still
  // an answer and stands.
  if (!r.cost_usd) r.cost_usd = loopcheck::settings::session_cost_from_ledger(paths::ledger_path(cwd), session);
  r.touched_at = touched_at;
  return r;
}

}  // namespace

bool claude_busy(const std::string& session) {
  const auto listing = claude_roster::read_all_agents();
  if (listing.unknown) return false;
  // "ab12-9f" is looked up as "ab12". An id without a dash gives npos, and substr then keeps the
  // whole id.
  const std::string short_id = session.substr(0, session.find('-'));
  for (const auto& row : listing.rows)
    if (row.short_id == short_id && row.state && *row.state == "working") return true;
  return false;
}

PassDeps live_pass_deps() { return PassDeps{live_note_deps(), claude_busy}; }

// The steps depend on their order: the scope and the facts come from the same rows, the loop needs
// both plus the registry, and the prune needs the loop's finished `seen` set.
void run_pass(const fs::path& home, const daemon::Emitter& emitter, const PassDeps& deps, double spend, std::int64_t now,
              std::int64_t idle, const fs::path& config_dir, const BurnThresholds& thresholds) {
  const CommandRunner& run = deps.notes.run;

  // 1. Every node row, archived ones included; without them nothing is judged.
  const fs::path root = home.has_parent_path() ? home.parent_path() : home;
  auto conn = backlog::read_connection(state_layout::place(root, "graph.json"));
  if (!conn) return;
  backlog::RowQuery query;
  query.include_archived = true;
  // The rows carry what is asked for here, and the same rows go on to `node_owner`. A step that
  // starts reading another field has to add it to this list.
  query.fields = std::vector<std::string>{"deferred_kind", "id",         "type",         "parent",        "project",
                                          "cwd",           "status",     "touched_at",   "sessions",      "pr_number",
                                          "completed_at",  "superseded_by", "deferred_at"};
  auto rows = backlog::query_rows(*conn, query, backlog::RowReadMode::Normal);
  // Going on without rows would leave `seen` empty, and the prune would then delete every state
  // file and close the tasks they name. That is why a failed query, like a failed connection, ends
  // the pass with nothing written, not even the tick row.
  if (!rows) return;

  // 2. The open execute sessions; a later row takes a session from an earlier.
  std::map<std::string, ScopedSession> scoped;
  for (const auto& row : *rows) {
    const std::string* status = str_at(row, "status");
    const std::string* id = str_at(row, "id");
    if (!status || ended_status(*status) || !id) continue;
    auto sessions = row.find("sessions");
    if (sessions == row.end() || !sessions->is_array() || sessions->empty()) continue;
    for (const auto& entry : *sessions) {
      const std::string* sid = str_at(entry, "session_id");
      if (!sid || !graph_store::is_open_phase_row(entry, "execute")) continue;
      ScopedSession s{unix_secs(entry, "started_at"), *id, std::nullopt};
      if (auto om = entry.find("observed_model"); om != entry.end() && om->is_object()) {
        const std::string* kind = str_at(*om, "kind");
        const std::string* model = str_at(*om, "model");
        // A model of some other kind, or one that is only blanks, is left out, so the notes see no
        // observed model instead of a doubtful one.
        if (kind && *kind == "observed" && model && !text::trim(*model).empty()) s.observed_model = *model;
      }
      scoped[*sid] = std::move(s);
    }
  }

  // 3. What the pass keeps of every node.
  std::unordered_map<std::string, NodeFacts> facts;
  // Ended nodes are kept as well, because the loop checks the status again: if an id occurs twice,
  // the last row's facts count, and they may say ended where an earlier row did not.
  for (const auto& row : *rows) {
    const std::string* id = str_at(row, "id");
    const std::string* status = str_at(row, "status");
    if (!id || !status) continue;
    NodeFacts f;
    f.status = *status;
    f.touched_at = unix_secs(row, "touched_at");
    if (auto pr = row.find("pr_number"); pr != row.end() && pr->is_number_integer()) {
      // The JSON library keeps unsigned and signed integers apart, so both are read; a negative
      // number is dropped instead of wrapping round to a huge one.
      if (pr->is_number_unsigned())
        f.pr_number = pr->get<std::uint64_t>();
      else if (pr->get<std::int64_t>() >= 0)
        f.pr_number = static_cast<std::uint64_t>(pr->get<std::int64_t>());
    }
    if (auto sessions = row.find("sessions"); sessions != row.end() && sessions->is_array())
      for (const auto& entry : *sessions) {
        const std::string* phase = str_at(entry, "phase");
        if (!phase || *phase != "execute") continue;
        // Keeps the smallest start: entries at 300, 100 and 200 give 100. An entry whose time
        // can't be read is passed over.
        if (auto t = unix_secs(entry, "started_at"); t && (!f.execute_start || *t < *f.execute_start))
          f.execute_start = t;
      }
    facts[*id] = std::move(f);
  }

  // 4. Live registry rows by session; the first row of a key wins.
  const fs::path registry = home / "registry.json";
  std::vector<std::string> notes_out;
  const auto live = spawn_gate::live_rows(registry, notes_out);
  // The pointers lead into `live`, so that vector has to stay alive and unchanged until the loop
  // is done.
  std::map<std::string, const state::RegistryEntry*> by_session;
  for (const auto& e : live) {
    const auto& key = e.harness_session_id ? e.harness_session_id : e.session_id;
    // emplace leaves a key that is already there alone, the reverse of the assignment into
    // `scoped`, where the later one replaces.
    if (key) by_session.emplace(*key, &e);
  }

  // 5. Each watched session, in session-id order.
  std::uint64_t acted = 0, notes = 0;
  bool held = false;
  // Shields state files from the prune. A session enters only after the registry, cwd and node
  // checks, so one that loses its live row loses its file in this same pass, and its streak starts
  // anew if it returns.
  std::set<std::string> seen;
  OwnerCache owners;
  for (const auto& [session, who] : scoped) {
    auto reg = by_session.find(session);
    if (reg == by_session.end() || reg->second->cwd.empty()) continue;
    auto fact = facts.find(who.node);
    // A node that ended in a later row is caught here even though an earlier row put its session
    // in scope.
    if (fact == facts.end() || ended_status(fact->second.status)) continue;
    seen.insert(session);
    const state::RegistryEntry& entry = *reg->second;
    const std::string& cwd = entry.cwd;

    // A session id that can't name a file has no path. It is then measured without a prior state
    // on each pass, and nothing is written for it.
    const auto path = state_path(home, session);
    const std::optional<BurnState> prior = read_prior(path);
    const BurnReading reading = measure(home, session, cwd, fact->second.touched_at, run);
    const BurnDecision decision = decide(prior, reading, now, idle, spend);

    // Each kind of decision brings the next state with it. It is copied out here because the
    // branches below and the notes still change it before it is written.
    BurnState state = std::visit([](const auto& d) { return d.state; }, decision);
    if (std::holds_alternative<Clear>(decision)) {
      // A task can be closed only with both its key and its cwd. With one of them missing nothing
      // is closed and the field that is set stays, while the streak below is reset in any case.
      if (state.task_key && state.task_cwd) {
        close_task(home, *state.task_key, *state.task_cwd, "progress");
        state.task_key.reset();
        state.task_cwd.reset();
      }
      state.attempts = 0;
      state.escalated = false;
    } else if (const auto* wake = std::get_if<Wake>(&decision)) {
      // Asked only when a wake is due, so sessions that hold, clear or escalate cost no listing
      // read.
      const bool busy = deps.busy(session);
      const std::string text = std::string(kNotice) + " node " + who.node + ": " + wake->reason +
                               ". Commit what the work produced, or move the node (jiv backlog note) so progress is "
                               "visible; a flat branch while spend climbs escalates to your operator.";
      const burn_watch::Wake sent = wake_with_text(session, text, busy, kLane, run);
      // Counted whether or not the mail was delivered, so a worker who can't be reached still
      // moves on towards the escalation.
      state.attempts += 1;
      state.last_wake_at = now;
      emitter.emit("burn_watch_wake", Json{{"session_id", session},
                                           {"node", who.node},
                                           {"attempts", state.attempts},
                                           {"delivered", sent.delivered},
                                           {"via", sent.leg},
                                           {"reason", wake->reason}});
      ++acted;
    } else if (const auto* esc = std::get_if<Escalate>(&decision)) {
      // The title is also the task's key. It names the node and not the session, so the cwd stored
      // beside it is needed to tell two checkouts of one node apart.
      const std::string title = "burning worker on " + who.node;
      const std::string text = "burn-watch: burning worker on " + who.node + ", session " + session + ": " +
                               esc->reason + " across " + std::to_string(state.attempts) +
                               " wakes. Resume it with `jiv agents resume " + session +
                               "`, stop it, or requeue the node; the fleet task closes itself when progress lands.";
      auto filed = fleet_task::file_once(provider_cap::questions_path(home), std::string(kLane), title, cwd, text,
                                         "jiv agents resume " + session, who.node);
      if (!filed) std::fprintf(stderr, "burn-watch: task refused: %s\n", filed.error().c_str());
      // Kept for the Clear branch and the prune, which close the task by these two values. The
      // `escalated` flag is not set here; it comes in the state that `decide` returned.
      state.task_key = title;
      state.task_cwd = cwd;
      emitter.emit("burn_watch_escalated", Json{{"session_id", session}, {"node", who.node}, {"reason", esc->reason}});
      ++acted;
    } else if (std::holds_alternative<Hold>(decision)) {
      // One holding session marks the tick row for the whole pass, even when others were woken.
      held = true;
    }

    // The notes' flags live across decisions; the decision does not keep them.
    state.escalation_noted = prior && prior->escalation_noted;
    state.first_edit_noted = prior && prior->first_edit_noted;
    NoteSubject subject;
    subject.session = session;
    subject.node = who.node;
    subject.started_at = who.started_at;
    subject.observed_model = who.observed_model;
    subject.cwd = cwd;
    subject.harness = entry.harness;
    subject.model = entry.model;
    subject.requested_model = entry.requested_model;
    subject.pr_number = fact->second.pr_number;
    subject.execute_start = fact->second.execute_start;
    // Runs only if a note asks for the owner, and the cache is shared by all sessions of the pass.
    // Apart from the copied node id it refers to locals of this function, so it must not be kept
    // beyond the pass.
    subject.owner_of = [&, node = who.node] { return node_owner(config_dir, registry, *rows, owners, node); };
    // The flag is tested first, so a note that went out is not even considered again. It is set
    // only when the call returns true; otherwise the next pass tries once more.
    if (!state.escalation_noted && capability_note(home, subject, thresholds, now, deps.notes)) {
      state.escalation_noted = true;
      ++notes;
    }
    if (!state.first_edit_noted && first_edit_note(home, subject, thresholds, now, deps.notes)) {
      state.first_edit_noted = true;
      ++notes;
    }
    // Written once, after the decision and both notes have had their say; an earlier write would
    // lose the note flags and send the notes again.
    if (path) write_state(*path, state);
  }

  // 6. Files of sessions no longer watched go, closing the task they filed.
  std::error_code ec;
  // A directory that does not exist sets the error code, and the loop does not run at all.
  for (fs::directory_iterator it(home / "burn-watch", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // ".json" itself is exactly five characters, so it counts as a state file with an empty
    // session id; a name such as notes.txt is left alone.
    if (!text::valid_utf8(name) || name.size() < 5 || !name.ends_with(".json")) continue;
    if (seen.contains(name.substr(0, name.size() - 5))) continue;
    // The task's key and cwd are read before the file goes, as they are needed to close it. A file
    // that can't be read or decoded has no task to close and is removed all the same.
    if (auto text = safe_read::read_regular(it->path(), kStateCap))
      if (auto st = decode_state(*text); st && st->task_key && st->task_cwd)
        close_task(home, *st->task_key, *st->task_cwd, "row left the open execute scope");
    // Has an error code of its own, since the loop stops when `ec` is set: one file that can't be
    // removed must not end the prune for the others.
    std::error_code rm;
    fs::remove(it->path(), rm);
  }

  // 7. The tick row.
  daemon_arms::journal_tick(paths::AgentsHome::at(home), "burn_watch", acted,
                            held ? std::optional<std::string>("holding") : std::nullopt,
                            "scope " + std::to_string(scoped.size()) + " sessions, escalation notes " +
                                std::to_string(notes),
                            kPeriod.count());
}

// The settings are read on every run, so a changed config file counts from the next pass on.
void run_arm(const daemon::Ctx& ctx) {
  std::error_code ec;
  fs::path config_dir = fs::current_path(ec);
  // With no current directory the settings are looked up with an empty path, and the run goes on.
  if (ec) config_dir.clear();
  if (!enabled(config_dir)) return;
  const std::int64_t idle = idle_threshold(config_dir);
  const double spend = spend_threshold(config_dir);
  const BurnThresholds thresholds = read_thresholds(config_dir);
  const fs::path home = ctx.home.path();
  const daemon::Emitter emitter{home / "events.jsonl", "daemon"};
  // A clock before the epoch passes time 0.
  const std::int64_t now = std::max<std::int64_t>(0, time_text::now_unix_ms() / 1000);
  run_pass(home, emitter, live_pass_deps(), spend, now, idle, config_dir, thresholds);
}

}  // namespace jiv::burn_watch::arm
