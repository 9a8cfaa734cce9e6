// The intel report as plain text: summary, scope, populations, one table row
// per session, then the witness, events, node mail and skipped lines.
#include <algorithm>
#include <ostream>

#include "base/std_streams/std_streams.h"
#include "intel/fold/driver.h"

namespace jiv::intel {

namespace {

// The separator goes in front of each item but the first, so an empty list gives an empty text.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Gives 0 for a block that is no object and for a missing, non-integer or negative value, so the
// populations line can always be printed.
std::uint64_t population(const json_text::Json& block, const char* key) {
  if (!block.is_object()) return 0;
  auto it = block.find(key);
  if (it == block.end() || !it->is_number_integer()) return 0;
  // Unsigned values are taken first because the integer test above accepts them too, and reading
  // one above the signed 64-bit range as signed would turn it negative.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  return v >= 0 ? static_cast<std::uint64_t>(v) : 0;
}

// Pads but does not cut: a longer text is printed whole and pushes the later columns to the right.
std::string left(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string right(std::uint64_t v, std::size_t width) {
  std::string s = std::to_string(v);
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

// Looks up with find because the map is const, and a label the row lacks counts as 0.
std::uint64_t count_of(const std::map<std::string, std::uint64_t>& counters, const char* key) {
  const auto it = counters.find(key);
  return it == counters.end() ? 0 : it->second;
}

// Adds up a family of labels for one column: harness_command_invocation, for example, goes into
// the harness column by its prefix.
std::uint64_t sum_prefixed(const std::map<std::string, std::uint64_t>& counters, std::string_view prefix) {
  std::uint64_t n = 0;
  for (const auto& [k, v] : counters)
    if (k.starts_with(prefix)) n += v;
  return n;
}

// Characters, not bytes: an id is cut only where a character starts.
std::size_t char_count(std::string_view s) {
  // In UTF-8 a byte whose top two bits are 10 continues a character, so counting the other bytes
  // counts characters.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Stops at the byte that starts character n + 1, so the last kept character is whole. For "éa" and
// n = 1 the loop passes both bytes of é and stops at index 2. A text of n characters or fewer
// comes back complete.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, seen = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) break;
  }
  return std::string(s.substr(0, i));
}

// An id of 36 characters, the length of a UUID, is shown whole; one of 37 is reduced to its first
// 12.
std::string shown_session(const std::string& id) {
  constexpr std::size_t kWidth = 36, kCut = 12;
  return char_count(id) > kWidth ? first_chars(id, kCut) : id;
}

std::string secs_or_dash(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "-"; }

}  // namespace

void print_report(const Report& r, std::ostream& out) {
  out << "intel: " << r.totals.sessions << " session(s) over " << r.days << " day(s), " << r.totals.operator_sessions
      << " attended\n";
  out << "  scope: harness=" << joined(r.scope.harnesses, ",")
      << " project=" << (r.scope.all_projects ? std::string("all") : joined(r.scope.projects, ",")) << "\n";
  out << "  populations: " << population(r.populations, "transcripts") << " transcripts, "
      << population(r.populations, "scanned") << " scanned, " << population(r.populations, "substantive")
      << " substantive\n";
  // The headings are spaced by hand to the widths used in the rows below, 10, 36, 8, 5, 7, 9, 7, 8
  // and 7 with two blanks between; change both together.
  out << "  harness     session                              operator  relay  harness  keepalive  unknown  tool_use  "
         "commits  node\n";
  for (const auto& s : r.sessions) {
    out << "  " << left(s.harness, 10) << "  " << left(shown_session(s.session), 36) << "  "
        << right(count_of(s.counters, "operator"), 8) << "  " << right(sum_prefixed(s.counters, "relay_"), 5) << "  "
        << right(sum_prefixed(s.counters, "harness_"), 7) << "  " << right(count_of(s.counters, "keepalive"), 9)
        << "  " << right(count_of(s.counters, "unknown"), 7) << "  " << right(s.tool_use, 8) << "  "
        << right(s.commits, 7) << "  " << (s.node ? *s.node : std::string("-")) << "\n";
  }
  if (r.witness.submits == 0) out << "  witness: no operator_submit rows in window; unshaped turns read unknown\n";
  if (!r.events.empty()) {
    std::vector<std::pair<std::string, std::uint64_t>> top(r.events.begin(), r.events.end());
    // The map is in name order already, so a stable sort by count keeps names ascending within a count.
    std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // Cut after sorting, so the six most frequent kinds remain, and on a tie the earlier names.
    if (top.size() > 6) top.resize(6);
    out << "  events (dated rows in window, " << r.events_scope << "): ";
    for (std::size_t i = 0; i < top.size(); ++i) out << (i ? ", " : "") << top[i].first << " " << top[i].second;
    out << "\n";
  }
  if (!r.nodes.empty()) {
    out << "  node mail graph:\n";
    for (const auto& n : r.nodes)
      out << "    " << n.node << ": " << n.unanswered << " unanswered, median reply " << secs_or_dash(n.median_reply_s)
          << "s, longest silence " << secs_or_dash(n.longest_silence_s) << "s\n";
  }
  for (const auto& [k, v] : r.skipped) out << "  skipped " << k << ": " << v << "\n";
}

// Flushes at the end so that the report does not wait in the stream's buffer.
void print_report(const Report& report) { 
  auto& out = std_streams::out();
  print_report(report, out);
  out.flush();
 }

}  // namespace jiv::intel
