/*
 * Links nodes and git branches in both directions. From a node, it builds the accepted names out
 * of kind, id and shortened slug, and then asks git which of them exists. From a branch name, it
 * scans for text shaped like a node id and decides which node owns the branch. The two sides meet
 * in the building of the preferred name, which is run back through the scanner so that it mentions
 * no second id.
 */
#include "graph/nodes/node_branch.h"

#include <algorithm>
#include <set>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::node_branch {

namespace {

// Counts the hyphens between the words as well as their letters.
constexpr size_t kSlugBudget = 30;
constexpr size_t kMaxWords = 4;
constexpr std::uint64_t kGitBudget = 5;

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool separator(char c) { return c == '-' || c == '/'; }

// A non-object node, a missing key and a value that is not a string all look the same to callers:
// absent.
std::optional<std::string> text_of(const Json& node, const char* key) {
  if (!node.is_object()) return std::nullopt;
  auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// With n = 2 this gives "feature/ab-1234-fix-login", with n = 0 just "feature/ab-1234". The caller
// keeps n within the number of words.
std::string full_form(std::string_view kind_word, std::string_view id, const std::vector<std::string>& words,
                      size_t n) {
  std::string out = std::string(kind_word) + "/" + std::string(id);
  if (n > 0) out += "-";
  for (size_t i = 0; i < n; ++i) out += (i ? "-" : "") + words[i];
  return out;
}

}  // namespace

std::string branch_word(std::string_view text) {
  std::string out;
  // Capitals are dropped rather than converted, so text has to be lower-cased first, as mini_words
  // does.
  for (char c : text)
    if (lower_alnum(c)) out += c;
  return out;
}

std::string kind(const Json& node) {
  auto type = text_of(node, "type");
  if (type && (*type == "chore" || *type == "docs")) return "chore";
  if (type && *type == "bug") return "bugfix";
  // The domain counts only after the type has not decided: a bug in the docs domain is still
  // "bugfix".
  if (auto domain = text_of(node, "domain"); domain && *domain == "docs") return "chore";
  return "feature";
}

std::vector<std::string> mini_words(std::string_view id, std::string_view slug_in) {
  std::string slug = text::unicode_lower(text::trim(slug_in, text::Blanks::Unicode));
  std::vector<std::string> out;
  if (slug == id) return out;
  const std::string lead = std::string(id) + "-";
  // A slug that starts with the id would otherwise repeat it in the branch name, since full_form
  // puts the id in front.
  if (slug.compare(0, lead.size(), lead) == 0) slug.erase(0, lead.size());
  size_t joined = 0;
  size_t start = 0;
  // Each round sets start one past the piece, so after the last piece it exceeds the size and the
  // loop ends. An empty slug runs once, finds an empty word and yields nothing.
  while (start <= slug.size()) {
    size_t end = slug.find('-', start);
    if (end == std::string::npos) end = slug.size();
    std::string word = branch_word(std::string_view(slug).substr(start, end - start));
    start = end + 1;
    if (word.empty()) continue;
    // The first word is cut to fit, so a long one still contributes; later words are taken whole
    // or not at all.
    if (out.empty()) {
      word.resize(std::min(word.size(), kSlugBudget));
      joined = word.size();
      out.push_back(std::move(word));
      continue;
    }
    // The extra 1 is the hyphen: after 20 characters a word of 9 fits (30) and one of 10 does not.
    // Stopping here, rather than trying shorter words further on, keeps the result free of gaps.
    if (out.size() >= kMaxWords || joined + 1 + word.size() > kSlugBudget) break;
    joined += 1 + word.size();
    out.push_back(std::move(word));
  }
  return out;
}

std::vector<std::string> node_ids(std::string_view t) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto boundary = [&](size_t p) { return p == t.size() || separator(t[p]); };
  size_t i = 0;
  while (i < t.size()) {
    // An id begins with a letter at the start of the text or after a separator, so the middle of a
    // word cannot start one.
    const bool start_ok = (i == 0 || separator(t[i - 1])) && t[i] >= 'a' && t[i] <= 'z' && i + 1 < t.size();
    if (!start_ok) {
      ++i;
      continue;
    }
    size_t head = 0;
    while (i + head < t.size() && lower_alnum(t[i + head])) ++head;
    std::optional<size_t> match_end;
    // First shape: up to 8 letters or digits, a hyphen, then 4 to 8 hex digits. A ninth hex digit
    // fails the boundary test, and no shorter match is tried.
    if (head <= 8 && i + head < t.size() && t[i + head] == '-') {
      size_t h = 0, p = i + head + 1;
      while (p + h < t.size() && h < 8 && hex_digit(t[p + h])) ++h;
      if (h >= 4 && boundary(p + h)) match_end = p + h;
    }
    // Second shape: one run of 5 to 16 characters ending in hex. The tail is at least 4 and grows
    // so that no more than 8 characters precede it: a run of 14 needs 6. Ordinary words can fit,
    // such as "facade" with its tail "cade".
    if (!match_end && head >= 5 && head <= 16 && boundary(i + head)) {
      size_t tail = std::max<size_t>(4, head > 8 ? head - 8 : 0);
      bool hex = true;
      for (size_t k = i + head - tail; k < i + head; ++k) hex = hex && hex_digit(t[k]);
      if (hex) match_end = i + head;
    }
    if (!match_end) {
      ++i;
      continue;
    }
    std::string id(t.substr(i, *match_end - i));
    if (seen.insert(id).second) out.push_back(std::move(id));
    // Continues after the whole match, so the part behind an id's hyphen is not scanned again as
    // an id of its own.
    i = *match_end;
  }
  return out;
}

