/*
 * Builds one board source by joining the journal's `blocked` events with node claims, graph
 * status, bus mail and a watchdog command. `read_blocked_children` drives it: journal rows shrink
 * to candidates, candidates become the children the mail scan looks for, and the candidates
 * without an answer leave as JSON rows. One deadline spans the whole read. Passing it at entry or
 * during the mail scan fails the read, while passing it before the watchdog call only leaves the
 * verdicts null. The bus and the watchdog are not touched when no candidate is left.
 */
#include "board/org/blocked.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "base/json_text/shared_line.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/budget/run.h"
#include "board/org/drivers.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/identity.h"

namespace jiv::org_board {

using json_text::Json;
namespace fs = std::filesystem;

namespace {

// A bus segment larger than this is not read: one runaway file must not hold
// the whole board in memory.
constexpr std::size_t kBusSegmentCap = 256u << 20;
// Stands unless the project's config gives an integer grace.
constexpr std::int64_t kDefaultGraceMinutes = 30;

// The pointer reaches into `obj` and is good only while that value lives unchanged. A missing key
// and a value of another type both give null, so callers treat a mistyped field as absent.
const std::string* text_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Lines at line feeds, a carriage return before the feed dropped; `f` answers
// false to stop, and the lines after are passed over.
template <class F>
void each_line(std::string_view text, F&& f) {
  // The inner walk has no way to stop early, so this flag turns the remaining calls into no-ops
  // once `f` has answered false.
  bool go = true;
  json_text::each_line(text, [&](std::string_view line) {
    if (!go) return;
    if (line.ends_with('\r')) line.remove_suffix(1);
    go = f(line);
  });
}

// Unset, empty and non-UTF-8 values all count as not set, which lets `bus_file_path` fall through
// to its next choice.
std::optional<std::string> env_text(const char* name) {
  auto v = env::var(name);
  if (!v || v->empty() || !text::valid_utf8(*v)) return std::nullopt;
  return v;
}

// Decides whether a message's `to` or `from` text means this child. The child's own session
// matches exactly, or as a handle when its id is one a harness is recognised for; the holder's
// session is matched as a handle without that condition.
bool names(const std::string& text, const BlockedChild& child) {
  if (text == child.session) return true;
  if (identity::harness_of_session_id(child.session) &&
      identity::session_handle_tier(text, child.session))
    return true;
  return child.holder_session && identity::session_handle_tier(text, *child.holder_session).has_value();
}

}  // namespace

Result<std::vector<BlockedRow>, std::string> read_blocked_rows(const fs::path& journal) {
  auto text = event_store::journal_text_checked(journal, event_store::EventQuery::of_types({"blocked"}));
  if (!text) return tl::make_unexpected("cannot read " + journal.string() + ": " + text.error().message());
  std::vector<BlockedRow> out;
  each_line(*text, [&](std::string_view line) {
    auto event = json_text::parse(line);
    // A broken line is passed over and the walk goes on; only a journal that cannot be read fails
    // the whole call.
    if (!event || !event->is_object()) return true;
    const std::string* type = text_field(*event, "type");
    const std::string* ts = text_field(*event, "ts");
    const std::string* run = text_field(*event, "run");
    // The type is compared again here, so the result holds `blocked` events alone whatever other
    // lines the text carries.
    if (!type || *type != "blocked" || !ts || !run) return true;
    BlockedRow row;
    row.ts = *ts;
    row.run = *run;
    if (const std::string* node = text_field(*event, "node")) row.node = *node;
    // A missing reason stays an empty string, while a missing node or evidence stays unset and
    // later becomes a JSON null.
    if (auto data = event->find("data"); data != event->end() && data->is_object()) {
      if (const std::string* reason = text_field(*data, "reason")) row.reason = *reason;
      if (const std::string* evidence = text_field(*data, "evidence")) row.evidence = *evidence;
    }
    out.push_back(std::move(row));
    return true;
  });
  return out;
}

std::vector<BlockedCandidate> resolve_blocked_child_candidates(const std::vector<BlockedRow>& rows,
                                                               const std::map<std::string, std::string>& claim_state,
                                                               const std::map<std::string, std::int64_t>& acquired_at,
                                                               const std::map<std::string, std::string>& node_status,
                                                               std::int64_t grace_minutes, std::int64_t now) {
  // The earliest event of each session; on a tie the first in journal order.
  std::map<std::string, const BlockedRow*> first;
  // The map holds pointers into `rows`, so `rows` must not change while it is in use. Stamps are
  // compared as text, which follows time as long as they share one format and offset.
  for (const auto& row : rows) {
    auto [it, fresh] = first.emplace(row.run, &row);
    if (!fresh && row.ts < it->second->ts) it->second = &row;
  }
  std::vector<BlockedCandidate> out;
  for (const auto& [session, row] : first) {
    // Only the earliest row of a session is judged: when it names no node the session drops out,
    // even if a later event names one.
    if (!row->node) continue;
    auto state = claim_state.find(*row->node);
    if (state == claim_state.end()) continue;
    // A node with no known status passes as open, so a graph that was not read hides nobody.
    if (auto status = node_status.find(*row->node);
        status != node_status.end() && (status->second == "done" || status->second == "superseded"))
      continue;
    if (state->second == "corrupted" || state->second == "stale") continue;
    const auto at = time_text::parse_rfc3339_unix(row->ts);
    if (at) {
      // Claims carry milliseconds and the event seconds, hence the division. It drops the
      // fraction, so a claim in the same second as the block is not later: 1767261600999 becomes
      // 1767261600 and an event at 1767261600 is kept, while 1767261660000 drops it.
      if (auto claimed = acquired_at.find(*row->node);
          claimed != acquired_at.end() && claimed->second / 1000 > static_cast<std::int64_t>(*at))
        continue;
    }
    // Whole minutes, cut down: 1799 seconds give 29 and miss a grace of 30, 1800 give 30 and pass.
    // A stamp that does not parse gets age 0, so any positive grace drops it.
    const std::int64_t age = at ? (now - static_cast<std::int64_t>(*at)) / 60 : 0;
    if (age < grace_minutes) continue;
    out.push_back({*row, age});
  }
  return out;
}

std::vector<fs::path> bus_segments_oldest_first(const fs::path& bus_file) {
  // A bare file name has an empty parent, which cannot be listed; the current directory stands for
  // it.
  const fs::path dir = bus_file.parent_path().empty() ? fs::path(".") : bus_file.parent_path();
  const std::string prefix = text::utf8_lossy(bus_file.filename().string()) + ".";
  std::vector<std::pair<std::uint32_t, fs::path>> rotated;
  std::error_code ec;
  // A directory that is missing or fails midway ends the loop through `ec` without throwing, and
  // the segments found so far are kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = text::utf8_lossy(it->path().filename().string());
    if (!name.starts_with(prefix)) continue;
    // Only a decimal suffix marks a generation: `messages.jsonl.10` gives 10, while `.old` and a
    // bare trailing dot are left out.
    if (auto n = text::parse_decimal<std::uint32_t>(std::string_view(name).substr(prefix.size())))
      rotated.emplace_back(*n, it->path());
  }
  // Sorted by number and not by name, so 10 comes before 2.
  std::stable_sort(rotated.begin(), rotated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& [n, p] : rotated) out.push_back(std::move(p));
  if (fs::exists(bus_file, ec) && !ec) out.push_back(bus_file);
  return out;
}

