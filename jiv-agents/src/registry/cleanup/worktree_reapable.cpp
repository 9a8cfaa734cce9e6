/*
 * Judges whether a git worktree can be removed, in two stages that share one SetupLinks object.
 * The first reads `git status`, stops at the first line that blocks, and hands on its verdict
 * together with the parsed lines. The second runs only on request; it weighs live sessions,
 * backlog nodes, claims, age and a merged branch, and can lift a refusal for untracked or modified
 * files. Git runs as a child process under a time limit, and a failed run turns into a refusal, an
 * empty optional or the cautious answer.
 */
#include "registry/cleanup/worktree_reapable.h"

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <string_view>

#include "base/text/text.h"
#include "config/agents_config/agents_settings.h"
#include "graph/nodes/node_branch.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"
#include "session/lifecycle/manifest_fields.h"

namespace jiv::worktree_reapable {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kGitSecs = 30;
// A worktree younger than this may still be in its setup: its branch has not had
// the chance to get a commit of its own, and finished work gets the same grace.
constexpr uint64_t kSetupWindowSecs = 1800;
// A session manifest is a page of front matter; anything larger is not one.
constexpr std::size_t kManifestCap = 1 << 20;
// Repeats kSetupWindowSecs by hand (1800 / 60 = 30 minutes), so the two must change together.
constexpr const char* kGraceDetail = "tree is younger than the 30m grace";

// One git run in the tree; a run the limit ended reports its signal, so it
// counts as failed wherever its status is read.
std::optional<bounded_cmd::Output> git(const fs::path& dir, std::vector<std::string> args) {
  bounded_cmd::Command cmd("git", std::move(args));
  cmd.cwd = dir;
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), kGitSecs);
  // Nothing means there was no run to look at. A run that exits non-zero still comes back, so
  // callers test both the optional and its status.
  if (!out) return std::nullopt;
  return std::move(*out);
}

// DD and AA contain no U, so a search for that letter would miss them. DD must also be caught
// before the deletion test in status_verdict, which would accept it.
bool unmerged_code(std::string_view xy) {
  return xy == "DD" || xy == "AU" || xy == "UD" || xy == "UA" || xy == "DU" || xy == "AA" || xy == "UU";
}

std::string slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// `p` with `base` taken off its front, component by component.
std::optional<fs::path> strip_prefix(const fs::path& p, const fs::path& base) {
  // Compares whole components: `/r/main/.codex` less `/r/main` leaves `.codex`, while `/r/main2`
  // fails, though its text begins the same. Equal paths leave an empty path, not nothing.
  auto a = p.begin(), b = base.begin();
  for (; b != base.end(); ++a, ++b) {
    if (b->empty()) continue;  // a trailing separator
    if (a == p.end() || *a != *b) return std::nullopt;
  }
  fs::path rest;
  for (; a != p.end(); ++a) rest /= *a;
  return rest;
}

// The status lines of `git status --porcelain`: code and path text.
struct StatusLine {
  std::string code;
  std::string path;
};

std::vector<StatusLine> status_lines(const std::string& out) {
  std::vector<StatusLine> lines;
  const std::string text = text::utf8_lossy(out);
  // `rest` and `line` are views into `text`, so what is kept has to be copied out.
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline. Without this case npos + 1 would wrap to 0 and the loop
    // would never end.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || text::trim(line).empty()) continue;
    // The code is cut before trimming because a blank is one of its columns: ` D a` gives ` D` and
    // `a`. A shorter line has nothing at offset 3 and is kept whole as the path.
    lines.push_back({std::string(line.substr(0, 2)), std::string(text::trim(line.size() >= 4 ? line.substr(3) : line))});
  }
  return lines;
}

// Whether an untracked path is one of the links a worktree's setup makes
// into the main checkout (its agent skills and tool folders), which hold
// nobody's work. The main checkout's root is found once per judgement.
class SetupLinks {
 public:
  explicit SetupLinks(const fs::path& tree) : tree_(tree) {}