std::optional<std::string> owner(std::string_view branch) {
  auto slash = branch.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = branch.substr(slash + 1);
  auto ids = node_ids(rest);
  if (ids.empty()) return std::nullopt;
  const std::string& id = ids.front();
  // The first id found may sit further along, as in "feature/fix-ab-1234", which therefore has no
  // owner. After the id only the end or a hyphen is allowed, so "feature/ab-1234/x" has none
  // either.
  if (rest.substr(0, id.size()) != id) return std::nullopt;
  if (rest.size() != id.size() && rest[id.size()] != '-') return std::nullopt;
  return id;
}

std::vector<std::string> accepted(const Json& node) {
  auto id = text_of(node, "id");
  if (!id) return {};
  const std::string own = kind(node);
  const auto words = mini_words(*id, text_of(node, "slug").value_or(""));
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) joined += (i ? "-" : "") + words[i];

  // The preferred name drops slug words until it names this node alone: a slug
  // word pair can itself look like a node id.
  size_t n = words.size();
  // For id "ab-1234" and words fix, dead, the scanner also sees "fix-dead" as an id, so the name
  // shrinks to "feature/ab-1234-fix". The bare form with no words is the last resort and is used
  // without this test.
  auto good = [&](size_t k) {
    auto ids = node_ids(full_form(own, *id, words, k));
    return ids.size() == 1 && ids[0] == *id;
  };
  while (n > 0 && !good(n)) --n;
  // A trailing one-letter word reads as noise in a branch name.
  if (n > 0 && words[n - 1].size() == 1) --n;
  std::vector<std::string> out{full_form(own, *id, words, n), "feature/" + *id};
  // Names under the other kinds carry all the slug words, not the shortened set. "feature" has to
  // stay first in this list, because the duplicate removal below sees only neighbours: without
  // slug words it repeats the "feature/" name just added.
  for (const char* k : {"feature", "bugfix", "chore"}) {
    if (own == k) continue;
    out.push_back(joined.empty() ? std::string(k) + "/" + *id : std::string(k) + "/" + *id + "-" + joined);
  }
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> resolve(const Json& node) {
  auto names = accepted(node);
  if (names.empty()) return std::nullopt;
  const std::string fallback = names.front();
  // A present but unusable `_resolved_cwd` does not fall back to `cwd`.
  auto it = node.find("_resolved_cwd");
  if (it == node.end()) it = node.find("cwd");
  if (it == node.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return fallback;
  // One call lists local and origin branches together; full ref names keep the two groups apart in
  // the set.
  bounded_cmd::Command git("git", {"-C", it->get<std::string>(), "for-each-ref", "--format=%(refname)", "refs/heads",
                                   "refs/remotes/origin"});
  git.cwd = ".";
  auto out = bounded_cmd::output_with_timeout_result(git, kGitBudget);
  // A timeout, a failed start or an error from git is not reported; the caller gets the preferred
  // name instead.
  if (!out || !out->success()) return fallback;
  std::set<std::string> refs;
  const std::string text = text::utf8_lossy(out->out);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, (end == std::string::npos ? text.size() : end) - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    refs.insert(std::move(line));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  // All names are tried locally before any on origin, so a less preferred local branch wins over
  // the preferred one on origin. The name is returned without its ref prefix, so the caller cannot
  // tell a local match from an origin match or the fallback.
  for (const auto& name : names)
    if (refs.count("refs/heads/" + name)) return name;
  for (const auto& name : names)
    if (refs.count("refs/remotes/origin/" + name)) return name;
  return fallback;
}

}  // namespace jiv::node_branch
