/*
 * Decides whether a target text names a given record, mostly by reducing both sides to one form
 * and comparing those. Pull-request references and repository slugs share one splitter for GitHub
 * URLs, while node tests try plain equality before comparing parsed ids. Members are read through
 * str_at, so a blank or wrongly typed value counts as absent and lets the next member or rule
 * decide. The functions hold no state and report unusable input as none or false.
 */
#include "history/agents_history/match.h"

#include <vector>

#include "backlog/pr_url/pr_url.h"
#include "base/json_text/json_text.h"
#include "base/text/lower.h"
#include "base/text/text.h"

namespace jiv::agents_history::resolve {

namespace {

std::string_view trim(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

// The path segments after the first "<host>/" of a URL-like text, cut before a
// query or fragment, trailing "/" removed; none when the host is not there.
std::optional<std::vector<std::string_view>> host_segments(std::string_view text) {
  const std::string marker = std::string(backlog::pr_link::kGithubHost) + "/";
  // The search runs on a lowercased copy; ASCII lowering keeps every byte position, so the offset
  // also holds in the original text, from which the segments are cut.
  const size_t at = text::ascii_lower(text).find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string_view> out;
  // Runs at least once, so an empty rest gives one empty segment, and a doubled "/" gives an empty
  // one in between. The views point into the caller's text, which must outlive them.
  for (size_t pos = 0;;) {
    const size_t slash = rest.find('/', pos);
    out.push_back(rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

// Refuses a leading "+", so "+42" is no reference here, though record_pr accepts it in a stored
// `pr_number`.
std::optional<uint64_t> digits_only(std::string_view t) {
  return text::parse_decimal<uint64_t>(t, text::DecimalForm{.plus = false});
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// Lowercase only: parse_node lowercases the id before its parts are tested.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool node_prefix(std::string_view p) {
  if (p.empty() || p.size() > 8 || p[0] < 'a' || p[0] > 'z') return false;
  for (char c : p)
    if (!is_lower_alnum(c)) return false;
  return true;
}

bool node_remainder(std::string_view r) {
  if (r.size() < 4 || r.size() > 8) return false;
  for (char c : r)
    if (!is_hex(c)) return false;
  return true;
}

std::string without_hyphens(std::string s) {
  std::erase(s, '-');
  return s;
}

}  // namespace

std::optional<uint64_t> parse_pr(std::string_view text) {
  const std::string_view t = trim(text);
  std::string_view number;
  if (auto segs = host_segments(t)) {
    bool found = false;
    // Stops one short of the end because the number is the segment after "pull"; a URL ending in
    // "pull" therefore finds nothing.
    for (size_t i = 0; i + 1 < segs->size(); ++i)
      if (text::ascii_iequals((*segs)[i], "pull")) {
        number = (*segs)[i + 1];
        found = true;
        break;
      }
    // Text that holds the host is judged as a URL only and never falls back to being read as a
    // bare number.
    if (!found) return std::nullopt;
  } else {
    if (t.empty()) return std::nullopt;
    // Removes a single "#", so "##42" leaves "#42", which is not a number.
    number = t.starts_with('#') ? t.substr(1) : t;
  }
  return digits_only(number);
}

std::optional<std::string> parse_node(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return std::nullopt;
  const std::string id = text::ascii_lower(t);
  if (const size_t dash = id.find('-'); dash != std::string::npos) {
    // One hyphen separates prefix from remainder, so a second rules the text out: "a-b-1234" is no
    // node id.
    if (id.find('-', dash + 1) != std::string::npos) return std::nullopt;
    if (node_prefix(std::string_view(id).substr(0, dash)) && node_remainder(std::string_view(id).substr(dash + 1)))
      return id;
    return std::nullopt;
  }
  // Without a hyphen the boundary is unknown, so each prefix length is tried until both parts fit.
  // "ab12cd" already fits as "a" plus "b12cd"; the split is not reported, only that one exists.
  for (size_t cut = 1; cut <= 8 && cut < id.size(); ++cut)
    if (node_prefix(std::string_view(id).substr(0, cut)) && node_remainder(std::string_view(id).substr(cut)))
      return id;
  return std::nullopt;
}

std::optional<uint64_t> record_pr(const Json& record) {
  // An unusable number (negative, fractional, or text that is not a decimal) does not end the
  // search; control falls through to `pr_url`.
  if (record.is_object())
    if (const auto it = record.find("pr_number"); it != record.end()) {
      // Tested before the signed case so that values above the signed 64-bit maximum are read
      // whole.
      if (it->is_number_unsigned()) return it->get<uint64_t>();
      if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
      if (it->is_string())
        if (auto n = text::parse_decimal<uint64_t>(it->get_ref<const std::string&>())) return n;
    }
  if (auto url = str_at(record, "pr_url")) return parse_pr(*url);
  return std::nullopt;
}

bool session_handle_matches(std::string_view candidate, std::string_view target) {
  if (candidate.empty()) return false;
  const std::string c = text::ascii_lower(candidate), t = text::ascii_lower(target);
  if (c == t) return true;
  // Below 8 bytes only the whole handle counts: "abcdef1" does not match "abcdef1-3456", while
  // "abcdef12" matches "abcdef12-3456".
  return t.size() >= 8 && c.size() >= t.size() && c.starts_with(t);
}

bool registry_name_matches(const Json& row, std::string_view target) {
  // A blank name reads as none, so it cannot match even an equally blank target.
  if (auto name = str_at(row, "name"); name && eq(*name, target)) return true;
  if (!row.is_object()) return false;
  const auto aliases = row.find("aliases");
  if (aliases == row.end() || !aliases->is_array()) return false;
  for (const auto& a : *aliases)
    if (a.is_string() && eq(a.get_ref<const std::string&>(), target)) return true;
  return false;
}

bool node_id_matches(std::string_view a, std::string_view b) {
  if (eq(a, b)) return true;
  const auto ca = parse_node(a), cb = parse_node(b);
  if (!ca || !cb) return false;
  const bool ha = ca->find('-') != std::string::npos, hb = cb->find('-') != std::string::npos;
  // Two ids in the same form that were not equal above are different nodes. This keeps "ab-12cd"
  // apart from "a-b12cd", which would be equal once their hyphens were removed.
  if (ha == hb) return false;
  return without_hyphens(*ca) == without_hyphens(*cb);
}

bool entry_node_matches(const Json& entry, std::string_view node) {
  // Either member may match by itself; a blank `graph_node_id` reads as none and leaves the
  // decision to `node`.
  const auto gid = str_at(entry, "graph_node_id"), nid = str_at(entry, "node");
  if ((gid && eq(*gid, node)) || (nid && eq(*nid, node))) return true;
  return (gid && node_id_matches(*gid, node)) || (nid && node_id_matches(*nid, node));
}

namespace {

std::pair<std::optional<std::string>, std::optional<std::string>> receipt_nodes(const Json& doc) {
  if (!doc.is_object()) return {};
  const auto ledger = doc.find("ledger");
  if (ledger == doc.end()) return {};
  // A `ledger` that is not an object gives none for both members.
  return {str_at(*ledger, "graph_node_id"), str_at(*ledger, "node")};
}

}  // namespace

bool receipt_node_matches_exact(const Json& receipt_doc, std::string_view node) {
  const auto [gid, nid] = receipt_nodes(receipt_doc);
  return (gid && eq(*gid, node)) || (nid && eq(*nid, node));
}

bool receipt_node_matches(const Json& receipt_doc, std::string_view node) {
  if (receipt_node_matches_exact(receipt_doc, node)) return true;
  const auto [gid, nid] = receipt_nodes(receipt_doc);
  return (gid && node_id_matches(*gid, node)) || (nid && node_id_matches(*nid, node));
}

std::string normalize_slug(std::string_view slug) {
  // The order matters: slashes go first so that "Owner/Repo.git/" exposes its ".git". That suffix
  // is tested before lowercasing, so ".GIT" stays part of the name.
  std::string_view s = trim(slug);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.ends_with(".git")) s.remove_suffix(4);
  return text::ascii_lower(s);
}

bool slug_matches(const Json& record, const std::optional<std::string>& slug) {
  if (!slug) return true;
  const auto url = str_at(record, "pr_url");
  if (!url) return false;
  const auto segs = host_segments(*url);
  // Expects owner, repository, "pull" and at least one more segment, so "owner/repo/pull" with its
  // three is refused.
  if (!segs || segs->size() < 4 || !text::ascii_iequals((*segs)[2], "pull")) return false;
  const std::string own = std::string((*segs)[0]) + "/" + std::string((*segs)[1]);
  return normalize_slug(own) == normalize_slug(*slug);
}

bool row_is_live(const Json& row) {
  const auto status = str_at(row, "status");
  // A missing, blank or non-string status counts as live. The value is compared untrimmed, so "
  // dead " is live as well.
  if (!status) return true;
  const std::string s = text::ascii_lower(*status);
  for (const char* dead : {"dead", "exited", "reaped", "removed", "permanent-dead", "permanent_dead"})
    if (s == dead) return false;
  return true;
}

}  // namespace jiv::agents_history::resolve
