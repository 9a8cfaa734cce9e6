/*
 * Runs the repository's check scripts over a pull request body, then checks the rulings cited in
 * its title and text. run parses the words, reads the body from a file or stdin, asks git for the
 * top level, head ref and merge base, and hands the results to each script through its
 * environment. A problem that keeps the checks from being made returns 2 at once. A failing check
 * is only counted, so the remaining ones still run and the verb returns 1 at the end.
 */
#include "pr/body_check/body_check.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <istream>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <system_error>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "gates/ruling_evidence/ruling_evidence.h"
#include "pr/push/run_labeled.h"

namespace jiv::pr_body_check {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "usage: jiv-agents pr-body-check --body-file <path|-> [--title <t>] [--head <ref>] [--base <branch|ref>]";
constexpr std::string_view kLabel = "pr-body-check";
// Given to each child process separately, so the verb as a whole may take longer.
constexpr auto kLimit = std::chrono::seconds(60);

const char* const kScripts[] = {"scripts/ci/check-no-session-urls.sh", "scripts/ci/check-pr-node-closure.sh",
                                "scripts/ci/check-oos-tracked.sh"};

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Nothing, or the usage failure to print.
std::optional<std::string> parse(std::span<const std::string> words, Args& a) {
  // Words are read in pairs, so i always stands on a flag. The flag is checked before its value,
  // so an unknown last word is reported as unknown and not as lacking a value. A value is taken as
  // it stands, even when it looks like a flag, and a repeated flag keeps its last value.
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string& w = words[i];
    // --cwd is accepted too, though kUsage does not list it; the tests use it to choose the
    // directory.
    if (w != "--body-file" && w != "--title" && w != "--head" && w != "--base" && w != "--cwd")
      return "unknown flag: " + w + "\n" + std::string(kUsage);
    if (i + 1 == words.size()) return w + " needs a value";
    const std::string& v = words[i + 1];
    if (w == "--body-file") a.body_file = v;
    else if (w == "--title") a.title = v;
    else if (w == "--head") a.head = v;
    else if (w == "--base") a.base = v;
    else a.cwd = v;
  }
  if (!a.body_file) return "--body-file is required\n" + std::string(kUsage);
  return std::nullopt;
}

}  // namespace

Result<std::string, std::string> git(const fs::path& cwd, const std::vector<std::string>& args) {
  auto r = pr_push::run_labeled(kLabel, "git", args, cwd, kLimit);
  if (!r) return Err(std::move(r.error()));
  if (r->success) return trimmed(r->out);
  const std::string err = trimmed(r->err);
  return Err(err.empty() ? trimmed(r->out) : err);
}