std::optional<std::map<std::string, bool>> mail_answered_since(const fs::path& bus_file,
                                                               const std::vector<BlockedChild>& children,
                                                               std::optional<BoardClock::time_point> deadline) {
  std::map<std::string, bool> answered;
  // Every child starts as false, so a missing bus yields a full map of unanswered sessions and not
  // an empty one.
  for (const auto& c : children) answered.emplace(c.session, false);
  bool cut = false;
  for (const auto& segment : bus_segments_oldest_first(bus_file)) {
    auto text = safe_read::read_regular(segment, kBusSegmentCap);
    // A segment that cannot be read is skipped, and the others still count.
    if (!text) continue;
    // The count starts anew with each segment, so the clock is first asked at a segment's 256th
    // line.
    size_t seen = 0;
    each_line(*text, [&](std::string_view line) {
      // The clock is asked every few hundred lines, not on each.
      if (deadline && (++seen % 256) == 0 && BoardClock::now() >= *deadline) {
        cut = true;
        return false;
      }
      auto msg = json_text::parse(line);
      if (!msg || !msg->is_object()) return true;
      const std::string* to = text_field(*msg, "to");
      const std::string* ts = text_field(*msg, "ts");
      if (!to || !ts) return true;
      const std::string* from = text_field(*msg, "from");
      // One message can answer several children, and an answer once set is not taken back. The
      // message must be strictly later than the block, compared as text. A message without a
      // `from` cannot be shown to come from the child, so it counts.
      for (const auto& c : children)
        if (*ts > c.blocked_at && names(*to, c) && !(from && names(*from, c))) answered[c.session] = true;
      return true;
    });
    // Answering false ends only the current segment's lines; this check keeps the next segment
    // from being opened.
    if (cut) return std::nullopt;
  }
  return answered;
}

