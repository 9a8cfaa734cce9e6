/*
 * Sorts rows, leaderboard entries, suspect objects and drill-down pairs by chains of tie-breaks,
 * and projects results to labels or one line of text. The sorting functions take what they sort by
 * value and hand it back, so a caller moves its container in or keeps its own copy. The small
 * readers at the top turn a missing or mistyped JSON member into a default sort value, which
 * spares the suspect comparator any failure on odd objects. Nothing is kept between calls.
 */
#include "evals/evals_macro/orderings.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace jiv::evals_macro {

namespace {

// A missing or non-numeric lift sorts as 0: the text "9" ranks below 0.5 but above -1.
double lift_of(const Json& s) {
  auto it = s.find("lift");
  return it != s.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Sessions are a count: a negative or fractional value is not one.
std::uint64_t sessions_of(const Json& s) {
  auto it = s.find("sessions");
  if (it == s.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A parsed non-negative integer is held unsigned, but one built in code from a signed int is
  // held signed; both must count alike.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// The pointer leads into `s`, so a comparison copies no text; it holds only while that object
// stays unchanged.
const std::string* pattern_of(const Json& s) {
  auto it = s.find("pattern");
  return it != s.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool is_termination(const std::string& label) { return label.starts_with("termination:"); }

}  // namespace

std::vector<Row> ordered(std::vector<Row> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
    // Two undated rows are equal to this comparator, so the stable sort leaves them in their
    // previous order.
    return a.time.has_value() && *a.time < *b.time;
  });
  return rows;
}

Leaderboard build_leaderboard(std::map<std::string, EntryAcc> accs, const std::vector<std::string>& labels) {
  Leaderboard board;
  board.reserve(labels.size());
  for (const auto& label : labels) {
    auto it = accs.find(label);
    if (it == accs.end()) throw std::logic_error(fmt::format("leaderboard label {} has no accumulator", label));
    board.emplace_back(label, std::move(it->second));
    // Erasing the emptied entry makes a label listed twice throw like an unknown one, instead of
    // adding a moved-out accumulator. Accumulators whose label is not listed are dropped.
    accs.erase(it);
  }
  std::stable_sort(board.begin(), board.end(), [](const auto& a, const auto& b) {
    if (a.second.sessions.size() != b.second.sessions.size())
      return a.second.sessions.size() > b.second.sessions.size();
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    if (is_termination(a.first) != is_termination(b.first)) return is_termination(a.first);
    return a.first < b.first;
  });
  return board;
}

std::vector<Json> suspects_for_pattern(std::vector<Json> suspects) {
  std::stable_sort(suspects.begin(), suspects.end(), [](const Json& a, const Json& b) {
    const double la = lift_of(a), lb = lift_of(b);
    // Lifts must be exactly equal to fall through to sessions.
    if (la != lb) return la > lb;
    const std::uint64_t sa = sessions_of(a), sb = sessions_of(b);
    if (sa != sb) return sa > sb;
    const std::string* pa = pattern_of(a);
    const std::string* pb = pattern_of(b);
    if ((pa == nullptr) != (pb == nullptr)) return pa == nullptr;
    return pa != nullptr && *pa < *pb;
  });
  return suspects;
}

std::vector<std::pair<std::string, std::size_t>> drilldown(
    std::vector<std::pair<std::string, std::size_t>> pairs,
    const std::map<std::string, std::vector<std::size_t>>& groups, const std::vector<Row>& rows) {
  // The year 1 lies before every instant a row can carry.
  const Instant year_one = std::chrono::sys_days{std::chrono::year{1} / 1 / 1};
  // Each at() throws for an unknown key, a position past the list or an index past the rows,
  // before any pair has been moved.
  auto when = [&](const std::pair<std::string, std::size_t>& p) {
    const Row& row = rows.at(groups.at(p.first).at(p.second));
    return row.time.value_or(year_one);
  };
  std::vector<std::pair<Instant, std::size_t>> keyed;
  keyed.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) keyed.emplace_back(when(pairs[i]), i);
  // Only the instants are compared. Comparing the whole (instant, index) pairs in descending order
  // would reverse the input order of ties.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::pair<std::string, std::size_t>> out;
  out.reserve(pairs.size());
  for (const auto& k : keyed) out.push_back(std::move(pairs[k.second]));
  return out;
}

std::vector<std::string> label_list(const Leaderboard& board) {
  std::vector<std::string> out;
  out.reserve(board.size());
  for (const auto& [label, acc] : board) out.push_back(label);
  return out;
}

std::string row_line(const Json& row) {
  return fmt::format("{} {} {}", display_member(row, "ts"), display_member(row, "type"), display_member(row, "label"));
}

}  // namespace jiv::evals_macro
