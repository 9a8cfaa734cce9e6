/*
 * Links pull requests whose title starts with Revert to the nodes whose work they undo. It first
 * indexes the nodes by referenced pull-request number, then scans the body of a revert for
 * "reverts #N" mentions and looks those numbers up. Numbers repeat across repositories, so the
 * repository from the row's url must also agree with the one in the node's reference. A node is
 * reported at most once, for the first row that singles it out.
 */
#include "backlog/drift_scan/reverts.h"

#include <optional>
#include <set>
#include <unordered_map>

#include "backlog/merge_state/merge_evidence.h"
#include "base/regex/regex_engine.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "backlog/pr_url/pr_url.h"

namespace jiv::backlog::drift_scan {

namespace {

// The node is held as an index into the caller's vector. An entry without a slug can never match,
// because the repository comparison needs one.
struct Entry {
  std::size_t node;
  std::optional<std::string> slug;
};

// Case-sensitive, and the word boundary rejects titles such as "Reverted". Compiled once, on first
// use.
const regex::Regex& title_pattern() {
  static const regex::Regex re = *regex::Regex::compile(R"(^\s*Revert\b)");
  return re;
}

// Group 1 is the optional repository and group 2 the number: "Reverts acme/app#12" gives acme/app
// and 12, while "reverts #12" leaves group 1 unset.
const regex::Regex& body_pattern() {
  static const regex::Regex re = *regex::Regex::compile(R"(\breverts\s+(?:([\w.-]+/[\w.-]+))?#(\d+))", regex::flag::caseless);
  return re;
}

std::string text_member(const Json& row, const char* key) {
  auto it = row.is_object() ? row.find(key) : row.end();
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<RevertHit> detect_reverted_nodes(const std::vector<Json>& pr_rows, const std::vector<Json>& nodes) {
  std::unordered_map<std::int64_t, std::vector<Entry>> by_pr;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    for (const auto& r : merge_evidence::node_pr_refs(nodes[i]))
      by_pr[r.number].push_back({i, pr_link::repo_slug_from_url(r.url)});
  std::vector<RevertHit> out;
  std::set<std::string> reported;
  for (const auto& row : pr_rows) {
    auto number = row.is_object() ? json_text::i64_member(row, "number") : std::nullopt;
    if (!number || *number < 1) continue;
    auto title = row.is_object() ? row.find("title") : row.end();
    std::string title_text = title != row.end() && title->is_string() ? title->get<std::string>() : "";
    if (title != row.end() && !title->is_string()) continue;
    auto t = title_pattern().find(title_text);
    if (!t || !*t) continue;
    std::optional<std::string> url;
    if (auto u = row.find("url"); u != row.end() && u->is_string()) url = u->get<std::string>();
    auto repo = pr_link::repo_slug_from_url(url);
    // Without its own repository a row cannot be compared with any node reference.
    if (!repo) continue;
    const std::string body = text_member(row, "body");
    for (std::size_t at = 0; at <= body.size();) {
      auto m = body_pattern().find(body, at);
      if (!m || !*m) break;
      const regex::Match& match = **m;
      // Resumes after the match so one body can name several pull requests; the other branch would
      // keep the loop advancing on an empty match.
      at = match.end() > match.start() ? match.end() : match.start() + 1;
      auto n = text::parse_decimal<std::int64_t>(*match.group(2));
      if (!n) continue;
      // A mention without a repository is taken to mean the row's own.
      if (auto named = match.group(1); named && !text::ascii_iequals(*named, *repo)) continue;
      auto it = by_pr.find(*n);
      if (it == by_pr.end()) continue;
      std::set<std::string> ids;
      for (const auto& e : it->second) {
        if (!e.slug || !text::ascii_iequals(*e.slug, *repo)) continue;
        const Json& node = nodes[e.node];
        auto rev = node.find("reverted");
        // Nodes already marked as reverted are left out, so they do not count towards ambiguity
        // either.
        if (rev != node.end() && rev->is_boolean() && rev->get<bool>()) continue;
        auto id = node.find("id");
        if (id != node.end() && id->is_string()) ids.insert(id->get<std::string>());
      }
      // Two different ids on the same pull request leave the target unclear, so nothing is
      // reported.
      if (ids.size() == 1 && reported.insert(*ids.begin()).second) out.push_back({*ids.begin(), *number});
    }
  }
  return out;
}

}  // namespace jiv::backlog::drift_scan
