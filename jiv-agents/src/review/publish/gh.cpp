/*
 * Runs gh as a bounded child process and folds its ending into one result, and finds a
 * repository's name in a pull-request URL. A failure to start or a time-out returns early with the
 * default code -1.
 */
#include "review/publish/gh.h"

#include <sys/wait.h>

#include <algorithm>

#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::publish_review {

GhOutput gh_real(const std::vector<std::string>& args, const std::optional<std::string>& token,
                 const std::filesystem::path& cwd) {
  // A POST that hangs may still have been posted; it gets less time than a read.
  const bool post = std::find(args.begin(), args.end(), "POST") != args.end();
  const std::uint64_t limit = post ? 60 : 120;
  bounded_cmd::Command cmd("gh", args);
  cmd.cwd = cwd;
  if (token) cmd.env["GH_TOKEN"] = *token;
  auto r = bounded_cmd::output_with_timeout_stdin(std::move(cmd), limit, "");
  GhOutput g;
  if (!r) {
    g.err = "gh spawn failed: " + r.error().message();
    return g;
  }
  if (r->timed_out) {
    g.err = "timed out after " + std::to_string(limit) + "s";
    return g;
  }
  g.out = std::move(r->out);
  g.err = std::move(r->err);
  // A child ended by a signal has no exit status, so it also gets -1.
  g.code = WIFEXITED(r->status) ? WEXITSTATUS(r->status) : -1;
  g.ok = WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0;
  return g;
}

std::string slug_from_url(std::string_view url) {
  std::vector<std::string_view> pieces;
  // Empty pieces from doubled slashes are skipped. For the pieces "https:", host, "o", "r",
  // "pull", "7" the match is at index 4 and gives "o/r".
  while (!url.empty()) {
    const std::size_t slash = url.find('/');
    std::string_view p = url.substr(0, slash);
    if (!p.empty()) pieces.push_back(p);
    url.remove_prefix(slash == std::string_view::npos ? url.size() : slash + 1);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] != "pull") continue;
    if (i < 2) return {};
    return std::string(pieces[i - 2]) + "/" + std::string(pieces[i - 1]);
  }
  return {};
}

}  // namespace jiv::publish_review
