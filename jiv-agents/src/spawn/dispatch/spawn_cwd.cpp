/*
 * Works out the directory a new agent runs in from the spawn parameters, the caller's directory
 * and an optional node lookup. resolve_dispatch_cwd weighs an explicit `cwd` first, then `here`,
 * then the main checkout; daemon_request_cwd steps aside for the first two and puts the lookup
 * ahead of the main checkout. Both report a move through note_fresh_redirect, which stays silent
 * when the directory does not change.
 */
#include "spawn/dispatch/spawn_cwd.h"

#include <cstdio>

#include "home/paths/paths.h"

namespace jiv::spawn_cwd {

namespace {

bool flag(const Json& params, const char* key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

fs::path caller_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

fs::path canonicalize_cwd(const std::string& text) {
  fs::path p(text);
  std::error_code ec;
  auto canon = fs::canonical(p, ec);
  if (!ec) return canon;
  if (p.is_absolute()) return p;
  // This call clears the error left by the failed canonical call, so the test below sees only its
  // own outcome.
  auto cwd = fs::current_path(ec);
  return ec ? p : cwd / p;
}

std::pair<bool, bool> fresh_here_flags(const Json& params) { return {flag(params, "fresh"), flag(params, "here")}; }

void note_fresh_redirect(const fs::path& caller, const fs::path& chosen) {
  if (paths::components_equal(caller, chosen)) return;
  std::fprintf(stderr,
               "jiv-agents: dispatching from canonical main (default) (%s); pass --here to stay in this worktree\n",
               chosen.c_str());
}

NodeCwd node_cwd_or_refuse(const Json& params, const fs::path& caller, const NodeLookup& lookup) {
  // An empty std::function throws when called, so a missing lookup has to be answered here.
  if (!lookup) return std::monostate{};
  NodeCwd answer = lookup(params, caller);
  if (const auto* use = std::get_if<UseDir>(&answer)) note_fresh_redirect(caller, use->path);
  return answer;
}

DispatchCwd resolve_dispatch_cwd(const Json& params) {
  const fs::path caller = caller_dir();
  if (params.is_object()) {
    auto cwd = params.find("cwd");
    // An empty or non-string `cwd` counts as not given and falls through to the default.
    if (cwd != params.end() && cwd->is_string() && !cwd->get<std::string>().empty())
      return {canonicalize_cwd(cwd->get<std::string>()), false};
  }
  // `fresh` asks for what is already the default: the main checkout.
  if (fresh_here_flags(params).second) return {caller, false};
  auto root = paths::canonical_repo_root(caller);
  if (!root || paths::components_equal(*root, caller)) return {caller, false};
  note_fresh_redirect(caller, *root);
  return {*root, true};
}

NodeCwd daemon_request_cwd(const Json& params, const fs::path& caller, const NodeLookup& lookup) {
  // Here the mere presence of `cwd` is enough, even with null, whereas resolve_dispatch_cwd needs
  // a non-empty string.
  if (fresh_here_flags(params).second || (params.is_object() && params.contains("cwd"))) return std::monostate{};
  NodeCwd node = node_cwd_or_refuse(params, caller, lookup);
  if (!std::holds_alternative<std::monostate>(node)) return node;
  auto root = paths::canonical_repo_root(caller);
  if (!root) return std::monostate{};
  note_fresh_redirect(caller, *root);
  return UseDir{*root};
}

}  // namespace jiv::spawn_cwd
