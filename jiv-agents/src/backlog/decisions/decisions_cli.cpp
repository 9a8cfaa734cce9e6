/*
 * Resolves the subjects of decisions against graph rows, compares subjects with one another, and
 * derives the reference a coordination decision expires with. The lookups share one single-step
 * resolver; some callers add a second try in lower case. Callers read the rows once and pass them
 * in, and the matcher keeps a reference to them, so they must outlive it.
 */
#include "backlog/decisions/decisions_cli.h"

#include <cctype>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "registry/identity/identity.h"
#include "backlog/pr_url/pr_url.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "graph/nodes/node_ref.h"
#include "graph/store/graph_path.h"

namespace jiv::backlog::decisions_cli {

namespace {

// An owner or repository name: not empty, and made of letters, digits, "-", "." and "_". A slash
// fails, which is what rejects "a/b/c".
bool repo_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

// "[https://github.com/]owner/repo/pull/N" or "owner/repo#N", nothing after N.
std::optional<Json> pr_expiry_ref(std::string_view t) {
  // Used only to compare the prefix. ASCII lowering keeps the byte length, so the prefix size can
  // be cut from the original text.
  const std::string lowered = identity::ascii_lower(t);
  for (std::string_view scheme : {"https://", "http://"}) {
    std::string prefix = std::string(scheme) + std::string(pr_link::kGithubHost) + "/";
    if (std::string_view(lowered).starts_with(prefix)) {
      t.remove_prefix(prefix.size());
      break;
    }
  }
  // In "o/r/pull/7" the cut is at 3 and the number starts at 3 + 6 = 9. The "#" form is tried only
  // when "/pull/" is absent.
  std::size_t cut = t.find("/pull/");
  std::size_t sep = 6;
  if (cut == std::string_view::npos) {
    cut = t.find('#');
    sep = 1;
  }
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view head = t.substr(0, cut);
  std::string_view number = t.substr(cut + sep);
  std::size_t slash = head.find('/');
  if (slash == std::string_view::npos || !repo_part(head.substr(0, slash)) || !repo_part(head.substr(slash + 1)))
    return std::nullopt;
  // The whole rest must be a number that fits 64 bits: "+3" gives 3, while "7/files" and a run of
  // twenty nines give no reference.
  auto n = text::parse_decimal<std::int64_t>(number, {.plus = true, .minus = true});
  if (!n) return std::nullopt;
  Json ref = Json::object();
  ref["kind"] = "pr";
  ref["repository"] = text::unicode_lower(head);
  ref["number"] = *n;
  return ref;
}

}  // namespace

Result<graph_store::Rows, std::string> read_graph_entries() {
  auto rows = graph_store::read_rows(graph_store::default_graph_path());
  if (!rows) return Err(rows.error().message());
  return std::move(*rows);
}

std::optional<std::string> resolved_once(const graph_store::Rows& entries, std::string_view reference) {
  const Json* row = node_ref::resolve_tiers(entries, reference);
  if (!row) return std::nullopt;
  return graph_store::entry_id(*row);
}

std::optional<std::string> resolved_twice(const graph_store::Rows& entries, std::string_view subject) {
  // The spelling as given goes first, so lower case decides only when that names nothing.
  if (auto id = resolved_once(entries, subject)) return id;
  return resolved_once(entries, text::unicode_lower(subject));
}

Matcher::Matcher(const graph_store::Rows& rows, std::string_view subject) : rows_(rows) {
  std::string_view t = text::trim(subject, text::Blanks::Unicode);
  resolved_ = resolved_twice(rows, t);
  lowered_ = text::unicode_lower(t);
}

bool Matcher::matches(std::string_view candidate) const {
  const std::string folded = text::unicode_lower(text::trim(candidate, text::Blanks::Unicode));
  if (folded == lowered_) return true;
  // Without a node for the subject only equal text can match, so candidates are not looked up at
  // all.
  if (!resolved_) return false;
  // Keyed by the raw candidate. A failed lookup is stored as an empty value too, so it is not
  // repeated on the next call.
  auto [it, fresh] = cache_.try_emplace(std::string(candidate));
  if (fresh) {
    it->second = resolved_once(rows_, candidate);
    if (!it->second) it->second = resolved_once(rows_, folded);
  }
  return it->second && *it->second == *resolved_;
}

std::optional<Json> derive_coord_expiry_ref(const Json& object, const graph_store::Rows& entries) {
  // Only an object counts; a null or a string here falls through to the subject.
  if (auto own = object.find("expiry_ref"); own != object.end() && own->is_object()) return *own;
  auto subject = object.find("subject");
  if (subject == object.end() || !subject->is_string()) return std::nullopt;
  const std::string& s = subject->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  // A subject that names a node is about the node, even when it also reads as a pull request.
  if (auto node = resolved_once(entries, s)) {
    Json ref = Json::object();
    ref["kind"] = "node";
    ref["node_id"] = *node;
    return ref;
  }
  // Blanks are trimmed for this reading alone; the node lookup above saw the subject as stored.
  return pr_expiry_ref(text::trim(s, text::Blanks::Unicode));
}

}  // namespace jiv::backlog::decisions_cli
