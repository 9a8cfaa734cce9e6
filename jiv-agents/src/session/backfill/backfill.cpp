/*
 * Recovers missing start and end times of a graph's session records from the transcripts of the
 * sessions they name. run reads the rows and gives them to Pass, which finds each record's
 * transcript, looks in it for the call that began the record's phase and turns its place among the
 * rows into times. Pass gathers these as fills and counters without writing; the fills reach the
 * graph under --apply, together with ship ends that phase_close plans from the rows alone. A dry
 * run therefore reports the same filled counts as a real one.
 */
#include "session/backfill/backfill.h"

#include <chrono>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/codex/codex_store.h"
#include "evidence/provenance/turns.h"
#include "gc/inventory/harness_store_index.h"
#include "gc/phase_close/phase_close.h"
#include "graph/api/typed_api.h"

namespace jiv::session_backfill {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// One day without a change. From then on a transcript counts as finished, and Pass::record may
// take its last row as the end of a phase that nothing followed.
constexpr std::int64_t kStaleSecs = 86400;
// A transcript is read up to here; what lies beyond counts as not read (its
// lines give no entries), so one huge file cannot hold the verb for long.
constexpr std::uint64_t kTranscriptCap = 256ull * 1024 * 1024;

using Counters = std::map<std::string, std::map<std::string, std::uint64_t>>;

// Phases outside the known set are counted together under "other", which keeps the report's keys
// bounded whatever the records hold. A counter comes into being at its first bump.
void bump(Counters& c, const std::string& phase, const char* counter) {
  static const std::set<std::string> known = {"ship", "think", "review", "execute", "blueprint"};
  ++c[known.count(phase) ? phase : "other"][counter];
}

// Missing, of another type and empty all read as absent, so a record with an empty started_at is
// treated as one without a start.
std::optional<std::string> usable(const Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string str_or_empty(const Json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Applied both when rollouts are filed by id and when a record's id is looked up, so the two match
// whatever their case. Bytes outside A to Z stay as they are.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Takes the leading run of lowercase letters and hyphens: "ship x" gives "ship", "ship-it" stays
// whole and so names no phase, and "Ship" gives an empty token.
std::string verb_token(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || s[n] == '-')) ++n;
  return std::string(s.substr(0, n));
}

// Folds aliases into the phase that records carry: pr into ship, do and target into execute. Any
// other verb has no phase, and its call is ignored.
std::optional<std::string> phase_of(const std::string& verb) {
  if (verb == "ship" || verb == "pr") return "ship";
  if (verb == "execute" || verb == "do" || verb == "target") return "execute";
  if (verb == "review" || verb == "think" || verb == "blueprint") return verb;
  return std::nullopt;
}

std::optional<Invocation> make(const std::string& verb, std::string args) {
  auto phase = phase_of(verb);
  if (!phase) return std::nullopt;
  return Invocation{*phase, std::move(args)};
}

// The rest is handed on with its leading space; mentions does not mind, since a space is a word
// boundary.
std::optional<Invocation> split_call(std::string_view r) {
  std::string verb = verb_token(r);
  return make(verb, std::string(r.substr(verb.size())));
}

// The call must open the text, apart from white space, so a command quoted in the middle of a
// sentence is not taken for a call. Both prefixes are five bytes long, hence the one substr.
std::optional<Invocation> leading_verb(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
    ++i;
  s = s.substr(i);
  if (s.size() >= 5 && (s.starts_with("/jiv:") || s.starts_with("$jiv:"))) return split_call(s.substr(5));
  return std::nullopt;
}

// Knows three row shapes: a user row with string content, a response_item whose payload has the
// role user, and an assistant row that uses the Skill tool. A row that fits none of them, or whose
// verb has no phase, gives nothing.
std::optional<Invocation> invocation_of(const Json& row) {
  const std::string type = str_or_empty(row, "type");
  if (type == "user") {
    auto m = row.find("message");
    if (m == row.end() || !m->is_object()) return std::nullopt;
    auto c = m->find("content");
    if (c == m->end() || !c->is_string()) return std::nullopt;
    const std::string& s = c->get_ref<const std::string&>();
    constexpr std::string_view kMarker = "<command-name>/jiv:";
    // The marker may stand anywhere in the text, and once found it decides alone: leading_verb is
    // not tried, even if the verb is unknown. The verb ends by itself at the "<" of the closing
    // tag.
    if (auto at = s.find(kMarker); at != std::string::npos) {
      std::string verb = verb_token(std::string_view(s).substr(at + kMarker.size()));
      std::string args;
      // The arguments stay empty when either tag is missing; the call still counts, but it then
      // names no node.
      if (auto open = s.find("<command-args>"); open != std::string::npos) {
        const std::size_t from = open + std::string_view("<command-args>").size();
        if (auto close = s.find("</command-args>", from); close != std::string::npos) args = s.substr(from, close - from);
      }
      return make(verb, std::move(args));
    }
    return leading_verb(s);
  }
  if (type == "response_item") {
    auto p = row.find("payload");
    if (p == row.end() || !p->is_object() || str_or_empty(*p, "role") != "user") return std::nullopt;
    auto c = p->find("content");
    if (c == p->end() || !c->is_array()) return std::nullopt;
    // The first element with text decides, whether or not it opens with a call; later elements are
    // not looked at.
    for (const auto& el : *c)
      if (el.is_object())
        if (auto t = el.find("text"); t != el.end() && t->is_string()) return leading_verb(t->get_ref<const std::string&>());
    return std::nullopt;
  }
  if (type == "assistant") {
    auto m = row.find("message");
    if (m == row.end() || !m->is_object()) return std::nullopt;
    auto c = m->find("content");
    if (c == m->end() || !c->is_array()) return std::nullopt;
    // Other tools and skills of other families are passed over. The first skill whose name begins
    // with "jiv:" ends the search, even when its verb has no phase.
    for (const auto& b : *c) {
      if (!b.is_object() || str_or_empty(b, "type") != "tool_use" || str_or_empty(b, "name") != "Skill") continue;
      const Json* skill = nullptr;
      if (auto in = b.find("input"); in != b.end() && in->is_object())
        if (auto s = in->find("skill"); s != in->end() && s->is_string()) skill = &*s;
      if (!skill) continue;
      const std::string& name = skill->get_ref<const std::string&>();
      if (name.size() < 4 || !name.starts_with("jiv:")) continue;
      std::string args;
      if (auto in = b.find("input"); in != b.end())
        if (auto a = in->find("args"); a != in->end() && a->is_string()) args = a->get<std::string>();
      return make(verb_token(std::string_view(name).substr(4)), std::move(args));
    }
  }
  return std::nullopt;
}

// a <= b: as instants when both read as RFC 3339, else as bytes.
bool not_after(const std::string& a, const std::string& b) {
  // Text order fails across offsets: 10:00+02:00 is 08:00 UTC and so before 09:00Z, though it
  // sorts after it.
  auto ta = time_text::parse_rfc3339(a), tb = time_text::parse_rfc3339(b);
  if (ta && tb) return *ta <= *tb;
  return a <= b;
}

// One row with a readable timestamp. Rows without a call are kept too, because the end of a phase
// is the stamp of the last row before the next one begins.
struct Entry {
  std::string ts;
  std::optional<Invocation> inv;
};

struct Transcript {
  std::vector<Entry> entries;
  bool stale = false;
};

// Returns nothing only when the file cannot be opened; a file without usable rows gives an empty
// list, which Pass::record treats as a transcript with no matching call.
std::optional<Transcript> read_transcript(const fs::path& path, std::int64_t now) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Transcript t;
  // Starting from now means an age counted from the epoch, so a file whose modification time is
  // unreadable or before 1970 comes out as stale. A time in the future is clamped to age 0 and is
  // fresh.
  std::int64_t age = now;
  std::error_code ec;
  auto mt = fs::last_write_time(path, ec);
  if (!ec) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(mt).time_since_epoch())
                    .count();
    if (secs >= 0) age = std::max<std::int64_t>(0, now - secs);
  }
  t.stale = age >= kStaleSecs;
  std::string line;
  std::uint64_t read = 0;
  // The cap is tested before each line, so a line that starts below it is still taken whole. The 1
  // added per line stands for the newline that getline removes.
  while (read < kTranscriptCap && std::getline(in, line)) {
    read += line.size() + 1;
    // Text that is not UTF-8 ends the reading and keeps the entries so far, whereas a row that is
    // no JSON object or has no valid timestamp is merely skipped.
    if (!text::valid_utf8(line)) break;
    auto row = json_text::parse(line);
    if (!row || !row->is_object()) continue;
    auto ts = row->find("timestamp");
    if (ts == row->end() || !ts->is_string()) continue;
    auto at = time_text::parse_rfc3339(ts->get_ref<const std::string&>());
    if (!at) continue;
    std::string stamp = time_text::rfc3339_shortest(*at);
    // Stamps in UTC are written with Z in place of the six characters "+00:00", and it is this
    // form that goes into the fills.
    if (stamp.ends_with("+00:00")) stamp.replace(stamp.size() - 6, 6, "Z");
    t.entries.push_back({std::move(stamp), invocation_of(*row)});
  }
  return t;
}