std::vector<Json> filter_unanswered_by_mail(const std::vector<BlockedCandidate>& candidates,
                                            const std::map<std::string, bool>& answered,
                                            const std::map<std::string, std::string>& verdicts) {
  std::vector<Json> out;
  for (const auto& c : candidates) {
    // A session absent from `answered` is kept, the same as one marked false.
    if (auto a = answered.find(c.row.run); a != answered.end() && a->second) continue;
    // The dumped text follows the order in which the keys are set, and the test compares that text
    // literally.
    Json row = Json::object();
    row["id"] = c.row.node ? Json(*c.row.node) : Json(nullptr);
    row["session"] = c.row.run;
    row["reason"] = c.row.reason;
    row["evidence"] = c.row.evidence ? Json(*c.row.evidence) : Json(nullptr);
    row["age_minutes"] = c.age_minutes;
    auto v = verdicts.find(c.row.run);
    row["watchdog_verdict"] = v == verdicts.end() ? Json(nullptr) : Json(v->second);
    out.push_back(std::move(row));
  }
  return out;
}

fs::path bus_file_path() {
  if (auto dir = env_text("JIV_BUS_DIR")) return fs::path(*dir) / "messages.jsonl";
  if (auto root = env_text("JIV_INBOX_ROOT")) return fs::path(*root) / ".bus" / "messages.jsonl";
  const fs::path home = paths::AgentsHome::from_env().path();
  // The state directory is the parent of the agents home, the same rule by which
  // `read_blocked_children` finds `events.jsonl`; change both together.
  const fs::path state = home.has_parent_path() ? home.parent_path() : home;
  return state / "bus" / "messages.jsonl";
}

