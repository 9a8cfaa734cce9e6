/*
 * Reads the registry document and turns each of its entries into a typed agent row, sorted by
 * name. Fields are read leniently: a missing key or a value of the wrong type leaves the field
 * unset, and the rest of the row is kept. Liveness, work state and attach id are worked out from
 * several fields together, with the caller's clock deciding which reports still count. Liveness
 * may also probe the process, and the attach id depends on the resolved harness forms, so the same
 * text can give different rows at different times.
 */
#include "mux/rows/registry_rows.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <map>

#include "backlog/org_titles/org_titles.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "mux/rows/overrides.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"
#include "registry/state/registry_read.h"

namespace jiv::agents_view {

namespace fs = std::filesystem;
using Json = json_text::Json;

namespace {

// Null for a missing key and also when the value is not an object, so nested lookups need no type
// checks of their own. A key holding JSON null still counts as present.
const Json* member(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

bool has(const Json& o, std::string_view key) { return member(o, key) != nullptr; }

std::optional<std::string> text_of(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> nonempty_of(const Json* v) {
  auto t = text_of(v);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

// Key `a` decides whenever the row has it, whatever its value.
const Json* first_key(const Json& o, std::string_view a, std::string_view b) {
  if (const Json* v = member(o, a)) return v;
  return member(o, b);
}

std::optional<uint64_t> unsigned_of(const Json* v) {
  // Negative numbers and fractions give none; they are not converted.
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

std::optional<uint64_t> time_of(const Json* v) {
  auto t = text_of(v);
  return t ? time_text::rfc3339_like_to_secs(*t) : std::nullopt;
}

bool not_null(const Json* v) { return v && !v->is_null(); }

constexpr uint64_t kMaxProbedPid = 2'147'483'647;

std::optional<uint32_t> probeable(std::optional<uint64_t> pid) {
  // Pid 0 would address the caller's own process group and pid 1 is the init process, so neither
  // can stand for an agent. Anything above the limit would turn negative in a 32-bit pid_t, which
  // kill treats as a group.
  if (!pid || *pid < 2 || *pid > kMaxProbedPid) return std::nullopt;
  return static_cast<uint32_t>(*pid);
}

// Signal 0 delivers nothing and only checks the target. EPERM means that the process exists but
// belongs to someone else.
bool process_exists(uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// With a recorded start time the pid must still carry it: a reused pid is the
// recorded process's death, not its life.
bool confirmed_dead(uint32_t pid, std::optional<uint64_t> start) {
  if (start && process_proof::pid_recycled(pid, start)) return true;
  return process_proof::pid_confirmed_dead(pid);
}

bool terminal_status(const std::optional<std::string>& status) {
  return status && (*status == "exited" || *status == "permanent-dead" || *status == "permanent_dead");
}

// Only failed, orphaned and terminal statuses are questioned; any other status, or none, gives
// Alive without a probe. Dead needs proof wherever the row names something to check, and
// Unmeasured covers the gap between.
Liveness derived_liveness(const Json& row) {
  auto status = text_of(member(row, "status"));
  auto pid_value = unsigned_of(member(row, "pid"));
  auto pid = probeable(pid_value);
  auto start = unsigned_of(member(row, "pid_start_time"));
  if (status && (*status == "failed" || *status == "orphaned")) {
    if (!pid) return Liveness::Unmeasured;
    // With a start time the process must be the recorded one; without it, any process holding the
    // pid counts.
    bool alive = start ? process_proof::pid_is_ours(*pid, start) : process_exists(*pid);
    // A zombie still answers the existence check, so it is ruled out separately and goes on to the
    // death check.
    if (alive && !census::pid_is_zombie(*pid)) return Liveness::Alive;
    return confirmed_dead(*pid, start) ? Liveness::Dead : Liveness::Unmeasured;
  }
  if (terminal_status(status)) {
    // Uses the raw pid, not the probeable one: an exited row with pid 1 has an identity but cannot
    // be confirmed, so it is Unmeasured. With neither a short id nor a pid there is nothing left
    // to check and the status is believed.
    bool identity = nonempty_of(member(row, "short_id")).has_value() || pid_value.has_value();
    if (!identity) return Liveness::Dead;
    bool confirmed = pid && confirmed_dead(*pid, start);
    return confirmed ? Liveness::Dead : Liveness::Unmeasured;
  }
  return Liveness::Alive;
}

Liveness liveness_of(const Json& row, uint64_t now, bool exited) {
  Liveness derived = derived_liveness(row);
  auto word = text_of(member(row, "liveness"));
  auto measured = time_of(member(row, "liveness_measured_at"));
  // A recorded measurement overrides the derived answer for 120 seconds: at now = 1000, a stamp of
  // 880 counts and 879 does not. Stamps from the future are refused first, which also keeps the
  // unsigned subtraction from wrapping.
  if (measured && *measured <= now && now - *measured <= 120 && word) {
    if (*word == "alive") return Liveness::Alive;
    if (*word == "dead") return Liveness::Dead;
    if (*word == "unmeasured") return Liveness::Unmeasured;
    return derived;
  }
  // An old "dead" is still believed for an exited row without a pid, where no probe could ever
  // settle the question.
  if (exited && !unsigned_of(member(row, "pid")) && word && *word == "dead" && derived == Liveness::Unmeasured)
    return Liveness::Dead;
  return derived;
}

// A report without a ttl never expires, while one with a ttl but no readable stamp is stale. With
// ttl_ms = 5000, a report 5 seconds old is fresh and one 6 seconds old is not.
bool fresh(const Json& report, std::string_view stamp_key, uint64_t now) {
  auto ttl = unsigned_of(member(report, "ttl_ms"));
  if (!ttl) return true;
  auto stamp = time_of(member(report, stamp_key));
  if (!stamp) return false;
  // A stamp ahead of the clock counts as age 0, and the conversion to milliseconds saturates
  // instead of overflowing.
  uint64_t age = *stamp > now ? 0 : now - *stamp;
  uint64_t ms = age > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max() : age * 1000;
  return ms <= *ttl;
}

void work_state(const Json& row, uint64_t now, RegistryAgent& a) {
  if (const Json* leg = member(row, "inside_leg"); not_null(leg)) {
    // A stale inside report still rules out the screen: the state stays unset instead of falling
    // back to the weaker source below.
    if (!fresh(*leg, "received_at", now)) return;
    auto word = text_of(member(*leg, "state"));
    if (word == "done")
      a.state = WorkState::Done;
    else if (word == "working")
      a.state = WorkState::Working;
    else if (word == "blocked")
      a.state = WorkState::Blocked;
    // The reason is kept even when the state word is not one of the three known ones.
    a.state_reason = text_of(member(*leg, "reason"));
    return;
  }
  const Json* screen = member(row, "screen_state");
  if (!not_null(screen) || !fresh(*screen, "at", now)) return;
  // The screen can only report working or blocked; any other word, "done" included, leaves both
  // state and reason unset.
  auto word = text_of(member(*screen, "state"));
  if (word == "working")
    a.state = WorkState::Working;
  else if (word == "blocked")
    a.state = WorkState::Blocked;
  else
    return;
  a.state_reason = text_of(member(*screen, "rule"));
  // A prompt is attached only to a blocked row, and one that does not read cleanly is dropped
  // without affecting the state.
  if (a.state == WorkState::Blocked)
    if (const Json* ans = member(*screen, "answerable"); not_null(ans))
      if (auto p = proto::records::read<proto::AnswerablePrompt>(*ans, proto::records::Form::value)) a.answerable = *p;
}

// Checks at most the first eight characters; the caller has already made sure that there are more.
bool hex8(std::string_view s) {
  for (char c : s.substr(0, 8))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<std::string> attach_id_of(const Json& row, const Json* harness) {
  auto host_mode = text_of(member(row, "host_mode"));
  bool no_mux = !not_null(member(row, "mux"));
  bool interactive = host_mode == "interactive";
  auto hname = text_of(harness);
  std::optional<AttachForm> form;
  if (hname) form = declared_form(FormKind::Attach, *hname);
  // For harnesses attached by short id, a full id is cut to its head and lower-cased:
  // "1A2B3C4D-77" gives "1a2b3c4d". Any other value is passed on as written.
  if (form && form->id_kind == AttachIdKind::ShortId) {
    auto s = nonempty_of(first_key(row, "short_id", "claude_short_id"));
    if (!s) return std::nullopt;
    if (s->size() > 8 && s->find('-') == 8 && hex8(*s)) {
      std::string head = s->substr(0, 8);
      for (char& c : head)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      return head;
    }
    return s;
  }
  if (form) {
    // A form that takes another kind of id applies only to an interactive row with no short id and
    // no mux binding; otherwise there is no attach id, even if a session id is recorded.
    bool host = interactive && !nonempty_of(member(row, "short_id")) && no_mux;
    return host ? nonempty_of(member(row, "harness_session_id")) : std::nullopt;
  }
  // Without a usable attach form, only an interactive "pi" row outside a mux still gets its
  // session id.
  bool pi = hname == "pi" && interactive && no_mux;
  return pi ? nonempty_of(member(row, "harness_session_id")) : std::nullopt;
}

std::optional<uint64_t> newest(std::initializer_list<std::optional<uint64_t>> times) {
  std::optional<uint64_t> out;
  for (const auto& t : times)
    if (t && (!out || *t > *out)) out = t;
  return out;
}

RegistryAgent read_row(const Json& row, uint64_t now, const std::map<std::string, std::string>& titles,
                       uint64_t& unreadable) {
  RegistryAgent a;
  // The caller has checked that the name is a string, so this lookup cannot throw.
  a.name = row.at("name").get<std::string>();
  a.cwd = text_of(member(row, "cwd")).value_or("");
  const Json* harness = first_key(row, "harness", "provider");
  a.harness = nonempty_of(harness);
  // An observed model key decides even when it is null or empty; the configured model is used only
  // when that key is absent.
  if (const Json* obs = member(row, "observed_model"); obs && has(*obs, "model"))
    a.model = nonempty_of(member(*obs, "model"));
  else
    a.model = nonempty_of(member(row, "model"));
  a.route = nonempty_of(member(row, "route"));
  // `provider` means the route only when `harness` is present too. Otherwise it has already been
  // read above as the harness name.
  if (!a.route && has(row, "harness")) a.route = nonempty_of(member(row, "provider"));
  a.jiv_id = nonempty_of(first_key(row, "jiv_id", "session_id"));
  a.harness_session_id = nonempty_of(member(row, "harness_session_id"));
  if (const Json* preds = member(row, "predecessor_session_ids"); preds && preds->is_array())
    for (const auto& p : *preds)
      if (p.is_string() && !p.get_ref<const std::string&>().empty())
        a.predecessor_session_ids.push_back(p.get<std::string>());
  a.forked_from_session_id = nonempty_of(member(row, "forked_from_session_id"));
  a.related_session_id = nonempty_of(member(row, "related_session_id"));
  a.exited = terminal_status(text_of(member(row, "status")));
  a.bus_only = text_of(member(row, "delivery_policy")) == "bus-only";
  work_state(row, now, a);
  if (const Json* mux = member(row, "mux"); not_null(mux)) {
    auto session = text_of(member(*mux, "session"));
    auto pane = unsigned_of(member(*mux, "pane_id"));
    // A mux value that cannot be read leaves the row without a binding but keeps the row, so the
    // unreadable count is not a count of dropped rows.
    if (mux->is_object() && session && pane)
      a.mux = MuxBinding{*session, *pane};
    else
      ++unreadable;
  }
  a.attach_id = attach_id_of(row, harness);
  a.short_id = nonempty_of(first_key(row, "short_id", "claude_short_id"));
  auto hname = text_of(harness);
  if (hname == "claude") {
    a.claude_session_uuid = nonempty_of(first_key(row, "harness_session_id", "claude_session_uuid"));
  } else if (auto log = text_of(member(row, "log_path"));
             log && log->starts_with("/") && log->size() >= 6 && log->ends_with(".jsonl")) {
    a.log_path = log;
  }
  const Json* leg = member(row, "inside_leg");
  const Json* screen = member(row, "screen_state");
  // The latest of up to four stamps; those missing or unreadable are ignored, and with none at all
  // the field stays unset.
  a.last_activity_at =
      newest({time_of(member(row, "last_message_at")), leg ? time_of(member(*leg, "received_at")) : std::nullopt,
              screen ? time_of(member(*screen, "at")) : std::nullopt, time_of(member(row, "exited_at"))});
  if (auto level = unsigned_of(member(row, "role_level"))) a.role_level = static_cast<uint32_t>(*level);
  a.role_scope = nonempty_of(member(row, "role_scope"));
  if (a.role_scope) {
    // The scope is trimmed for the title lookup only; the row keeps it as written.
    auto it = titles.find(std::string(text::trim(*a.role_scope, text::Blanks::Unicode)));
    if (it != titles.end()) a.team_title = it->second;
  }
  // The owner recorded in the provenance comes first, and the flat key is used only when that
  // gives no session id.
  if (const Json* prov = member(row, "spawn_provenance"))
    if (const Json* owner = member(*prov, "owner")) a.spawned_by_session = nonempty_of(member(*owner, "session_id"));
  if (!a.spawned_by_session) a.spawned_by_session = nonempty_of(member(row, "spawned_by_session"));
  a.lineage_kind = nonempty_of(member(row, "lineage_kind"));
  a.lineage_reason = nonempty_of(member(row, "lineage_reason"));
  a.liveness = liveness_of(row, now, a.exited);
  a.liveness_measured_at = time_of(member(row, "liveness_measured_at"));
  // Values that do not fit the 8-bit field are dropped, since the cast would turn 256 into 0.
  if (auto pct = unsigned_of(member(row, "context_used_pct")); pct && *pct < 256)
    a.context_used_pct = static_cast<uint8_t>(*pct);
  auto used = unsigned_of(member(row, "context_used_tokens"));
  auto window = unsigned_of(member(row, "context_window_tokens"));
  // Token counts are stored only as a pair, so a use figure never appears without its window.
  if (used && window) a.context_tokens = std::make_pair(*used, *window);
  a.context_measured_at = time_of(member(row, "context_measured_at"));
  auto calls = unsigned_of(member(row, "tool_calls"));
  auto errors = unsigned_of(member(row, "tool_errors"));
  if (calls && errors) a.tool_counts = std::make_pair(*calls, *errors);
  a.created_at = time_of(member(row, "created_at"));
  if (auto unread = unsigned_of(member(row, "mail_unread")); unread && *unread <= 0xFFFFFFFFull)
    a.mail_unread = static_cast<uint32_t>(*unread);
  a.node = nonempty_of(member(row, "node"));
  a.harness_title = text_of(member(row, "harness_title"));
  a.route_provider_id = nonempty_of(member(row, "route_provider_id"));
  return a;
}

}  // namespace

std::string_view liveness_name(Liveness l) {
  switch (l) {
    case Liveness::Alive:
      return "Alive";
    case Liveness::Dead:
      return "Dead";
    case Liveness::Unmeasured:
      return "Unmeasured";
  }
  return "Unmeasured";
}

fs::path registry_path() {
  if (auto home = env::nonempty("JIV_AGENTS_HOME")) return fs::path(*home) / "registry.json";
  return paths::AgentsHome::home_fallback().registry_json();
}

Result<std::string, std::string> registry_text() {
  auto text = registry_read::registry_text(registry_path());
  // Callers get the message text alone, not the error value it came from.
  if (!text) return Err(text.error().message());
  return std::move(*text);
}

std::optional<CountedRows> derive_rows_counted(std::string_view text, uint64_t now) {
  auto doc = json_text::parse(text);
  if (!doc) return std::nullopt;
  // `agents` decides whenever it is present: if it is not an array the result is none, even if
  // `entries` holds a usable list.
  const Json* list = has(*doc, "agents") ? member(*doc, "agents") : member(*doc, "entries");
  if (!list || !list->is_array()) return std::nullopt;
  CountedRows out;
  out.rows.reserve(list->size());
  // The titles sit beside the registry and are read again on every call, so a renamed team shows
  // up without a registry change.
  auto titles = org_titles::titles(registry_path().parent_path() / "team_names.json");
  for (const auto& row : *list) {
    // Without a name there is no row to show, so the entry is counted and skipped.
    if (!row.is_object() || !text_of(member(row, "name"))) {
      ++out.unreadable;
      continue;
    }
    out.rows.push_back(read_row(row, now, titles, out.unreadable));
  }
  // The stable sort keeps entries that share a name in document order, so the same text gives the
  // same order each cycle and does not look like a change.
  std::stable_sort(out.rows.begin(), out.rows.end(),
                   [](const RegistryAgent& a, const RegistryAgent& b) { return a.name < b.name; });
  return out;
}

}  // namespace jiv::agents_view
