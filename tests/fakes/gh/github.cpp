// The GitHub model the gh stand-in answers from when no fixture names a call:
// repositories under <fake_dir>/github/<owner>/<name>/, each with a bare
// repository repo.git (made by the fake-github admin stand-in).
#include "fakes/gh/github.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

namespace fs = std::filesystem;

namespace fakes_gh {

namespace {

// The command's exit status is dropped, so a failed command that prints nothing looks the same as
// one with no output.
std::string run_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Blank lines and carriage returns are dropped, and a last line without a newline is kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// "owner/name" of a remote URL on github.com, scp or URL form.
std::optional<std::string> remote_slug(std::string url) {
  if (auto s = url.find("://"); s != std::string::npos) url.erase(0, s + 3);
  // A user part is removed only when the "@" comes before the first slash, so an "@" inside the
  // path is left alone.
  if (auto at = url.find('@'); at != std::string::npos && url.find('/') > at) url.erase(0, at + 1);
  std::string host = "github.com";
  if (url.size() <= host.size()) return std::nullopt;
  for (std::size_t i = 0; i < host.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != host[i]) return std::nullopt;
  url.erase(0, host.size());
  // A digit after the colon is read as a port: ":22/o/r" becomes "/o/r". Otherwise the colon is
  // the scp separator.
  if (!url.empty() && url[0] == ':' && url.size() > 1 && std::isdigit(static_cast<unsigned char>(url[1]))) {
    auto slash = url.find('/');
    if (slash == std::string::npos) return std::nullopt;
    url.erase(0, slash);
  }
  // The host must end here, which turns away longer names that merely begin with github.com.
  if (url.empty() || (url[0] != ':' && url[0] != '/')) return std::nullopt;
  url.erase(0, 1);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.size() > 4 && url.compare(url.size() - 4, 4, ".git") == 0) url.resize(url.size() - 4);
  auto slash = url.find('/');
  // Both parts must be non-empty with exactly one slash between them, so "o/r" passes and "o/r/x"
  // does not.
  if (slash == std::string::npos || slash == 0 || slash + 1 == url.size() || url.find('/', slash + 1) != std::string::npos)
    return std::nullopt;
  return url;
}

// Wraps a string as one shell word. A quote inside closes the word, adds an escaped quote and
// opens it again, so a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

fs::path repo_dir(const std::string& slug) { return jiv::fakes::fake_dir() / "github" / slug; }

std::optional<int> answer(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "repo" || args[1] != "view") return std::nullopt;
  const std::vector<std::string> wanted{"repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"};
  if (args != wanted) {
    std::cerr << "gh (stand-in): repo view answers only --json nameWithOwner -q .nameWithOwner\n";
    return 1;
  }
  std::vector<std::string> remotes = lines(run_out("git remote 2>/dev/null"));
  // Moves origin to the front and keeps the others in the order git listed them.
  std::stable_partition(remotes.begin(), remotes.end(), [](const std::string& r) { return r == "origin"; });
  for (const std::string& r : remotes) {
    const std::string url = run_out("git remote get-url " + quoted(r) + " 2>/dev/null");
    auto slug = remote_slug(lines(url).empty() ? "" : lines(url)[0]);
    if (!slug) continue;
    std::error_code ec;
    // A remote that parses but has no seeded repository is passed over, so a later remote can
    // still give the answer.
    if (!fs::is_directory(repo_dir(*slug) / "repo.git", ec)) continue;
    std::cout << *slug << "\n";
    return 0;
  }
  std::cerr << "none of the git remotes configured for this repository point to a known GitHub host\n";
  return 1;
}

}  // namespace fakes_gh
