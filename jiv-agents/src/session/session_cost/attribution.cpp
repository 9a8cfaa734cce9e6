/*
 * Charges census rows to session roots and turns the sums into JSON objects. A first pass in
 * attribute groups the rows by the root that root_for finds through the parent pids; a second
 * gives a root with rows a session object and a root without rows an unresolved entry. Memory and
 * CPU come from the census snapshot, but footprints are read from /proc while the report is built,
 * so a process that has exited in between is counted as unread instead of failing the report. The
 * pid-to-session map filled in the first pass also labels the machine-wide top list.
 */
#include "session/session_cost/attribution.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>

#include "base/text/text.h"
#include "fleet/orphan_reap/orphan_reap.h"
#include "fleet/test_run/cargo_wait.h"
#include "fleet/test_run/test_command.h"
#include "session/session_cost/session_cost.h"

namespace jiv::session_cost {

namespace {

using json_text::Json;

// JSON has no NaN or infinity, so such a value is stored as an explicit null that a reader can
// test for.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Compares b with the room left above a before adding, so the check itself cannot wrap; a sum past
// the maximum stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of blanks with no regard for quotes, so a program path containing a space ends at
// that space. An empty or blank line gives no words, which callers must check before taking the
// first.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Trailing blanks leave i at start; without this test they would add an empty last word.
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// The result is a view into the argument, whose storage must outlive it. "/usr/bin/a" gives "a", a
// word without a slash is returned whole.
std::string_view after_last_slash(std::string_view word) {
  auto at = word.rfind('/');
  return at == std::string_view::npos ? word : word.substr(at + 1);
}

// Running totals in the census's own units; the conversion to MiB waits until the report is
// written. One NaN share makes cpu NaN for good, which number then writes as null.
struct Sum {
  std::uint64_t procs = 0;
  std::uint64_t rss_kib = 0;
  double cpu = 0;
  void add(const census::ProcRow& r) {
    ++procs;
    rss_kib += r.rss_kib;
    cpu += r.cpu_percent;
  }
};

}  // namespace

std::optional<std::string> bucket_of(std::string_view command_line) {
  const auto words = words_of(command_line);
  // A named copy, because leaf below is a view into it.
  const std::string first = words.empty() ? std::string() : words.front();
  const std::string_view leaf = after_last_slash(first);
  // Cargo is decided before pytest, so a line matching both counts once, as cargo. The compile
  // check sees the whole line, the test binary check just the program path.
  if (leaf == "cargo" || test_run::is_compile(command_line) || orphan_reap::is_test_binary(first)) return "cargo";
  if (leaf == "pytest" || leaf == "py.test") return "pytest";
  if (test_run::is_python_interpreter(leaf) && test_run::has_dash_m_module(words, "pytest")) return "pytest";
  return std::nullopt;
}

// Linux keeps no footprint figure of its own: the proportional set plus the
// swapped share is what the process holds of the machine's memory.
std::optional<std::uint64_t> footprint_bytes(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return std::nullopt;
  // Kept optional so that a missing Pss line differs from a real figure of zero.
  std::optional<std::uint64_t> pss_kib;
  std::uint64_t swap_kib = 0;
  std::string line;
  // Takes the text after the key: "   1234 kB" is trimmed, loses its unit and parses as 1234.
  // Another unit or a non-number gives none.
  auto value_of = [](std::string_view rest) -> std::optional<std::uint64_t> {
    rest = text::trim(rest);
    if (!rest.ends_with("kB")) return std::nullopt;
    return text::parse_decimal<std::uint64_t>(text::trim(rest.substr(0, rest.size() - 2)), {.plus = false});
  };
  while (std::getline(in, line)) {
    std::string_view l = line;
    // The colon matters: the same listing has keys such as "Pss_Anon:" that must not overwrite the
    // total.
    if (l.starts_with("Pss:")) {
      pss_kib = value_of(l.substr(4));
      if (!pss_kib) return std::nullopt;
    } else if (l.starts_with("SwapPss:")) {
      // An unreadable swap figure counts as zero, whereas an unreadable Pss above gives up on the
      // process.
      swap_kib = value_of(l.substr(8)).value_or(0);
    }
  }
  if (!pss_kib) return std::nullopt;
  // The largest KiB count that can be multiplied by 1024 without overflow; both parts are capped
  // to it first.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() / 1024;
  return saturating_add(std::min(*pss_kib, kMax) * 1024, std::min(swap_kib, kMax) * 1024);
}

std::vector<Json> top_by_rss(const std::vector<census::ProcRow>& census,
                             const std::unordered_map<std::uint32_t, std::string>& owner, std::size_t n) {
  // Sorting pointers avoids copying rows with their command strings; they point into census, which
  // stays unchanged throughout.
  std::vector<const census::ProcRow*> rows;
  rows.reserve(census.size());
  for (const auto& r : census) rows.push_back(&r);
  const std::size_t keep = std::min(n, rows.size());
  auto order = [](const census::ProcRow* a, const census::ProcRow* b) {
    if (a->rss_kib != b->rss_kib) return a->rss_kib > b->rss_kib;
    return a->pid < b->pid;
  };
  // Stable: rows equal in size and pid keep their census order.
  std::stable_sort(rows.begin(), rows.end(), order);
  std::vector<Json> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const auto& r = *rows[i];
    const auto words = words_of(r.command);
    Json o = Json::object();
    o["name"] = words.empty() ? std::string() : std::string(after_last_slash(words.front()));
    o["pid"] = r.pid;
    o["rss_mb"] = number(static_cast<double>(r.rss_kib) / 1024.0);
    o["cpu_pct"] = number(r.cpu_percent);
    auto who = owner.find(r.pid);
    o["session_id"] = who == owner.end() ? Json(nullptr) : Json(who->second);
    out.push_back(std::move(o));
  }
  return out;
}