// Maps lowercased session ids to rollout files. Without a Codex home or a listing the map is
// empty, and Codex records then count as no_transcript. If two files carry the same id, the one
// listed later wins.
std::map<std::string, fs::path> codex_rollouts() {
  std::map<std::string, fs::path> out;
  auto home = codex_store::codex_home();
  if (!home) return out;
  auto listing = gc_inventory::index_tree(*home / "sessions", 0);
  if (!listing) return out;
  for (const auto& e : *listing) {
    const std::string name = e.path.filename().string();
    if (name.size() < 8 || !name.starts_with("rollout-")) continue;
    const std::string stem = e.path.stem().string();
    if (!text::valid_utf8(stem)) continue;
    out[lower_ascii(provenance::rollout_session_id(stem))] = e.path;
  }
  return out;
}

struct Report {
  bool applied = false;
  Counters phases;
  std::uint64_t stamps = 0, ship_ends = 0;
  // Writes the graph turned down, each with its error; a single one makes run return 1.
  std::vector<Json> refused;
};

// Counters that were not bumped are left out rather than given as 0, unlike in the text form,
// which prints a 0 for them through count.
Json report_json(const Report& r) {
  Json phases = Json::object();
  for (const auto& [phase, counters] : r.phases) {
    Json c = Json::object();
    for (const auto& [name, n] : counters) c[name] = n;
    phases[phase] = std::move(c);
  }
  Json refused = Json::array();
  for (const auto& x : r.refused) refused.push_back(x);
  return Json{{"applied", r.applied},
              {"phases", std::move(phases)},
              {"written", Json{{"stamps", r.stamps}, {"ship_ends", r.ship_ends}}},
              {"refused", std::move(refused)}};
}

