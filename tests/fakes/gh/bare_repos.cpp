/*
 * Answers a small set of read-only `gh api` calls by running git on local bare repositories and
 * printing what gh would print. The arguments are filtered first, then owner and repo placeholders
 * are filled in from the origin remote, and the path is split into segments that choose the reply.
 * An empty result leaves the call to the caller and is returned only before anything has been
 * printed. Once a path has the shape repos/O/R/something, the result is an exit status, with
 * not-found as the fallback. Nothing is kept between calls.
 */
#include "bare_repos.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "fakes/fake_support.h"

namespace jiv::fakes::gh_bare {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The status stays -1 when the pipe cannot be made or git does not exit normally; it is 127 when
// git cannot be started.
struct GitOut {
  int status = -1;
  std::string out;
};

// git with `args`, stdout captured, stderr dropped; times in UTC.
GitOut git(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
    ::setenv("TZ", "UTC", 1);
    // The pointers borrow the strings in `args`, which outlive the exec. The casts are there
    // because execvp takes non-const pointers, and the list must end in a null pointer.
    std::vector<char*> argv{const_cast<char*>("git")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("git", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  GitOut r;
  char buf[4096];
  // The output is drained to its end before waiting. Waiting first could hang, with git blocked on
  // a full pipe and this process blocked on git.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t at = 0;
  while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
  return s.substr(at);
}

// Accepts exactly 40 lowercase hex digits. A shortened or uppercase sha fails here, so the commit
// lookup treats it as a branch name.
bool full_sha(const std::string& s) {
  if (s.size() != 40) return false;
  for (unsigned char c : s)
    if (!std::isxdigit(c) || std::isupper(c)) return false;
  return true;
}

std::string percent_decoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bounds test makes sure both digits exist before they are read. "feature%2Fx" becomes
    // "feature/x", while an incomplete escape such as the end of "100%" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// owner/repo of the working directory's origin: a URL's path after its host,
// an scp-like address's path, or a path under the repositories directory.
std::optional<std::string> origin_slug(const fs::path& repos) {
  auto url = git({"remote", "get-url", "origin"});
  if (url.status != 0) return std::nullopt;
  std::string u = trimmed(url.out);
  while (u.size() > 4 && u.ends_with(".git")) u.erase(u.size() - 4);
  std::string path;
  if (auto s = u.find("://"); s != std::string::npos) {
    const std::string rest = u.substr(s + 3);
    const auto slash = rest.find('/');
    path = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // A file URL has no host to cut off, so the whole rest is the path. For other schemes
    // "host/o/r" gives "o/r".
    if (u.rfind("file://", 0) == 0) path = rest;  // file:///abs/path
  } else if (!u.empty() && u[0] == '/') {
    path = u;
  } else if (auto c = u.find(':'); c != std::string::npos) {
    path = u.substr(c + 1);
  }
  // The prefix is removed before leading slashes are stripped, since an absolute base starts with
  // one. With repositories in /srv/repos, "/srv/repos/o/r" becomes "o/r".
  const std::string base = repos.string() + "/";
  if (path.rfind(base, 0) == 0) path.erase(0, base.size());
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Exactly one slash must remain: "o/r" passes, while "r" and "a/b/c" give no slug. The caller
  // relies on this when it splits the result.
  if (path.empty() || path.find('/') == std::string::npos || path.find('/') != path.rfind('/')) return std::nullopt;
  return path;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again. `from` must not be empty, or the loop would never end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

int not_found() {
  std::cout << R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest","status":"404"})" "\n";
  std::cerr << "gh: Not Found (HTTP 404)\n";
  return 1;
}

// An empty result means the file could not be opened, which keeps a missing file apart from an
// empty one.
std::optional<std::string> file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<int> answer(const std::vector<std::string>& args) {
  const auto dir = knob("FAKE_GH_REPOS");
  if (!dir || dir->empty() || args.empty() || args[0] != "api") return std::nullopt;
  const fs::path repos(*dir);
  std::optional<std::string> path, jq;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // These flags take a value, which is skipped along with them so that it is not mistaken for
    // the path. A method other than GET is left to the caller.
    if (a == "--jq" || a == "-q" || a == "-H" || a == "--header" || a == "-X" || a == "--method") {
      if (i + 1 >= args.size()) return std::nullopt;
      if (a == "--jq" || a == "-q") jq = args[i + 1];
      if ((a == "-X" || a == "--method") && args[i + 1] != "GET") return std::nullopt;
      ++i;
    } else if (a.rfind("-", 0) == 0) {
      continue;  // --paginate, --allow-escape-sequences, --silent: one page answers them all
    } else if (!path) {
      path = a;
    } else {
      // A second bare word, for instance the value of a flag not listed above, means the call is
      // not understood here.
      return std::nullopt;
    }
  }
  if (!path) return std::nullopt;
  std::string p = *path, query;
  // The query is cut off before the path is split; otherwise "runs?branch=x" would be the last
  // segment and would not match "runs".
  if (auto q = p.find('?'); q != std::string::npos) {
    query = p.substr(q + 1);
    p.erase(q);
  }
  if (p.find("{owner}") != std::string::npos || p.find(":owner") != std::string::npos) {
    auto slug = origin_slug(repos);
    if (!slug) {
      std::cerr << "none of the git remotes configured for this repository point to a known GitHub host.\n";
      return 1;
    }
    const auto slash = slug->find('/');
    for (const char* o : {"{owner}", ":owner"}) replace_all(p, o, slug->substr(0, slash));
    for (const char* r : {"{repo}", ":repo"}) replace_all(p, r, slug->substr(slash + 1));
  }
  // A leading slash would produce an empty first segment and fail the "repos" test below.
  if (p.rfind("/", 0) == 0) p.erase(0, 1);
  std::vector<std::string> seg;
  for (std::size_t at = 0;;) {
    const auto next = p.find('/', at);
    seg.push_back(p.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  if (seg.size() < 4 || seg[0] != "repos") return std::nullopt;
  const fs::path bare = repos / seg[1] / (seg[2] + ".git");
  std::error_code ec;
  if (seg[1].empty() || seg[2].empty() || seg[1] == ".." || seg[2] == ".." || !fs::is_directory(bare, ec))
    return not_found();
  const std::string gd = bare.string();
  if (seg[3] == "commits" && seg.size() == 5) {
    // Decoding comes after the split, so "feature%2Fx" stays one segment and names the branch
    // feature/x. Written with a bare slash, it would make six segments and end as not found.
    const std::string ref = percent_decoded(seg[4]);
    std::string sha;
    // The ^{commit} suffix makes git check that the object exists and leads to a commit. A sha
    // that fails this is still tried as a branch name below.
    if (full_sha(ref) && git({"--git-dir", gd, "cat-file", "-e", ref + "^{commit}"}).status == 0) {
      sha = ref;
    } else {
      // The refs/heads/ prefix limits the lookup to branches, so a tag name or HEAD does not
      // resolve unless a branch has that name.
      auto r = git({"--git-dir", gd, "rev-parse", "--verify", "-q", "refs/heads/" + ref + "^{commit}"});
      if (r.status != 0 || ref.empty()) return not_found();
      sha = trimmed(r.out);
    }
    if (jq) {
      if (*jq != ".sha") {
        std::cerr << "gh (stand-in): bare mode answers only --jq .sha\n";
        return 1;
      }
      std::cout << sha << "\n";
      return 0;
    }
    // The literal Z is true only because git() sets TZ to UTC and format-local follows it. The
    // committer date is printed first, then the author date, then the subject, and the indexes
    // below depend on that order.
    auto dates = git({"--git-dir", gd, "log", "-1", "--date=format-local:%Y-%m-%dT%H:%M:%SZ",
                      "--format=%cd%n%ad%n%s", sha});
    if (dates.status != 0) return not_found();
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < dates.out.size();) {
      const auto nl = dates.out.find('\n', at);
      lines.push_back(dates.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    // Pads short output with empty strings, so the three indexes below are valid. The message
    // holds the subject line only.
    lines.resize(3);
    Json commit{{"sha", sha},
                {"commit",
                 {{"author", {{"date", lines[1]}}}, {"committer", {{"date", lines[0]}}}, {"message", lines[2]}}}};
    std::cout << commit.dump() << "\n";
    return 0;
  }
  // The full sha test means the segment becomes a file name of 40 hex digits plus the extension.
  // The checks directory is shared by all repositories, and the commit itself is not looked up.
  if (seg[3] == "commits" && seg.size() == 6 && full_sha(seg[4]) && seg[5] == "check-runs") {
    auto text = file_text(repos / "checks" / (seg[4] + ".json"));
    std::cout << (text ? trimmed(*text) : R"({"total_count":0,"check_runs":[]})") << "\n";
    return 0;
  }
  if (seg[3] == "commits" && seg.size() == 6 && full_sha(seg[4]) && seg[5] == "status") {
    auto text = file_text(repos / "checks" / (seg[4] + ".status.json"));
    std::cout << (text ? trimmed(*text) : R"({"state":"pending","total_count":0,"statuses":[]})") << "\n";
    return 0;
  }
  if (seg[3] == "actions" && seg.size() == 5 && seg[4] == "runs") {
    std::cout << R"({"total_count":0,"workflow_runs":[]})" "\n";
    return 0;
  }
  if (seg[3] == "check-runs" && seg.size() == 6 && seg[5] == "annotations") {
    std::cout << "[]\n";
    return 0;
  }
  (void)query;
  return not_found();
}

}  // namespace jiv::fakes::gh_bare
