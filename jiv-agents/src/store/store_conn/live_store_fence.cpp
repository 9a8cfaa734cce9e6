#include "store/store_conn/live_store_fence.h"
#include "os/census/census.h"
#include "store/store_conn/internal/process_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "home/paths/containment.h"
#include "home/paths/paths.h"
#include "os/env/env.h"

namespace jiv::live_store_fence {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> canon(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Components with inner "." and trailing separators dropped, so parents and
// names behave the same for "/a/b/" and "/a/./b".
std::vector<std::string> parts(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& e : p) {
    const std::string& s = e.native();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

fs::path join(const std::vector<std::string>& c) {
  fs::path p;
  for (const auto& s : c) p /= s;
  return p;
}

bool exists_follow(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir_follow(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

fs::path canonical_or_self(const fs::path& p) {
  if (auto c = canon(p)) return *c;
  auto cur = parts(p);
  std::vector<std::string> detached;  // innermost first
  for (;;) {
    if (auto c = canon(join(cur))) {
      fs::path r = *c;
      for (auto it = detached.rbegin(); it != detached.rend(); ++it) r /= *it;
      return r;
    }
    if (cur.empty() || (cur.size() == 1 && cur[0] == "/")) return p;
    std::vector<std::string> up(cur.begin(), cur.end() - 1);
    if (up == cur) return p;
    const std::string& last = cur.back();
    detached.push_back(last == "." || last == ".." ? std::string() : last);
    cur = std::move(up);
  }
}

namespace {

// The nearest enclosing checkout of the executable when it is a linked
// worktree (a `.git` file); nothing for a main checkout (a `.git` directory)
// or no checkout at all.
std::optional<fs::path> linked_worktree_of(const fs::path& exe) {
  auto cur = parts(exe);
  while (cur.size() > 1 || (cur.size() == 1 && cur[0] != "/")) {
    cur.pop_back();
    if (cur.empty()) break;
    fs::path dir = join(cur);
    fs::path git = dir / ".git";
    if (!exists_follow(git)) continue;
    if (is_dir_follow(git)) return std::nullopt;
    return dir;
  }
  return std::nullopt;
}

std::optional<std::string> refusal_given(const fs::path& store, const FenceInputs& in,
                                         const std::optional<fs::path>& worktree) {
  // The canonical forms only name the store and the worktree in a refusal, so
  // they are worked out only for one.
  if (in.build_tool_launch && in.passwd_home) {
    if (paths::lies_within(store, *in.passwd_home / ".jiv"))
      return "refusing to open the live store " + paths::display_lossy(canonical_or_self(store)) +
             " from a cargo-launched build: set JIV_AGENTS_HOME and JIV_STATE_DIR to a temp directory";
  }
  if (!in.executable || !in.passwd_home || !worktree) return std::nullopt;
  if (paths::lies_within(store, *in.passwd_home / ".jiv") && !paths::lies_within(store, *worktree))
    return "refusing to open the live store " + paths::display_lossy(canonical_or_self(store)) +
           " from a feature-worktree build (" + paths::display_lossy(*in.executable) + ", worktree " +
           paths::display_lossy(canonical_or_self(*worktree)) +
           "): this build's store code would run its open-time schema and import steps on the operator's store. "
           "Run the deployed binary (jiv doctor update), or point this checkout at its own store.";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refusal_for(const fs::path& store, const FenceInputs& in) {
  return refusal_given(store, in, in.executable ? linked_worktree_of(*in.executable) : std::nullopt);
}

std::optional<std::string> refuse_worktree_build_on_operator_store(const fs::path& store) {
  auto& facts = store_conn::internal::fence_facts();
  std::call_once(facts.program_once, [&] {
    std::error_code ec;
    const fs::path exe = census::own_executable(ec);
    if (!ec) facts.executable = canon(exe);
    if (facts.executable) facts.worktree = linked_worktree_of(*facts.executable);
  });
  FenceInputs in;
  in.build_tool_launch = env::is_set("CARGO_MANIFEST_DIR");
  // A deployed program, started by no build tool, is kept off nothing: it
  // never asks the password database.
  if (!in.build_tool_launch && !facts.worktree) return std::nullopt;
  std::call_once(facts.home_once, [&] { facts.passwd_home = paths::passwd_home(); });
  in.passwd_home = facts.passwd_home;
  in.executable = facts.executable;
  return refusal_given(store, in, facts.worktree);
}

}  // namespace jiv::live_store_fence