// Looks up without inserting, so printing adds no phases or counters to the report.
std::uint64_t count(const Counters& c, const std::string& phase, const char* name) {
  auto p = c.find(phase);
  if (p == c.end()) return 0;
  auto n = p->second.find(name);
  return n == p->second.end() ? 0 : n->second;
}

void print_text(const Report& r, std::ostream& out) {
  out << fmt::format("session backfill ({})\n", r.applied ? "applied" : "dry run; --apply writes");
  for (const auto& [phase, _] : r.phases)
    out << fmt::format("  {:<9} start {}/{} filled   end {}/{} filled   no transcript {}   unmatched {}\n", phase,
                       count(r.phases, phase, "start_filled"), count(r.phases, phase, "start_missing"),
                       count(r.phases, phase, "end_filled"), count(r.phases, phase, "end_missing"),
                       count(r.phases, phase, "no_transcript"), count(r.phases, phase, "unmatched"));
  if (r.applied) out << fmt::format("  written: {} stamps, {} ship ends\n", r.stamps, r.ship_ends);
  for (const auto& x : r.refused) out << "  refused " << x.dump() << "\n";
}

// Holds the rows by reference, so they must outlive it. The constructor has to see all the rows
// first, because whether a session is shared depends on rows that run may reach later.
class Pass {
 public:
  Pass(const std::vector<Json>& rows, std::int64_t now) : rows_(rows), now_(now) {
    for (const auto& row : rows_) {
      if (!row.is_object()) continue;
      auto id = row.find("id"), s = row.find("sessions");
      if (id == row.end() || !id->is_string() || s == row.end() || !s->is_array()) continue;
      for (const auto& rec : *s) {
        if (!rec.is_object()) continue;
        auto phase = usable(rec, "phase"), sid = usable(rec, "session_id");
        // Collects, for each phase and session, the ids of the nodes that claim it. As a set it
        // counts two records of one node once.
        if (phase && sid) sharing_[{*phase, *sid}].insert(id->get<std::string>());
      }
    }
  }

