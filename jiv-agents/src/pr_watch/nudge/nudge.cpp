/*
 * Chooses the next nudge rung for sessions with an open PR. For each row, plan_with loads the
 * stored ladder state, works out the two holds and hands them to decide_with_read, which may make
 * one status read through the runner before the pure decide picks the rung. The changed ladder
 * state is only returned; nothing here writes it to its file. A damaged state file falls back to
 * defaults, while an unreadable graph counts as a hold once a ruling names another node.
 */
#include "pr_watch/nudge/nudge.h"

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "base/text/text.h"
#include "fleet/incident/fleet_incident.h"
#include "gc/sweep/graph_rows.h"
#include "gc/sweep/open_pr_guard.h"
#include "home/paths/paths.h"
#include "loopcheck/reads/bounded_run.h"
#include "os/safe_read/safe_read.h"
#include "plans/decision_index/decision_index.h"
#include "pr_status/door/run_door.h"

namespace jiv::pr_nudge {
namespace {

namespace fs = std::filesystem;
using Json = json_text::Json;

// Clamps where plain signed subtraction would overflow, which is undefined. Overflow with a
// negative b means the true result is too large, so INT64_MAX - (-1) gives INT64_MAX; with a
// positive b it is too small and gives the minimum. Stored stamps may be any 64-bit value, so both
// ends can be reached.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// The id becomes part of a file name in state_path, so dots and slashes are refused: "../x" fails
// at its first character.
bool usable_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// Each member either absent or of its type; anything else spoils the whole state.
bool read_u32(const Json& doc, const char* key, std::uint32_t& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return true;
  // The parser types 1 as unsigned, -1 as signed and 1.0 as a float, so only the first passes.
  // 4294967296 is unsigned but one above the 32-bit maximum.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  return true;
}

// Null counts as absent because state_text writes an empty optional that way.
bool read_i64(const Json& doc, const char* key, std::optional<std::int64_t>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    // Non-negative literals arrive as unsigned, so 9223372036854775808 has to be refused here,
    // before get would convert it to a negative number.
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  } else if (!it->is_number_integer()) {
    return false;
  }
  out = it->get<std::int64_t>();
  return true;
}

// Null fails here, as it does in read_u32; only the optional members may hold it.
bool read_bool(const Json& doc, const char* key, bool& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool read_text(const Json& doc, const char* key, std::optional<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Unknown members are ignored, but a single bad known member discards everything, so stored and
// default values are not mixed after a failure.
std::optional<LadderState> parse_state(const std::string& text) {
  std::set<std::string> seen;
  bool twice = false;
  Json::parser_callback_t note_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 covers the keys of the top-level object alone, so a key repeated inside a nested
    // value does not count. Without this callback a repeated key would silently collapse into one
    // member.
    if (event == Json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) twice = true;
    return true;
  };
  // The false argument makes a syntax error yield a discarded value instead of an exception.
  Json doc = Json::parse(text, note_keys, false);
  if (doc.is_discarded() || !doc.is_object() || twice) return std::nullopt;
  LadderState s;
  if (read_u32(doc, "attempts", s.attempts) && read_i64(doc, "last_nudge_at", s.last_nudge_at) &&
      read_bool(doc, "escalated", s.escalated) && read_i64(doc, "last_pause_emit_at", s.last_pause_emit_at) &&
      read_u32(doc, "undelivered", s.undelivered) && read_bool(doc, "mail_durable", s.mail_durable) &&
      read_text(doc, "red_head", s.red_head) && read_bool(doc, "reassigned", s.reassigned))
    return s;
  return std::nullopt;
}

// With a threshold of 900 s, a nudge 899 s ago is recent and one 900 s ago is not. A stamp later
// than now gives a negative difference and so counts as recent too.
bool recently_nudged(const LadderState& s, std::int64_t now, std::int64_t threshold_s) {
  return s.last_nudge_at && sat_sub(now, *s.last_nudge_at) < threshold_s;
}

// The status is the last line of the output that is a JSON object.
std::optional<Json> status_line(const std::string& out) {
  std::vector<std::string_view> lines;
  std::string_view rest = out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    // At npos, nl + 1 would wrap to 0 and return the same text again, so the last line has to end
    // the loop explicitly.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // Scanning from the end passes over blank lines, arrays and plain text. The first object met is
  // taken even if it lacks the fields the ladder wants; an older, fuller one is not consulted.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = text::trim(*it);
    if (line.empty()) continue;
    Json v = Json::parse(line, nullptr, false);
    if (!v.is_discarded() && v.is_object()) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> state_path(const paths::AgentsHome& home, std::string_view session_id) {
  if (!usable_session_id(session_id)) return std::nullopt;
  return home.path() / "pr-nudge" / (std::string(session_id) + ".json");
}

// Falling back to the default costs the session its counters and its remembered red head, so the
// ladder starts again from zero attempts.
LadderState load_state(const paths::AgentsHome& home, std::string_view session_id) {
  auto path = state_path(home, session_id);
  if (!path) return {};
  auto text = safe_read::read_regular(*path, safe_read::kSmallRecordCap);
  if (!text) return {};
  return parse_state(*text).value_or(LadderState{});
}

std::string state_text(const LadderState& s) {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  // Members are written in the order they are added, so moving one of these lines changes the
  // stored text.
  Json doc = Json::object();
  doc["attempts"] = s.attempts;
  doc["last_nudge_at"] = opt(s.last_nudge_at);
  doc["escalated"] = s.escalated;
  doc["last_pause_emit_at"] = opt(s.last_pause_emit_at);
  doc["undelivered"] = s.undelivered;
  doc["mail_durable"] = s.mail_durable;
  doc["red_head"] = opt(s.red_head);
  doc["reassigned"] = s.reassigned;
  return doc.dump();
}

namespace {

bool loop_pause_in(const fleet_incident::Records& records, const OpenPrRow& row) {
  fleet_incident::Subject subject;
  subject.session_ids = {row.session_id};
  // An empty node stays unset instead of being passed on as a node with an empty name.
  if (!row.node.empty()) subject.node = row.node;
  subject.cwd = row.cwd;
  // Any verdict other than Clear holds, which includes the one given for records that could not be
  // read.
  return !std::holds_alternative<fleet_incident::Clear>(
      fleet_incident::verdict_for_subject_in(records, "loops", subject));
}

}  // namespace

// Reads the incident records anew on each call; plan_with reads them once and calls loop_pause_in
// for every row instead.
bool loop_pause_hold(const paths::AgentsHome& home, const OpenPrRow& row) {
  return loop_pause_in(fleet_incident::read_records(home), row);
}

namespace {

// What the merge-order hold reads, taken once: the live rulings (none when the
// store cannot be read) and, when first needed, the graph's node statuses.
class MergeOrderView {
 public:
  explicit MergeOrderView(const paths::AgentsHome& home) : home_(home) {
    // The store lies beside the agents home, in its parent directory. A home path without a parent
    // falls back to the relative .jiv.
    const fs::path base = home.path().has_parent_path() ? home.path().parent_path() : fs::path(".jiv");
    // A store that cannot be read rules nothing: the ladder is never stopped by
    // it. A graph that cannot be read still leaves what the journal rules.
    auto read = decision_index::read_store_rows_counted(base / "graph.json", base / "decisions.jsonl");
    if (!read) read = decision_index::read_journal_rows_counted(base / "decisions.jsonl");
    if (read) rows_ = decision_index::derive_rows(read->rows);
  }

  // Only the newest ruling for the node counts, so an older one stops mattering even if its other
  // node is unfinished. The ":after:" in the prefix keeps node n1 from matching a ruling about
  // n10.
  bool holds(std::string_view node) {
    const std::string prefix = "merge-order:" + std::string(node) + ":after:";
    const std::string* best_subject = nullptr;
    std::string best_ts;
    for (const auto& row : rows_) {
      auto subject = row.find("subject");
      if (subject == row.end() || !subject->is_string()) continue;
      const std::string& text = subject->get_ref<const std::string&>();
      if (!text.starts_with(prefix)) continue;
      auto ts = row.find("ts");
      // Stamps compare as text, and a missing one is empty, so it loses to any real stamp.
      std::string stamp = ts != row.end() && ts->is_string() ? ts->get<std::string>() : std::string();
      // Equal stamps go to the later row.
      if (!best_subject || stamp >= best_ts) {
        // The pointer stays valid because rows_ is not changed after the constructor.
        best_subject = &text;
        best_ts = std::move(stamp);
      }
    }
    if (!best_subject) return false;
    const std::string other = best_subject->substr(prefix.size());
    if (other.empty()) return false;
    // The graph is asked for only once a ruling names another node, so nodes without a ruling cost
    // no graph read. An unreadable graph, an unknown node and a node without a status all hold.
    const auto& statuses = graph();
    if (!statuses) return true;
    auto it = statuses->find(other);
    return it == statuses->end() || it->second != "done";
  }

 private:
  const std::optional<std::map<std::string, std::string>>& graph() {
    if (!graph_read_) {
      // Set before the read so that a failure is remembered and not retried by this view. An empty
      // optional means the graph was unreadable; an empty map means it was read and had no usable
      // nodes.
      graph_read_ = true;
      if (auto rows = gc_sweep::read_graph_rows(home_)) {
        graph_.emplace();
        for (const auto& n : *rows) {
          auto id = n.find("id");
          auto status = n.find("status");
          if (id == n.end() || !id->is_string()) continue;
          (*graph_)[id->get<std::string>()] =
              status != n.end() && status->is_string() ? status->get<std::string>() : "";
        }
      }
    }
    return graph_;
  }

  // Kept by reference, so the home must outlive the view.
  const paths::AgentsHome& home_;
  std::vector<Json> rows_;
  bool graph_read_ = false;
  std::optional<std::map<std::string, std::string>> graph_;
};

}  // namespace

bool merge_order_hold(const paths::AgentsHome& home, std::string_view node) { return MergeOrderView(home).holds(node); }

// Each field has to match exactly: a settled of "true" as text, a pr_state of "open" or a verdict
// of "Red" gives none, as does a missing field.
std::optional<std::string> settled_red_head(const Json& status) {
  if (!status.is_object()) return std::nullopt;
  auto head = status.find("head");
  auto verdict = status.find("verdict");
  auto settled = status.find("settled");
  auto state = status.find("pr_state");
  if (head == status.end() || !head->is_string() || head->get_ref<const std::string&>().empty()) return std::nullopt;
  if (verdict == status.end() || *verdict != "red") return std::nullopt;
  if (settled == status.end() || !settled->is_boolean() || !settled->get<bool>()) return std::nullopt;
  if (state == status.end() || *state != "OPEN") return std::nullopt;
  return head->get<std::string>();
}

std::string_view label(NudgeRung rung) {
  switch (rung) {
    case NudgeRung::Wait:
      return "wait";
    case NudgeRung::Paused:
      return "paused";
    case NudgeRung::Escalate:
      return "escalate";
    case NudgeRung::Mail:
      return "mail";
    case NudgeRung::Resume:
      return "resume";
  }
  // Reached only by a value outside the enumerators.
  return "wait";
}

Decided decide(const NudgeInput& in) {
  Decided d;
  d.state = in.state;
  LadderState& s = d.state;
  // Activity newer than the last nudge clears the counters: a nudge at 95000 with activity at
  // 99000 takes attempts from 5 to 0. Equal times do not. The stamp itself stays, so the
  // recent-nudge wait below still applies.
  if (s.last_nudge_at && in.activity_at && *in.activity_at > *s.last_nudge_at) {
    s.attempts = 0;
    s.undelivered = 0;
    s.escalated = false;
  }
  // A head newly seen settled red restarts the ladder one rung short of escalation.
  if (in.settled_head && !s.reassigned && s.red_head != in.settled_head) {
    // This follows the activity reset so that 2 wins when both apply. Escalation needs more than
    // 2, so one more counted attempt reaches it. Storing the head keeps the same one from
    // restarting the ladder on the next call.
    s.attempts = 2;
    s.undelivered = 0;
    s.escalated = false;
    s.red_head = in.settled_head;
  }
  // An age equal to the threshold still waits. These tests come before the hold, so a held session
  // that is not yet quiet gets Wait and not Paused.
  if (!in.transcript_age_s || *in.transcript_age_s <= in.threshold_s || recently_nudged(s, in.now, in.threshold_s)) {
    d.rung = NudgeRung::Wait;
  } else if (in.held) {
    d.rung = NudgeRung::Paused;
  } else if (s.attempts > 2 || s.escalated) {
    // Choosing Escalate does not set the flag in the returned state. Until the caller stores it,
    // the next call can escalate again; once stored, the session waits for a reset.
    d.rung = s.escalated ? NudgeRung::Wait : NudgeRung::Escalate;
  } else {
    // A live session is mailed until mail has been durable; after that it is mailed only while
    // busy and resumed when idle. A session that is not live is always resumed here.
    d.rung = in.live && (!s.mail_durable || in.busy) ? NudgeRung::Mail : NudgeRung::Resume;
  }
  return d;
}

NudgeDecision decide_with_read(const OpenPrRow& row, const LadderState& state, bool merge_hold, bool loop_hold,
                               std::int64_t threshold_s, std::int64_t now, const Runner& run) {
  NudgeDecision out;
  // A loop pause prevents the read but a merge-order hold does not, so a session held by merge
  // order can still have a new red head recorded in its state.
  const bool read = row.transcript_age_s && !loop_hold && *row.transcript_age_s > threshold_s &&
                    !recently_nudged(state, now, threshold_s) && row.pr;
  if (read) {
    // Its exit code says nothing the status line does not.
    auto ran = run({"jiv", "do", "pr", "status", std::to_string(*row.pr)}, row.cwd);
    out.status = status_line(ran.stdout_text);
  }
  NudgeInput in;
  in.state = state;
  in.transcript_age_s = row.transcript_age_s;
  // Activity is derived from the age: at now 100000 with an age of 1000 it was at 99000.
  if (row.transcript_age_s) in.activity_at = sat_sub(now, *row.transcript_age_s);
  if (out.status) in.settled_head = settled_red_head(*out.status);
  in.threshold_s = threshold_s;
  in.now = now;
  in.held = merge_hold || loop_hold;
  in.live = row.live;
  in.busy = row.busy;
  auto d = decide(in);
  out.state = std::move(d.state);
  out.rung = d.rung;
  return out;
}

std::chrono::seconds ladder_timeout(const std::vector<std::string>& argv) {
  // Words are matched by position and the first two are not looked at. Mail needs "send" as its
  // fourth word, so reading mail gets the default limit.
  if (argv.size() >= 3 && argv[2] == "resume") return std::chrono::seconds(180);
  if (argv.size() >= 4 && argv[2] == "mail" && argv[3] == "send") return std::chrono::seconds(110);
  return std::chrono::seconds(30);
}

RunOutput ladder_run(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.size() >= 5 && argv[2] == "pr" && argv[3] == "status") {
    std::uint64_t pr = 0;
    const std::string& word = argv[4];
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pr);
    // from_chars stops at the first character that is not a digit, so the end must be checked too:
    // "4x" becomes PR 0, as does a number too large for 64 bits.
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) pr = 0;
    auto door = pr_status::cache::run_door("status-read", Json{{"cwd", cwd}, {"pr", pr}});
    return {door.code, std::move(door.stdout_text), std::move(door.stderr_text)};
  }
  if (argv.empty()) return {1, "", ""};
  // An empty argv has already returned, which makes begin() + 1 and argv[0] valid.
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto ran = loopcheck::bounded_run::bounded_read(argv[0], args, cwd.empty() ? fs::path(".") : fs::path(cwd),
                                                  "pr-nudge", ladder_timeout(argv));
  if (!ran) return {1, "", loopcheck::bounded_run::bounded_read_diagnostic("pr-nudge", ran.error())};
  // A child ended by a signal has no exit status and is reported as 1, the same code as a read
  // that failed.
  const int code = WIFEXITED(ran->status) ? WEXITSTATUS(ran->status) : 1;
  return {code, text::utf8_lossy(ran->out), text::utf8_lossy(ran->err)};
}