SourceRead read_blocked_children(const fs::path& project, const SourceRead& claims,
                                 const std::optional<std::vector<Json>>& graph_rows,
                                 std::optional<BoardClock::time_point> deadline, const std::string& not_read_text) {
  // Past this line `deadline` is known to hold a value, which the later `*deadline` relies on. The
  // `true` marks the failure as cut by time, unlike a journal error.
  if (!deadline || BoardClock::now() >= *deadline) return SourceRead::failed(not_read_text, true);
  const fs::path home = paths::AgentsHome::from_env().path();
  const fs::path journal = (home.has_parent_path() ? home.parent_path() : home) / "events.jsonl";
  auto rows = read_blocked_rows(journal);
  if (!rows) return SourceRead::failed(rows.error());

  std::map<std::string, std::string> claim_state, holder_session, node_status;
  std::map<std::string, std::int64_t> acquired_at;
  if (claims.value && claims.value->is_array()) {
    for (const auto& claim : *claims.value) {
      const std::string* key = text_field(claim, "key");
      // Claims on other things than nodes are skipped; `node:n1` is stored under `n1`, the form
      // the events and graph rows use.
      if (!key || !key->starts_with("node:")) continue;
      const std::string node = key->substr(5);
      const std::string* state = text_field(claim, "state");
      const std::string* session = text_field(claim, "session_id");
      // A claim without a text state is still recorded, since a node missing from this map counts
      // as unclaimed.
      claim_state[node] = state ? *state : "";
      holder_session[node] = session ? *session : "";
    }
    acquired_at = claim_acquired_at_by_node(*claims.value);
  }
  if (graph_rows)
    for (const auto& row : *graph_rows)
      if (const std::string* id = text_field(row, "id")) {
        const std::string* status = text_field(row, "status");
        node_status[*id] = status ? *status : "";
      }

  std::int64_t grace = kDefaultGraceMinutes;
  // A value that is no integer leaves the default in place: `"abc"` still means 30 minutes.
  if (auto v = agents_config::config_lookup(project, {"lead", "blocked_child_grace_minutes"}))
    if (auto n = v->as_integer()) grace = *n;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 is read as 0.
  const auto candidates =
      resolve_blocked_child_candidates(*rows, claim_state, acquired_at, node_status, grace, secs > 0 ? secs : 0);
  if (candidates.empty()) return SourceRead::read(Json::array());

  std::vector<BlockedChild> children;
  for (const auto& c : candidates) {
    BlockedChild child{c.row.run, std::nullopt, c.row.ts};
    // The holder may be another session than the one that blocked, and mail to either counts as an
    // answer.
    if (c.row.node && !holder_session.empty())
      if (auto h = holder_session.find(*c.row.node); h != holder_session.end()) child.holder_session = h->second;
    children.push_back(std::move(child));
  }
  auto answered = mail_answered_since(bus_file_path(), children, deadline);
  // A scan the deadline cut would show every child unanswered: not read instead.
  if (!answered) return SourceRead::failed(not_read_text, true);

  // The watchdog's verdicts, asked once for every child and holder session.
  std::vector<std::string> sessions;
  for (const auto& c : children) {
    // Keeps each session once, in first-seen order. With A held by S and B held by A the list is
    // A, S, B.
    for (const std::string* s : {&c.session, c.holder_session ? &*c.holder_session : nullptr})
      if (s && std::find(sessions.begin(), sessions.end(), *s) == sessions.end()) sessions.push_back(*s);
  }
  std::map<std::string, std::string> verdicts;
  // Verdicts are an extra: when time has run out the rows still go out, with null verdicts.
  if (BoardClock::now() < *deadline) {
    std::string list = "[]";
    try {
      // If the dump throws, the list stays `[]` and the command is run with that.
      list = Json(sessions).dump();
    } catch (const std::exception&) {
    }
    auto argv = budget::jiv_py_cmd();
    argv.insert(argv.end(), {"agents", "distress-verdicts", "--sessions", list});
    // The command gets only what is left of the shared deadline.
    const auto run = budget::run_json(std::move(argv), project, *deadline - BoardClock::now());
    if (run.value && run.value->is_object())
      for (const auto& c : children) {
        const Json& v = *run.value;
        auto it = v.find(c.session);
        // The holder's verdict is used only when the child's own session has no entry. An entry
        // that is not text blocks that fallback and leaves the verdict null.
        if (it == v.end() && c.holder_session) it = v.find(*c.holder_session);
        if (it != v.end() && it->is_string()) verdicts[c.session] = it->get<std::string>();
      }
  }
  return SourceRead::read(Json(filter_unanswered_by_mail(candidates, *answered, verdicts)));
}

}  // namespace jiv::org_board
