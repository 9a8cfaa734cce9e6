// The roster reading, the probe of one tied worker and the worked list.

#include "backlog/worked/worked.h"
#include "backlog/worked/internal/json_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/probes.h"
#include "drivers/claude/config_dirs.h"
#include "drivers/codex/codex_store.h"
#include "os/process_proof/process_proof.h"
#include "session/truth/truth_record.h"
#include "spawn/gate/lanes.h"

namespace jiv::backlog::worked {

namespace fs = std::filesystem;
using json_text::Json;
using detail::member;
using detail::string_at;

namespace {

// Upper bound on what tail_facts reads, so probing a worker costs no more for a huge transcript
// than for one of 256 KiB. A final line longer than this yields no facts at all.
constexpr std::size_t kTailWindow = 262'144;
// Activity at most this old counts as live and outweighs a missing process or pane.
constexpr double kFreshWindow = 1'200.0;

double now_seconds() {
  auto t = time_text::now().time_since_epoch();
  return std::chrono::duration<double>(t).count();
}

// Splits at Unicode blanks and rejoins with single spaces, so leading and trailing blanks vanish
// and a blank-only text becomes empty: "  a \n b " gives "a b".
std::string collapse_blanks(std::string_view s) {
  std::string out;
  for (auto w : text::unicode_words(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool finished_state(std::string_view s) { return s == "done" || s == "exited" || s == "killed" || s == "completed"; }

fs::path claude_projects() { return claude_roster::config_dir() / "projects"; }

// Whether the row's process or pane says the worker has ended.
bool death_evidence(const FleetRow& row) {
  // A pid number can be reused, so it is weighed only together with its recorded start time; a row
  // with a pid alone goes straight to the pane check.
  if (row.pid && row.pid_start_time) {
    // Zero and negative numbers name no single process and 1 is the init process, so none of them
    // can be a worker.
    if (*row.pid <= 1) return true;
    auto probe = claims::probe_pid(*row.pid);
    if (probe.kind == claims::PidProbe::Kind::Gone) return true;
    if (probe.kind == claims::PidProbe::Kind::Alive) {
      // A pid that now belongs to a process started at another time is another process.
      auto live = process_proof::process_start_time(static_cast<std::uint32_t>(*row.pid));
      // An unreadable start time gives no evidence, as a short process record would.
      if (live && !process_proof::same_start_time(*row.pid_start_time, *live)) return true;
    }
    // Alive as recorded, or access denied: the process gave no evidence; the pane may.
  }
  // Reached when the process gave no evidence of death. A pane answer other than Gone counts as no
  // evidence either.
  if (row.mux)
    return spawn_gate_lanes::mux_pane_alive(row.mux->first, row.mux->second) == spawn_gate_lanes::PaneLiveness::Gone;
  return false;
}

// Finds the transcript by session id. A claude row without a cwd, or a row of another harness,
// gets no path and is then judged by its state and death evidence alone.
std::optional<std::string> transcript_path(const FleetRow& row,
                                           const std::vector<claude_transcript_paths::Hit>& listing) {
  if (row.harness == "codex") {
    auto p = codex_store::codex_rollout_path(std::nullopt, row.session);
    if (p) return p->string();
    return std::nullopt;
  }
  if (row.harness == "claude" && !row.session.empty() && !row.cwd.empty()) {
    auto p = claude_transcript_paths::choose_from(listing, row.session);
    // The caller takes its listing once for many rows, so a transcript created since then is
    // missing from it. A miss therefore pays for a fresh listing before giving up.
    if (!p) p = claude_transcript_paths::choose_from(claude_transcript_paths::store_listing(claude_projects()), row.session);
    if (p) return p->string();
  }
  return std::nullopt;
}

}  // namespace

std::string_view reachability_word(Reachability r) {
  switch (r) {
    case Reachability::Reachable:
      return "reachable";
    case Reachability::Unknown:
      return "unknown";
    case Reachability::Unreachable:
      return "unreachable";
  }
  return "unknown";
}

// Sorts the notes into unmeasurable rows, tolerated advisories and errors, then indexes the rows.
// One error note is enough to refuse the whole roster, because a partial one would make nodes look
// free of workers.
RosterReading read_roster(const Fleet& fleet) {
  RosterReading out;
  std::map<std::string, std::vector<std::string>> unmeasurable;
  std::vector<std::string> errors;
  constexpr std::string_view kRow = "unmeasurable-row: ";
  for (const auto& note : fleet.notes) {
    // This test must precede the "roster advisory: " one below, since these notes can carry that
    // prefix as well and would be dropped there.
    if (auto at = note.find(kRow); at != std::string::npos) {
      std::optional<std::string> node, name;
      for (auto word : text::unicode_words(std::string_view(note).substr(at + kRow.size()))) {
        auto eq = word.find('=');
        // Both wanted keys are four letters long, so a word whose first '=' is not at index 4 is
        // skipped: "harness=codex" has it at 7, "node=n-3" at 4. Values end at a blank, so
        // "name=two words" yields "two".
        if (eq != 4) continue;
        auto key = word.substr(0, 4);
        if (key == "node") node = std::string(word.substr(5));
        if (key == "name") name = std::string(word.substr(5));
      }
      // A note without a node cannot be tied to the backlog and is dropped; a missing or empty
      // name still counts, under "unknown".
      if (node) unmeasurable[*node].push_back(name && !name->empty() ? *name : "unknown");
      continue;
    }
    if (note.find("falling back to registry-only view") != std::string::npos) continue;
    if (note.rfind("roster advisory: ", 0) == 0) continue;
    errors.push_back(note);
  }
  if (!errors.empty()) {
    out.error = errors.front();
    return out;
  }
  out.unmeasurable = std::move(unmeasurable);
  for (const auto& row : fleet.rows) {
    if (row.node) out.by_node[*row.node].push_back(row);
    // Two rows of one session leave the later one here, while by_node keeps both.
    out.by_session.insert_or_assign(row.session, row);
  }
  out.measurable = true;
  return out;
}

RosterReading read_roster() { return read_roster(fleet_rows()); }

std::optional<TailFacts> tail_facts(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  bool truncated = size > kTailWindow;
  off_t from = truncated ? static_cast<off_t>(size - kTailWindow) : 0;
  std::string chunk(kTailWindow, '\0');
  std::size_t got = 0;
  while (got < kTailWindow) {
    ssize_t n = ::pread(fd, chunk.data() + got, kTailWindow - got, from + static_cast<off_t>(got));
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  chunk.resize(got);
  std::string_view body = chunk;
  if (truncated) {
    // The first line of a window cut from the middle of a file is partial.
    auto nl = body.find('\n');
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
  }
  std::string decoded = text::utf8_lossy(body);
  TailFacts facts;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Parsing without exceptions lets blank, non-JSON and half-written lines be skipped, leaving
    // the facts of earlier lines in place.
    auto doc = Json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    const Json* message = member(doc, "message");
    if (const auto* type = string_at(doc, "type"); type && *type == "response_item") {
      const Json* payload = member(doc, "payload");
      if (payload && payload->is_object()) {
        const auto* ptype = string_at(*payload, "type");
        if (ptype && *ptype == "message") message = payload;
      }
    }
    // Taken before the message check, so a stamped line without a message still advances the time.
    // A stamp that fails to parse keeps the previous one, and the last stamp in file order wins,
    // even if it is not the newest.
    if (const auto* ts = string_at(doc, "timestamp")) {
      if (auto t = time_text::parse_rfc3339(*ts))
        facts.last_timestamp = std::chrono::duration<double>(t->time_since_epoch()).count();
    }
    if (!message) continue;
    const auto* role = string_at(*message, "role");
    if (!role) continue;
    facts.last_role = *role;
    std::vector<std::string> texts;
    const Json* content = member(*message, "content");
    if (content && content->is_string()) {
      texts.push_back(content->get<std::string>());
    } else if (content && content->is_array()) {
      for (const auto& item : *content) {
        const auto* t = string_at(item, "type");
        const auto* s = string_at(item, "text");
        if (t && s && (*t == "text" || *t == "input_text" || *t == "output_text")) texts.push_back(*s);
      }
    }
    if (texts.empty())
      if (const auto* s = string_at(doc, "text")) texts.push_back(*s);
    std::string joined;
    for (const auto& t : texts) {
      if (!joined.empty()) joined += ' ';
      joined += t;
    }
    facts.last_text = collapse_blanks(joined);
  }
  return facts;
}

// With no transcript, the death evidence and the state decide. Otherwise the age of the last
// stamped line does, corrected by a later stop and by what the assistant last said.
Reachability worker_reachability(const FleetRow& row, const std::vector<claude_transcript_paths::Hit>& listing,
                                 double now) {
  std::optional<TailFacts> facts;
  if (auto path = transcript_path(row, listing)) facts = tail_facts(*path);
  bool dead = death_evidence(row);
  std::optional<std::int64_t> stop;
  if (row.stopped_at) {
    std::string s = *row.stopped_at;
    // Rewrites the 'Z' suffix as "+00:00" before parsing. The inserted text holds no 'Z', so the
    // loop ends. A stop time that still fails to parse is ignored.
    for (std::size_t at; (at = s.find('Z')) != std::string::npos;) s.replace(at, 1, "+00:00");
    if (auto t = time_text::parse_rfc3339(s))
      stop = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  }
  if (!facts) {
    if (dead || finished_state(row.state)) return Reachability::Unreachable;
    if (row.state == "working" || row.state == "watching" || row.state == "your-move") return Reachability::Reachable;
    return Reachability::Unknown;
  }
  if (!facts->last_timestamp) return dead ? Reachability::Unreachable : Reachability::Unknown;
  double t = *facts->last_timestamp;
  // A stamp ahead of now is clamped to age 0 and so counts as fresh.
  double age = std::max(0.0, now - t);
  bool evidence = dead && age > kFreshWindow;
  // A stop at or after the last line wins even over fresh activity. A line written after the stop
  // means the session went on, and the stop is disregarded.
  if (stop && static_cast<double>(*stop) >= t) evidence = true;
  if (!evidence && age > kFreshWindow && finished_state(row.state)) evidence = true;
  if (evidence) return Reachability::Unreachable;
  if (facts->last_role == std::optional<std::string>("assistant")) {
    // A promise or an API error as the assistant's last word makes the worker doubtful, so even a
    // fresh transcript gives Unknown. Evidence of death was settled above and is not softened
    // here.
    auto signal = session_truth::Signal::of(facts->last_text);
    if (signal == session_truth::Signal::Promise || signal == session_truth::Signal::ApiError)
      return Reachability::Unknown;
  }
  // Silence alone proves nothing: an old transcript without other evidence is Unknown, not
  // Unreachable.
  return age <= kFreshWindow ? Reachability::Reachable : Reachability::Unknown;
}

Reachability worker_reachability(const FleetRow& row, const std::vector<claude_transcript_paths::Hit>& listing) {
  return worker_reachability(row, listing, now_seconds());
}

void admit(std::vector<std::string>& labels, const std::string& name, Reachability r) {
  std::string label =
      r == Reachability::Reachable ? name : fmt::format("{} (unmeasurable: no positive liveness evidence)", name);
  if (name.empty() || label.empty()) return;
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
}

bool is_open_phase_row(const Json& s, std::string_view phase) {
  const auto* p = string_at(s, "phase");
  if (!p || *p != phase) return false;
  for (const char* k : {"harness", "session_id", "started_at"}) {
    const auto* v = string_at(s, k);
    if (!v || text::trim(*v, text::Blanks::Unicode).empty()) return false;
  }
  const Json* ended = member(s, "ended_at");
  return !ended || ended->is_null();
}

// Ties workers to a node in two passes, open session rows first and fleet attribution second, then
// adds the names that have no session id. Labels keep that order.
Result<WorkedList, std::string> live_worked_node_ids(const std::vector<Json>& rows, std::optional<double> now) {
  auto closed = [](const Json& row) {
    const auto* st = string_at(row, "status");
    return st && (*st == "done" || *st == "superseded");
  };
  WorkedList out;
  // Also true for an empty list. Closed rows thus never cost a roster reading or fail on its
  // error.
  if (std::all_of(rows.begin(), rows.end(), closed)) return out;
  auto roster = read_roster();
  if (!roster.measurable) return tl::unexpected(roster.error);
  const auto listing = claude_transcript_paths::store_listing(claude_projects());
  const double at = now ? *now : now_seconds();
  for (const auto& row : rows) {
    if (closed(row)) continue;
    const auto* id = string_at(row, "id");
    if (!id || id->empty()) continue;
    // Ship rows neither open nor close a session.
    std::vector<const Json*> sessions;
    // Rows kept here have a string session_id and phase, which the at() and get_ref() calls below
    // rely on.
    if (const Json* list = member(row, "sessions"); list && list->is_array())
      for (const auto& s : *list) {
        const auto* sid = string_at(s, "session_id");
        const auto* phase = string_at(s, "phase");
        if (sid && phase && *phase != "ship") sessions.push_back(&s);
      }
    std::set<std::string> open, ended;
    for (const Json* s : sessions) {
      const auto& sid = s->at("session_id").get_ref<const std::string&>();
      // Passing the row's own phase makes the phase comparison succeed, leaving harness, session
      // id, start and end to decide.
      const auto& phase = s->at("phase").get_ref<const std::string&>();
      (is_open_phase_row(*s, phase) ? open : ended).insert(sid);
    }
    // One open row outweighs the ended rows of the same session.
    for (const auto& sid : open) ended.erase(sid);
    std::vector<std::string> labels;
    for (const Json* s : sessions) {
      const auto& phase = s->at("phase").get_ref<const std::string&>();
      if (!is_open_phase_row(*s, phase)) continue;
      auto it = roster.by_session.find(s->at("session_id").get<std::string>());
      if (it == roster.by_session.end()) continue;
      auto r = worker_reachability(it->second, listing, at);
      if (r != Reachability::Unreachable) admit(labels, it->second.name, r);
    }
    if (auto it = roster.by_node.find(*id); it != roster.by_node.end())
      for (const auto& f : it->second) {
        // Attribution alone does not revive a worker whose session rows on this node have all
        // closed.
        if (ended.count(f.session)) continue;
        auto r = worker_reachability(f, listing, at);
        if (r != Reachability::Unreachable) admit(labels, f.name, r);
      }
    if (auto it = roster.unmeasurable.find(*id); it != roster.unmeasurable.end())
      for (const auto& name : it->second) {
        auto label = fmt::format("{} (unmeasurable: no harness session id)", name);
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
      }
    if (!labels.empty()) out.push_back({*id, std::move(labels)});
  }
  return out;
}

// Uses fleet attribution alone, without session rows, and leaves out Unknown workers, so it can
// name a worker that live_worked_node_ids skips.
Result<std::map<std::string, std::vector<std::string>>, std::string> reachable_workers_by_node(
    std::optional<double> now) {
  auto roster = read_roster();
  if (!roster.measurable) return tl::unexpected(roster.error);
  const auto listing = claude_transcript_paths::store_listing(claude_projects());
  const double at = now ? *now : now_seconds();
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [node, fleet] : roster.by_node) {
    std::vector<std::string> names;
    for (const auto& f : fleet)
      if (worker_reachability(f, listing, at) == Reachability::Reachable) names.push_back(f.name);
    if (!names.empty()) out.emplace(node, std::move(names));
  }
  return out;
}

}  // namespace jiv::backlog::worked
