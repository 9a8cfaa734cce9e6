/*
 * Turns inventory rows from JSON into plain records, then narrows and ranks lists of them. inv_row
 * normalises the text once, and band_rank and the comparisons below rely on that: they match
 * lower-case bands and trimmed harness names exactly. The filters return new lists in input order,
 * and order_candidates sorts its own copy, so a caller can filter first and rank afterwards.
 * candidate_supported and validated_effort then judge a harness against lookup tables passed in as
 * JSON. No state is kept between calls.
 */
#include "routing/route_gather/inv_row.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <tuple>

#include "base/text/lower.h"
#include "base/text/text.h"

namespace jiv::route_gather {

using json_text::Json;

namespace {

// A row that is not an object, a missing key and a value that is not a string all give an empty
// text, so callers cannot tell these cases apart.
std::string trimmed_member(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>(), text::Blanks::Unicode));
}

std::optional<double> number_member(const Json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// IEEE 754 total order as a signed integer key: -0.0 below +0.0, and a NaN with
// the sign bit clear above every number.
int64_t total_key(double d) {
  // For a negative double the 63 bits below the sign are flipped, because a larger magnitude must
  // give a smaller key. So -0.0 becomes -1, just below the 0 of +0.0. Integer keys also give NaN a
  // fixed place, which a sort needs, since comparing doubles with NaN breaks strict ordering.
  const auto bits = std::bit_cast<int64_t>(d);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// Ranks with "no rank" below every rank.
int rank_key(const InvRow& r) { return band_rank(r.band).value_or(-1); }

// The best-available percentile: absent or zero counts as -1.0.
int64_t percentile_key(const InvRow& r) {
  // A stored percentile of 0.0 ties with a missing one, and both fall below a real 1.
  const double p = r.percentile && *r.percentile != 0.0 ? *r.percentile : -1.0;
  return total_key(p);
}

// Higher band first, then higher percentile, then name ascending. A row without a rank has key -1
// and so comes last, whatever its percentile.
bool best_before(const InvRow& a, const InvRow& b) {
  const int ra = rank_key(a), rb = rank_key(b);
  if (ra != rb) return ra > rb;
  const int64_t pa = percentile_key(a), pb = percentile_key(b);
  if (pa != pb) return pa > pb;
  return a.name < b.name;
}

// Compares class first: 0 with a cost, 1 with only a percentile, 2 with neither. The price
// therefore only decides within one class, and a cost is never weighed against a percentile. Here
// a percentile of 0.0 is an ordinary value and sorts before 9, unlike in percentile_key. Rank is
// ascending too, so at equal price a row without a rank (-1) precedes a low one (0).
bool cheapest_before(const InvRow& a, const InvRow& b) {
  auto cls = [](const InvRow& r) { return r.cost_per_mtok_in ? 0 : r.percentile ? 1 : 2; };
  auto price = [&](const InvRow& r) -> int64_t {
    const int c = cls(r);
    return c == 0 ? total_key(*r.cost_per_mtok_in) : c == 1 ? total_key(*r.percentile) : 0;
  };
  const auto ka = std::make_tuple(cls(a), price(a), rank_key(a));
  const auto kb = std::make_tuple(cls(b), price(b), rank_key(b));
  if (ka != kb) return ka < kb;
  return a.name < b.name;
}

bool has_target(const InvRow& r) { return !r.harness.empty() && !r.model.empty(); }

// Without a floor a row lacking a rank passes; with floor 0 it fails, since -1 < 0.
bool clears(const InvRow& r, std::optional<int> floor) { return !floor || rank_key(r) >= *floor; }

template <typename Keep>
std::vector<InvRow> keep_if(const std::vector<InvRow>& rows, Keep keep) {
  std::vector<InvRow> out;
  for (const auto& r : rows)
    if (keep(r)) out.push_back(r);
  return out;
}

}  // namespace

InvRow inv_row(const Json& row) {
  InvRow r;
  r.name = trimmed_member(row, "name");
  r.harness = trimmed_member(row, "harness");
  r.model = trimmed_member(row, "model");
  // Lower-casing must happen here because band_rank is case-sensitive: " High " is stored as
  // "high" and ranks 2.
  r.band = text::unicode_lower(trimmed_member(row, "band"));
  r.percentile = number_member(row, "percentile");
  r.cost_per_mtok_in = number_member(row, "cost_per_mtok_in");
  r.effort = trimmed_member(row, "effort");
  r.raw = row;
  return r;
}

std::optional<int> band_rank(std::string_view band) {
  if (band == "low") return 0;
  if (band == "medium") return 1;
  if (band == "high") return 2;
  if (band == "max") return 3;
  return std::nullopt;
}

std::vector<InvRow> order_candidates(std::vector<InvRow> rows, std::string_view objective,
                                     std::string_view prefer_harness) {
  if (rows.size() < 2) return rows;
  if (objective == "best-available") {
    std::stable_sort(rows.begin(), rows.end(), best_before);
  } else if (objective == "prefer-harness") {
    std::stable_sort(rows.begin(), rows.end(), [&](const InvRow& a, const InvRow& b) {
      // The preference is compared as given, without trimming. When it is empty, rows that have a
      // harness all fall in the same group and best_before alone decides.
      const bool pa = a.harness == prefer_harness, pb = b.harness == prefer_harness;
      if (pa != pb) return pa;
      return best_before(a, b);
    });
  } else {
    std::stable_sort(rows.begin(), rows.end(), cheapest_before);
  }
  return rows;
}

std::vector<InvRow> usable_rows(const std::vector<InvRow>& rows, std::string_view provider) {
  const std::string_view p = text::trim(provider, text::Blanks::Unicode);
  return keep_if(rows, [&](const InvRow& r) { return has_target(r) && (p.empty() || r.harness == p); });
}

std::vector<InvRow> at_or_above(const std::vector<InvRow>& rows, std::optional<int> floor) {
  return keep_if(rows, [&](const InvRow& r) { return clears(r, floor); });
}

std::vector<InvRow> below_floor(const std::vector<InvRow>& rows, std::optional<int> floor) {
  return keep_if(rows, [&](const InvRow& r) {
    // The rank is tested directly rather than through rank_key, so a row with an unknown band is
    // not reported as below the floor. Without a floor the result is empty.
    const auto rank = band_rank(r.band);
    return rank && floor && *rank < *floor;
  });
}

std::vector<InvRow> cleared_rows(const std::vector<InvRow>& rows, std::optional<int> floor) {
  return keep_if(rows, [&](const InvRow& r) { return has_target(r) && clears(r, floor); });
}

std::vector<InvRow> unbanded_rows(const std::vector<InvRow>& rows) {
  // Only an empty band counts. A band such as "ultra" has no rank either, but is not selected.
  return keep_if(rows, [](const InvRow& r) { return has_target(r) && r.band.empty(); });
}

bool candidate_supported(std::string_view harness, const std::optional<std::string>& substrate,
                         const std::optional<std::string>& permission_mode, const Json& thread_seatable) {
  std::string_view sub = substrate ? text::trim(*substrate) : std::string_view();
  if (sub == "bg") sub = "thread";
  // Only an explicit false refuses the harness; one that the table does not list goes on to the
  // permission check.
  if (sub == "thread" && thread_seatable.is_object())
    if (auto it = thread_seatable.find(std::string(harness)); it != thread_seatable.end() && *it == false) return false;
  const std::string_view perm = permission_mode ? text::trim(*permission_mode) : std::string_view();
  if (perm.empty()) return true;
  // A non-blank permission mode is carried by claude on the substrates that get this far, and by
  // other harnesses only on a pane or with no substrate named. So gemini with "docker" and "x" is
  // refused.
  return harness == "claude" || sub.empty() || sub == "pane";
}

void validated_effort(Json& lane, std::string_view harness, std::string_view effort, const Json& effort_ok,
                      Json& chain, std::string_view leg) {
  // An empty effort leaves both the lane and the chain untouched, with no note.
  if (effort.empty()) return;
  bool ok = false;
  if (effort_ok.is_object())
    if (auto h = effort_ok.find(std::string(harness)); h != effort_ok.end() && h->is_object())
      if (auto e = h->find(std::string(effort)); e != h->end() && *e == true) ok = true;
  // A chain that is not a list is replaced by an empty one, because push_back needs an array or
  // null.
  if (!chain.is_array()) chain = Json::array();
  if (ok) {
    // Assigning by key turns a null lane into an object; on other non-object types it would throw.
    if (lane.is_object() || lane.is_null()) lane["effort"] = std::string(effort);
    chain.push_back(std::string(leg) + " effort(" + std::string(effort) + ")");
  } else {
    chain.push_back(std::string(leg) + " effort omitted (no surface on " + std::string(harness) + ")");
  }
}

}  // namespace jiv::route_gather