  // Accepts an absolute symlink to a setup place under the main root, if its own path in the tree
  // is that place or ends in it: `sub/.claude/skills` may point to `<root>/.claude/skills`.
  // Without a root the answer is false, so the path goes on blocking.
  bool is_setup_link(const std::string& text) {
    if (!root_) root_ = canonical_root(tree_);
    if (!*root_) return false;
    const fs::path link = tree_ / text;
    std::error_code ec;
    // Fails on whatever is not a symlink, which sorts out ordinary untracked files here.
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return false;
    auto own_rel = strip_prefix(link, tree_);
    if (!own_rel) return false;
    const std::string own = slashes(text::utf8_lossy(own_rel->string()));
    if (target.is_relative()) return false;
    const fs::path& root = **root_;
    // Root and target may name one directory through different symlinks, so each is tried as
    // written and resolved. A dangling target cannot be resolved and is compared as written.
    const fs::path roots[] = {root, canonical_or_self(root)};
    const fs::path targets[] = {target, canonical_or_self(target)};
    for (const auto& r : roots)
      for (const auto& t : targets) {
        auto inside_rel = strip_prefix(t, r);
        if (!inside_rel) continue;
        const std::string inside = slashes(text::utf8_lossy(inside_rel->string()));
        // A target such as `<root>/../x` matches the prefix yet lies outside the root.
        if (inside.starts_with("..")) continue;
        const auto slash = inside.rfind('/');
        if ((slash == std::string::npos ? inside : inside.substr(slash + 1)).empty()) continue;
        if (!setup_place(inside)) continue;
        if (own == inside || own.ends_with("/" + inside)) return true;
      }
    return false;
  }

 private:
  static fs::path canonical_or_self(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
  }
  // The tool folders a setup links in, or one entry of `.claude`.
  static bool setup_place(const std::string& inside) {
    if (inside == ".codex" || inside == ".agents" || inside == ".gemini" || inside == "internal" ||
        inside == ".codex-plugin")
      return true;
    // `.claude/` is 8 characters long: `.claude/skills` passes, `.claude/` names no entry, and
    // `.claude/skills/x` has a further slash after offset 8.
    return inside.starts_with(".claude/") && inside.size() > 8 && inside.find('/', 8) == std::string::npos;
  }

  fs::path tree_;
  // The outer optional says the lookup was made, the inner one whether it found a root, so a
  // failed lookup is not repeated for each path.
  std::optional<std::optional<fs::path>> root_;
};

Verdict passing(std::string reason, std::string detail, std::vector<std::string> discounted, uint32_t deletions) {
  Verdict v;
  v.reason = std::move(reason);
  v.detail = std::move(detail);
  v.discounted = std::move(discounted);
  v.recoverable_deletions = deletions;
  v.reapable = true;
  return v;
}

// The lines are complete even if the verdict stopped early, which lets finished_work count the
// untracked paths behind the first.
struct StatusVerdict {
  Verdict verdict;
  std::vector<StatusLine> lines;  // the status read, for the finished-work check
};

StatusVerdict status_verdict(const fs::path& path, bool allow_unborn, SetupLinks& links) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return {Verdict::block("probe-failed", "path is not a directory"), {}};
  // `all` lists the files inside an untracked folder. With only `.claude/` named, the link
  // `.claude/skills` would never reach is_setup_link.
  auto status = git(path, {"status", "--porcelain", "--untracked-files=all"});
  if (!status) return {Verdict::block("probe-failed", "git-error: status did not run"), {}};
  if (!status->success()) return {Verdict::block("probe-failed", "git status exited non-zero"), {}};
  StatusVerdict out;
  out.lines = status_lines(status->out);
  uint32_t deletions = 0;
  std::vector<std::string> discounted;
  for (const auto& line : out.lines) {
    if (unmerged_code(line.code)) {
      out.verdict = Verdict::block("unmerged", line.path);
      return out;
    }
    if (line.code == "??") {
      if (links.is_setup_link(line.path)) {
        discounted.push_back(line.path);
        continue;
      }
      out.verdict = Verdict::block("untracked", line.path);
      return out;
    }
    // The two columns are index and working tree, blank for no change. ` D` and `D ` both shrink
    // to `D` and count as deletions, while `MD` keeps its M and refuses.
    std::string kept;
    for (char c : line.code)
      if (c != ' ') kept += c;
    if (kept.empty() || kept.find_first_not_of('D') != std::string::npos) {
      out.verdict = Verdict::block("modified-tracked", line.path);
      return out;
    }
    ++deletions;
  }
  out.verdict = discounted.empty() ? passing("clean", "", {}, deletions)
                                   : passing("setup-links", text::join(discounted, ", "), discounted, deletions);
  // A main checkout is never judged unborn: only a linked tree is made and then set up.
  if (!allow_unborn && is_linked_worktree(path)) {
    // The age is a plain file lookup, so git is asked about the branch only for a young tree. An
    // unknown age counts as young.
    auto age = git_file_age_secs(path);
    if ((!age || *age < kSetupWindowSecs) && branch_unborn(path))
      out.verdict = Verdict::block("unborn", "branch has no commit of its own and the tree is inside the setup window");
  }
  return out;
}

