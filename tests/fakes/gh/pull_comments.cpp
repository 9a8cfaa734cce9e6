// `gh api repos/:owner/:repo/pulls/N/comments --paginate --slurp`: the review
// comments of pull request N as the page array --slurp prints, from
// <fake_dir>/gh/pull-comments/<N>.json. As gh does, ":owner/:repo" is taken from
// the `origin` remote of the working directory's repository; with none the call
// fails. A pull request without a fixture answers GitHub's not-found. Without the
// pull-comments directory the call is left to the stand-in's other modes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

namespace fs = std::filesystem;
namespace f = jiv::fakes;

namespace {

std::optional<std::string> origin_url() {
  FILE* p = ::popen("git remote get-url origin 2>/dev/null", "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (::pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

// The words of an API path split at "/".
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out(1);
  for (char c : path) {
    if (c == '/')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

bool digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

}  // namespace

std::optional<int> answer_pull_comments(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "api") return std::nullopt;
  const std::vector<std::string> m = segments(args[1]);
  if (m.size() != 6 || m[0] != "repos" || m[1].empty() || m[2].empty() || m[3] != "pulls" || !digits(m[4]) ||
      m[5] != "comments")
    return std::nullopt;
  // A test that seeded no review comments at all keeps the stand-in's other answers.
  const fs::path fixtures = f::fake_dir() / "gh" / "pull-comments";
  std::error_code ec;
  if (!fs::is_directory(fixtures, ec)) return std::nullopt;
  if (m[1] == ":owner" || m[2] == ":repo") {
    if (!origin_url()) {
      std::cerr << "failed to determine base repo: no git remote named origin\n";
      return 1;
    }
  }
  std::ifstream in(fixtures / (m[4] + ".json"), std::ios::binary);
  if (!in) {
    std::cerr << "gh: Not Found (HTTP 404)\n";
    return 1;
  }
  std::cout << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return 0;
}
