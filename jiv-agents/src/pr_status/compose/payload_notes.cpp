/*
 * Builds the plain-text notes that tell a reader why a PR is not decided or not merging, and what
 * to do next. Each push function reads the JSON it is given and appends to the caller's vector, so
 * the notes come out in the order of the calls. Payload fields are read through the read helpers,
 * which give nothing for a missing key or a wrong type, so an odd payload leads to a default text
 * or to no note. The functions share no state, and none needs another to have run first.
 */
#include "pr_status/compose/payload_notes.h"

#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "pr_status/compose/payload_read.h"
#include "pr_status/rows/rows.h"

namespace jiv::pr_status::compose {

using json_text::Json;

namespace {

using read::member;
using read::text_member;
using read::true_member;
using read::upper;

// A JSON null counts as missing here, because member gives a non-null pointer for a key whose
// value is null.
bool present(const Json* v) { return v && !v->is_null(); }

// Keeps input order and duplicates, so two runs named b read as "b, b" and the list agrees with
// the count in the note.
std::string names_of(const std::vector<Json>& group) {
  std::vector<std::string> names;
  for (const auto& e : group) names.push_back(entry_name(e));
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

std::string entry_name(const Json& entry) {
  // An empty name falls through to the context: {"name":"","context":"ci/lint"} is named ci/lint.
  if (const std::string* n = text_member(entry, "name"); n && !n->empty()) return *n;
  if (const std::string* c = text_member(entry, "context"); c && !c->empty()) return *c;
  return "?";
}

void push_unsettled_notes(const Json& checks, const std::string& verdict, std::vector<std::string>& notes) {
  if (!checks.is_array()) return;
  // Unsettled checks are split in two because they ask for opposite actions: an absent result
  // needs a rerun, a running one only needs waiting.
  std::vector<Json> absent, running;
  for (const auto& c : checks) {
    if (rows::has_settled_marker(c)) continue;
    const std::string* status = text_member(c, "status");
    // Upper-cased so that "completed" and "COMPLETED" are alike; a missing or non-text status
    // becomes empty and joins the absent group.
    const std::string s = status ? upper(*status) : "";
    // A completed run without a final outcome (cancelled, stale) left no result
    // at all; a context with no status is such a result too.
    if (s == "COMPLETED" || s.empty()) absent.push_back(c);
  }
  for (const auto& c : checks) {
    if (rows::has_settled_marker(c)) continue;
    bool in_absent = false;
    // Compares whole JSON values, so a duplicate of an absent check is kept out of running too.
    // Equal values have the same status, so this agrees with the first loop.
    for (const auto& a : absent) in_absent = in_absent || a == c;
    if (!in_absent) running.push_back(c);
  }
  if (!absent.empty())
    notes.push_back(fmt::format(
        "note: {} check(s) produced no result (cancelled or stale): {}. The verdict is {}, and settled stays false "
        "because a cancelled run is an ABSENT result, not a terminal one. Push again or rerun the workflow. Do not "
        "read "
        "this PR as decided.",
        absent.size(), names_of(absent), verdict));
  if (!running.empty())
    notes.push_back(fmt::format(
        "note: {} check(s) are still queued or running: {}. The verdict is {}, and settled stays false until every "
        "latest run finishes. Wait for the run to finish. Do not start a new one.",
        running.size(), names_of(running), verdict));
}

void push_optional_review_notes(const Json& payload, std::vector<std::string>& notes) {
  // A missing, null or text count such as "2" reads as 0, and zero or less adds no note. The
  // doubled braces in the text are fmt escapes for the literal braces of the GraphQL query.
  if (const auto n = read::i64_member(payload, "optional_reviews_unresolved").value_or(0); n > 0)
    notes.push_back(fmt::format(
        "note: {} optional review finding(s) unresolved, so ready stays false. A REPLY DOES NOT RESOLVE A THREAD. Fix "
        "each one, or answer it in-thread, then resolve the thread explicitly: the \"Resolve conversation\" button, or "
        "`gh api graphql -f query='mutation($t: ID!){{resolveReviewThread(input:{{threadId: "
        "$t}}){{thread{{isResolved}}}}}}' -F t=<threadId>` (thread ids come from `reviewThreads` on the pullRequest).",
        n));
  if (const auto n = read::i64_member(payload, "optional_reviews_resolved_unchanged").value_or(0); n > 0)
    notes.push_back(fmt::format(
        "note: {} optional review thread(s) resolved while the original diff line remains current; this does not block "
        "ready. Verify the explicit resolution rationale before merge.",
        n));
}

void push_coverage_notes(const Json& payload, std::vector<std::string>& notes) {
  const Json* c = member(payload, "review_coverage");
  const Json none = Json::object();
  // The reference may bind to none, which therefore has to live as long as cov; every read below
  // then finds nothing.
  const Json& cov = c && c->is_object() ? *c : none;
  const std::string* head_text = text_member(cov, "head_sha");
  const std::string head = head_text ? *head_text : "";
  const Json* stale = member(cov, "stale_verdicts");
  const bool any_stale = stale && stale->is_array() && !stale->empty();
  // With neither a head commit nor a stale verdict there is no note, even when a coverage text is
  // present.
  if (head.empty() && !any_stale) return;
  const std::string* coverage = text_member(cov, "coverage");
  std::string line = "note: review coverage " + (coverage ? *coverage : std::string());
  // The other counts appear only inside the parentheses opened here, so a null reviewed_count
  // hides a passed_count of 1 as well. dump keeps the JSON form: the text "3" is shown with its
  // quotes.
  if (const Json* reviewed = member(cov, "reviewed_count"); present(reviewed)) {
    line += fmt::format(" ({} reviewed", reviewed->dump());
    if (const Json* passed = member(cov, "passed_count"); present(passed))
      line += fmt::format(", {} passed", passed->dump());
    // Unlike the two counts above, this one must be a positive integer, so a 0 is left out of the
    // line.
    if (const auto self = read::i64_member(cov, "self_attested_count").value_or(0); self > 0)
      line += fmt::format(", {} self-attested", self);
    line += ")";
  }
  // substr takes at most eight characters, so a shorter value such as "ab" is printed whole.
  if (!head.empty()) line += " computed at " + head.substr(0, 8);
  notes.push_back(std::move(line));
  if (!any_stale) return;
  // The return above guarantees that stale points to a non-empty array here.
  for (const auto& v : *stale) {
    const std::string* name = text_member(v, "name");
    const std::string* producer = text_member(v, "producer");
    const std::string* sha = text_member(v, "reviewed_sha");
    notes.push_back(
        fmt::format("note: {} ({}) reviewed {}, whose code no longer matches HEAD - that verdict does not count. Ask "
                    "it to re-read.",
                    name ? *name : "", producer ? *producer : "", sha ? sha->substr(0, 8) : "an unknown commit"));
  }
}

void push_lander_note(const Json& payload, std::vector<std::string>& notes) {
  auto is_true = [&](const char* key) {
    const Json* v = member(payload, key);
    return v && v->is_boolean() && v->get<bool>();
  };
  auto is_text = [&](const Json& obj, const char* key, const char* want) {
    const std::string* t = text_member(obj, key);
    return t && *t == want;
  };
  // Each comparison is exact, case included: a pr_state of "open" or a mergeable of "UNKNOWN" ends
  // here without a note.
  if (!is_true("ready") || !is_true("settled") || !is_text(payload, "verdict", "green") ||
      !is_text(payload, "pr_state", "OPEN") || !is_text(payload, "mergeable", "MERGEABLE"))
    return;
  const Json* exec = member(payload, "merge_execution");
  // A merge_execution that is null or not an object also stops here, because is_text finds no
  // member in it.
  if (!exec || !is_text(*exec, "state", "absent")) return;
  const std::string* claim = text_member(*exec, "claim_state");
  if (!claim || (*claim != "stale" && *claim != "free")) return;
  const std::string* node_text = text_member(*exec, "node_id");
  const std::string node = node_text ? *node_text : "?";
  // Only text is accepted, so a numeric pr such as 42 prints as "?" in the command.
  const std::string* pr = text_member(payload, "pr");
  notes.push_back(fmt::format(
      "note: finished PR has no lander: ready with zero blockers, green and settled, but node {} claim reads {} (no "
      "live "
      "holder) and no do row records a merge grant, so nothing will merge it. Land it with `jiv do pr merge {}` or "
      "restart the worker with `jiv do target start {}`.",
      node, *claim, pr ? *pr : "?", node));
}

}  // namespace jiv::pr_status::compose