std::string unquoted(std::string_view v) {
  v = text::trim(v);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

// Starts from a copy of the status verdict, so its detail, links and deletion count survive: a
// refusal over `u1` becomes `done-node [u1]`.
Verdict done_node_verdict(const Verdict& status, uint32_t untracked, bool detached, std::string evidence) {
  Verdict v = status;
  v.reason = "done-node";
  v.reapable = true;
  v.untracked = untracked;
  v.detached = detached;
  v.evidence = std::move(evidence);
  return v;
}

// An unknown age fails, 1799 seconds fail, 1800 pass.
bool old_enough(const fs::path& path) {
  auto age = git_file_age_secs(path);
  return age && *age >= kSetupWindowSecs;
}

// An open node or an unmerged branch gives back the status verdict unchanged, so a clean tree
// stays reapable. A live session, an unknown node, or finished nodes with a live claim or a young
// tree refuse even a clean one.
Verdict finished_work(const fs::path& path, const StatusVerdict& sv, const ReapableReaders& readers,
                      SetupLinks& links) {
  const Verdict& status = sv.verdict;
  if (status.reason == "unborn" || status.reason == "unmerged" || status.reason == "probe-failed") return status;
  if (status.reason == "modified-tracked" && !agents_config::worktree_prune_done(path)) return status;

  uint32_t untracked = 0;
  // The verdict names only the first untracked path, so the count has to come from all lines.
  for (const auto& line : sv.lines)
    if (line.code == "??" && !links.is_setup_link(line.path)) ++untracked;
  const auto current = branch_show_current(path);
  const bool detached = !current;

  finalize::ManifestFields manifest;
  if (auto text = safe_read::read_regular(path / ".jiv" / "target-state.md", kManifestCap))
    manifest = finalize::parse_manifest_fields(*text);
  // Comes before the nodes, so a live session refuses whatever their status. An empty reader skips
  // the check.
  for (const auto& id : resolve_manifest_sessions(manifest.session_id, manifest.harness_session_id))
    if (readers.session_live && readers.session_live(id))
      return Verdict::block("session-live", "session " + id + " is live per its registry row");

  // Three sources in turn, each used only if the one before named no node: the manifest, the
  // branch name, the folder name.
  std::vector<std::string> nodes;
  if (manifest.graph_node_id)
    if (std::string id = unquoted(*manifest.graph_node_id); !id.empty()) nodes.push_back(std::move(id));
  if (nodes.empty() && current && !current->empty()) nodes = node_branch::node_ids(*current);
  if (nodes.empty()) {
    const std::string last = text::utf8_lossy(path.filename().string());
    if (!last.empty()) nodes = node_branch::node_ids(last);
  }

  if (!nodes.empty()) {
    std::map<std::string, std::string> statuses;
    // When the rows cannot be read the map stays empty, and the first named node is refused as
    // unknown.
    if (auto rows = readers.graph_rows ? readers.graph_rows() : std::nullopt)
      for (const auto& row : *rows) {
        if (!row.is_object()) continue;
        auto id = row.find("id");
        if (id == row.end() || !id->is_string()) continue;
        auto st = row.find("status");
        // emplace keeps the first row of an id, so a later `done` cannot replace an earlier
        // `ready`. A row without a status text is known but not finished.
        statuses.emplace(id->get<std::string>(), st != row.end() && st->is_string() ? st->get<std::string>() : "");
      }
    for (const auto& id : nodes) {
      auto it = statuses.find(id);
      if (it == statuses.end()) return Verdict::block("node-unknown", "no store knows " + id);
      if (it->second != "done" && it->second != "superseded") return status;
    }
    // A loop of its own, so claims are looked up only after every node proved finished.
    for (const auto& id : nodes)
      if (readers.node_claim_live && readers.node_claim_live(id))
        return Verdict::block("claim-live", "node:" + id + " holds a live claim");
    if (!old_enough(path)) return Verdict::block("done-grace", kGraceDetail);
    return done_node_verdict(status, untracked, detached, "node:" + text::join(nodes, ","));
  }
  // Reached only when no node was named. Comparing with true leaves out both "not merged" and
  // "cannot tell".
  if (!status.reapable && branch_merged(path) == true) {
    if (!old_enough(path)) return Verdict::block("done-grace", kGraceDetail);
    return done_node_verdict(status, untracked, detached, "merged");
  }
  return status;
}

}  // namespace

Verdict Verdict::block(std::string reason, std::string detail) {
  Verdict v;
  v.reason = std::move(reason);
  v.detail = std::move(detail);
  return v;
}