  void run(Counters& counters, std::vector<std::pair<std::string, backlog::api::SessionFill>>& fills) {
    for (const auto& row : rows_) {
      if (!row.is_object()) continue;
      auto id = row.find("id");
      if (id == row.end() || !id->is_string()) continue;
      const std::string node = id->get<std::string>();
      std::optional<std::string> plan;
      if (auto p = row.find("plan_path"); p != row.end() && p->is_string()) {
        // Calls may name the plan instead of the node, so its file name serves as a second name:
        // "plans/x.md" gives "x.md".
        std::string last = fs::path(p->get<std::string>()).filename().string();
        if (!last.empty() && text::valid_utf8(last)) plan = last;
      }
      auto s = row.find("sessions");
      if (s == row.end() || !s->is_array()) continue;
      for (const auto& rec : *s)
        if (rec.is_object()) record(rec, node, plan, counters, fills);
    }
  }

 private:
  // Looks up each session once and keeps failures too, so records that share a session cost one
  // read and a missing transcript is not searched for again. The pointer leads into cache_, a
  // std::map, whose elements stay in place when others are added.
  const Transcript* transcript(const std::string& harness, const std::string& sid) {
    auto key = std::make_pair(harness, sid);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second ? &*it->second : nullptr;
    std::optional<fs::path> path;
    if (harness == "claude") {
      path = claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), sid);
    } else if (harness == "codex") {
      // The listing of Codex sessions is made at the first Codex record, so a graph without any
      // does not pay for it.
      if (!rollouts_) rollouts_ = codex_rollouts();
      if (auto it = rollouts_->find(lower_ascii(sid)); it != rollouts_->end()) path = it->second;
    }
    std::optional<Transcript> t;
    if (path) t = read_transcript(*path, now_);
    auto& slot = cache_[key] = std::move(t);
    return slot ? &*slot : nullptr;
  }

  bool names(std::string_view args, const std::string& node, const std::optional<std::string>& plan) const {
    return mentions(args, node) || (plan && mentions(args, *plan));
  }

  // Counts what the record lacks, finds the call that began its phase, then derives the start from
  // that call and the end from what follows it. A record without phase, harness or session id is
  // left alone and not counted.
  void record(const Json& rec, const std::string& node, const std::optional<std::string>& plan, Counters& counters,
              std::vector<std::pair<std::string, backlog::api::SessionFill>>& fills) {
    auto phase = usable(rec, "phase"), harness = usable(rec, "harness"), sid = usable(rec, "session_id");
    if (!phase || !harness || !sid) return;
    const std::string& p = *phase;
    // Two or more nodes claim this phase in this session, so a call that names none of them cannot
    // be assigned to one.
    const bool shared = sharing_[{p, *sid}].size() >= 2;
    auto started = usable(rec, "started_at"), ended = usable(rec, "ended_at");
    if (!started) bump(counters, p, "start_missing");
    if (!ended) bump(counters, p, "end_missing");
    // Ends of ship and execute are not derived from transcripts. They have been counted as missing
    // above, and run adds the ship ends from their own plan.
    const bool wants_end = !ended && p != "ship" && p != "execute";
    if (started && !wants_end) return;
    const Transcript* t = transcript(*harness, *sid);
    if (!t) {
      bump(counters, p, "no_transcript");
      return;
    }
    const auto& e = t->entries;
    std::optional<std::size_t> match;
    bool any = false;
    // The first call of the phase that names this node or its plan wins. any remembers that the
    // phase was called at all, which the fallback below needs.
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (!e[i].inv || e[i].inv->phase != p) continue;
      if (!any) any = true;
      if (names(e[i].inv->args, node, plan)) {
        match = i;
        break;
      }
    }
    // No call names the node. If the phase was not called either, the record is left without a
    // further counter. In a shared session a guess could give this node another one's times, so it
    // counts as unmatched; otherwise the first call of the phase is taken.
    if (!match) {
      if (!any) return;
      if (shared) {
        bump(counters, p, "unmatched");
        return;
      }
      for (std::size_t i = 0; i < e.size() && !match; ++i)
        if (e[i].inv && e[i].inv->phase == p) match = i;
    }
    const Entry& m = e[*match];
    backlog::api::SessionFill fill{p, *harness, *sid, "transcript", std::nullopt, std::nullopt};
    // A start later than the recorded end is not filled in, as the record would then run
    // backwards.
    if (!started && (!ended || not_after(m.ts, *ended))) {
      fill.started_at = m.ts;
      bump(counters, p, "start_filled");
    }
    if (wants_end) {
      std::optional<std::string> candidate;
      // Walks on to the next call that is not part of this phase: one of another phase or, in a
      // shared session, one of the same phase that does not name this node. Repeated calls of the
      // phase otherwise extend it.
      std::size_t i = *match + 1;
      for (; i < e.size(); ++i) {
        if (!e[i].inv) continue;
        if (e[i].inv->phase != p) break;
        if (shared && !names(e[i].inv->args, node, plan)) break;
      }
      // The end is the row just before that call: with the match at 2 and the next phase called at
      // 7, it is the stamp of row 6. If no such call follows, the last row serves, but only in a
      // stale transcript, since a fresh one may still be growing.
      if (i < e.size())
        candidate = e[i - 1].ts;
      else if (t->stale)
        candidate = e.back().ts;
      // The end is held against the recorded start or, failing that, the matched call, and is
      // dropped if it lies earlier.
      const std::string& reference = started ? *started : m.ts;
      if (candidate && not_after(reference, *candidate)) {
        fill.ended_at = *candidate;
        bump(counters, p, "end_filled");
      }
    }
    if (fill.started_at || fill.ended_at) fills.emplace_back(node, std::move(fill));
  }

  const std::vector<Json>& rows_;
  std::int64_t now_;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> sharing_;
  // An entry without a value means that the session was looked for and no transcript could be
  // read.
  std::map<std::pair<std::string, std::string>, std::optional<Transcript>> cache_;
  std::optional<std::map<std::string, fs::path>> rollouts_;
};

