/*
 * Turns the end of a run into journal rows, a hand-off to the help router and, for some answers, a
 * claim release. `route_terminal` drives the rest: it reads the ledger for priors, classifies the
 * reason, builds the evidence, and stops if the turn key is already on record. The two journals
 * are the only memory between calls, so the lookups must come before the appends. Read, write and
 * release failures are tolerated, and failed writes and releases are reported on standard error.
 */
#include "resume/wake/terminal_route.h"

#include <cstdio>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "claims/store/lease.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "loopcheck/engine/budget.h"
#include "needs/distress/help_router.h"
#include "os/safe_read/safe_read.h"

namespace jiv::terminal_route {

namespace fs = std::filesystem;
using json_text::Json;
using HelpClass = event_rows::HelpClass;

namespace {

constexpr size_t kTextCap = 500;

// The cap counts code points, not bytes, so a multi-byte character is never split.
std::string cut(std::string_view s) { return std::string(text::first_code_points(s, kTextCap)); }

// Gives none for a non-object, an absent key or a value of another type, so callers can probe
// unchecked rows and compare the result directly with a string or an optional.
std::optional<std::string> string_at(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Each line of a journal's rows of `type` that parses as one JSON object.
std::vector<Json> rows_of(const fs::path& journal, const std::string& type) {
  std::vector<Json> out;
  std::istringstream in(event_store::journal_text(journal, {type}));
  for (std::string line; std::getline(in, line);) {
    // A line that does not parse is skipped, so one damaged row does not hide the others.
    auto doc = json_text::parse(line);
    if (doc && doc->is_object() && string_at(*doc, "type") == type) out.push_back(std::move(*doc));
  }
  return out;
}

// A row's "ts" as a time; a stamp that does not parse is the epoch.
time_text::Clock::time_point ts_of(const Json& row) {
  auto ts = string_at(row, "ts");
  if (!ts) return {};
  return time_text::parse_rfc3339(*ts).value_or(time_text::Clock::time_point{});
}

// The latest row of both journals (global first) that passes `keep`; on equal times the later-read wins.
template <class Keep>
std::optional<Json> latest_of(const TerminalRouteInput& in, const std::string& type, Keep&& keep) {
  std::optional<Json> best;
  time_text::Clock::time_point best_ts{};
  for (const fs::path& journal : {in.global_events, in.run_events})
    for (auto& row : rows_of(journal, type)) {
      if (!keep(row)) continue;
      auto ts = ts_of(row);
      // A row without a readable stamp counts as the epoch, so it is chosen over a row dated later
      // than 1970 in no case, but can still win when nothing better is there.
      if (!best || ts >= best_ts) {
        best_ts = ts;
        best = std::move(row);
      }
    }
  return best;
}

// Matches reasons exactly and ignores which session they came from.
bool has_reason(const std::vector<Prior>& priors, std::initializer_list<std::string_view> reasons) {
  for (const auto& [_, r] : priors)
    for (auto want : reasons)
      if (r == want) return true;
  return false;
}

// The key falls back to `node:<node>` only when none was given; a given but empty key is reported
// instead. The holder falls back to the run when it is absent or blank after trimming, so "
// owner-1 " releases as "owner-1" and "  " releases as the run.
void release_claim(const TerminalRouteInput& in) {
  std::optional<std::string> key = in.claim_key;
  if (!key && in.node) key = "node:" + *in.node;
  if (!key) return;
  std::string holder;
  if (in.claim_holder) holder = std::string(text::trim(*in.claim_holder, text::Blanks::Unicode));
  if (holder.empty()) holder = in.run;
  if (key->empty() || holder.empty()) {
    std::fputs("terminal-route: claim release failed (non-fatal): key and holder must be non-empty\n", stderr);
    return;
  }
  auto released = claim_store::release(*key, holder, std::nullopt, std::nullopt);
  if (!released)
    std::fprintf(stderr, "terminal-route: claim release failed (non-fatal): %s\n", released.error().c_str());
}

}  // namespace

// A ledger that is not an array, such as the null left by a failed read, yields no priors. Rows of
// this run are dropped so that a run does not count against itself.
std::vector<Prior> ledger_priors(const TerminalRouteInput& in, const Json& ledger) {
  std::vector<Prior> out;
  if (!in.node || !ledger.is_array()) return out;
  for (const auto& row : ledger) {
    if (string_at(row, "graph_node_id") != in.node) continue;
    auto sid = string_at(row, "jiv_id");
    // A `jiv_id` that is not a string counts as absent: `"jiv_id":7,"session_id":"s-3"` is session
    // s-3.
    if (!sid) sid = string_at(row, "session_id");
    if (!sid || *sid == in.run) continue;
    auto reason = string_at(row, "termination_reason");
    if (!reason) continue;
    out.emplace_back(*sid, *reason);
  }
  return out;
}

// The Budget checks depend on their order. With no earlier Budget the rung is 0, whatever else the
// priors hold; with an earlier Budget and a delivery it is 1; with an earlier Budget and no
// delivery the class becomes stuck at rung 2. Reasons are compared case-sensitively, and one that
// matches nothing gives none, which makes `route_terminal` write nothing.
std::optional<Classified> classify(const std::string& reason, const std::vector<Prior>& priors) {
  if (reason == "Budget") {
    if (!has_reason(priors, {"Budget"})) return Classified{HelpClass::budget, 0, true};
    // DoneBatched is no delivery here: a batch handed on is not a node's work shipped.
    if (has_reason(priors, {"DoneAdvisory", "DoneDelivery", "DonePRGreen"})) return Classified{HelpClass::budget, 1, true};
    return Classified{HelpClass::stuck, 2, true};
  }
  if (reason == "NoProgress") return Classified{HelpClass::stuck, 2, true};
  if (reason == "Aborted") return Classified{HelpClass::unclassified, 0, true};
  if (reason == "DoneUnreviewed") {
    std::uint64_t waits = 0;
    // Adds 1 for each prior that ended waiting for review. No such prior gives wait at rung 0, one
    // gives rung 1, and two or more turn the ending into a question that may not be followed by a
    // pair.
    for (const auto& [_, r] : priors) waits += r == "DoneAwaitingReview" || r == "DoneUnreviewed";
    if (waits >= 2) return Classified{HelpClass::question, 0, false};
    return Classified{HelpClass::wait, waits, true};
  }
  if (reason == "DoneAwaitingReview") return Classified{HelpClass::gate_unsatisfiable, 0, true};
  return std::nullopt;
}

// Pieces are joined with "; " in a fixed order: axis, spend, elapsed time, postmortem. Budget
// always adds a spend piece, so the plain "terminal ..." text can appear only for other reasons.
std::string terminal_evidence(const TerminalRouteInput& in) {
  std::vector<std::string> pieces;
  if (in.reason == "Budget") {
    auto latest = latest_of(in, "termination", [&](const Json& row) {
      auto data = row.find("data");
      return data != row.end() && string_at(*data, "session_id") == in.run;
    });
    if (latest) {
      // The filter above has already found a string inside `data`, so the key exists and holds an
      // object here; the subscript adds nothing to the row.
      const Json& data = (*latest)["data"];
      auto axis = string_at(data, "axis");
      if (axis && data.contains("value")) {
        // Values are written as JSON, so the number 9.5 prints bare and the string "41" keeps its
        // quotes. Subscripting a const object needs the key to exist, hence the `contains` checks.
        std::string piece = "axis=" + *axis + " value=" + json_text::compact_dumps(data["value"], false);
        if (data.contains("cap")) piece += " cap=" + json_text::compact_dumps(data["cap"], false);
        pieces.push_back(std::move(piece));
      }
    }
    const double cost = loopcheck::settings::session_cost_from_ledger(paths::ledger_path(in.cwd), in.run);
    pieces.push_back(fmt::format("spend=${:.2f}", cost));
  }
  if (in.elapsed_minutes) pieces.push_back(fmt::format("elapsed={}min", *in.elapsed_minutes));
  if (in.postmortem && !text::trim(*in.postmortem, text::Blanks::Unicode).empty())
    pieces.push_back("postmortem=" + *in.postmortem);
  if (pieces.empty()) {
    // Informational only: nothing reads it back, so a node-less run still says what ended.
    if (in.node) return "terminal " + in.reason + " on node " + *in.node;
    return "terminal " + in.reason;
  }
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// Keys are written in the order they are assigned here. Reason and evidence are cut to the cap,
// while the postmortem is stored whole, or as null when there is none. A failed append to one
// journal is reported and the other is still attempted.
void append_terminal_row(const TerminalRouteInput& in, HelpClass help_class, const std::string& reason,
                         std::uint64_t rung, const std::string& turn, const std::string& evidence) {
  Json data = Json::object();
  data["reason"] = cut(reason);
  data["kind"] = "terminal";
  data["class"] = std::string(event_rows::help_class_name(help_class));
  data["postmortem"] = in.postmortem ? Json(*in.postmortem) : Json(nullptr);
  data["turn"] = turn;
  data["rung"] = rung;
  data["evidence"] = cut(evidence);
  Json row = Json::object();
  row["ts"] = time_text::now_rfc3339_ms();
  row["v"] = 1;
  row["type"] = "blocked";
  row["source"] = "finalize";
  row["run"] = in.run;
  row["data"] = std::move(data);
  if (in.node) row["node"] = *in.node;
  for (const fs::path& journal : {in.run_events, in.global_events})
    if (auto done = claims::append_event_line(journal, row); !done)
      std::fprintf(stderr, "terminal-route: blocked write to %s failed (non-fatal): %s\n", journal.c_str(),
                   done.error().c_str());
}

// A row in one journal is enough, so a run whose other append failed still counts as recorded. The
// run is compared as well, which lets different runs use the same turn key.
bool terminal_row_exists(const TerminalRouteInput& in, const std::string& turn) {
  for (const fs::path& journal : {in.run_events, in.global_events})
    for (const auto& row : rows_of(journal, "blocked")) {
      if (string_at(row, "run") != in.run) continue;
      auto data = row.find("data");
      if (data != row.end() && string_at(*data, "turn") == turn) return true;
    }
  return false;
}

// An unreadable or malformed ledger leaves `ledger` null, and the reason is then classified as if
// the node had no earlier sessions.
std::optional<HelpClass> route_terminal(const TerminalRouteInput& in) {
  Json ledger;
  if (auto body = safe_read::read_regular(paths::ledger_path(in.cwd), safe_read::kStateDocCap)) {
    auto doc = json_text::parse(*body);
    if (doc) ledger = std::move(*doc);
  }
  const auto priors = ledger_priors(in, ledger);
  const auto chosen = classify(in.reason, priors);
  if (!chosen) return std::nullopt;
  const std::string evidence = terminal_evidence(in);
  const std::string turn = "terminal:" + in.reason;
  // This check precedes every write, router call and release, so a repeated call for the same run
  // and reason has no further effect.
  if (terminal_row_exists(in, turn)) return std::nullopt;

  // Looked for before this run's own row is written, so it is never its own prior.
  std::optional<Json> prior_terminal;
  if (in.node)
    prior_terminal = latest_of(in, "blocked", [&](const Json& row) {
      if (string_at(row, "node") != in.node) return false;
      auto data = row.find("data");
      if (data == row.end() || string_at(*data, "kind") != "terminal") return false;
      auto run = string_at(row, "run");
      // A row that names no run is taken as another run's; the pair text then calls it "unknown".
      return !run || *run != in.run;
    });

  const std::string text = "terminal " + in.reason;
  append_terminal_row(in, chosen->help_class, text, chosen->rung, turn, evidence);
  help_router::route_emitted_distress(in.cwd, in.run, in.node, chosen->help_class, text, evidence, chosen->rung, turn);
  // A timed wait keeps the claim; any instruction lets the node go to whoever acts on it.
  if (!std::holds_alternative<help_router::Timer>(help_router::route(chosen->help_class, chosen->rung)))
    release_claim(in);

  // The pair is an extra row and an extra router call. It neither releases the claim nor changes
  // the returned class, which stays that of the run's own ending.
  if (in.node && chosen->pair_allowed && prior_terminal) {
    const std::string prior_run = string_at(*prior_terminal, "run").value_or("unknown");
    std::string prior_pm = "unrecorded (row predates the terminal route)";
    if (auto data = prior_terminal->find("data"); data != prior_terminal->end())
      if (auto pm = string_at(*data, "postmortem")) prior_pm = *pm;
    const std::string pair_evidence = "second non-delivery terminal on node " + *in.node + " (prior run " + prior_run +
                                      "); postmortems: " + prior_pm + " and " + in.postmortem.value_or("unrecorded") +
                                      "; this run: " + evidence;
    // The key names the node but not the reason, so a run that ends again for another reason does
    // not write a second pair for that node.
    const std::string pair_turn = "terminal-pair:" + *in.node;
    if (!terminal_row_exists(in, pair_turn)) {
      append_terminal_row(in, HelpClass::question, "terminal pair", 0, pair_turn, pair_evidence);
      help_router::route_emitted_distress(in.cwd, in.run, in.node, HelpClass::question,
                                          "terminal pair on node " + *in.node, pair_evidence, 0, pair_turn);
    }
  }
  return chosen->help_class;
}

}  // namespace jiv::terminal_route
