/*
 * Turns a payload into text for a reader: a one-line verdict assembled from small slot helpers,
 * followed by notes on failures, re-runs, coverage and outages. Nearly every member is looked up
 * by pointer and checked for its type, so a missing or oddly typed field yields a fallback word or
 * no note. The functions keep no state between calls; those that can give several notes append to
 * the caller's vector, and those that give at most one return a string that is empty when there is
 * nothing to say. error_payload builds a minimal payload and passes it through the same verdict
 * line.
 */
#include "pr_status/compose/notes.h"

#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "merge/main_ci/main_ci.h"
#include "pr_status/compose/payload_read.h"

namespace jiv::pr_status::compose {

using json_text::Json;

namespace {

using read::member;
using read::text_member;
using read::true_member;
using read::upper;

// Follows a slash-separated path one member at a time and gives nullptr at the first missing step.
// For "/branch_history/line" the first pass drops the slash, takes "branch_history" and leaves
// "/line"; the second takes "line" and leaves nothing. A path must start with a slash, because the
// first character of each step is dropped unread. Escapes are not decoded and array indexes have
// no special handling. The result points into obj and lives no longer than it does.
const Json* at_pointer(const Json& obj, const char* pointer) {
  const Json* cur = &obj;
  std::string_view rest(pointer);
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const auto slash = rest.find('/');
    const std::string key(rest.substr(0, slash));
    cur = member(*cur, key.c_str());
    if (!cur) return nullptr;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return cur;
}

std::string first_chars(const std::string& s, std::size_t n) { return s.substr(0, n); }

// Dumps the value and trims the quotes at both ends, so the number 123 and the text "123" print
// alike. An explicit null prints "null"; only a missing key gives "UNKNOWN".
std::string pr_slot(const Json& p) {
  const Json* pr = member(p, "pr");
  if (!pr) return "UNKNOWN";
  std::string t = pr->dump();
  const auto b = t.find_first_not_of('"');
  if (b == std::string::npos) return "";
  t = t.substr(b);
  return t.substr(0, t.find_last_not_of('"') + 1);
}

std::string settled_slot(const Json& p) {
  if (true_member(p, "settled")) return "settled";
  const Json* checks = member(p, "checks");
  // A count that does not fit a signed 64-bit integer is treated like a missing one and prints the
  // bare word.
  const auto n = checks ? read::i64_member(*checks, "unsettled") : std::nullopt;
  return n ? fmt::format("unsettled({})", *n) : "unsettled";
}

// The match is case-sensitive: a lower-case "mergeable" falls through to the unavailable text.
std::string mergeable_slot(const Json& p) {
  const std::string* m = text_member(p, "mergeable");
  if (m && *m == "UNKNOWN") return "mergeable-unknown(not-yet-computed)";
  if (m && *m == "CONFLICTING") return "CONFLICTING";
  if (m && *m == "MERGEABLE") return "mergeable";
  return "mergeable-unavailable(no-answer)";
}

// The count covers the text blockers plus the stale and error reasons: ["status_stale", 4] with a
// `stale_reason` of "S" gives "2 blockers: status_stale, stale_serve: S". Missing required checks
// go in a suffix of their own and do not add to the count.
std::string blockers_slot(const Json& p) {
  std::vector<std::string> items;
  if (const Json* b = member(p, "ready_blockers"); b && b->is_array())
    for (const auto& e : *b)
      if (e.is_string()) items.push_back(e.get<std::string>());
  if (const std::string* s = text_member(p, "stale_reason")) items.push_back("stale_serve: " + *s);
  const std::string* verdict = text_member(p, "verdict");
  if (verdict && *verdict == "error")
    if (const std::string* r = text_member(p, "reason")) items.push_back("error: " + *r);
  std::string out =
      items.empty() ? "no blockers" : fmt::format("{} blockers: {}", items.size(), fmt::join(items, ", "));
  // Depends on the array being there, not on its length, so an empty one prints "(missing: )".
  if (const Json* missing = at_pointer(p, "/github_merge_state/missing_required_checks");
      missing && missing->is_array()) {
    std::vector<std::string> names;
    for (const auto& e : *missing)
      if (e.is_string()) names.push_back(e.get<std::string>());
    out += fmt::format(" (missing: {})", fmt::join(names, ", "));
  }
  return out;
}

// Names the first failure only; failures_note covers the whole list. "?" stands for an absent or
// non-text check name, while an empty name stays empty.
std::string failing_slot(const Json& p) {
  const Json* f = member(p, "failures");
  if (!f || !f->is_array() || f->empty()) return "";
  const Json& first = f->front();
  const std::string* check = text_member(first, "check");
  std::string name = check ? *check : "?";
  if (const std::string* step = text_member(first, "step")) name += fmt::format("[{}]", *step);
  return " failing: " + name;
}

}  // namespace

std::string verdict_line(const Json& payload) {
  const Json p = payload;
  const std::string* state = text_member(p, "pr_state");
  const std::string* verdict = text_member(p, "verdict");
  const std::string* head_text = text_member(p, "head");
  const std::string head = head_text && !head_text->empty() ? *head_text : "unknown";
  std::string coverage;
  // The full hashes are compared and only then cut to 12 characters, so two that share a prefix
  // still count as different. With no head the comparison is against "unknown", and any non-empty
  // coverage hash is shown.
  if (const Json* rc = member(p, "review_coverage"))
    if (const std::string* sha = text_member(*rc, "head_sha"); sha && !sha->empty() && *sha != head)
      coverage = fmt::format(" (coverage at {})", first_chars(*sha, 12));
  std::string history;
  if (const Json* line = at_pointer(p, "/branch_history/line"); line && line->is_string())
    history = " history: " + line->get<std::string>();
  return fmt::format("{} {} {} {} {} {} @ {}{}{} - {}{}", pr_slot(p), state ? upper(*state) : "UNKNOWN",
                     verdict ? *verdict : "unknown", settled_slot(p), mergeable_slot(p),
                     true_member(p, "ready") ? "ready" : "NOT-ready", first_chars(head, 12), coverage, history,
                     blockers_slot(p), failing_slot(p));
}

void rerun_recovery_note(const Json& payload, std::vector<std::string>& notes) {
  if (!true_member(payload, "rerun_recovered")) return;
  std::vector<std::string> names;
  if (const Json* r = member(payload, "recovered_failures"); r && r->is_array())
    for (const auto& e : *r) names.push_back(e.is_string() ? e.get<std::string>() : "unknown");
  // An empty or absent list still has to name something, so the sentence reads "earlier failed
  // attempt: unknown."
  if (names.empty()) names.push_back("unknown");
  notes.push_back(
      fmt::format("note: green on re-run; earlier failed attempt: {}. A passing re-run is a recovery, not proof the "
                  "defect is gone.",
                  fmt::join(names, ", ")));
}

// Appends up to three notes for each failure, in a fixed order: the failure itself, the steps
// never reached, then the detail. A failure with step "lint" and first error "E1" but no check
// name starts "note: (unnamed check) failed at step 'lint': E1".
void failures_note(const Json& payload, std::vector<std::string>& notes) {
  const Json* failures = member(payload, "failures");
  if (!failures || !failures->is_array()) return;
  for (const auto& f : *failures) {
    const std::string* check = text_member(f, "check");
    const std::string name = check ? *check : "(unnamed check)";
    std::string line = fmt::format("note: {} failed", name);
    if (const std::string* step = text_member(f, "step")) line += fmt::format(" at step '{}'", *step);
    if (const std::string* err = text_member(f, "first_error")) line += ": " + *err;
    notes.push_back(std::move(line));
    if (const Json* unreached = member(f, "unreached_steps"); unreached && unreached->is_array()) {
      std::vector<std::string> steps;
      // Non-text steps keep their place as empty text, so ["a",3] is joined as "a, ".
      for (const auto& s : *unreached) steps.push_back(s.is_string() ? s.get<std::string>() : "");
      notes.push_back(fmt::format("note: {}: fail-fast never ran: {}. An unreached step is not a pass.", name,
                                  fmt::join(steps, ", ")));
    }
    if (const std::string* detail = text_member(f, "detail"))
      notes.push_back(fmt::format("note: {}: {}", name, *detail));
  }
}

std::string recompute_note(const Json& payload) {
  const Json* rc = member(payload, "review_coverage");
  if (!rc || !rc->is_object()) return "";
  const std::string* r = text_member(*rc, "recompute");
  if (!r || *r == "recomputed") return "";
  return "note: coverage recompute: " + *r;
}

std::string incident_note(const Json& payload) {
  const Json* incident = member(payload, "platform_incident");
  // Only an absent or null incident is silent; an empty array still produces the note, with
  // "unknown" for its status and time.
  if (!incident || incident->is_null()) return "";
  return fmt::format(
      "note: {} - the cancelled check(s) coincide with the outage; wait it out instead of rerunning or filing a main "
      "repair",
      gh_incident::incident_line(*incident));
}

// Failures come before the re-run recovery here, whereas compose_payload puts the recovery
// straight after the verdict line. The verdict line is not part of the result.
std::vector<std::string> serve_notes(const Json& payload) {
  std::vector<std::string> notes;
  if (auto n = recompute_note(payload); !n.empty()) notes.push_back(std::move(n));
  if (payload.is_object()) {
    failures_note(payload, notes);
    rerun_recovery_note(payload, notes);
  }
  if (auto n = incident_note(payload); !n.empty()) notes.push_back(std::move(n));
  return notes;
}

ComposedStatus error_payload(const std::string& pr, const std::string& reason, const std::string& rate_limit_class) {
  ComposedStatus out;
  out.value = Json::object();
  out.value["pr"] = pr;
  out.value["verdict"] = "error";
  out.value["settled"] = false;
  out.value["green"] = false;
  out.value["reason"] = reason;
  if (!rate_limit_class.empty()) out.value["rate_limit_class"] = rate_limit_class;
  out.code = 4;
  // Needs the value filled in first. As the verdict is "error", blockers_slot adds the reason to
  // the line, and the fields not set here fall back to their unknown wording.
  out.notes = {verdict_line(out.value)};
  return out;
}

}  // namespace jiv::pr_status::compose
