// The real members of the dependency set that run outside programs, and the
// pure text rules they and the sync share: the owner/repo of a remote or a pull
// request URL.

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "backlog/pr_url/pr_url.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "pr_watch/canonical_check/canonical_check.h"
#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {

namespace fs = std::filesystem;

namespace {

// Runs gh and git as child processes with time limits and turns what they print into values or
// error results. Each call goes through `run`, which gives nothing when no output could be had;
// otherwise the exit status decides, and stderr passes through bounded_stderr before it enters a
// message. The two slug readers share after_host, which tries each occurrence of the host until
// one yields an owner and repository. Deps::real binds these functions together with the shell
// runner, the canonical check and the clock.
constexpr std::string_view kHost = backlog::pr_link::kGithubHost;

// Exit code of a finished run; -1 for a signal, the kill at the time limit included.
int exit_of(const bounded_cmd::Output& o) { return o.exit_code().value_or(-1); }

// The reason for a failed run is dropped here, so each caller supplies its own wording. Only gh
// gets a working directory; the git callers pass `-C`.
std::optional<bounded_cmd::Output> run(const std::string& program, std::vector<std::string> args,
                                       std::optional<fs::path> cwd, std::uint64_t secs) {
  bounded_cmd::Command cmd(program, std::move(args));
  cmd.cwd = std::move(cwd);
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), secs);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Each place in `text` right after the host and the separator `sep_ok` accepts.
template <class F>
std::optional<std::string> after_host(std::string_view text, bool (*sep_ok)(char), F&& try_rest) {
  // A rejected occurrence does not end the search: in "github.com.x/github.com/o/r" the first host
  // is followed by '.', and the second still gives "o/r".
  for (std::size_t at = text.find(kHost); at != std::string_view::npos; at = text.find(kHost, at + 1)) {
    std::size_t sep = at + kHost.size();
    if (sep >= text.size() || !sep_ok(text[sep])) continue;
    if (auto slug = try_rest(text.substr(sep + 1))) return slug;
  }
  return std::nullopt;
}

}  // namespace

std::string last_2000(std::string text) {
  constexpr std::size_t kKeep = 2000;
  if (text.size() <= kKeep) return text;
  // UTF-8 continuation bytes have the form 10xxxxxx, so stepping left past them reaches the start
  // of a character. Valid text thus keeps up to three bytes more than kKeep, besides the dots.
  std::size_t cut = text.size() - kKeep;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "..." + text.substr(cut);
}

// Trimming precedes the cut, so trailing blanks do not use up the limit.
std::string bounded_stderr(std::string_view raw) {
  return last_2000(std::string(text::trim(text::utf8_lossy(raw), text::Blanks::Unicode)));
}

std::optional<std::string> remote_slug(std::string_view url) {
  return after_host(url, [](char c) { return c == ':' || c == '/'; },
                    [](std::string_view rest) -> std::optional<std::string> {
                      std::size_t slash = rest.find('/');
                      if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
                      std::string_view owner = rest.substr(0, slash), repo = rest.substr(slash + 1);
                      // The repository is as short as it can be: a trailing "/" and ".git" go.
                      if (repo.size() > 1 && repo.back() == '/') repo.remove_suffix(1);
                      // Needs the slash gone first: "repo.git/" becomes "repo.git" and then
                      // "repo". The size tests keep a name that is nothing but the suffix from
                      // becoming empty.
                      if (repo.size() > 4 && repo.ends_with(".git")) repo.remove_suffix(4);
                      if (repo.empty()) return std::nullopt;
                      return std::string(owner) + "/" + std::string(repo);
                    });
}

std::optional<std::string> slug_from_pr_url(std::string_view url) {
  return after_host(url, [](char c) { return c == '/'; }, [](std::string_view rest) -> std::optional<std::string> {
    std::size_t s1 = rest.find('/');
    if (s1 == 0 || s1 == std::string_view::npos) return std::nullopt;
    std::size_t s2 = rest.find('/', s1 + 1);
    if (s2 == std::string_view::npos || s2 == s1 + 1) return std::nullopt;
    std::string_view tail = rest.substr(s2);
    // `tail` begins at the second slash, so in "/pull/12" index 6 is the '1'. One digit is enough,
    // and whatever follows it, such as a fragment, is ignored.
    if (!tail.starts_with("/pull/") || tail.size() < 7 || tail[6] < '0' || tail[6] > '9') return std::nullopt;
    return std::string(rest.substr(0, s2));
  });
}

// Standard output is returned untrimmed. A run ended by a signal is a `failed` with "exit -1",
// while `unavailable` means `run` gave no output at all.
Result<std::string, GhErr> real_gh(const std::vector<std::string>& args, const fs::path& dir) {
  auto out = run("gh", args, dir, 30);
  if (!out) return tl::make_unexpected(GhErr{GhErr::Kind::unavailable, ""});
  if (!out->success())
    return tl::make_unexpected(
        GhErr{GhErr::Kind::failed, "exit " + std::to_string(exit_of(*out)) + ": " + bounded_stderr(out->err)});
  return text::utf8_lossy(out->out);
}

std::optional<std::string> real_git_origin(const fs::path& dir) {
  auto out = run("git", {"-C", dir.string(), "remote", "get-url", "origin"}, std::nullopt, 30);
  if (!out || !out->success()) return std::nullopt;
  // The newline git prints must go first, or the name would end in ".git\n" and keep its suffix.
  return remote_slug(text::trim(text::utf8_lossy(out->out)));
}

Result<std::string, std::string> real_git_pull(const fs::path& dir) {
  // With --ff-only git refuses a diverged branch instead of creating a merge commit.
  auto out = run("git", {"-C", dir.string(), "pull", "--ff-only"}, std::nullopt, 120);
  if (!out) return tl::make_unexpected(std::string("git not found or unreadable"));
  if (!out->success())
    return tl::make_unexpected("git pull --ff-only exit " + std::to_string(exit_of(*out)) + ": " +
                               bounded_stderr(out->err));
  // Read after the pull, so it names the commit now checked out. If this fails the pull still
  // counts as done, and the caller gets an empty string, not an error.
  auto head = run("git", {"-C", dir.string(), "rev-parse", "HEAD"}, std::nullopt, 30);
  if (!head || !head->success()) return std::string();
  return std::string(text::trim(text::utf8_lossy(head->out)));
}

Deps Deps::real() {
  Deps d;
  d.gh = real_gh;
  d.origin = real_git_origin;
  // real_shell applies its own limit of 600 seconds.
  d.shell = real_shell;
  d.pull = real_git_pull;
  d.canonical_answer = [](const nlohmann::json& payload) { return canonical_check::build_answer(payload); };
  d.clock = [] { return time_text::now(); };
  return d;
}

}  // namespace jiv::sync_canonical
