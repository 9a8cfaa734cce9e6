/*
 * Turns a PR's check rollup into a short report and an exit code, and for a red PR fetches one
 * failing job's log, saves it and prints its tail or all of it. The request entry point resolves
 * slug, PR number and repository root, then hands them to the worker, which takes the probe as a
 * parameter and reads no request. Control leaves the worker at the first state that settles the
 * answer: 4 unreadable, 3 no checks, 2 only pending, 0 green, 1 failing. Text is added to one
 * output as the steps succeed, so a later failure still shows the lines already gathered.
 */
#include "pr_status/door/logs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "board/prs/classify_check.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "pr_status/core/failure_details.h"
#include "pr_status/core/read_pr.h"
#include "pr_status/rows/rows.h"
#include "pr/check_supersession/check_supersession.h"

namespace jiv::pr_status::logs {

namespace fs = std::filesystem;
using cache::DoorOutput;
using json_text::Json;

namespace {

constexpr std::uint64_t kGitSecs = 10;
constexpr std::uint64_t kDefaultLines = 40;
const char* const kPrefix = "jiv do pr logs: ";

std::string lower(std::string s) {
  // `tolower` is undefined for a negative `char`, so each byte passes through `unsigned char`
  // first.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool has_any(const std::string& s, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return s.find(w) != std::string::npos; });
}

/// A git read in `cwd`, trimmed; none when it cannot run, fails or overruns.
std::optional<std::string> git_line(const fs::path& cwd, std::vector<std::string> args) {
  bounded_cmd::Command cmd("git", std::move(args));
  cmd.cwd = cwd;
  auto run = bounded_cmd::output_with_timeout(std::move(cmd), kGitSecs);
  // A command that did not start, overran its time or exited non-zero all become "none"; callers
  // here only need to know whether there is a value.
  if (!run || run->timed_out || !run->success()) return std::nullopt;
  return std::string(text::trim(text::utf8_lossy(run->out), text::Blanks::Unicode));
}

// Every failure before the checks are known goes through here and exits 4, which keeps "could not
// read" apart from the 1 of a red PR.
DoorOutput unreadable(const std::string& reason) { return {"", 4, std::string(kPrefix) + "cannot read CI state: " + reason + "\n"}; }

/// The open PR of the checkout's branch, or why there is none.
Result<std::uint64_t, std::string> pr_of_branch(const pr_status_facts::GhProbe& probe, const fs::path& cwd,
                                                const std::string& slug) {
  auto branch = git_line(cwd, {"rev-parse", "--abbrev-ref", "HEAD"});
  // `rev-parse --abbrev-ref` prints the literal word HEAD when the checkout is detached, so that
  // word means no branch and must not be sent as a branch name.
  if (!branch || branch->empty() || *branch == "HEAD") return Err(std::string("no current branch"));
  const std::string owner = slug.substr(0, slug.find('/'));
  // GitHub's `head` filter wants "owner:branch". For slug "o/r" on branch "feat" the path is
  // `repos/o/r/pulls?head=o:feat&state=open`; the owner is the slug's own, so the lookup covers
  // branches of that repository's owner.
  auto run = probe.run_gh({"api", fmt::format("repos/{}/pulls?head={}:{}&state=open", slug, owner, *branch)}, cwd);
  if (!run) return Err(std::move(run.error()));
  if (!run->ok) return Err(std::string("pulls lookup failed"));
  std::string why;
  auto doc = json_text::parse(run->out, &why);
  if (!doc) return Err("unparseable pulls list: " + why);
  // The first entry of the list is used. Its number must be a non-negative integer, because
  // reading a negative one as unsigned would wrap to a huge PR number; any other shape falls
  // through to the "no pull requests" error.
  if (doc->is_array() && !doc->empty() && (*doc)[0].is_object())
    if (auto it = (*doc)[0].find("number"); it != (*doc)[0].end() && it->is_number_integer() &&
                                            (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
      return it->get<std::uint64_t>();
  return Err(std::string("no pull requests found for branch"));
}

// Maps an error text to a phrase for the user by lower-cased substring, first match wins. The
// order therefore decides a text that fits two groups: one holding both "401" and "not found"
// reads as authentication. "HTTP 410: Gone" misses the first two groups and becomes the
// expired-log phrase.
std::string fetch_reason(const std::string& error) {
  const std::string e = lower(error);
  if (has_any(e, {"gh auth login", "401", "authentication"})) return "authentication (run `gh auth login`)";
  if (has_any(e, {"rate limit", "429", "403"})) return "rate limit or forbidden";
  if (has_any(e, {"410", "gone", "expired"})) return "log expired (past GitHub's retention window)";
  if (has_any(e, {"no pull requests found", "404", "not found"})) return "no such PR, or no PR for the current branch";
  return "gh error";
}

/// The log written beside its final name and renamed onto it, so a failed
/// write leaves the last complete log in place.
Result<void, std::string> save_log(const fs::path& path, const std::string& log) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Err(ec.message());
  // The temporary file sits in the target's own directory, because `rename` replaces atomically
  // only within one filesystem. The process id in its name keeps two processes from writing the
  // same file: process 42 writes `.last-ci.log.42.tmp`.
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + "." + std::to_string(getpid()) + ".tmp");
  // O_TRUNC clears a leftover from an earlier process with the same id, and O_NOFOLLOW makes the
  // open fail if the name is a symbolic link instead of writing through it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  const int werr = atomic_file::write_all(fd, log);
  // The data is synced before the rename so that the final name does not come to stand for
  // contents not yet on disk. `errno` is kept at once, since `close` may change it.
  const int serr = werr ? 0 : (::fsync(fd) == 0 ? 0 : errno);
  ::close(fd);
  // The tests short-circuit: the rename runs only after a clean write and sync, and when it is
  // what failed, `errno` is still its own. That value is copied before the temporary file is
  // removed, which could overwrite it.
  if (werr || serr || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = werr ? werr : serr ? serr : errno;
    fs::remove(tmp, ec);
    return Err(std::string(std::strerror(e)));
  }
  return {};
}

}  // namespace

DoorOutput run_logs_with(const pr_status_facts::GhProbe& probe, const fs::path& cwd, const std::string& slug,
                         std::uint64_t pr, const std::optional<std::string>& job, std::uint64_t lines, bool full,
                         const fs::path& root) {
  auto view = read_pr(probe, cwd, slug, pr, std::nullopt);
  if (!view) return unreadable(view.error().reason);
  // A view without a `statusCheckRollup` array counts as an empty one and so ends as "no checks",
  // exit 3, not as unreadable.
  Json rollup = view->is_object() && view->contains("statusCheckRollup") && (*view)["statusCheckRollup"].is_array()
                    ? (*view)["statusCheckRollup"]
                    : Json::array();
  // Reruns leave several entries under one name; only the latest per name is judged, so an old
  // failure replaced by a success no longer makes the PR red. The vectors below hold pointers into
  // `latest`, which must stay unchanged and alive until the return.
  const Json latest = check_supersession::latest_per_name(rollup);
  if (!latest.is_array() || latest.empty()) return {"no checks on this PR\n", 3, ""};

  std::vector<const Json*> failing, pending;
  for (const auto& c : latest) {
    const auto cls = org_board::prs::classify_check(c);
    if (cls == "fail") failing.push_back(&c);
    if (cls == "pending") pending.push_back(&c);
  }
  DoorOutput out;
  // One failing check outranks any number of pending ones. Exit 2 needs at least one pending and
  // none failing; with neither, the count printed as green is that of all the latest checks.
  if (failing.empty()) {
    if (!pending.empty()) {
      out.stdout_text = fmt::format("{} check(s) still running, none failed yet:\n", pending.size());
      for (const Json* p : pending) out.stdout_text += "  pending: " + rows::check_name(*p) + "\n";
      out.code = 2;
      return out;
    }
    return {fmt::format("all {} checks green\n", latest.size()), 0, ""};
  }
  std::string names;
  for (const Json* f : failing) names += (names.empty() ? "" : ", ") + rows::check_name(*f);
  out.stdout_text = fmt::format("{} failing check(s): {}\n", failing.size(), names);
  // Set before the job is chosen and its log fetched, so each return below, including those for a
  // failed fetch or save, still exits 1: CI is red either way.
  out.code = 1;

  const Json* target = failing.front();
  // An exact name is looked for first, then a part of a name in any case. With "build-docker" and
  // "build" both failing, `build` picks the second; the partial search alone would stop at
  // "build-docker".
  if (job) {
    target = nullptr;
    for (const Json* f : failing)
      if (rows::check_name(*f) == *job) {
        target = f;
        break;
      }
    if (!target)
      for (const Json* f : failing)
        if (lower(rows::check_name(*f)).find(lower(*job)) != std::string::npos) {
          target = f;
          break;
        }
    if (!target) {
      out.stderr_text = fmt::format("{}no failing check matches --job '{}'; failing: {}\n", kPrefix, *job, names);
      return out;
    }
  }
  const std::string name = rows::check_name(*target);
  auto ref = rows::job_ref_of(*target);
  if (!ref) {
    // A non-empty `detailsUrl` is preferred, then `targetUrl`; the placeholder stays when neither
    // is a string.
    std::string url = "(no url)";
    if (auto d = target->find("detailsUrl"); d != target->end() && d->is_string() && !d->get<std::string>().empty())
      url = d->get<std::string>();
    else if (auto t = target->find("targetUrl"); t != target->end() && t->is_string())
      url = t->get<std::string>();
    out.stdout_text += name + " is not a GitHub Actions job; see " + url + "\n";
    return out;
  }
  out.stdout_text += fmt::format("fetching: {} (job {})\n", name, ref->job_id);
  auto log = job_log(probe, cwd, rows::flat_slug(slug), ref->owner, ref->repo, ref->job_id);
  if (!log) {
    const std::string remedy =
        escape_refusal_remedy(log.error(), fmt::format("repos/{}/{}/actions/jobs/{}/logs", ref->owner, ref->repo, ref->job_id))
            .value_or("");
    out.stderr_text = fmt::format("{}could not fetch the log for {}: {}{}\n", kPrefix, name, fetch_reason(log.error()), remedy);
    return out;
  }
  const fs::path path = root / ".jiv" / "last-ci.log";
  // The save comes before any log text is printed, because both forms of output below point the
  // reader to this path. The file receives the log as fetched; only the printed copy has its
  // controls made visible.
  if (auto saved = save_log(path, *log); !saved) {
    out.stderr_text = fmt::format("{}fetched the log but could not write {}: {}\n", kPrefix, path.string(), saved.error());
    return out;
  }
  // The log is outside text bound for a terminal: what controls survived the
  // escape stripping are shown, never acted on.
  if (full) {
    out.stdout_text += text::visible_controls(*log, text::LineFeeds::Keep) + "\nfull log: " + path.string() + "\n";
    return out;
  }
  // Cuts the log into views that each keep their newline, so "one\ntwo\nthree" gives "one\n",
  // "two\n" and "three", and a final newline adds no empty line. The views point into `*log`,
  // which must outlive them.
  std::vector<std::string_view> all;
  std::string_view rest = *log;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::size_t n = nl == std::string_view::npos ? rest.size() : nl + 1;
    all.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  // Asking for more lines than there are gives them all. With 3 lines and `lines` 2, k is 2 and
  // the loop starts at index 1; an empty log gives k 0.
  const std::size_t k = std::min<std::uint64_t>(lines, all.size());
  out.stdout_text += fmt::format("last {} lines of {} - read from the end, expand upward if needed: tail -200 {}\n", k,
                                 name, path.string());
  for (std::size_t i = all.size() - k; i < all.size(); ++i)
    out.stdout_text += text::visible_controls(all[i], text::LineFeeds::Keep);
  // Ends the output with a newline when the log's last line has none. Testing `k > 0` first also
  // keeps `back()` off an empty vector.
  if (k > 0 && all.back().back() != '\n') out.stdout_text += "\n";
  return out;
}

DoorOutput run_logs_door(const Json& request) {
  const cache::DoorRequest req = cache::read_request(request);
  std::optional<std::string> job;
  std::uint64_t lines = kDefaultLines;
  bool full = false;
  // A member of the wrong type is ignored and its default stays: an empty `job` means no choice, a
  // negative `lines` leaves 40, while 0 is accepted and shows no log lines.
  if (request.is_object()) {
    if (auto it = request.find("job"); it != request.end() && it->is_string() && !it->get<std::string>().empty())
      job = it->get<std::string>();
    if (auto it = request.find("lines"); it != request.end() && it->is_number_integer() &&
                                         (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
      lines = it->get<std::uint64_t>();
    if (auto it = request.find("full"); it != request.end() && it->is_boolean()) full = it->get<bool>();
  }
  const fs::path cwd = req.cwd;
  auto slug = cache::git_slug(cwd);
  if (!slug) return unreadable("no repo");
  pr_status_facts::RealGhProbe real;
  pr_status_facts::CountingProbe probe(real);
  std::uint64_t pr = req.pr_number();
  // 0 stands for "no PR given", and the number is then looked up from the current branch.
  if (pr == 0) {
    auto found = pr_of_branch(probe, cwd, *slug);
    if (!found) return unreadable(found.error());
    pr = *found;
  }
  // The log belongs at the top of the checkout even when `cwd` is a subdirectory; `cwd` itself
  // serves if git cannot tell.
  const fs::path root = git_line(cwd, {"rev-parse", "--show-toplevel"}).value_or(cwd.string());
  return run_logs_with(probe, cwd, *slug, pr, job, lines, full, root);
}

}  // namespace jiv::pr_status::logs
