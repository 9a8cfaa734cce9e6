/*
 * Decides whether a session has been cancelled by looking for a sentinel file, and reports who did
 * it and why when the file says so. check_cancel_sentinel goes through the candidates for the
 * driver in order of precedence and stops at the first that exists and is not stale. read_hit then
 * loads a bounded part of it and fills the hit from the parsed lines. The message and the event
 * data are derived from the hit on demand, so they follow its fields.
 */
#include "loops/cancel_sentinel/cancel_sentinel.h"

#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::cancel_sentinel {

namespace fs = std::filesystem;

namespace {
// A sentinel is a few lines; anything larger is still a sentinel, read in part.
constexpr std::size_t kPayloadCap = 64 * 1024;

// The match is exact and at the start of the line, so the caller trims first. An empty rest gives
// an empty string, not nullopt: "via:" yields "" while "vial" yields nothing.
std::optional<std::string> rest_after(std::string_view line, std::string_view prefix) {
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(text::trim(line.substr(prefix.size())));
}

/// The modification time as the system clock reads it; none when unreadable.
std::optional<std::chrono::system_clock::time_point> modified(const fs::path& p) {
  std::error_code ec;
  auto mt = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(mt));
}
}  // namespace

CancelPayload parse_cancel_payload(std::string_view text) {
  CancelPayload p;
  size_t pos = 0;
  // The exit test comes after the line is handled, so a last line without a newline is still
  // parsed, and empty text makes one harmless round.
  for (;;) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    line = text::trim(line);
    // The assignment is also the test: a line that does not match leaves the field unset, so a
    // later line can still fill it. Once author is "a", a line "author: b" drops through to the
    // other prefixes, matches none of them and is lost.
    if (!p.author && (p.author = rest_after(line, "author:"))) {
    } else if (!p.via && (p.via = rest_after(line, "via:"))) {
    } else if (!p.reason) {
      p.reason = rest_after(line, "reason:");
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return p;
}

CancelHit read_hit(const fs::path& path, SentinelKind kind) {
  CancelHit hit;
  hit.path = path;
  hit.kind = kind;
  auto text = safe_read::read_regular_prefix(path, kPayloadCap);
  // A failed read leaves the three fields unset, and the hit is returned all the same.
  if (text) {
    auto p = parse_cancel_payload(*text);
    hit.author = std::move(p.author);
    hit.reason = std::move(p.reason);
    hit.via = std::move(p.via);
  }
  return hit;
}

std::string CancelHit::attribution() const {
  // via takes no part in this text, so a sentinel with only a via line also reads as having no
  // author recorded.
  if (!author && !reason) return " (no author recorded)";
  if (!author) return " (unattributed, reason: " + *reason + ")";
  if (!reason) return " (author: " + *author + ", no reason given)";
  return " (author: " + *author + ", reason: " + *reason + ")";
}

std::string CancelHit::termination_message() const { return "cancel sentinel present" + attribution(); }

nlohmann::ordered_json CancelHit::termination_data(const std::string& session_id) const {
  nlohmann::ordered_json d;
  d["session_id"] = session_id;
  d["reason"] = "Interrupted";
  d["message"] = termination_message();
  if (author) d["cancel_author"] = *author;
  if (reason) d["cancel_reason"] = *reason;
  return d;
}

std::optional<CancelHit> check_cancel_sentinel(const fs::path& project, const fs::path& manifest,
                                               const std::optional<std::string>& start, std::string_view driver) {
  std::vector<std::pair<fs::path, SentinelKind>> candidates;
  if (driver == "lead") {
    candidates.emplace_back(fs::path(manifest).replace_extension("cancelled"), SentinelKind::Lead);
  } else {
    // The final file is listed ahead of the plain one, since the loop below returns at its first
    // current candidate.
    candidates.emplace_back(project / ".jiv" / ".target-cancelled-final", SentinelKind::Final);
    candidates.emplace_back(project / ".jiv" / ".target-cancelled", SentinelKind::Plain);
  }
  for (const auto& [path, kind] : candidates) {
    // The error code overload keeps a failing status call from throwing; a missing file makes the
    // loop move on.
    std::error_code ec;
    if (!fs::exists(fs::status(path, ec))) continue;
    bool hit = true;
    if (start) {
      if (auto at = time_text::parse_rfc3339(*start)) {
        // Only a file time strictly before the start rejects the file. If either time cannot be
        // read, hit keeps its initial true, so doubt falls on the side of cancelling.
        if (auto m = modified(path)) hit = *m >= *at;
      }
    }
    if (hit) return read_hit(path, kind);
  }
  return std::nullopt;
}

}  // namespace jiv::cancel_sentinel
