// Stand-in for `gh` and its adapters (installed also as jiv-gh-loopcheck and
// jiv-gh-coverage), answering by argv from fixture files. Every call is logged
// with the name it was started under.
//   <fake_dir>/gh/<words>.out   printed on stdout   (<words>: the arguments joined
//   <fake_dir>/gh/<words>.err   printed on stderr    with single blanks, every "/"
//   <fake_dir>/gh/<words>.exit  the exit status       written as "%")
//   <fake_dir>/gh/<words>.sleep_ms  slept before answering
//   <fake_dir>/gh/pull-comments/<N>.json  the review comments of pull request N (pull_comments.cpp)
// Without fixtures: "--version" answers a version line, anything else exits 1.
// Model mode: a call no fixture names is answered from the GitHub model that
// `fake-github` seeds under <fake_dir>/github, as gh and GitHub answer it
// (tests/fakes/github_model).
// Bare-repository mode: with FAKE_GH_REPOS naming a directory of
// <owner>/<repo>.git bare repositories, `api` reads of commits and their checks
// no fixture names are answered from them (bare_repos.h).
// Knobs (environment or knob files):
//   FAKE_GH_UNAUTHENTICATED=1  every call but --version exits 4 with "gh auth login" on stderr
//   FAKE_GH_HANG=1             never answers, and leaves a grandchild holding stdout open
//                              (its pid in <fake_dir>/gh-grandchild.pid)
//   FAKE_GH_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE  shared failure knobs
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bare_repos.h"
#include "fakes/fake_support.h"
#include "fakes/github_model/github_model.h"

namespace fs = std::filesystem;
namespace f = jiv::fakes;

// The review comments of one pull request (pull_comments.cpp); none when `args` ask something else.
std::optional<int> answer_pull_comments(const std::vector<std::string>& args);

namespace {

fs::path fixture_path(const std::string& key, const char* ext) { return f::fake_dir() / "gh" / (key + ext); }

std::optional<std::string> fixture(const std::string& key, const char* ext) {
  std::ifstream in(fixture_path(key, ext), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies a fixture to `fd` in large blocks: an answer may be tens of MiB (one past
// a reader's cap), which a character-at-a-time read makes slow in the sanitizer
// trees. A reader that stops early ends the copy as it would end gh's own write.
void print_fixture(const fs::path& path, int fd) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    for (std::streamsize at = 0, n = in.gcount(); at < n;) {
      ssize_t put = ::write(fd, block.data() + at, static_cast<size_t>(n - at));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return;
      at += put;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> logged = {fs::path(argv[0]).filename().string()};
  logged.insert(logged.end(), args.begin(), args.end());
  f::log_call("gh", logged);
  if (f::knob("FAKE_GH_HANG") == std::optional<std::string>("1")) {
    pid_t child = ::fork();
    if (child == 0) {
      ::sleep(600);
      ::_exit(0);
    }
    std::ofstream(f::fake_dir() / "gh-grandchild.pid") << child;
    ::sleep(600);
    return 0;
  }
  if (auto code = f::apply_failure_knobs("FAKE_GH")) return *code;
  std::string key;
  for (const auto& a : args) key += (key.empty() ? "" : " ") + a;
  for (char& c : key)
    if (c == '/') c = '%';
  bool version = args.size() == 1 && args[0] == "--version";
  if (!version && f::knob("FAKE_GH_UNAUTHENTICATED") == std::optional<std::string>("1")) {
    std::cerr << "To get started with GitHub CLI, please run:  gh auth login\n";
    return 4;
  }
  if (auto ms = fixture(key, ".sleep_ms")) f::sleep_ms(std::stol(*ms));
  std::error_code ec;
  const bool out = fs::exists(fixture_path(key, ".out"), ec);
  const bool err = fs::exists(fixture_path(key, ".err"), ec);
  auto code = fixture(key, ".exit");
  if (!out && !err && !code) {
    // Review comments first: the bare-repository mode answers every other repos/ read, unknown ones as not found.
    if (auto answered = answer_pull_comments(args)) return *answered;
    if (auto bare = jiv::fakes::gh_bare::answer(args)) return *bare;
    if (auto modelled = jiv::fakes::github::answer_gh(args, fs::current_path())) return *modelled;
    if (version) {
      std::cout << "gh version 2.0.0 (stand-in)\n";
      return 0;
    }
    std::cerr << "gh (stand-in): no fixture for '" << key << "'\n";
    return 1;
  }
  std::cout.flush();
  if (out) print_fixture(fixture_path(key, ".out"), STDOUT_FILENO);
  if (err) print_fixture(fixture_path(key, ".err"), STDERR_FILENO);
  return code ? std::stoi(*code) : 0;
}
