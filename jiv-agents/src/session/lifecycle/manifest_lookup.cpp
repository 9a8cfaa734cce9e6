/*
 * Finds the manifest that records a given session id. The current directory leads to git's
 * worktree listing, the listing to an ordered set of places, and each place to one or two
 * candidate files, which are read and parsed until one matches. The order of places therefore
 * decides between rival manifests. A listing that fails is an error, while a search that matches
 * nothing is a success holding an empty optional, and the command-line verb turns that difference
 * into exit codes 2 and 1.
 */
#include "session/lifecycle/manifest_lookup.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"
#include "session/lifecycle/manifest_fields.h"

namespace jiv::manifest_lookup {

namespace fs = std::filesystem;

namespace {

// The size limit, 1,048,576 bytes, handed to the reader for a manifest.
constexpr std::size_t kManifestCap = 1u << 20;
// `git worktree list` answers at once; a repository it hangs on is no place to look.
constexpr uint64_t kGitTimeoutSecs = 10;

// With no newline, `find` gives `npos` and the whole block is the line. A trailing carriage return
// is dropped.
std::string_view first_line(std::string_view block) {
  std::string_view line = block.substr(0, block.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// One block of the porcelain listing: its worktree path, or none for a bare
// repository or a block that names no worktree.
std::optional<fs::path> block_worktree(std::string_view block) {
  constexpr std::string_view kTag = "worktree ";
  std::string_view head = first_line(block);
  if (head.substr(0, kTag.size()) != kTag) return std::nullopt;
  std::string_view path = text::trim(head.substr(kTag.size()));
  // Skips the head and its newline: for `worktree /a` the head is 11 long and the rest starts at
  // 12. A block of that one line ends at 11, so `min` keeps `substr` from throwing.
  std::string_view rest = block.substr(std::min(block.size(), head.size() + 1));
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // The whole trimmed line must be `bare`; a path or branch that merely contains the word does
    // not count.
    if (text::trim(rest.substr(0, nl)) == "bare") return std::nullopt;
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  if (path.empty()) return std::nullopt;
  return fs::path(std::string(path));
}

// A worktree and, when known, its space directory; without one only the worktree's `.jiv` is
// searched.
struct Place {
  fs::path worktree;
  std::optional<fs::path> space;
};

// Where each listed worktree's manifest may lie: the main worktree (listed
// first) shares the repository's space directory; a linked one has its own
// below it, named after the worktree's last component.
std::vector<Place> places_of(const std::vector<fs::path>& trees, const std::optional<fs::path>& space) {
  std::vector<Place> out;
  for (size_t i = 0; i < trees.size(); ++i) {
    Place p{trees[i], std::nullopt};
    if (space) {
      if (i == 0) {
        p.space = *space;
      } else {
        fs::path name = trees[i].lexically_normal().filename();
        // A normalized path keeps its trailing slash, so `/a/wt/` has an empty filename; its
        // parent `/a/wt` yields `wt`.
        if (name.empty()) name = trees[i].lexically_normal().parent_path().filename();
        // A name of `.` or `..` would lead out of `worktrees`, so such a tree gets no space
        // directory.
        if (!name.empty() && name != "." && name != "..") p.space = *space / "worktrees" / name;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Gives none both for a file that cannot be read and for one that records other sessions, so the
// caller simply moves on to the next candidate.
std::optional<ManifestIdentity> read_matching(const fs::path& file, const fs::path& worktree,
                                              std::string_view session_id) {
  auto text = safe_read::read_regular(file, kManifestCap);
  if (!text) return std::nullopt;
  auto m = parse_manifest_identity(*text);
  if (!m.matches(session_id)) return std::nullopt;
  if (m.owner_cwd.empty()) m.owner_cwd = text::utf8_lossy(worktree.string());
  std::error_code ec;
  auto canonical = fs::canonical(file, ec);
  // A canonical form that cannot be had does not lose the match: the path as searched is reported
  // instead.
  m.manifest_file = ec ? file.string() : canonical.string();
  return m;
}

void err_text(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

}  // namespace

Result<std::vector<fs::path>, LookupError> git_worktree_paths(const fs::path& dir) {
  bounded_cmd::Command cmd("git", {"-C", dir.string(), "worktree", "list", "--porcelain"});
  auto run = bounded_cmd::output_with_timeout_result(cmd, kGitTimeoutSecs);
  if (!run) return tl::make_unexpected(LookupError{"git worktree list failed: " + run.error().text});
  if (run->timed_out) return tl::make_unexpected(LookupError{"git worktree list timed out"});
  if (!run->success()) return tl::make_unexpected(LookupError{"git worktree list failed: " + run->err});
  if (!text::valid_utf8(run->out)) return tl::make_unexpected(LookupError{"git worktree list answered non-UTF-8"});
  std::vector<fs::path> out;
  std::string_view rest = run->out;
  // Porcelain blocks are separated by a blank line. A last block without one is taken whole, since
  // `cut` is then `npos`, and emptying `rest` ends the loop.
  while (!rest.empty()) {
    auto cut = rest.find("\n\n");
    if (auto p = block_worktree(rest.substr(0, cut))) out.push_back(std::move(*p));
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 2);
  }
  return out;
}

bool paths_eq(const fs::path& a, const fs::path& b) {
  // The `error_code` overloads report a missing path here instead of throwing.
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea);
  auto cb = fs::canonical(b, eb);
  if (!ea && !eb) return paths::components_equal(ca, cb);
  return paths::components_equal(a, b);
}

bool ManifestIdentity::matches(std::string_view session_id) const {
  auto id = text::trim(session_id);
  // Without this a blank id would equal any session field the manifest left empty.
  if (id.empty()) return false;
  for (const std::string* s : {&harness_session_id, &claude_session_id, &codex_thread_id})
    if (text::trim(*s) == id) return true;
  return false;
}

// Returned as stored, untrimmed, unlike the comparison in `matches`.
std::string ManifestIdentity::transcript_key() const {
  for (const std::string* s : {&harness_session_id, &claude_session_id, &codex_thread_id})
    if (!s->empty()) return *s;
  return {};
}

ManifestIdentity parse_manifest_identity(std::string_view manifest) {
  ManifestIdentity m;
  struct Slot {
    std::string_view key;
    std::string* value;
  };
  // Maps keys to the members of `m` they fill; a new identity field needs a row here to be parsed.
  const Slot slots[] = {{"harness", &m.harness},
                        {"harness_session_id", &m.harness_session_id},
                        {"claude_session_id", &m.claude_session_id},
                        {"codex_thread_id", &m.codex_thread_id},
                        {"owner_cwd", &m.owner_cwd},
                        {"jiv_id", &m.jiv_id}};
  finalize::for_each_manifest_line(manifest, [&slots](const finalize::ManifestLine& line) {
    if (line.in_quoted_input || line.value.empty() || line.value == "null") return;
    // A filled slot is not overwritten: `harness: codex` followed by `harness: claude` keeps
    // `codex`.
    for (const auto& s : slots)
      if (line.key == s.key && s.value->empty()) *s.value = std::string(line.value);
  });
  return m;
}

Result<std::optional<ManifestIdentity>, LookupError> find_manifest_in(const fs::path& dir,
                                                                      std::string_view session_id) {
  JIV_ASSIGN_OR_RETURN(auto trees, git_worktree_paths(dir));
  auto places = places_of(trees, paths::space_dir_opt(dir));
  bool listed = false;
  // Compared with `paths_eq`, so a symlink to a listed worktree is not added as a second place.
  for (const auto& p : places) listed = listed || paths_eq(p.worktree, dir);
  // The directory itself is searched last: a worktree's own manifest wins.
  if (!listed) places.push_back(Place{dir, std::nullopt});
  for (const auto& p : places) {
    if (p.space)
      if (auto m = read_matching(*p.space / "target-state.md", p.worktree, session_id))
        return std::optional<ManifestIdentity>(std::move(*m));
    if (auto m = read_matching(p.worktree / ".jiv" / "target-state.md", p.worktree, session_id))
      return std::optional<ManifestIdentity>(std::move(*m));
  }
  return std::optional<ManifestIdentity>();
}

Result<std::optional<ManifestIdentity>, LookupError> find_manifest_for_session(std::string_view session_id) {
  std::error_code ec;
  auto here = fs::current_path(ec);
  if (ec) return tl::make_unexpected(LookupError{"no current directory: " + ec.message()});
  return find_manifest_in(here, session_id);
}

int run_manifest_for_session(std::span<const std::string> words) {
  constexpr std::string_view kFlag = "--harness-session-id";
  std::optional<std::string> id;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == kFlag) {
      // The next word is the id whatever it looks like; none leaves it missing.
      id = i + 1 < words.size() ? std::optional<std::string>(words[++i]) : std::nullopt;
    } else if (w.size() > kFlag.size() && w.compare(0, kFlag.size(), kFlag) == 0 && w[kFlag.size()] == '=') {
      // The flag is 20 characters, so the id starts at 21. `--harness-session-id=` yields an empty
      // id, which the check after the loop refuses.
      id = w.substr(kFlag.size() + 1);
    } else {
      err_text("manifest-for-session: unknown argument: " + w + "\n");
      return 2;
    }
  }
  // Checked only after all words are read, so a repeated flag replaces the earlier id, even with a
  // missing one.
  if (!id || text::trim(*id).empty()) {
    err_text("manifest-for-session: --harness-session-id is required\n");
    return 2;
  }
  auto found = find_manifest_for_session(*id);
  if (!found) {
    err_text("manifest-for-session: unable to read git worktree list\n");
    return 2;
  }
  // Exit code 1 comes with no output on either stream.
  if (!*found) return 1;
  std::string line = (*found)->manifest_file + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace jiv::manifest_lookup
