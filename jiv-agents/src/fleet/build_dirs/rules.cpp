/*
 * Answers the small questions that decide whether a build directory may go, and leaves all
 * removing to its callers. Doubtful input mostly falls on the cautious side: an unreadable tag, an
 * unknown quiet age or a malformed process line gives false or none. The cap pass calls
 * cap_candidate to filter row indices and then cap_order to rank them, so both must see the same
 * rows in the same positions.
 */
#include "fleet/build_dirs/rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text/text.h"
#include "evidence/truth_probe/truth_probe.h"
#include "home/tree_removal/tree_removal.h"

namespace jiv::cargo_build_dirs {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kIdleQuietSecs = 21'600;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

std::int64_t whole_age(double secs) {
  if (std::isnan(secs) || secs <= 0) return 0;
  if (secs >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(secs);
}

}  // namespace

bool cachedir_tagged(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / "CACHEDIR.TAG").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> live_holder_tree(std::pair<fs::path, Holders> entry) {
  if (entry.second.sessions.empty()) return std::nullopt;
  return std::move(entry.first);
}

std::map<std::string, std::optional<std::int64_t>> activity_ages(
    const std::vector<std::string>& names, const std::map<std::string, truth_probe::TruthProbe>& truth) {
  std::map<std::string, std::optional<std::int64_t>> out;
  for (const auto& name : names) {
    std::optional<std::int64_t> age;
    if (!truth.empty())
      if (const auto it = truth.find(name); it != truth.end() && it->second.last_activity_age_s)
        age = whole_age(*it->second.last_activity_age_s);
    // Each name gets an entry even without an age, so a caller can tell an unknown age from a name
    // it never asked about.
    out[name] = age;
  }
  return out;
}

std::optional<std::pair<fs::path, std::uint64_t>> idle_tree_bytes(const fs::path& tree, WallTime now) {
  std::uint64_t bytes = 0;
  // Kept apart from the byte count, because a qualifying target of zero bytes must still give a
  // result.
  bool any = false;
  for (const auto& manifest : workspace_manifests(tree)) {
    const fs::path target = manifest.parent_path() / "target";
    if (!cachedir_tagged(target)) continue;
    const auto quiet = quiet_of::age(target, now);
    // An age that cannot be read counts as not idle, so such a target is left out of the sum.
    if (!quiet || quiet->secs < kIdleQuietSecs) continue;
    any = true;
    bytes += tree_removal::tree_bytes(target);
  }
  if (!any) return std::nullopt;
  return std::pair{tree, bytes};
}

// With "cargo" as the command, "  4242 /opt/tools/bin/cargo" loses its leading blanks, splits at
// the first space, and the rest is cut to "cargo" after its last slash, which gives 4242.
std::optional<std::uint32_t> command_pid(std::string_view line, std::string_view command) {
  line = skip_blanks(line);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = skip_blanks(line.substr(space + 1));
  if (const auto slash = rest.rfind('/'); slash != std::string_view::npos) rest = rest.substr(slash + 1);
  // A prefix match: cargo-clippy, cargo-nextest and the like are cargo too.
  if (rest.substr(0, command.size()) != command) return std::nullopt;
  std::string_view digits = line.substr(0, space);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Checked before parsing so that signs and letters are refused here; a number too large for 32
  // bits also ends as none.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return text::parse_decimal<std::uint32_t>(digits);
}

bool cap_candidate(std::size_t index, const Row& row, const std::vector<std::size_t>& chosen,
                   const std::set<fs::path>& live, std::uint64_t min_quiet_secs) {
  if (!row.under_jiv_base && !row.package_fingerprint) return false;
  if (std::find(chosen.begin(), chosen.end(), index) != chosen.end()) return false;
  // The live set holds paths already passed through phys, so the row's path must be too, or a live
  // directory could be missed.
  if (live.count(phys(row.path))) return false;
  return row.quiet.secs >= min_quiet_secs;
}

std::vector<std::size_t> cap_order(std::vector<std::size_t> candidates, const std::vector<Row>& rows) {
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
    const QuietAge& x = rows[a].quiet;
    const QuietAge& y = rows[b].quiet;
    // Nanoseconds decide only between equal seconds: 5000 s and 1 ns goes before 5000 s flat.
    return x.secs != y.secs ? x.secs > y.secs : x.nanos > y.nanos;
  });
  return candidates;
}

std::string cap_held_item(const std::pair<const std::string, std::uint64_t>& entry) {
  return entry.first + ":" + std::to_string(entry.second);
}

std::string cap_held_text(const std::map<std::string, std::uint64_t>& held) {
  if (held.empty()) return "-";
  std::string out;
  for (const auto& entry : held) out += (out.empty() ? "" : ",") + cap_held_item(entry);
  return out;
}

}  // namespace jiv::cargo_build_dirs
