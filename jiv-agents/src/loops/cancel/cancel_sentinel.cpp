/*
 * Finds the file that cancels a session and turns it into a hit holding its path, its kind and
 * whatever author, reason and via text it carries. check_cancel_sentinel picks candidate paths by
 * driver, passes over the stale ones and gives the first that is left to read_hit, which parses
 * the text. The hit then renders itself as a message and as event data, both built on attribution.
 * Presence decides: a file without readable text still gives a hit, just without a payload.
 */
#include "loops/cancel/cancel_sentinel.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::cancel_sentinel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSentinelCap = 1 << 20;

std::optional<time_text::Clock::time_point> mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are added before the cast, so the part of a second survives as far as
  // the clock's own tick allows.
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return time_text::Clock::time_point(std::chrono::duration_cast<time_text::Clock::duration>(since));
}

}  // namespace

CancelPayload parse_cancel_payload(std::string_view text) {
  CancelPayload p;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line has no newline, and npos + 1 would wrap to 0 and hand back the same text for
    // ever, so that case empties the text instead.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    // A field that is already set refuses further lines, which keeps the first of each prefix.
    // "author:" with nothing after it sets an empty string, and that counts as set.
    auto take = [&](std::string_view prefix, std::optional<std::string>& into) {
      if (into || line.substr(0, prefix.size()) != prefix) return false;
      into = std::string(text::trim(line.substr(prefix.size())));
      return true;
    };
    if (take("author:", p.author)) continue;
    if (take("via:", p.via)) continue;
    take("reason:", p.reason);
  }
  return p;
}

CancelHit read_hit(const fs::path& path, SentinelKind kind) {
  CancelHit h;
  h.path = path;
  h.kind = kind;
  if (auto text = safe_read::read_regular(path, kSentinelCap)) {
    auto p = parse_cancel_payload(*text);
    h.author = std::move(p.author);
    h.reason = std::move(p.reason);
    h.via = std::move(p.via);
  }
  return h;
}

std::string CancelHit::attribution() const {
  if (!author && !reason) return " (no author recorded)";
  if (!author) return " (unattributed, reason: " + *reason + ")";
  if (!reason) return " (author: " + *author + ", no reason given)";
  return " (author: " + *author + ", reason: " + *reason + ")";
}

std::string CancelHit::termination_message() const { return "cancel sentinel present" + attribution(); }

nlohmann::ordered_json CancelHit::termination_data(std::string_view session_id) const {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["session_id"] = std::string(session_id);
  d["reason"] = "Interrupted";
  d["message"] = termination_message();
  if (author) d["cancel_author"] = *author;
  if (reason) d["cancel_reason"] = *reason;
  return d;
}

std::optional<CancelHit> check_cancel_sentinel(const fs::path& project_dir, const fs::path& manifest,
                                               const std::optional<std::string>& started_at, std::string_view driver) {
  std::vector<std::pair<fs::path, SentinelKind>> candidates;
  if (driver == "lead") {
    fs::path lead = manifest;
    // replace_extension changes the path in place, hence the copy: lead.md becomes lead.cancelled
    // in the same directory.
    candidates.emplace_back(lead.replace_extension("cancelled"), SentinelKind::Lead);
  } else {
    // Final goes first so that it wins when both files are current; stays() depends on that kind.
    candidates.emplace_back(project_dir / ".jiv" / ".target-cancelled-final", SentinelKind::Final);
    candidates.emplace_back(project_dir / ".jiv" / ".target-cancelled", SentinelKind::Plain);
  }
  for (const auto& [path, kind] : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // The file counts unless it is shown to be stale. With no start, or a start or file time that
    // cannot be read, the hit stands, and so does a time equal to the start.
    bool hit = true;
    if (started_at) {
      auto start = time_text::parse_rfc3339(*started_at);
      auto mtime = mtime_of(path);
      // A sentinel older than the run is a leftover of an earlier one.
      if (start && mtime && *mtime < *start) hit = false;
    }
    // A stale candidate does not end the search; an old final file still lets a current plain one
    // through.
    if (hit) return read_hit(path, kind);
  }
  return std::nullopt;
}

}  // namespace jiv::cancel_sentinel