std::string base_ref(std::string_view base) {
  if (base.find('/') != std::string_view::npos) return std::string(base);
  // "0123abc" has seven hex digits and stays as it is, while "abcdef" has six and becomes
  // origin/abcdef. A branch named only with seven or more hex digits is therefore read as a
  // commit. The unsigned char parameter matters because isxdigit is undefined for negative values.
  const bool commit = base.size() >= 7 &&
                      std::all_of(base.begin(), base.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  return commit ? std::string(base) : "origin/" + std::string(base);
}

std::string titled_body(std::string_view title, std::string_view body) {
  return title.empty() ? std::string(body) : std::string(title) + "\n" + std::string(body);
}

int run(std::span<const std::string> words, std::istream& in, std::ostream& out, std::ostream& err) {
  Args a;
  std::error_code ec;
  // Set before parsing so that --cwd can replace it. The error_code form does not throw when the
  // current directory is gone, and "." then stands in.
  a.cwd = fs::current_path(ec);
  if (ec) a.cwd = ".";
  if (auto usage = parse(words, a)) {
    err << "pr-body-check: " << *usage << '\n';
    return 2;
  }
  std::string body;
  if (*a.body_file == "-") {
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      err << "pr-body-check: could not read the body from stdin: " << std::generic_category().message(EIO) << '\n';
      return 2;
    }
  } else {
    std::ifstream file(*a.body_file, std::ios::binary);
    std::ostringstream read;
    if (file) read << file.rdbuf();
    // A directory may open as a stream on Linux, so it is ruled out by name. Copying an empty file
    // sets the fail bit on the string stream and not on file, so an empty body is accepted.
    if (!file || file.bad() || fs::is_directory(*a.body_file, ec)) {
      err << "pr-body-check: body file not found: " << *a.body_file << '\n';
      return 2;
    }
    body = read.str();
  }
  auto top = git(a.cwd, {"rev-parse", "--show-toplevel"});
  if (!top) {
    err << "pr-body-check: git rev-parse --show-toplevel failed: " << top.error() << '\n';
    return 2;
  }
  if (top->empty()) {
    err << "pr-body-check: not a git repository (cwd " << a.cwd.string()
        << ".); run it from the checkout the PR opens from\n";
    return 2;
  }
  std::string head;
  if (a.head) {
    head = *a.head;
  } else if (auto h = git(a.cwd, {"rev-parse", "--abbrev-ref", "HEAD"}); h && !h->empty()) {
    head = *h;
  } else {
    err << "pr-body-check: could not read the head ref; pass --head <ref> (detached HEAD?)\n";
    return 2;
  }
  const std::string ref = base_ref(a.base);
  // --end-of-options makes git read a ref that starts with a dash as a name and not an option. The
  // other side is always HEAD, so --head changes only the name the scripts see, not the commit
  // compared.
  auto merge_base = git(a.cwd, {"merge-base", "--end-of-options", ref, "HEAD"});
  if (!merge_base || merge_base->empty()) {
    // substr(7) drops "origin/", so origin/release suggests fetching release.
    err << "pr-body-check: could not resolve git merge-base " << ref << " HEAD; "
        << (ref.starts_with("origin/") ? "run git fetch origin " + ref.substr(7) + " and retry"
                                       : std::string("verify that the base ref exists and is fetched"))
        << '\n';
    return 2;
  }
  // The body and title are outside text: only the scripts get them, in their own
  // environments, so no later child (git included) is steered by them.
  const std::map<std::string, std::string> env{{"PR_BODY", body},
                                               {"PR_TITLE", a.title},
                                               {"PR_HEAD_REF", head},
                                               {"PR_HEAD_SHA", "HEAD"},
                                               {"PR_BASE_SHA", *merge_base}};
  int ran = 0, failed = 0;
  for (const char* relative : kScripts) {
    const fs::path script = fs::path(*top) / relative;
    const std::string name = script.filename().string();
    // A missing script is skipped and counts neither as run nor as failed.
    if (!fs::is_regular_file(script, ec)) {
      out << "skip " << name << ": not in this repo\n";
      continue;
    }
    // Runs at the top level whatever cwd was given. Starting bash with the path means that the
    // script needs no execute permission.
    auto r = pr_push::run_labeled_env(kLabel, "bash", {script.string()}, *top, kLimit, env);
    // No result came back at all, which differs from a script that failed, so the verb stops
    // without a summary line.
    if (!r) {
      err << r.error() << '\n';
      return 2;
    }
    ++ran;
    if (r->success) {
      out << "pass " << name << '\n';
    } else {
      ++failed;
      // The script's output follows as it stands; for a passing script it is dropped.
      out << "fail " << name << '\n' << r->out;
      err << r->err;
    }
  }
  // This check is built in, so the summary counts at least 1 even where no script exists.
  ++ran;
  // The title is joined in only here, since the scripts receive it apart from the body in
  // PR_TITLE.
  const auto citations = evidence::check_decision_citations(titled_body(a.title, body));
  if (citations.empty()) {
    out << "pass ruling-citations\n";
  } else {
    ++failed;
    out << "fail ruling-citations\n";
    for (const auto& line : citations) out << line << '\n';
  }
  out << "pr-body-check: " << ran << " ran, " << failed << " failed\n";
  if (failed > 0) {
    err << "the PR body is not a commit: fix the body file, rerun this verb, then create or edit the PR\n";
    return 1;
  }
  return 0;
}

int run(std::span<const std::string> args) {
  return run(args, std_streams::in(), std_streams::out(), std_streams::err());
}

}  // namespace jiv::pr_body_check
