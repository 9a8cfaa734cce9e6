/*
 * Decides where claims live on disk, by key family, caller's root, environment or working
 * directory. The claims_root functions make that choice, and the jiv::claims functions build on it
 * to name lock files, listing directories and the auxiliary directory beside the claims. Paths are
 * only computed here; nothing is created.
 */
#include "claims/store/claims_root.h"

#include <cstring>

#include <fmt/format.h>

#include "base/text/text.h"
#include "claims/store/claim_record.h"
#include "home/paths/paths.h"
#include "os/env/env.h"

namespace jiv::claims_root {

namespace fs = std::filesystem;

namespace {

// Compared exactly and case-sensitively with the text before the colon.
constexpr std::string_view kGlobalFamilies[] = {"node",    "gate",     "test",      "groom",
                                                "build",   "update",   "flight",    "worker",
                                                "session", "dispatch", "reconcile", "config-optout"};

fs::path under(const fs::path& root) { return root / ".jiv" / "claims"; }

}  // namespace

// "node:a:b" has family "node" and is global; "node" without a colon and "nodes:a" are not.
bool is_global_key(std::string_view key) {
  auto colon = key.find(':');
  if (colon == std::string_view::npos) return false;
  auto family = key.substr(0, colon);
  for (auto f : kGlobalFamilies)
    if (family == f) return true;
  return false;
}

std::optional<fs::path> global_claims_root() {
  for (const char* var : {"JIV_CLAIMS_ROOT", "HOME"})
    if (auto v = env::nonempty(var)) return fs::path(*v);
  return std::nullopt;
}

std::optional<fs::path> global_claims_dir() {
  auto root = global_claims_root();
  if (!root) return std::nullopt;
  return under(*root);
}

std::optional<fs::path> claims_root_for(std::string_view key) {
  if (!is_global_key(key)) return std::nullopt;
  return global_claims_root();
}

// The order of the checks is the precedence: a caller's root beats even a global key's
// machine-wide directory.
Result<fs::path, std::string> claims_dir(std::string_view key, const std::optional<fs::path>& root) {
  if (root) return under(*root);
  // With neither variable set, a global key falls through to the working directory's space like
  // any other key.
  if (is_global_key(key))
    if (auto g = global_claims_root()) return under(*g);
  // HOME is not consulted for other keys, so they stay with their repository unless
  // JIV_CLAIMS_ROOT is set.
  if (auto r = env::nonempty("JIV_CLAIMS_ROOT")) return under(fs::path(*r));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec)
    return Err(fmt::format("no claims root for key {}: cwd unreadable: {}", text::debug_quoted(key), ec.message()));
  return paths::space_dir(cwd) / "claims";
}

}  // namespace jiv::claims_root

namespace jiv::claims {

namespace fs = std::filesystem;

std::optional<fs::path> claims_dir_for(const std::optional<fs::path>& root) {
  if (root) return *root / ".jiv" / "claims";
  return claims_root::global_claims_dir();
}

// The root's directory comes last, so a merge in which later entries win prefers its records.
std::vector<fs::path> claim_dirs(const std::optional<fs::path>& root) {
  std::vector<fs::path> out;
  if (auto g = claims_root::global_claims_dir()) out.push_back(*g);
  if (root) out.push_back(*root / ".jiv" / "claims");
  return out;
}

Result<fs::path, std::string> claim_path(std::string_view key, const std::optional<fs::path>& root) {
  JIV_ASSIGN_OR_RETURN(auto dir, claims_root::claims_dir(key, root));
  return dir / (encode_key(key) + ".lock");
}

// A trailing slash leaves an empty filename, so it is stripped first: "/x/.jiv/claims/" and
// "/x/.jiv/claims" both give "/x/.jiv/claim-aux".
fs::path aux_dir_beside(const fs::path& claims_dir) {
  fs::path dir = claims_dir.has_filename() ? claims_dir : claims_dir.parent_path();
  return dir.parent_path() / "claim-aux";
}

fs::path held_requests_file(const fs::path& claims_dir, std::string_view key) {
  return aux_dir_beside(claims_dir) / (encode_key(key) + ".held-requests");
}

// Depends on the machine-wide root alone, so the result is the same from every working directory.
std::optional<fs::path> build_waiters_dir() {
  auto g = claims_root::global_claims_root();
  if (!g) return std::nullopt;
  return *g / ".jiv" / "claim-aux" / "build-waiters";
}

}  // namespace jiv::claims