bool is_linked_worktree(const fs::path& path) {
  // An empty path would make the lookup below read `.git` in the current directory.
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path / ".git", ec)) && !ec;
}

std::optional<uint64_t> git_file_age_secs(const fs::path& path) {
  struct stat st {};
  if (::stat((path / ".git").c_str(), &st) != 0) return std::nullopt;
  const auto now = static_cast<int64_t>(std::time(nullptr));
  // A negative difference would turn into a huge unsigned age and pass for an old tree.
  if (st.st_mtime > now) return std::nullopt;
  return static_cast<uint64_t>(now - st.st_mtime);
}

std::optional<std::string> branch_show_current(const fs::path& path) {
  auto cur = git(path, {"branch", "--show-current"});
  if (!cur || !cur->success()) return std::nullopt;
  std::string branch(text::trim(cur->out));
  if (branch.empty()) return std::nullopt;
  return branch;
}

bool branch_unborn(const fs::path& path) {
  auto cur = git(path, {"branch", "--show-current"});
  // Doubt answers true, so inside the setup window a failing git keeps the tree.
  if (!cur || !cur->success()) return true;
  const std::string branch(text::trim(cur->out));
  if (branch.empty()) return false;
  auto log = git(path, {"reflog", "show", branch, "--format=%gs"});
  if (!log || !log->success()) return true;
  size_t entries = 0;
  for (std::string_view rest = log->out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    if (!text::trim(rest.substr(0, nl)).empty()) ++entries;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Creating the branch writes one entry and its first commit a second: 1 < 2 is unborn, 2 < 2 is
  // not.
  return entries < 2;
}

std::optional<fs::path> canonical_root(const fs::path& path) {
  auto common = git(path, {"rev-parse", "--git-common-dir"});
  if (!common || !common->success()) return std::nullopt;
  const std::string dir(text::trim(common->out));
  if (dir.empty()) return std::nullopt;
  // Linked worktrees share the main checkout's `.git`, whose parent is the root: `/r/main/.git`
  // gives `/r/main`. In the main checkout git answers a relative `.git`, which is joined to `path`
  // first.
  fs::path p = dir;
  if (p.is_relative()) p = path / p;
  fs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return std::nullopt;
  return parent;
}

std::optional<bool> branch_merged(const fs::path& path) {
  std::vector<std::string> candidates;
  if (auto head = git(path, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}); head && head->success())
    if (std::string base(text::trim(head->out)); !base.empty()) candidates.push_back(std::move(base));
  candidates.insert(candidates.end(), {"origin/main", "main"});
  std::optional<std::string> base;
  for (const auto& c : candidates)
    if (auto ok = git(path, {"rev-parse", "--verify", "--quiet", c}); ok && ok->success()) {
      base = c;
      break;
    }
  if (!base) return std::nullopt;
  const auto current = branch_show_current(path);
  if (!current) return std::nullopt;
  // Exit 0 means ancestor, 1 means not, and others are errors. A squashed merge leaves the
  // branch's commits outside the base, so it reads as not merged.
  auto anc = git(path, {"merge-base", "--is-ancestor", *current, *base});
  if (!anc) return std::nullopt;
  if (anc->exit_code() == 0) return true;
  if (anc->exit_code() == 1) return false;
  return std::nullopt;
}

Verdict reapable_opts_with(const fs::path& path, bool allow_unborn, bool done_node, const ReapableReaders& readers) {
  SetupLinks links(path);
  StatusVerdict sv = status_verdict(path, allow_unborn, links);
  // The readers are not touched on this way out, which is why reapable_opts can pass empty ones.
  if (!done_node) return std::move(sv.verdict);
  return finished_work(path, sv, readers, links);
}

Verdict reapable_opts(const fs::path& path, bool allow_unborn) {
  return reapable_opts_with(path, allow_unborn, false, {});
}

std::vector<std::string> resolve_manifest_sessions(const std::optional<std::string>& first,
                                                   const std::optional<std::string>& second) {
  std::vector<std::string> out;
  for (const auto* field : {&first, &second}) {
    if (!*field) continue;
    std::string_view v = **field;
    const auto b = v.find_first_not_of(" \t\r\n\f\v");
    // Text of blanks only has no first character, and npos as an offset would make substr throw.
    // For `  s-1 ` the offset is 2 and the length 4 - 2 + 1 = 3.
    v = b == std::string_view::npos ? std::string_view() : v.substr(b, v.find_last_not_of(" \t\r\n\f\v") - b + 1);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

}  // namespace jiv::worktree_reapable