// Hyphen and underscore belong to words, so that an id is not found inside a longer one built from
// it.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool mentions(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  // Goes on after a hit inside a longer word. For "ab-1" in "ship ab-12 ab-1" the hit at 5 is
  // followed by 2 and fails, and the one at 11 stands. An empty needle is refused above, as it
  // would match anywhere.
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    const bool before = at > 0 && word_char(text[at - 1]);
    const std::size_t end = at + needle.size();
    const bool after = end < text.size() && word_char(text[end]);
    if (!before && !after) return true;
  }
  return false;
}

// Applies the same recognition to a single line of text; unlike read_transcript it asks for no
// timestamp.
std::optional<Invocation> invocation(std::string_view line) {
  auto row = json_text::parse(line);
  if (!row || !row->is_object()) return std::nullopt;
  return invocation_of(*row);
}

// Returns 2 for wrong arguments, 1 for an unreadable graph or a refused write, and otherwise 0,
// even when some records could not be filled.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::optional<fs::path> graph;
  bool apply = false, json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--graph") {
      // The next argument is taken as the path whatever it looks like. A --graph in last place
      // clears an earlier one, which then leads to the "required" message.
      graph = i + 1 < args.size() ? std::optional<fs::path>(args[++i]) : std::nullopt;
    } else if (a == "--apply") {
      apply = true;
    } else if (a == "--json" || a == "-J") {
      json = true;
    } else {
      err << "session-backfill: unknown argument " << text::debug_quoted(a) << "\n";
      return 2;
    }
  }
  if (!graph) {
    err << "session-backfill: --graph is required\n";
    return 2;
  }
  auto rows = backlog::api::rows(*graph);
  if (!rows) {
    err << "session-backfill: graph unreadable: " << rows.error().text << "\n";
    return 1;
  }
  const std::int64_t now = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  Report report;
  report.applied = apply;
  std::vector<std::pair<std::string, backlog::api::SessionFill>> fills;
  Pass(*rows, now).run(report.phases, fills);
  const auto plans = phase_close::ship_backfill_plan(*rows);
  // Each planned ship end counts as filled, so in a dry run the figure tells what --apply would
  // attempt.
  for (std::size_t i = 0; i < plans.size(); ++i) bump(report.phases, "ship", "end_filled");
  // The two writes stand apart: if the first is refused, the second is still tried, and the report
  // shows what each one did.
  if (apply) {
    if (auto n = backlog::api::session_backfill(*graph, fills))
      report.stamps = *n;
    else
      report.refused.push_back(Json{{"write", "stamps"}, {"error", n.error().text}});
    if (auto n = backlog::api::phase_end(*graph, "ship", plans))
      report.ship_ends = *n;
    else
      report.refused.push_back(Json{{"write", "ship ends"}, {"error", n.error().text}});
  }
  if (json)
    out << report_json(report).dump() << "\n";
  else
    print_text(report, out);
  return report.refused.empty() ? 0 : 1;
}

int run(std::span<const std::string> args) { return run(args, std_streams::out(), std_streams::err()); }

}  // namespace jiv::session_backfill