std::vector<std::pair<std::string, std::string>> plan_with(const paths::AgentsHome& home,
                                                           const std::vector<OpenPrRow>& rows, std::int64_t threshold_s,
                                                           std::int64_t now, const Runner& run) {
  std::vector<std::pair<std::string, std::string>> plan;
  // The decision store, the graph and the incident records are read once for the whole pass.
  MergeOrderView merge_order(home);
  const auto incidents = fleet_incident::read_records(home);
  for (const auto& row : rows) {
    const LadderState state = load_state(home, row.session_id);
    const bool merge_hold = merge_order.holds(row.node);
    const bool loop_hold = loop_pause_in(incidents, row);
    auto d = decide_with_read(row, state, merge_hold, loop_hold, threshold_s, now, run);
    // Only the label is kept. Dropping d.state is what leaves the state files as they were in a
    // dry run.
    plan.emplace_back(row.id, std::string(label(d.rung)));
  }
  return plan;
}

std::vector<std::pair<std::string, std::string>> sweep_plan(const paths::AgentsHome& home,
                                                            const std::vector<gc_sweep::OpenPrRow>& rows,
                                                            std::int64_t threshold_s, std::int64_t now) {
  std::vector<OpenPrRow> ladder;
  ladder.reserve(rows.size());
  // The fields are filled by position, and several neighbours are strings, so reordering the
  // members of either row type without this line could mix them up and still compile.
  for (const auto& r : rows)
    ladder.push_back({r.id, r.session_id, r.harness, r.node, r.pr, r.cwd, r.transcript_age_s, r.live, r.busy});
  return plan_with(home, ladder, threshold_s, now);
}

}  // namespace jiv::pr_nudge
