/*
 * Finds blocking bot comments that still need work, in two passes. The first walks the comments
 * once, gathering the latest time, the replies by parent id and the findings; the second weighs
 * each finding against its replies and the commit dates. max_ts stands apart and merges two such
 * times, with "none" for a missing one.
 */
#include "loopcheck/coverage/findings.h"

#include <cstdio>
#include <limits>
#include <unordered_map>

#include "base/text/lower.h"
#include "base/time_text/time_text.h"
#include "loopcheck/coverage/journal_lines.h"
#include "loopcheck/coverage/posture.h"

namespace jiv::loopcheck::coverage::findings {

using Json = json_text::Json;
namespace jl = journal_lines;

namespace {

// Only a missing or non-string value gives the fallback; an empty string that is present comes
// back empty.
std::string text_or(const Json& obj, std::string_view key, std::string_view fallback) {
  const std::string* s = jl::text_at(obj, key);
  return s != nullptr ? *s : std::string(fallback);
}

std::string author_login(const Json& c) {
  if (!c.is_object()) return {};
  auto u = c.find("user");
  if (u == c.end()) return {};
  return text_or(*u, "login", "");
}

}  // namespace

// The order ranks the badges: a body with both a P1 and a critical badge is "P1". Matching is
// case-sensitive. The views returned refer to literals, so they outlive `body`.
std::optional<std::string_view> blocking_severity(std::string_view body) {
  auto has = [&](std::string_view s) { return body.find(s) != std::string_view::npos; };
  if (has("![P1 Badge]") || has("badge/P1-")) return "P1";
  if (has("![critical]") || has("critical-priority.svg")) return "critical";
  if (has("![high]") || has("high-priority.svg")) return "high";
  return std::nullopt;
}

Unaddressed compute_unaddressed_findings(const std::vector<Json>& comments, const std::vector<std::string>& commit_dates,
                                         const std::vector<std::string>& finding_bots,
                                         const std::vector<std::string>& bots) {
  Unaddressed out;
  std::string latest;
  std::unordered_map<std::int64_t, std::vector<std::string>> replies;
  std::vector<std::string> lowered_bots;
  // Empty names keep their place but are skipped when matching, since an empty text is found in
  // every login.
  for (const std::string& b : finding_bots) lowered_bots.push_back(b.empty() ? b : text::unicode_lower(b));
  std::vector<Finding> recorded;
  for (const Json& c : comments) {
    const std::string* created = jl::text_at(c, "created_at");
    // Runs before any filter, so replies and comments by people move it too. The times are
    // compared as text, which gives time order only while they share one format and zone.
    if (created != nullptr && !created->empty() && *created > latest) latest = *created;
    std::string login = author_login(c);
    // A reply never becomes a finding itself, even with a badge. One without a body is kept as
    // empty text and still counts as an answer.
    if (auto parent = json_text::i64_member(c, "in_reply_to_id")) {
      if (posture::is_bot_reviewer(login, bots)) continue;
      replies[*parent].push_back(text_or(c, "body", ""));
      continue;
    }
    std::string lowered_login = text::unicode_lower(login);
    bool matched = false;
    for (const std::string& b : lowered_bots) {
      if (!b.empty() && lowered_login.find(b) != std::string::npos) {
        matched = true;
        break;
      }
    }
    if (!matched) continue;
    auto severity = blocking_severity(text_or(c, "body", ""));
    if (!severity) continue;
    auto id = json_text::i64_member(c, "id");
    // Replies are tied to a finding by its id, so without one it could never be matched to an
    // answer.
    if (!id) {
      std::fprintf(stderr, "loop-check: skipping blocking finding with missing id (author=%s)\n", login.c_str());
      continue;
    }
    Finding f;
    f.id = *id;
    f.reviewer = login;
    f.path = text_or(c, "path", "unknown");
    // A null or missing line falls back to original_line, then to 0.
    f.line = json_text::i64_member(c, "line").value_or(json_text::i64_member(c, "original_line").value_or(0));
    f.created_at = created != nullptr ? *created : std::string();
    f.severity = *severity;
    recorded.push_back(std::move(f));
  }
  out.latest = latest.empty() ? "none" : latest;
  // Each commit date is parsed once, whatever the number of findings.
  std::vector<std::optional<time_text::Clock::time_point>> commits;
  commits.reserve(commit_dates.size());
  for (const std::string& d : commit_dates) commits.push_back(time_text::parse_rfc3339(d));
  // Waits for the full reply map, so a reply counts wherever it stands in the list.
  for (Finding& f : recorded) {
    auto it = replies.find(f.id);
    // Without a reply by a non-bot, later commits do not settle the finding.
    if (it == replies.end() || it->second.empty()) {
      out.findings.push_back(std::move(f));
      continue;
    }
    bool addressed = false;
    for (const std::string& body : it->second) {
      addressed = addressed || text::unicode_lower(body).find("wontfix:") != std::string::npos;
    }
    if (!addressed) {
      // A commit must be strictly later than the finding; if either time does not parse, that
      // commit settles nothing.
      if (auto created = time_text::parse_rfc3339(f.created_at)) {
        for (const auto& c : commits) addressed = addressed || (c && *c > *created);
      }
    }
    if (addressed) continue;
    f.replied = true;
    out.findings.push_back(std::move(f));
  }
  return out;
}

// Two times that parse are compared as instants, and a tie gives `a`. Otherwise a missing side
// yields to the other, and two present texts are compared as text.
std::string max_ts(std::string_view a, std::string_view b) {
  auto ta = time_text::parse_rfc3339(a), tb = time_text::parse_rfc3339(b);
  if (ta && tb) return std::string(*ta < *tb ? b : a);
  bool a_missing = a.empty() || a == "none", b_missing = b.empty() || b == "none";
  if (a_missing && b_missing) return "none";
  if (a_missing) return std::string(b);
  if (b_missing) return std::string(a);
  return std::string(b > a ? b : a);
}

}  // namespace jiv::loopcheck::coverage::findings
