#include "session/lifecycle/manifest_lookup.h"

#include <system_error>
#include <vector>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::manifest_lookup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kManifestCap = 1u << 20;
// `git worktree list` answers at once; a repository it hangs on is no place to look.
constexpr uint64_t kGitTimeoutSecs = 10;

std::string_view unquote(std::string_view v) {
  v = text::trim(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// The worktrees of the repository around `dir`, `dir` itself first. Outside a
// repository only `dir`.
Result<std::vector<fs::path>, LookupError> worktrees_of(const fs::path& dir) {
  std::vector<fs::path> out{dir};
  bounded_cmd::Command cmd("git", {"worktree", "list", "--porcelain"});
  cmd.cwd = dir;
  auto run = bounded_cmd::output_with_timeout_result(cmd, kGitTimeoutSecs);
  if (!run) return tl::make_unexpected(LookupError{"git worktree list failed: " + run.error().text});
  if (!run->success()) return out;
  std::string_view rest = run->out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    constexpr std::string_view kTag = "worktree ";
    if (line.substr(0, kTag.size()) == kTag) {
      fs::path wt(std::string(line.substr(kTag.size())));
      std::error_code ec;
      if (!fs::equivalent(wt, dir, ec)) out.push_back(wt);
    }
  }
  return out;
}

}  // namespace

Result<std::vector<fs::path>, LookupError> git_worktree_paths(const fs::path& dir) {
  bounded_cmd::Command cmd("git", {"-C", dir.string(), "worktree", "list", "--porcelain"});
  auto run = bounded_cmd::output_with_timeout_result(cmd, kGitTimeoutSecs);
  if (!run) return tl::make_unexpected(LookupError{"git worktree list failed: " + run.error().text});
  if (!run->success()) return tl::make_unexpected(LookupError{"git worktree list failed: " + run->err});
  std::vector<fs::path> out;
  std::string_view rest = run->out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    constexpr std::string_view kTag = "worktree ";
    if (line.substr(0, kTag.size()) == kTag) out.emplace_back(std::string(line.substr(kTag.size())));
  }
  return out;
}

bool paths_eq(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea);
  auto cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a.lexically_normal() == b.lexically_normal();
}

bool ManifestIdentity::matches(std::string_view session_id) const {
  auto id = text::trim(session_id);
  if (id.empty()) return false;
  for (const std::string* s : {&harness_session_id, &claude_session_id, &codex_thread_id})
    if (text::trim(*s) == id) return true;
  return false;
}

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
    bool seen = false;
  };
  Slot slots[] = {{"harness", &m.harness},
                  {"harness_session_id", &m.harness_session_id},
                  {"claude_session_id", &m.claude_session_id},
                  {"codex_thread_id", &m.codex_thread_id},
                  {"owner_cwd", &m.owner_cwd},
                  {"jiv_id", &m.jiv_id}};
  std::string_view rest = manifest;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = text::trim(line.substr(0, colon));
    for (auto& s : slots) {
      if (s.seen || key != s.key) continue;
      s.seen = true;
      auto v = unquote(line.substr(colon + 1));
      if (v != "null") *s.value = std::string(v);
    }
  }
  return m;
}

Result<std::optional<ManifestIdentity>, LookupError> find_manifest_in(const fs::path& dir,
                                                                      std::string_view session_id) {
  JIV_ASSIGN_OR_RETURN(auto trees, worktrees_of(dir));
  for (const auto& tree : trees) {
    auto text = safe_read::read_regular(tree / ".jiv" / "target-state.md", kManifestCap);
    if (!text) continue;
    auto m = parse_manifest_identity(*text);
    if (!m.matches(session_id)) continue;
    if (m.owner_cwd.empty()) m.owner_cwd = tree.string();
    return std::optional<ManifestIdentity>(std::move(m));
  }
  return std::optional<ManifestIdentity>();
}

Result<std::optional<ManifestIdentity>, LookupError> find_manifest_for_session(std::string_view session_id) {
  std::error_code ec;
  auto here = fs::current_path(ec);
  if (ec) return tl::make_unexpected(LookupError{"no current directory: " + ec.message()});
  return find_manifest_in(here, session_id);
}

}  // namespace jiv::manifest_lookup
