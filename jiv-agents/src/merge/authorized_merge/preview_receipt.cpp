/*
 * Reads the door's payload, parses it into a Request and answers a preview as a JSON receipt. The
 * text comes from the argument word, a file or standard input; once it is JSON, parse_request
 * picks out its keys through small typed lookups. preview_receipt takes the PR's facts from the
 * request or from the probes, hands them to preview_walk and shapes the verdict. Failures travel
 * as Err values: read_payload's are finished lines ending in a newline, while parse_request's are
 * bare text that preview_receipt_payload puts under `detail`.
 */
#include "merge/authorized_merge/preview_receipt.h"

#include "merge/authorized_merge/decision.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::authorized_merge::preview_receipt {

using json_text::Json;

namespace {

// The first non-blank character decides: "{" makes the word the payload itself, returned with its
// leading blanks. Anything else is taken for a path, so "[1]" names a file and an all-blank word
// does too.
Result<std::string, std::string> payload_text(const std::optional<std::string>& word) {
  if (!word) {
    auto in = safe_read::read_request("stdin read failed: standard input could not be read");
    if (!in) {
      // The reader's message may already open with this phrase; the test keeps it from appearing
      // twice in the printed line.
      const std::string& e = in.error();
      return Err(e.starts_with("stdin read failed") ? "authorized-merge: " + e + "\n"
                                                    : "authorized-merge: stdin read failed: " + e + "\n");
    }
    return std::move(*in);
  }
  const auto start = word->find_first_not_of(" \t\r\n\f\v");
  if (start != std::string::npos && (*word)[start] == '{') return *word;
  auto text = safe_read::read_regular(*word, safe_read::kRequestCap);
  if (!text) return Err("authorized-merge: cannot read payload " + *word + ": " + text.error().message() + "\n");
  return std::move(*text);
}

const Json* key(const Json& o, const char* name) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

// A value of another type reads like an absent key: "yes" and a missing key both give nullopt.
std::optional<bool> boolean(const Json& o, const char* name) {
  const Json* v = key(o, name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> string(const Json& o, const char* name) {
  const Json* v = key(o, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Keeps three states apart: no key, a null, and a value. A value that is no string is kept as
// compact JSON rather than dropped, so 7 becomes "7".
Given<std::string> hold_reason(const Json& o, const char* name) {
  const Json* v = key(o, name);
  if (!v) return {};
  if (v->is_null()) return {true, std::nullopt};
  if (v->is_string()) return {true, v->get<std::string>()};
  return {true, json_text::compact_dumps(*v)};
}

}  // namespace

Result<Json, std::string> read_payload(const std::optional<std::string>& word) {
  auto text = payload_text(word);
  if (!text) return Err(std::move(text.error()));
  std::string why;
  auto payload = json_text::parse(*text, &why);
  if (!payload) return Err("authorized-merge: bad payload: " + why + "\n");
  return std::move(*payload);
}

Result<Request, std::string> parse_request(const Json& p) {
  Request r;
  auto cwd = string(p, "cwd");
  if (!cwd) return Err(std::string("payload needs a cwd"));
  r.cwd = *cwd;
  const auto effect = string(p, "effect");
  // An empty optional equals none of these words, so a missing effect falls through to the same
  // refusal as an unknown one.
  if (effect == "merge")
    r.effect = Effect::merge;
  else if (effect == "arm")
    r.effect = Effect::arm;
  else if (effect == "preview")
    r.effect = Effect::preview;
  else
    return Err(std::string("payload needs effect merge|arm|preview"));
  if (const Json* pr = key(p, "pr")) {
    // Unsigned values are read first because those above the int64 range would not survive the
    // signed read below. Negative numbers, 3.0 and "3" leave `pr` unset.
    if (pr->is_number_unsigned())
      r.pr = pr->get<std::uint64_t>();
    else if (pr->is_number_integer() && pr->get<std::int64_t>() >= 0)
      r.pr = static_cast<std::uint64_t>(pr->get<std::int64_t>());
  }
  r.approved = boolean(p, "approved");
  r.auto_merge_source = string(p, "auto_merge_source");
  // A preview asks whether the PR could merge now, so its checks must pass
  // unless the caller says otherwise; a merge or arm decides that in its walk.
  r.require_checks = boolean(p, "require_checks").value_or(r.effect == Effect::preview);
  r.accept_flake = boolean(p, "accept_flake").value_or(false);
  // A covered head of blanks alone stays unset; "  abc \n" is stored as "abc".
  if (auto head = string(p, "covered_head")) {
    std::string trimmed(text::trim(*head));
    if (!trimmed.empty()) r.covered_head = std::move(trimmed);
  }
  r.decide_only = boolean(p, "decide_only").value_or(false);
  r.authority = string(p, "authority");
  r.verdict = string(p, "verdict");
  // Taken in whatever form it has, so a given null stays distinct from an absent key.
  if (const Json* counts = key(p, "counts")) r.counts = *counts;
  r.rerun_recovered = boolean(p, "rerun_recovered");
  if (const Json* n = key(p, "optional_reviews_unresolved")) {
    r.optional_reviews_unresolved.present = true;
    // The field is signed, so an unsigned number above INT64_MAX would not fit:
    // 9223372036854775808 is marked present but gets no value, as do fractions and strings.
    if (n->is_number_integer() && !(n->is_number_unsigned() && n->get<std::uint64_t>() >
                                                                   static_cast<std::uint64_t>(
                                                                       std::numeric_limits<std::int64_t>::max())))
      r.optional_reviews_unresolved.value = n->get<std::int64_t>();
  }
  // Entries that are no strings are dropped, so [1] gives a present but empty list; a value that
  // is no array leaves the field unset.
  if (const Json* list = key(p, "github_blockers"); list && list->is_array()) {
    std::vector<std::string> kept;
    for (const auto& item : *list)
      if (item.is_string()) kept.push_back(item.get<std::string>());
    r.github_blockers = std::move(kept);
  }
  r.dispatch_hold_reason = hold_reason(p, "dispatch_hold_reason");
  r.review_hold_reason = hold_reason(p, "review_hold_reason");
  if (const Json* facts = key(p, "facts"); facts && facts->is_object()) r.facts = *facts;
  return r;
}

Json preview_receipt(const Probes& probes, const Request& request) {
  Json receipt = Json::object();
  // Starts as an error so that the probe is asked both when the request has no facts and when
  // facts_from_pulls refuses them. After a refusal, the receipt's `reason` is the probe's error.
  Result<PrFacts, std::string> facts = Err(std::string());
  if (request.facts) facts = facts_from_pulls(*request.facts, request.pr);
  if (!facts) facts = probes.read_facts(request.cwd, request.pr);
  if (!facts) {
    receipt["outcome"] = "unknown";
    receipt["reason"] = facts.error();
    return receipt;
  }
  const PreviewVerdict walk = preview_walk(probes, request, *facts);
  // The verdict holds either blockers or a PreviewClear. Which one it holds decides the outcome,
  // not the length of the list.
  const auto* blockers = std::get_if<std::vector<Blocker>>(&walk);
  receipt["outcome"] = blockers ? "held" : "authorized";
  receipt["head"] = facts->head_sha;
  receipt["blockers"] = blockers ? blockers_json(*blockers) : Json::array();
  if (!blockers)
    if (const auto& note = std::get<PreviewClear>(walk).coverage_note) receipt["coverage_waiver"] = *note;
  return receipt;
}

Json preview_receipt_payload(const Probes& probes, const Json& payload) {
  auto request = parse_request(payload);
  // A refused request returns below without touching the probes.
  if (request) return preview_receipt(probes, *request);
  Json receipt = Json::object();
  receipt["outcome"] = "unknown";
  receipt["detail"] = request.error();
  return receipt;
}

// Ids drive the outer loops, so the output follows the lists and not the rows. The break stops at
// the first match, and a numeric id 3 does not match "3".
std::vector<Json> bound_rows(const std::vector<Json>& rows, const std::array<std::vector<std::string>, 3>& ids) {
  std::vector<Json> out;
  for (const auto& list : ids)
    for (const auto& id : list)
      for (const auto& row : rows)
        if (const Json* rid = key(row, "id"); rid && rid->is_string() && rid->get_ref<const std::string&>() == id) {
          out.push_back(row);
          break;
        }
  return out;
}

}  // namespace jiv::authorized_merge::preview_receipt
