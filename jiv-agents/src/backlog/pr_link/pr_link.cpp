/*
 * Asks git and then gh which repository a directory belongs to, builds a pull-request URL from
 * that answer, and records the calling session on a graph node. In the lookup, each failed step
 * comes back as an empty optional, so a URL is built only from a complete slug. The stamp does not
 * use the lookup: it resolves the session identity, reads the graph's version and rows in that
 * order, and writes the changed rows back under a lock. A missing identity or a failed store call
 * becomes a line on standard error.
 */
#include "backlog/pr_link/pr_link.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "backlog/pr_url/pr_url.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/keeper/graph_keeper.h"
#include "graph/store/graph_db.h"
#include "os/env/env.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/identity/session_ambient.h"
#include "registry/self/self_identity.h"

namespace jiv::backlog::pr_link {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kOutputCap = 64 * 1024;
constexpr std::chrono::seconds kStampLockWait{10};

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

}  // namespace

SlugCmdResult run_slug_cmd(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd,
                           std::chrono::seconds limit) {
  // Without a program there is nothing to start; the default result carries 127, which the slug
  // lookup treats like any other failed command.
  if (argv.empty()) return {};
  bounded_cmd::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.cwd = cwd;
  cmd.keep_cap = kOutputCap;
  // Helpers a child leaves behind must not hold the answer past the child's exit.
  cmd.linger_after_exit = std::chrono::milliseconds(200);
  auto ran = bounded_cmd::output_until(std::move(cmd), std::chrono::steady_clock::now() + limit);
  if (!ran || ran->timed_out) return {};
  auto code = ran->exit_code();
  if (!code) return {};
  return {*code, std::move(ran->out)};
}

std::optional<std::string> resolve_current_repo_slug(const std::optional<fs::path>& cwd, std::chrono::seconds limit) {
  SlugCmdResult git = run_slug_cmd({"git", "remote", "get-url", "origin"}, cwd, limit);
  // A working git is not enough: an origin on another host yields no slug, and control falls
  // through to gh.
  if (git.code == 0)
    if (auto slug = slug_from_remote(trimmed(git.out))) return slug;
  // gh gets a fresh limit of its own, so a lookup that needs both commands can take about twice
  // the limit, roughly 60 seconds at the default of 30.
  SlugCmdResult gh = run_slug_cmd({"gh", "repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"}, cwd, limit);
  if (gh.code != 0) return std::nullopt;
  std::string answer = trimmed(gh.out);
  // The answer goes into a URL stored on the node: only a slug is taken.
  if (answer.empty() || !is_repo_slug(answer)) return std::nullopt;
  return answer;
}

std::optional<std::string> pr_url_for_repo(std::int64_t number, const std::optional<std::string>& cwd,
                                           std::chrono::seconds limit) {
  std::optional<std::string> slug;
  if (!cwd) {
    slug = resolve_current_repo_slug(std::nullopt, limit);
  } else {
    std::string dir = *cwd;
    // With HOME=/h, "~/repo" becomes "/h/repo" and "~" becomes "/h/". A form such as "~bob/x" is
    // left alone, and without HOME the tilde stays literal; either is then tested as an ordinary
    // path.
    if (dir == "~" || dir.starts_with("~/"))
      if (const auto home = env::var("HOME")) dir = *home + "/" + dir.substr(dir == "~" ? 1 : 2);
    std::error_code ec;
    // The error_code overload keeps a failed check from throwing; a path that cannot be examined
    // counts as gone.
    if (!fs::is_directory(dir, ec)) {
      std::fputs(fmt::format("note: recorded cwd {} is gone - refusing to resolve PR #{} against a different checkout\n",
                             dir, number)
                     .c_str(),
                 stderr);
      return std::nullopt;
    }
    slug = resolve_current_repo_slug(fs::path(dir), limit);
  }
  if (!slug) return std::nullopt;
  return pr_url(*slug, number);
}

void stamp_ship_on_link(const fs::path& graph_path, std::string_view node_id) {
  const auto self = spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::from_env());
  const std::string harness = trimmed(self.harness.value_or(""));
  const std::string session = trimmed(self.session_id.value_or(""));
  // The harness is tested first, so when both values are missing only "harness" is named.
  for (auto [value, word] : {std::pair{&harness, "harness"}, std::pair{&session, "session_id"}})
    if (value->empty()) {
      std::fputs(fmt::format("update: no ambient identity to stamp ship provenance for {} (missing {}); run the link "
                             "inside a session. Skipped.\n",
                             node_id, word)
                     .c_str(),
                 stderr);
      return;
    }
  auto skipped = [&](const std::string& why) {
    std::fputs(fmt::format("update: ship provenance stamp skipped for {}: {}\n", node_id, why).c_str(), stderr);
  };
  const std::string started = time_text::rfc3339_seconds(time_text::now());
  auto row = graph_keeper::session_row("ship", harness, session, std::nullopt, started, std::nullopt, std::nullopt,
                                       std::nullopt);
  if (!row) return skipped(row.error().message());
  // The version must be read before the rows. In the other order, a write landing between the two
  // reads would pair old rows with the new version, and expected_version could not show that the
  // rows are out of date.
  auto version = backlog::version(graph_path);
  if (!version) return skipped(graph_store::StoreError::sqlite(version.error()).message());
  auto rows = graph_store::read_rows(graph_path);
  if (!rows) return skipped(rows.error().message());
  auto [found, changed] = graph_keeper::session_append(*rows, node_id, std::move(*row));
  // Nothing is written or printed when the node is not among the rows or the append changed
  // nothing, as when the same session links twice.
  if (!found || !changed) return;
  graph_store::MutateRequest req;
  req.rows = std::move(*rows);
  req.expected_version = std::move(*version);
  auto written = graph_store::locked_mutate_with_hook(graph_path, std::move(req), kStampLockWait, nullptr);
  if (!written) return skipped(written.error().message());
}

}  // namespace jiv::backlog::pr_link
