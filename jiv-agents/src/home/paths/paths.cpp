/*
 * Works out where agent state, repository spaces and their files live, from environment variables,
 * the file system and, when a walk cannot decide, git. A path is mapped to its canonical
 * repository root through the process-wide memo, the root is turned into a slug, and the slug
 * names a directory below the spaces root. Linked worktrees share the space of their main checkout
 * but get a subdirectory there for their ledger. The migration at the end uses the same root and
 * slug rules to decide whether a file from a checkout may move to its new place.
 */
#include "home/paths/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "base/text/text.h"
#include "home/paths/containment.h"
#include "home/paths/internal/git_query.h"
#include "home/paths/internal/process_state.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::paths {

using text::parse_decimal;
using text::trim;
using text::utf8_lossy;
using text::valid_utf8;

namespace {

// A path as its list of components: the root "/" (when absolute) first, then
// the names; inner "." and empty trailing names are dropped, a leading "." kept.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& e : p) {
    std::string s = e.native();
    if (s.empty()) continue;
    if (s == "." && !out.empty()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Joins the first `n` components; an `n` past the end is clamped, and 0 gives the empty path.
fs::path from_components(const std::vector<std::string>& c, size_t n) {
  fs::path p;
  for (size_t i = 0; i < n && i < c.size(); ++i) p /= c[i];
  return p;
}

// The final name of a path, unless it ends in the root, "." or "..".
std::optional<std::string> file_name(const std::vector<std::string>& c) {
  if (c.empty()) return std::nullopt;
  const std::string& last = c.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

// The parent: nothing for the root or an empty path; "" for a lone relative name.
std::optional<std::vector<std::string>> parent(const std::vector<std::string>& c) {
  if (c.empty()) return std::nullopt;
  if (c.size() == 1 && c[0] == "/") return std::nullopt;
  return std::vector<std::string>(c.begin(), c.end() - 1);
}

// Succeeds only when the whole path exists, so the callers that walk upwards use an empty answer
// as the sign to try one level higher.
std::optional<fs::path> canon(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The names were collected while walking up, so they go back on in reverse: `/a` with {c, b} gives
// `/a/b/c`.
fs::path with_names(fs::path base, const std::vector<std::string>& detached_innermost_first) {
  for (auto it = detached_innermost_first.rbegin(); it != detached_innermost_first.rend(); ++it) base /= *it;
  return base;
}

// `stat` follows links, so a dangling link counts as missing here, while `is_link` still sees it.
bool exists_follow(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir_follow(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Without a HOME this is the relative `./.jiv/agents`, which then depends on the working
// directory.
fs::path default_home() { return user_state_root().value_or(state_root_in(".")) / "agents"; }

}  // namespace

// ---- agents home ----

AgentsHome AgentsHome::from_env() {
  if (auto v = env::var("JIV_AGENTS_HOME")) return AgentsHome(fs::path(*v));
  return home_fallback();
}

std::optional<AgentsHome> AgentsHome::from_env_opt() { return from_env(); }

AgentsHome AgentsHome::home_fallback() { return AgentsHome(default_home()); }

AgentsHome AgentsHome::at(fs::path path) { return AgentsHome(std::move(path)); }

// Does not look at JIV_AGENTS_HOME, so it names the shared root even in a process that runs with
// an override.
AgentsHome AgentsHome::ambient_shared_root() { return AgentsHome(default_home()); }

fs::path AgentsHome::shared_registry_json() {
  if (auto v = env::var("JIV_AGENTS_HOME")) return fs::path(*v) / "registry.json";
  return ambient_shared_root().registry_json();
}

fs::path AgentsHome::supervisor_sock() const { return path_ / "supervisor.sock"; }
fs::path AgentsHome::supervisor_sock_lock() const { return path_ / "supervisor.sock.lock"; }
fs::path AgentsHome::registry_json() const { return path_ / "registry.json"; }
fs::path AgentsHome::events_jsonl() const { return path_ / "events.jsonl"; }
fs::path AgentsHome::agent_hooks_spool() const { return path_ / "agent-hooks" / "spool.jsonl"; }

// ---- small path helpers ----

std::string display_lossy(const fs::path& p) { return utf8_lossy(p.native()); }

fs::path dirs_home() {
  if (auto v = env::var("HOME")) return fs::path(*v);
  return fs::path("/");
}

fs::path plugin_state_root() {
  if (auto v = env::var("JIV_RECLAIM_STATE_ROOT")) return fs::path(*v);
  return dirs_home() / ".jiv";
}

// Looks up the real user ID, not the effective one. `getpwuid_r` returns 0 with a null result when
// there is no entry, hence the separate test of `found`. The strings in `pw` point into `buf`, so
// the directory is copied out before returning. An entry that does not fit the 4096 bytes counts
// as no home.
std::optional<fs::path> passwd_home() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(4096);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return std::nullopt;
  std::string home = display_lossy(fs::path(pw.pw_dir));
  if (home.empty()) return std::nullopt;
  return fs::path(home);
}

std::optional<fs::path> user_home() {
  if (auto v = env::nonempty("HOME"); v && text::valid_utf8(*v)) return fs::path(*v);
  return passwd_home();
}

fs::path state_root_in(const fs::path& home) { return home / ".jiv"; }

// For an empty HOME, `IsHome` yields the relative `.jiv`, while `IsUnset` yields nothing and
// leaves the fallback to the caller.
std::optional<fs::path> user_state_root(EmptyHome empty) {
  auto home = empty == EmptyHome::IsHome ? env::var("HOME") : env::nonempty("HOME");
  if (!home) return std::nullopt;
  return state_root_in(fs::path(*home));
}

// Purely lexical: `/a/./b/` equals `/a/b`, but `/a/../b` differs from `/b` because ".." is not
// resolved.
bool components_equal(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Compares whole names, so `/state` is a prefix of `/state/x` but not of `/statex`. Nothing is
// resolved here; `lies_within` normalises both sides before calling it.
bool starts_with(const fs::path& p, const fs::path& base) {
  auto pc = components(p);
  auto bc = components(base);
  if (bc.size() > pc.size()) return false;
  for (size_t i = 0; i < bc.size(); ++i)
    if (pc[i] != bc[i]) return false;
  return true;
}

fs::path canonical_or_given(const fs::path& p) { return canon(p).value_or(p); }

// A side that cannot be resolved is compared as given, so two missing paths match only when their
// components do.
bool same_path(const fs::path& a, const fs::path& b) {
  return components_equal(canon(a).value_or(a), canon(b).value_or(b));
}

// Resolves the deepest existing ancestor and puts the missing names back: if only `/a` exists,
// `/a/b/c` detaches c, then b, and returns the real path of `/a` plus `b/c`. A path that exists is
// resolved in full, a final link included. When the walk meets ".." or runs out of names, `p`
// comes back unchanged.
fs::path resolve_loose(const fs::path& p) {
  if (auto c = canon(p)) return *c;
  auto cur = components(p);
  std::vector<std::string> detached;
  for (;;) {
    auto name = file_name(cur);
    auto up = parent(cur);
    if (!name || !up) return p;
    detached.push_back(*name);
    cur = std::move(*up);
    if (auto c = canon(from_components(cur, cur.size()))) return with_names(*c, detached);
  }
}

// Unlike `resolve_loose`, this starts from the parent and never resolves the final name, so a path
// that is itself a link keeps its own name instead of turning into its target.
fs::path canonical_best_effort(const fs::path& p) {
  auto cur = components(p);
  std::vector<std::string> detached;
  for (;;) {
    auto name = file_name(cur);
    auto up = parent(cur);
    if (!name || !up) return p;
    if (auto c = canon(from_components(*up, up->size()))) {
      fs::path r = *c / *name;
      return with_names(r, detached);
    }
    detached.push_back(*name);
    cur = std::move(*up);
  }
}

bool under_temp_dir(const fs::path& p) {
  // An empty TMPDIR would make every path "temporary"; it falls back like an unset one.
  fs::path t = env::nonempty("TMPDIR").value_or("/tmp");
  // `lies_within` normalises both sides, so the check also holds on systems where `/tmp` is itself
  // a link.
  return lies_within(p, t);
}

// Both "0" and "1" count: the question is whether the switch was given a known value, not which
// one.
bool test_root_declared() {
  auto v = env::operator_switch("JIV_TEST_HERMETIC");
  return v && (*v == "0" || *v == "1");
}

// Expects a process ID and an optional start time, split by whitespace: `4242 987` gives pid 4242
// and start time 987. An empty file, a third token or a token that does not parse voids the whole
// record, so a caller never acts on half of one.
std::optional<LockHolder> supervisor_lock_holder(const AgentsHome& home) {
  auto read = safe_read::read_regular(home.supervisor_sock_lock(), safe_read::kSmallRecordCap);
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  if (!valid_utf8(text)) return std::nullopt;
  // The tokens are views into `text`, which must stay alive and unchanged until they are parsed.
  std::vector<std::string_view> tokens;
  std::string_view rest(text);
  for (;;) {
    rest = trim(rest);
    if (rest.empty()) break;
    size_t end = rest.find_first_of(" \t\n\r\v\f");
    tokens.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (tokens.empty() || tokens.size() > 2) return std::nullopt;
  auto pid = parse_decimal<uint32_t>(tokens[0]);
  if (!pid) return std::nullopt;
  LockHolder h;
  h.pid = *pid;
  if (tokens.size() == 2) {
    auto st = parse_decimal<uint64_t>(tokens[1]);
    if (!st) return std::nullopt;
    h.start_time = *st;
  }
  return h;
}

// ---- spaces ----

std::string space_slug(const fs::path& p) {
  // `/srv/app` becomes `-srv-app`, a single name that can sit directly below the spaces root.
  std::string s = utf8_lossy(p.native());
  for (char& c : s)
    if (c == '/') c = '-';
  return s;
}

// Spaces sit beside the agents home: `/x/agents` gives `/x/spaces`. The root has no parent and
// serves as its own base, and a lone relative name gives the relative `spaces`.
static fs::path agents_home_parent_spaces(const std::string& agents_home) {
  auto c = components(fs::path(agents_home));
  auto up = parent(c);
  fs::path base = up ? from_components(*up, up->size()) : fs::path(agents_home);
  return base / "spaces";
}

// Leaves out JIV_SPACES_DIR, which `spaces_root_dir` puts first. `migrate_from_checkout` checks
// against this root, so for a file inside a repository it refuses a destination under an override
// that lies elsewhere.
fs::path durable_spaces_root() {
  if (auto a = env::nonempty("JIV_AGENTS_HOME")) return agents_home_parent_spaces(*a);
  return user_state_root(EmptyHome::IsUnset).value_or(fs::path(".jiv")) / "spaces";
}

fs::path spaces_root_dir() {
  if (auto s = env::nonempty("JIV_SPACES_DIR")) return fs::path(*s);
  return durable_spaces_root();
}

// Keeps the same order as `spaces_root_dir`, but answers nothing where that one falls back to the
// relative `.jiv/spaces`. A change to the order must be made in both.
static std::optional<fs::path> spaces_root_opt() {
  if (auto s = env::nonempty("JIV_SPACES_DIR")) return fs::path(*s);
  if (auto a = env::nonempty("JIV_AGENTS_HOME")) return agents_home_parent_spaces(*a);
  if (auto r = user_state_root(EmptyHome::IsUnset)) return *r / "spaces";
  return std::nullopt;
}

namespace {
std::optional<fs::path> lookup_canonical_root(const fs::path& p, bool* probed_not_repo);
}

static fs::path space_root_of(const fs::path& p) {
  bool not_repo = false;
  if (auto c = lookup_canonical_root(p, &not_repo)) return *c;
  // The walk has just found no repository above p; walking again for the
  // checkout's own root would find none either, and that root is then p.
  if (not_repo) return p;
  // A remembered miss and a miss reported by git both end up here, as neither sets `not_repo`.
  return worktree_repo_root(p);
}

fs::path space_dir(const fs::path& p) { return spaces_root_dir() / space_slug(space_root_of(p)); }

std::optional<fs::path> space_dir_opt(const fs::path& p) {
  auto base = spaces_root_opt();
  if (!base) return std::nullopt;
  return *base / space_slug(space_root_of(p));
}

// With the main checkout at `/r` and a linked worktree at `/w/feat`, a path in the worktree gives
// `feat`; one in the main checkout gives nothing, because both roots are then equal.
static std::optional<std::string> linked_worktree_name(const fs::path& p) {
  fs::path w = worktree_repo_root(p);
  auto c = canonical_repo_root(p);
  if (!c || components_equal(*c, w)) return std::nullopt;
  auto name = file_name(components(w));
  return name ? utf8_lossy(*name) : std::string();
}

fs::path worktree_space_dir(const fs::path& p) {
  fs::path s = space_dir(p);
  if (auto name = linked_worktree_name(p)) return s / "worktrees" / *name;
  return s;
}

std::optional<fs::path> worktree_space_dir_opt(const fs::path& p) {
  auto s = space_dir_opt(p);
  if (!s) return std::nullopt;
  if (auto name = linked_worktree_name(p)) return *s / "worktrees" / *name;
  return s;
}

fs::path events_path(const fs::path& p) { return space_dir(p) / "events.jsonl"; }

// The journal path uses the shared space, while this one goes through the worktree's directory:
// for a worktree `feat` it is `worktrees/feat/ledger.json` inside that space.
fs::path ledger_path(const fs::path& p) { return worktree_space_dir(p) / "ledger.json"; }

// The result of the migration is ignored: the new path is returned whether or not a file moved, so
// callers must cope with no file being there.
fs::path move_legacy_journal(const fs::path& p) {
  fs::path next = events_path(p);
  migrate_from_checkout(worktree_repo_root(p) / ".jiv" / "events.jsonl", next);
  return next;
}

fs::path move_legacy_ledger(const fs::path& p) {
  fs::path next = ledger_path(p);
  migrate_from_checkout(worktree_repo_root(p) / ".jiv" / "ledger.json", next);
  return next;
}

// ---- repository roots ----

RepoProbe probe_repo(const fs::path& p) {
  // Returned wherever the walk cannot be sure what git would say. Callers then ask git, and must
  // not read it as "no repository".
  RepoProbe undecided;
  if (!p.is_absolute() || !is_dir_follow(p)) return undecided;
  auto start = canon(p);
  if (!start) return undecided;
  struct stat st;
  // The walk stays on the device of its start, which the first step reads.
  std::optional<dev_t> dev;
  auto cur = components(*start);
  for (;;) {
    fs::path d = from_components(cur, cur.size());
    // On the first step `dev` is empty, so the device is compared with itself and passes. Later
    // steps compare with the start; git too stops at a file-system boundary by default, so a
    // crossing is left for it to judge.
    if (::stat(d.c_str(), &st) != 0 || st.st_dev != dev.value_or(st.st_dev)) return undecided;
    dev = st.st_dev;
    fs::path git = d / ".git";
    struct stat gs;
    if (::stat(git.c_str(), &gs) != 0) {
      auto up = parent(cur);
      if (!up || up->empty()) return RepoProbe{RepoProbe::Kind::NotRepo, {}, {}};
      cur = std::move(*up);
      continue;
    }
    // A `.git` directory counts only with a regular `HEAD` inside; an empty or half-made one is
    // left to git.
    if (S_ISDIR(gs.st_mode)) {
      struct stat hs;
      fs::path head = git / "HEAD";
      if (::stat(head.c_str(), &hs) == 0 && S_ISREG(hs.st_mode)) return RepoProbe{RepoProbe::Kind::Found, d, {}};
      return undecided;
    }
    auto read = safe_read::read_regular(git, safe_read::kSmallRecordCap);
    if (!read) return undecided;
    std::string text = std::move(*read);
    if (!valid_utf8(text)) return undecided;
    std::string_view line(text);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.rfind("gitdir:", 0) != 0) return undecided;
    std::string_view rest = trim(line.substr(7));
    if (rest.empty()) return undecided;
    // Joining with an absolute path replaces the left side, so `gitdir: /r/.git/worktrees/w` is
    // kept as it stands, while `gitdir: ../.git/modules/m` is taken relative to `d`.
    return RepoProbe{RepoProbe::Kind::Found, d, d / fs::path(std::string(rest))};
  }
}

// These variables change which repository git finds, and `probe_repo` does not take them into
// account. When one is set, the walk is skipped and git is asked directly.
bool git_discovery_redirected() {
  for (const char* v :
       {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM"})
    if (env::is_set(v)) return true;
  return false;
}

std::optional<fs::path> worktree_toplevel(const fs::path& p) {
  if (!git_discovery_redirected()) {
    RepoProbe probe = probe_repo(p);
    if (probe.kind == RepoProbe::Kind::NotRepo) return std::nullopt;
    if (probe.kind == RepoProbe::Kind::Found) return canon(probe.root).value_or(probe.root);
  }
  auto out = internal::git_show_toplevel(p);
  if (!out) return std::nullopt;
  // Git ends the path with a newline, which would otherwise become part of the last name.
  std::string_view top = trim(*out);
  if (top.empty()) return std::nullopt;
  fs::path tp{std::string(top)};
  return canon(tp).value_or(tp);
}

// A `.git` directly in `p`, directory or file, settles the answer without a walk or a child
// process.
fs::path worktree_repo_root(const fs::path& p) {
  if (exists_follow(p / ".git")) return canon(p).value_or(p);
  return worktree_toplevel(p).value_or(p);
}

namespace {

// The first non-bare worktree that `git worktree list --porcelain` names.
std::optional<fs::path> root_from_worktree_list(const std::string& out) {
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t end = out.find("\n\n", pos);
    std::string_view block =
        std::string_view(out).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Skips the blank line between blocks. Output that ends in one leaves a last empty block,
    // which fails the `worktree ` test; `pos` then becomes size + 1 and the loop ends.
    pos = end == std::string::npos ? out.size() + 1 : end + 2;
    size_t nl = block.find('\n');
    std::string_view first = block.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first.rfind("worktree ", 0) != 0) continue;
    bool bare = false;
    std::string_view rest = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    while (!rest.empty()) {
      size_t e = rest.find('\n');
      if (trim(rest.substr(0, e)) == "bare") bare = true;
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 1);
    }
    // A bare repository has no checkout to serve as a root, so the next block is tried.
    if (bare) continue;
    std::string_view path = trim(first.substr(9));
    if (path.empty()) return std::nullopt;
    fs::path wp{std::string(path)};
    // Only the first non-bare entry is considered: if it has no `.git`, for instance because its
    // directory was deleted, no later worktree takes its place.
    if (!exists_follow(wp / ".git")) return std::nullopt;
    return canon(wp).value_or(wp);
  }
  return std::nullopt;
}

// A `.git` directory makes its checkout the canonical root at once. A `.git` file is followed
// through `commondir`: for `/r/.git/worktrees/w` holding `../..` this leads to `/r/.git`, and its
// parent `/r` is the root. A submodule's git directory normally has no `commondir`, so it goes on
// to the git query, as does whatever else the files leave open.
std::optional<fs::path> resolve_canonical_root(const fs::path& p, bool* probed_not_repo) {
  if (!git_discovery_redirected()) {
    RepoProbe probe = probe_repo(p);
    if (probe.kind == RepoProbe::Kind::NotRepo) {
      *probed_not_repo = true;
      return std::nullopt;
    }
    if (probe.kind == RepoProbe::Kind::Found && !probe.gitdir) return canon(probe.root).value_or(probe.root);
    if (probe.kind == RepoProbe::Kind::Found) {
      if (auto read = safe_read::read_regular(*probe.gitdir / "commondir", safe_read::kSmallRecordCap)) {
        std::string text = std::move(*read);
        if (valid_utf8(text)) {
          auto common = canon(*probe.gitdir / fs::path(std::string(trim(text))));
          if (common) {
            auto cc = components(*common);
            auto name = file_name(cc);
            auto up = parent(cc);
            // A common directory with another name, such as a bare `/srv/r.git`, has no checkout
            // around it, so git's list decides.
            if (name && *name == ".git" && up) {
              fs::path top = from_components(*up, up->size());
              if (is_dir_follow(top / ".git")) return top;
            }
          }
        }
      }
    }
  }
  auto out = internal::git_worktree_list(p);
  if (!out) return std::nullopt;
  return root_from_worktree_list(*out);
}

using internal::RootCache;

// A store that finds this many entries first drops the stale ones and, if all are still fresh,
// empties the memo, so it never holds more than 256.
constexpr size_t kPruneAt = 256;

// Called with the memo's lock held.
std::chrono::steady_clock::time_point root_clock_now() {
  const auto& now = internal::root_cache().clock;
  return now ? now() : std::chrono::steady_clock::now();
}

// The cast cuts to whole seconds: an age of 4.9 s counts as 4 and is fresh, 5.0 s is stale.
bool fresh(const RootCache::Entry& e, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - e.at).count() <= 4;
}

// A NUL cannot occur in a file name, so ending each component with one keeps different lists
// apart. `/a/b/` and `/a/b` share a key, but a spelling through a link gets its own.
std::string cache_key(const fs::path& p) {
  std::string k;
  for (const auto& c : components(p)) {
    k += c;
    k.push_back('\0');
  }
  return k;
}

// Owns one key of the in-flight set while its resolution runs.
class InflightMarker {
 public:
  InflightMarker(RootCache& c, std::string key) : c_(c), key_(std::move(key)) {}
  InflightMarker(const InflightMarker&) = delete;
  InflightMarker& operator=(const InflightMarker&) = delete;
  // Also runs when the resolution throws, so waiters are not left behind a key nobody is working
  // on. It takes the memo's lock itself, so the owner must not hold it at that point.
  ~InflightMarker() {
    {
      std::lock_guard<std::mutex> g(c_.mu);
      c_.inflight.erase(key_);
    }
    c_.cv.notify_all();
  }

 private:
  RootCache& c_;
  std::string key_;
};

// The memoised canonical root; `*probed_not_repo` is set when this call walked
// the file system itself and found no repository (a remembered answer says nothing).
std::optional<fs::path> lookup_canonical_root(const fs::path& p, bool* probed_not_repo) {
  RootCache& c = internal::root_cache();
  std::string key = cache_key(p);
  std::unique_lock<std::mutex> lock(c.mu);
  for (;;) {
    auto now = root_clock_now();
    auto it = c.resolved.find(key);
    if (it != c.resolved.end() && fresh(it->second, now)) return it->second.value;
    if (!c.inflight.count(key)) break;
    // The condition variable serves every key, so a wake-up may concern another one; the loop
    // checks both the answer and the in-flight set again.
    c.cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  c.inflight.insert(key);
  // The resolution may wait for git, so it runs unlocked and lookups of other keys go on
  // meanwhile.
  lock.unlock();
  InflightMarker marker(c, key);
  std::optional<fs::path> value = resolve_canonical_root(p, probed_not_repo);
  lock.lock();
  if (c.resolved.size() >= kPruneAt) {
    auto now = root_clock_now();
    for (auto it = c.resolved.begin(); it != c.resolved.end();)
      it = fresh(it->second, now) ? std::next(it) : c.resolved.erase(it);
    if (c.resolved.size() >= kPruneAt) c.resolved.clear();
  }
  // A miss is stored too, and the age counts from the end of the resolution. The entry must be in
  // place before `marker` drops the key, or a woken waiter would resolve it again.
  c.resolved[key] = RootCache::Entry{value, root_clock_now()};
  // Needed before returning: `marker` is destroyed before `lock` and takes the same non-recursive
  // mutex, so holding it here would deadlock.
  lock.unlock();
  return value;
}

}  // namespace

// The answer may come from the memo, so a repository created or removed just now can go unnoticed
// until the entry ages out.
std::optional<fs::path> canonical_repo_root(const fs::path& p) {
  bool not_repo = false;
  return lookup_canonical_root(p, &not_repo);
}

// The given function is called with the memo's lock held, so it must not look up a root itself. An
// empty function brings back the steady clock.
void set_canonical_root_clock(std::function<std::chrono::steady_clock::time_point()> now) {
  auto& c = internal::root_cache();
  std::lock_guard<std::mutex> g(c.mu);
  c.clock = std::move(now);
}

// ---- moving legacy files out of the checkout ----

bool migrate_from_checkout(const fs::path& old_path, const fs::path& new_path) {
  if (components_equal(old_path, new_path)) return false;
  // An existing new file wins and is never overwritten, so repeated calls do nothing once a file
  // has moved. False covers both nothing to do and a failed move.
  if (exists_follow(new_path) || !exists_follow(old_path) || is_link(old_path)) return false;

  auto oc = components(old_path);
  auto old_dir_c = parent(oc);
  std::optional<fs::path> old_dir;
  if (old_dir_c) old_dir = from_components(*old_dir_c, old_dir_c->size());

  // Never empty the global state directory, which is also named `.jiv`.
  if (old_dir && old_dir_c && !old_dir_c->empty() && old_dir_c->back() == ".jiv") {
    if (auto sd = env::var("JIV_STATE_DIR")) {
      if (same_path(*old_dir, fs::path(*sd))) return false;
    } else if (auto root = user_state_root()) {
      if (same_path(*old_dir, *root)) return false;
    }
  }

  // The new place must lie inside the repository's durable space.
  for (auto a = old_dir_c; a && !a->empty(); a = parent(*a)) {
    fs::path ad = from_components(*a, a->size());
    if (!exists_follow(ad / ".git")) continue;
    // Only the nearest ancestor with a `.git` is consulted. For `/r/.jiv/ledger.json` the space is
    // `-r` below the durable root, and a destination in its `worktrees/feat` passes as well.
    fs::path root = canonical_repo_root(ad).value_or(ad);
    fs::path space = durable_spaces_root() / space_slug(root);
    auto nc = components(new_path);
    auto np = parent(nc);
    fs::path new_parent = np ? from_components(*np, np->size()) : new_path;
    if (!lies_within(new_parent, space)) return false;
    break;
  }

  auto nc = components(new_path);
  auto np = parent(nc);
  fs::path new_parent = np ? from_components(*np, np->size()) : fs::path();
  std::error_code ec;
  if (!new_parent.empty()) {
    fs::create_directories(new_parent, ec);
    if (ec) return false;
  }
  fs::rename(old_path, new_path, ec);
  // A rename cannot cross file systems, so a copy followed by a removal stands in. If only the
  // removal fails, the call still succeeds, since the new file is complete.
  if (ec) {
    ec.clear();
    fs::copy_file(old_path, new_path, ec);
    if (ec) return false;
    fs::remove(old_path, ec);
  }
  if (old_dir) {
    fs::path marker = *old_dir / "MOVED-TO";
    // The first move out of a directory writes the marker and later ones leave it, so it names the
    // destination directory of the first file moved.
    if (!exists_follow(marker)) {
      std::ofstream m(marker, std::ios::binary | std::ios::trunc);
      m << new_parent.native() << "\n";
    }
  }
  return true;
}

}  // namespace jiv::paths