Attribution attribute(const std::vector<census::ProcRow>& census, const std::vector<SessionRoot>& roots,
                      const std::vector<PhaseRow>& phases, const std::set<std::uint32_t>& test_pids) {
  const auto parents = parent_map(census);
  const auto index = root_index(roots);
  // Runs parallel to roots: rows_of[i] holds the rows charged to roots[i].
  std::vector<std::vector<const census::ProcRow*>> rows_of(roots.size());
  std::unordered_map<std::uint32_t, std::string> owner;
  owner.reserve(census.size());
  for (const auto& r : census) {
    auto at = root_for(r.pid, parents, index);
    // A row under no root is left out of the sessions but can still appear in top_rss, with a null
    // session.
    if (!at) continue;
    rows_of[*at].push_back(&r);
    owner[r.pid] = roots[*at].session_id;
  }
  // The last open phase of each session, in list order.
  std::unordered_map<std::string_view, const PhaseRow*> last_phase;
  // Assignment overwrites, so a session listed with "execute" and then "review" keeps "review".
  // The keys are views into phases.
  for (const auto& p : phases) last_phase[p.session_id] = &p;

  Attribution out;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto& root = roots[i];
    const auto& rows = rows_of[i];
    if (rows.empty()) {
      Json u = Json::object();
      u["session_id"] = root.session_id;
      u["node"] = text_or_null(root.node);
      u["stage"] = nullptr;
      u["reason"] = "root pid not in process table";
      out.unresolved.push_back(std::move(u));
      continue;
    }
    // Root pids are checked besides the rows, because a root pid holding a test run may itself be
    // absent from the census.
    const bool testing =
        std::any_of(root.pids.begin(), root.pids.end(), [&](std::uint32_t p) { return test_pids.count(p) > 0; }) ||
        std::any_of(rows.begin(), rows.end(), [&](const census::ProcRow* r) { return test_pids.count(r->pid) > 0; });
    Json stage = nullptr, node = text_or_null(root.node);
    if (testing) {
      stage = "test";
    } else if (auto p = last_phase.find(root.session_id); p != last_phase.end()) {
      stage = text_or_null(p->second->phase);
      // The phase's node replaces the root's even when it is null; during a test run the root's
      // own node stays.
      node = text_or_null(p->second->node);
    }

    Sum total;
    // An ordered map, so "cargo" is written before "pytest" whatever the row order.
    std::map<std::string, Sum> buckets;
    std::uint64_t footprint = 0, unread = 0;
    const census::ProcRow* busiest = nullptr;
    for (const auto* r : rows) {
      total.add(*r);
      if (auto bytes = footprint_bytes(r->pid))
        footprint = saturating_add(footprint, *bytes);
      else
        unread = saturating_add(unread, 1);
      // The later row wins a tie, and a row whose share is not a number.
      if (!busiest || !(r->cpu_percent < busiest->cpu_percent)) busiest = r;
      if (auto b = bucket_of(r->command)) buckets[*b].add(*r);
    }

    Json s = Json::object();
    s["session_id"] = root.session_id;
    s["name"] = text_or_null(root.name);
    s["harness"] = root.harness;
    s["node"] = std::move(node);
    s["stage"] = std::move(stage);
    s["procs"] = total.procs;
    s["rss_mb"] = number(static_cast<double>(total.rss_kib) / 1024.0);
    s["cpu_pct"] = number(total.cpu);
    // Roots without rows were skipped above, so the loop has set busiest at least once.
    s["top_command"] = busiest->command;
    // Covers just the processes that could be read; footprint_unread tells how many are missing
    // from it.
    s["footprint_mb"] = number(static_cast<double>(footprint) / 1024.0 / 1024.0);
    s["footprint_unread"] = unread;
    if (!buckets.empty()) {
      Json b = Json::object();
      for (const auto& [name, sum] : buckets)
        b[name] = Json{{"procs", sum.procs},
                       {"rss_mb", number(static_cast<double>(sum.rss_kib) / 1024.0)},
                       {"cpu_pct", number(sum.cpu)}};
      s["buckets"] = std::move(b);
    }
    out.sessions.push_back(std::move(s));
  }
  // Ranks the whole census, not merely the rows charged to a session.
  out.top_rss = top_by_rss(census, owner, 10);
  return out;
}

}  // namespace jiv::session_cost
