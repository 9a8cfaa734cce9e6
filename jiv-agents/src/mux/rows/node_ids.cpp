/*
 * Finds node ids inside free-form names, reads a checkout's branch from git's files, and fills in
 * spawner names on agent rows. For ids, a name is first turned into an ordered list of candidates,
 * and the first one that the known set confirms wins, so the order of generation is the order of
 * preference. Unclear input gives no answer instead of a guess: several ids sharing a tail, one
 * session under two names, or an unexpected git file.
 */
#include "mux/rows/node_ids.h"

#include <map>

#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::agents_view {

namespace fs = std::filesystem;

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_lower(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }

// Both bounds are inclusive, and upper-case digits fail.
bool hex_run(std::string_view s, size_t least, size_t most) {
  if (s.size() < least || s.size() > most) return false;
  for (char c : s)
    if (!hex_lower(c)) return false;
  return true;
}

// Keeps the first position of a repeated candidate, since position is preference.
void add(std::vector<std::string>& out, std::string c) {
  for (const auto& have : out)
    if (have == c) return;
  out.push_back(std::move(c));
}

// Returns at least one piece, and empty ones between adjacent dashes: `a--b` gives `a`, an empty
// piece and `b`. The pieces view `name`, so they must not outlive it.
std::vector<std::string_view> split_dashes(std::string_view name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dash = name.find('-', start);
    out.push_back(name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) return out;
    start = dash + 1;
  }
}

// Trims and lower-cases, so session ids differing only in ASCII case or outer space compare equal.
std::string session_key(std::string_view s) {
  std::string key(text::trim(s));
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

}  // namespace

bool is_prefix_token(std::string_view s) {
  if (s.empty() || !lower(s[0])) return false;
  for (char c : s)
    if (!lower(c) && !digit(c)) return false;
  return true;
}

// Splits at the first dash; a second dash lands in the tail and fails the hex check.
bool is_well_formed_node_id(std::string_view s) {
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return false;
  return is_prefix_token(s.substr(0, dash)) && hex_run(s.substr(dash + 1), 4, 8);
}

std::vector<std::string> node_id_candidates(std::string_view name) {
  std::vector<std::string> out;
  auto tokens = split_dashes(name);
  if (tokens.size() >= 2)
    for (size_t i = 0; i + 1 < tokens.size(); ++i)
      if (is_prefix_token(tokens[i]) && hex_run(tokens[i + 1], 3, 8))
        add(out, std::string(tokens[i]) + "-" + std::string(tokens[i + 1]));
  // Handles ids written without their dash. Letters a to f can belong to either side, so several
  // cuts may fit: `ab12cd` gives `a-b12cd`, then `ab-12cd`, and stops once the prefix would take
  // in `1`.
  for (auto token : tokens)
    for (size_t cut = 1; cut < token.size(); ++cut) {
      if (!lower(token[cut - 1])) break;
      if (hex_run(token.substr(cut), 3, 8))
        add(out, std::string(token.substr(0, cut)) + "-" + std::string(token.substr(cut)));
    }
  // A bare tail is the weakest clue, so it comes last, and a name without dashes offers none.
  if (tokens.size() >= 2)
    for (auto token : tokens)
      if (hex_run(token, 4, 8)) add(out, std::string(token));
  return out;
}

std::optional<std::string> resolve_node_id(std::string_view name, const std::set<std::string>& known) {
  if (known.empty()) return std::nullopt;
  for (const auto& c : node_id_candidates(name)) {
    if (known.contains(c)) return c;
    // Candidates with a dash stop here; a bare tail goes on to be compared with the part after
    // each known id's first dash.
    if (!hex_run(c, 4, 8)) continue;
    const std::string* only = nullptr;
    int matches = 0;
    for (const auto& id : known) {
      size_t dash = id.find('-');
      if (dash != std::string::npos && std::string_view(id).substr(dash + 1) == c) {
        only = &id;
        ++matches;
      }
    }
    // Two or more matches are ambiguous, so the search moves on to the next candidate.
    if (matches == 1) return *only;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_branch(const fs::path& start) {
  // A HEAD or .git file is one short line; a larger one is not git's.
  constexpr size_t kCap = 64 * 1024;
  std::error_code ec;
  for (fs::path dir = start;; dir = dir.parent_path()) {
    fs::path git = dir / ".git";
    // The link itself is checked, not its target, so even a dangling `.git` ends the climb.
    if (!fs::exists(fs::symlink_status(git, ec))) {
      // The root is its own parent, and a relative path runs out of parents; both end the loop.
      if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
      continue;
    }
    fs::path gitdir;
    auto st = fs::status(git, ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(st)) {
      gitdir = git;
    } else {
      auto text = safe_read::read_regular(git, kCap);
      if (!text) return std::nullopt;
      std::string_view t = text::trim(*text);
      if (!t.starts_with("gitdir:")) return std::nullopt;
      fs::path named(std::string(text::trim(t.substr(7))));
      // A relative `gitdir:` is resolved from the directory holding the `.git` file, not the
      // process's own.
      gitdir = named.is_absolute() ? named : dir / named;
    }
    auto head = safe_read::read_regular(gitdir / "HEAD", kCap);
    if (!head) return std::nullopt;
    std::string_view h = text::trim(*head);
    if (h.size() < 4) return std::nullopt;
    if (h.starts_with("ref:")) {
      std::string_view ref = text::trim(h.substr(4));
      // Only the last part is kept: `refs/heads/feature/login` gives `login`.
      std::string_view last = ref.substr(ref.rfind('/') == std::string_view::npos ? 0 : ref.rfind('/') + 1);
      if (last.empty()) return std::nullopt;
      return std::string(last);
    }
    // A detached HEAD holds a full 40-digit commit id, shortened here to its first eight digits.
    if (h.size() == 40) {
      for (char c : h)
        if (!hex_lower(c) && !(c >= 'A' && c <= 'F')) return std::nullopt;
      return std::string(h.substr(0, 8));
    }
    return std::nullopt;
  }
}

namespace spawned_by_name {

// The first pass maps sessions to names; the second needs that map complete, because a spawner may
// come after its child.
void derive_spawned_by_name(std::vector<RegistryAgent>& rows) {
  std::map<std::string, std::string> names;
  std::set<std::string> ambiguous;
  for (const auto& r : rows) {
    if (!r.harness_session_id) continue;
    std::string key = session_key(*r.harness_session_id);
    if (key.empty()) continue;
    auto it = names.find(key);
    if (it == names.end()) {
      names.emplace(key, r.name);
    } else if (it->second != r.name) {
      names.erase(it);
      // Erasing alone would not do: a third row with this session would enter the map again, so
      // the key stays marked.
      ambiguous.insert(key);
    }
  }
  for (auto& r : rows) {
    if (!r.spawned_by_session) continue;
    std::string key = session_key(*r.spawned_by_session);
    if (key.empty()) continue;
    auto it = names.find(key);
    // An unknown or ambiguous spawner clears any name the row already had.
    r.spawned_by_name = ambiguous.contains(key) || it == names.end() ? std::nullopt : std::optional(it->second);
  }
}

}  // namespace spawned_by_name

}  // namespace jiv::agents_view
