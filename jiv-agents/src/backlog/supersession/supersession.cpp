/*
 * Settles supersession records held inside backlog rows, which are loose JSON, so lookups check
 * types and skip what does not fit. One pass finds successors that shipped while a predecessor
 * still lacks proof; another compares the predecessor's declared surfaces with the changed ones
 * and either stamps the record or returns an event. Both sides go through the same normal form
 * before comparison. A separate pair of functions writes settled blocker lists into the rows and
 * sums up the receipts. Rows are edited in place and nothing is saved here.
 */
#include "backlog/supersession/supersession.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"

namespace jiv::backlog::supersession {

// The order of steps matters: trimming first exposes a "./" that follows blanks, and turning
// backslashes first lets ".\src" lose its prefix too. Only one prefix goes, so "././a" becomes
// "./a".
std::string normalize_surface(std::string_view surface) {
  std::string out(text::trim(surface, text::Blanks::Unicode));
  std::replace(out.begin(), out.end(), '\\', '/');
  if (out.rfind("./", 0) == 0) out.erase(0, 2);
  return out;
}

namespace {

using json_text::Json;

// Returns a pointer into the row, not a copy, so it holds only while that row lives and the value
// is not replaced. A missing key and a value of another type both give null.
const std::string* text_at(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Settled once the record carries the key, whatever its value; a record that
// is not an object carries none.
bool verified(const Json& row) {
  auto sup = row.find("supersession");
  return sup != row.end() && sup->is_object() && sup->contains("verified_at");
}

// The JSON number must be stored as an integer: -3 counts, while 3.0 is a floating-point value and
// does not.
bool integer_pr(const Json& row) {
  auto it = row.find("pr_number");
  if (it == row.end()) return false;
  return it->is_number_integer() ||
         (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
}

}  // namespace

// Works in two passes because a successor may stand before or after the rows it supersedes. The
// index holds pointers into `rows`, and only the result carries copies.
std::map<std::string, Json> successors_owing_verification(const std::vector<Json>& rows) {
  std::map<std::string, const Json*> index;
  for (const auto& r : rows)
    if (const std::string* id = text_at(r, "id")) index[*id] = &r;  // a repeated id keeps its later row
  std::map<std::string, Json> out;
  for (const auto& r : rows) {
    const std::string* succ = text_at(r, "superseded_by");
    // The supersession key must exist, though its value may be of any type; a bare superseded_by
    // owes nothing.
    if (!succ || !r.contains("supersession") || verified(r)) continue;
    auto it = index.find(*succ);
    // A successor id that no row carries is passed over without an error.
    if (it == index.end()) continue;
    const Json& s = *it->second;
    auto done = s.find("completed_at");
    if (done == s.end() || done->is_null() || !integer_pr(s)) continue;
    // emplace leaves an existing entry alone, so two predecessors of one successor give one
    // result.
    out.emplace(*succ, s);
  }
  return out;
}

// Safe to repeat on the same rows: a stamped record holds verified_at and is skipped next time,
// while an uncovered one is left unchanged and reported again.
std::vector<Json> verify_pending_supersessions(std::vector<Json>& rows, const std::string& successor_id,
                                               const std::vector<std::string>& changed_surfaces,
                                               std::int64_t evidence_pr,
                                               const std::optional<std::string>& verified_at, bool files_complete) {
  const std::string when = verified_at ? *verified_at : time_text::rfc3339_micros(time_text::now());
  std::set<std::string> changed;
  // A blank entry would normalize to the empty string and could then match a declared "./", which
  // also normalizes to empty.
  for (const auto& c : changed_surfaces)
    if (!text::trim(c, text::Blanks::Unicode).empty()) changed.insert(normalize_surface(c));
  std::vector<Json> events;
  for (auto& r : rows) {
    const std::string* id = text_at(r, "id");
    const std::string* succ = text_at(r, "superseded_by");
    // Unlike the search for owing successors, this does not ask for a supersession key; a row
    // without one reaches the empty-uncovered branch and is left as it is.
    if (!id || !succ || *succ != successor_id || verified(r)) continue;
    auto sup = r.find("supersession");
    std::vector<std::string> covered, uncovered;
    if (sup != r.end() && sup->is_object())
      if (auto surfaces = sup->find("surfaces"); surfaces != sup->end() && surfaces->is_array())
        for (const auto& e : *surfaces)
          if (e.is_string() && !text::trim(e.get_ref<const std::string&>(), text::Blanks::Unicode).empty()) {
            // Surfaces match as whole strings after normalizing, so a declared directory does not
            // cover the files below it.
            std::string n = normalize_surface(e.get<std::string>());
            (changed.count(n) ? covered : uncovered).push_back(std::move(n));
          }
    // Nothing uncovered also means nothing declared: an empty, missing or wholly blank surface
    // list is stamped with an empty matched list.
    if (uncovered.empty()) {
      // A record that is no object cannot carry the proof; it stays as it is.
      if (sup != r.end() && sup->is_object()) {
        (*sup)["verified_at"] = when;
        (*sup)["evidence_pr"] = evidence_pr;
        (*sup)["matched_surfaces"] = Json(covered);
      }
      continue;
    }
    Json e = Json::object();
    // With an incomplete file list an uncovered surface may still have changed, so the event gets
    // a kind of its own.
    e["kind"] = files_complete ? "supersession_unverified" : "supersession_evidence_truncated";
    e["predecessor"] = *id;
    e["successor"] = successor_id;
    // Written as null first so that the event has the key even when the record names no cause.
    e["cause"] = nullptr;
    if (sup != r.end() && sup->is_object())
      if (auto cause = sup->find("cause"); cause != sup->end()) e["cause"] = *cause;
    e["uncovered_surfaces"] = Json(uncovered);
    e["evidence_pr"] = evidence_pr;
    events.push_back(std::move(e));
  }
  return events;
}

// Without an object under blocked_by the whole settlement is ignored, receipts included, so no
// receipt is returned for lists that were not applied.
std::vector<Json> apply_edge_settlement(std::vector<Json>& rows, const Json& settlement) {
  if (!settlement.is_object()) return {};
  auto lists = settlement.find("blocked_by");
  if (lists == settlement.end() || !lists->is_object()) return {};
  // The list replaces the old one whole and is added where a row had none; each row with a named
  // id gets it, and ids that match no row are ignored.
  for (auto& r : rows)
    if (const std::string* id = text_at(r, "id"))
      if (auto it = lists->find(*id); it != lists->end()) r["blocked_by"] = *it;
  std::vector<Json> receipts;
  if (auto rc = settlement.find("receipts"); rc != settlement.end() && rc->is_array())
    receipts.assign(rc->begin(), rc->end());
  return receipts;
}

// Each comparison adds 0 or 1. Receipts of another kind, or with no text kind, count nowhere.
std::string summarize_edge_settlement(const std::vector<Json>& receipts) {
  std::size_t pruned = 0, rewired = 0, held = 0;
  for (const auto& r : receipts) {
    const std::string* kind = text_at(r, "kind");
    if (!kind) continue;
    pruned += *kind == "blocked_by_pruned";
    rewired += *kind == "blocked_by_rewired";
    held += *kind == "blocked_by_held";
  }
  return fmt::format("blocked_by edges settled: {} pruned, {} rewired, {} held (a deferred or missing blocker stays)",
                     pruned, rewired, held);
}

}  // namespace jiv::backlog::supersession
