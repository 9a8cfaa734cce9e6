#include "evidence/attended/attended.h"

#include <sys/stat.h>

#include <limits>

#include "base/time_text/whole_seconds.h"
#include "evidence/provenance/turns.h"
#include "mail/control_drain/mail_control_drain.h"
#include "os/safe_read/safe_read.h"

namespace jiv::attended {

namespace {

namespace fs = std::filesystem;
using provenance::HarnessKind;
using provenance::Origin;

// The turn sought is recent: the last part of a long transcript holds it.
constexpr std::size_t kTailBytes = 8 * safe_read::kMiB;

bool typed(const provenance::Provenance& p) {
  // A slash or bare command is something a person entered, unlike the harness's other turns.
  return p.origin == Origin::Operator || p.origin == Origin::Unknown ||
         (p.origin == Origin::Harness && p.harness == HarnessKind::CommandInvocation);
}

// Whether the file was last written too long ago to hold a recent turn; a file
// whose time cannot be read is read anyway.
bool written_too_long_ago(const fs::path& p, std::int64_t now) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  const std::int64_t mtime = st.st_mtime < 0 ? 0 : static_cast<std::int64_t>(st.st_mtime);
  return now - mtime > kAttendedSecs;
}

}  // namespace

std::optional<std::int64_t> newest_typed_turn_age_s(const std::vector<fs::path>& transcripts,
                                                    const provenance::BusIndex& bus, const std::string& session,
                                                    std::int64_t now) {
  std::optional<std::int64_t> newest;
  for (const auto& path : transcripts) {
    if (written_too_long_ago(path, now)) continue;
    auto body = safe_read::read_regular_tail(path, kTailBytes);
    if (!body) continue;
    std::string_view rest(*body);
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Every user turn names its side "user"; other lines are not parsed.
      if (line.find("\"user\"") == std::string_view::npos) continue;
      auto row = provenance::Row::parse(line, nullptr, false);
      if (row.is_discarded() || !provenance::is_user_turn(row)) continue;
      if (!typed(provenance::classify_turn(row, &bus, session))) continue;
      auto ts = provenance::turn_ts_epoch(row);
      if (!ts) continue;
      const std::int64_t secs = time_text::whole_seconds(*ts);
      const __int128 diff = static_cast<__int128>(now) - secs;
      const std::int64_t age = diff <= 0 ? 0 : diff > std::numeric_limits<std::int64_t>::max()
                                                   ? std::numeric_limits<std::int64_t>::max()
                                                   : static_cast<std::int64_t>(diff);
      if (!newest || age < *newest) newest = age;
    }
  }
  return newest;
}

std::optional<gc_sweep::Hold> sweep_hold(const std::string& id, const fs::path& state_path,
                                         const std::optional<std::vector<fs::path>>& transcripts,
                                         const std::string& session, bool waive, std::int64_t now,
                                         std::optional<std::int64_t> age_s, const std::string& age_basis) {
  if (waive || !transcripts) return std::nullopt;
  const fs::path root = state_path.has_parent_path() ? state_path.parent_path() : state_path;
  const auto bus = provenance::BusIndex::load(mail_control_drain::bus_log_path(root));
  auto age = newest_typed_turn_age_s(*transcripts, bus, session, now);
  if (!age || *age > kAttendedSecs) return std::nullopt;
  return gc_sweep::Hold{id, "attended", "typed user turn " + std::to_string(*age) + "s ago", age_s, age_basis, false};
}

}  // namespace jiv::attended
