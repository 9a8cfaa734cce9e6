/*
 * Guards the opening of a pull request: it compares this branch's changed files with those of open
 * pull requests whose titles look alike, checks the body against the owners gate, and only then
 * calls gh to create. run() drives everything in order, from flag parsing through local git reads
 * to GitHub calls, so a bad argument or an empty diff costs no network call. Each step returns
 * early with its own exit code: 2 for arguments and local failures, 3 for a duplicate, 4 for an
 * unreadable GitHub answer or a creation timeout, 5 for the owners gate. The helpers report
 * failure through Result or optional, and the text goes to the err stream passed down from run().
 */
#include "pr/create/create.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "base/std_streams/std_streams.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "board/budget/run.h"
#include "pr/body_check/body_check.h"
#include "pr/list/pr_list.h"
#include "pr/push/gh_checks.h"
#include "pr/push/run_labeled.h"
#include "pr/test_delta/test_delta.h"

namespace jiv::pr_create {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::chrono::seconds kGitLimit{60};
constexpr int kScanPages = 3;
// Used twice in scan(): as the per_page value of the request and as the row count that marks a
// page as full, so both uses must keep the same number.
constexpr std::size_t kPageSize = 100;
constexpr std::size_t kFilesShown = 5;
constexpr const char* kUsage =
    "usage: jiv do pr create --title <t> --body-file <path> [--base <branch>] [--not-duplicate <pr>]... | "
    "--check-only --title <t> [--base <branch>]";

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Success yields trimmed stdout, so a caller can compare one-line answers such as a branch name
// directly. A non-zero exit yields stderr, or stdout when stderr is blank.
Result<std::string, std::string> git(const Tools& tools, const fs::path& cwd, const std::vector<std::string>& args) {
  auto r = pr_push::run_labeled("pr-create", tools.git, args, cwd, kGitLimit);
  if (!r) return Err(std::move(r.error()));
  if (r->success) return trimmed(r->out);
  const std::string err = trimmed(r->err);
  return Err(err.empty() ? trimmed(r->out) : err);
}

// Takes surrounding blanks and one optional sign: " 5 " gives 5, "+7" gives 7 and "-3" gives -3.
// Each character after the sign must be a digit, which is why "+-1" is rejected, and a value
// beyond 64 signed bits fails in from_chars.
std::optional<std::int64_t> pr_number(std::string_view raw) {
  std::string s(text::trim(raw));
  const bool signed_ = !s.empty() && (s.front() == '+' || s.front() == '-');
  // The size test catches an empty string as well as a lone sign, for which all_of would be
  // vacuously true.
  if (s.size() == (signed_ ? 1u : 0u) ||
      !std::all_of(s.begin() + (signed_ ? 1 : 0), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars understands a leading minus but not a plus.
  if (s.front() == '+') s.erase(0, 1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The whole file, or the system's reason it could not be read.
Result<std::string, std::string> read_body(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Err(std::string(std::strerror(errno)));
  std::string text;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // Kept before fclose, which may itself change errno.
  const int saved = errno;
  std::fclose(f);
  if (failed) return Err(std::string(std::strerror(saved)));
  return text;
}

// A missing key and a non-object both give null, so lookups can be chained. The pointer refers
// into v and is valid only while v lives unchanged.
const Json* at(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The four fields are all required with the right type; one missing or mistyped field rejects the
// row, and scan() then fails as a whole instead of comparing against an incomplete list.
std::optional<OpenPr> open_pr(const Json& row) {
  const auto number = json_text::i64_member(row, "number");
  const Json* title = at(row, "title");
  const Json* head = at(row, "head");
  const Json* ref = head && head->is_object() ? at(*head, "ref") : nullptr;
  const Json* user = at(row, "user");
  const Json* login = user && user->is_object() ? at(*user, "login") : nullptr;
  if (!number || !title || !title->is_string() || !ref || !ref->is_string() || !login || !login->is_string())
    return std::nullopt;
  return OpenPr{title->get<std::string>(), ref->get<std::string>(), login->get<std::string>(), *number};
}

// The open pull requests of `repo`, at most three pages; the note goes to `err`.
Result<std::vector<OpenPr>, std::string> scan(const Tools& tools, const fs::path& cwd, const std::string& repo,
                                              std::ostream& err) {
  std::vector<OpenPr> prs;
  for (int page = 1; page <= kScanPages; ++page) {
    auto text = pr_push::gh_api(tools.gh, cwd,
                                fmt::format("repos/{}/pulls?state=open&per_page={}&page={}", repo, kPageSize, page), {});
    if (!text) return Err(std::move(text.error()));
    auto parsed = json_text::parse(*text);
    if (!parsed) return Err(fmt::format("gh api pulls list page {} returned non-JSON", page));
    if (!parsed->is_array()) return Err(fmt::format("gh api pulls list page {} returned a non-array", page));
    for (const auto& row : *parsed) {
      auto pr = open_pr(row);
      if (!pr) return Err(fmt::format("gh api pulls list page {} carried a malformed row", page));
      prs.push_back(std::move(*pr));
    }
    // A page with fewer than 100 rows is the last one. With 250 open pull requests the pages hold
    // 100, 100 and 50 rows and the scan returns here; with exactly 100 it takes a second, empty
    // page to find out.
    if (parsed->size() < kPageSize) return prs;
  }
  err << fmt::format("pr-create: open-PR scan stopped at {} pages ({} rows); later pages unread\n", kScanPages,
                     prs.size());
  return prs;
}

// Returns an exit code when creation must stop, or nullopt to go on. The body is read before git
// is asked for the diff, so a mistyped path is reported first.
std::optional<int> owners_gate_refusal(const Args& a, const Tools& tools, std::ostream& err) {
  auto body = read_body(a.body_file);
  if (!body) {
    err << fmt::format("pr-create: could not read the body file {}: {}\n", a.body_file, body.error());
    return 2;
  }
  const std::string ref = pr_body_check::base_ref(a.base);
  // Three dots compare HEAD with its merge base, so commits that landed on the base after the
  // branch split off do not count as this branch's cuts.
  auto diff = test_delta::diff_range(tools.git, a.cwd, ref + "...HEAD");
  if (!diff) {
    err << fmt::format("pr-create: could not diff {}...HEAD for the owners gate: {}\n", ref, diff.error());
    return 2;
  }
  const auto census = test_delta::census(*diff);
  auto owners = test_delta::owners_of(census, test_delta::python_test_files(tools.git, a.cwd), a.cwd);
  // unique() drops only neighbouring repeats, so the list has to be sorted first.
  std::ranges::sort(owners);
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  // The gate gets the cuts summed over all files of the census, not per file.
  std::uint64_t total = 0;
  for (const auto& [file, n] : census.cuts) total += n;
  if (auto refusal = test_delta::owners_gate(*body, owners, total)) {
    err << "pr-create: REFUSED: " << *refusal << '\n';
    return 5;
  }
  return std::nullopt;
}

// Empty text gives no lines at all, which is how run() recognises a branch without changes.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace

// Works on bytes, not characters, both for the prefix limit and the minimum length. For "feat(pr):
// Add pr-create scan" the ": " sits at byte 8, the rest is lower-cased and split at
// non-alphanumerics, and "pr" falls out as too short, leaving add, create, scan.
std::vector<std::string> subject_tokens(std::string_view title) {
  if (const auto colon = title.find(": "); colon != std::string_view::npos && colon < 40) title.remove_prefix(colon + 2);
  const std::string lowered = text::unicode_lower(title);
  std::vector<std::string> tokens;
  std::string piece;
  // Ends the current word: it is kept or dropped by length, and the buffer is emptied either way
  // so nothing leaks into the next word.
  auto flush = [&] {
    if (piece.size() >= 3) tokens.push_back(piece);
    piece.clear();
  };
  // Steps by whole code points, so a multi-byte letter is copied in one piece; an invalid sequence
  // ends the word like punctuation does.
  for (std::size_t i = 0; i < lowered.size();) {
    const auto cp = text::decode_lenient(lowered, i);
    if (cp.valid && text::is_alphanumeric(cp.cp))
      piece.append(lowered, i, cp.len);
    else
      flush();
    i += cp.len;
  }
  // A title that ends in a letter has no separator to close its last word.
  flush();
  return tokens;
}

// Repeats in `mine` count each time, so the result depends on the argument order: {retry, retry}
// against {retry, the, build} shares 2 and passes, while the reverse shares 1 and fails.
bool similar(const std::vector<std::string>& mine, const std::vector<std::string>& theirs) {
  if (mine.empty() || theirs.empty()) return false;
  std::size_t shared = 0;
  for (const auto& t : mine) shared += std::ranges::find(theirs, t) != theirs.end() ? 1 : 0;
  // Doubling the shared count avoids the rounding of a halved length: 2 shared of 5 gives 4 >= 5,
  // which is false, where 5 / 2 = 2 would have let it pass.
  return shared >= 2 && 2 * shared >= std::min(mine.size(), theirs.size());
}

// More lenient than scan(): a row without a string filename is skipped, and anything but an array
// gives an empty list. run() therefore checks for an array itself before calling.
std::vector<std::string> pr_files(const Json& rows) {
  std::vector<std::string> files;
  if (!rows.is_array()) return files;
  for (const auto& row : rows)
    if (const Json* name = at(row, "filename"); name && name->is_string()) files.push_back(name->get<std::string>());
  return files;
}

std::vector<std::string> find_duplicate(const std::vector<std::string>& changed, const std::vector<std::string>& theirs) {
  std::vector<std::string> overlap;
  for (const auto& f : changed)
    if (std::ranges::find(theirs, f) != theirs.end()) overlap.push_back(f);
  return overlap;
}

int run(const std::vector<std::string>& words, const Tools& tools, std::ostream& out, std::ostream& err) {
  Args a;
  {
    // The error_code overload does not throw when the working directory has been removed; the
    // relative "." stands in then.
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    a.cwd = ec ? fs::path(".") : here;
  }
  // Words are handled strictly left to right and the first bad one ends the parse. A repeated flag
  // overwrites the earlier value, except --not-duplicate, which collects.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--check-only") {
      a.check_only = true;
      continue;
    }
    // Rejecting unknown names here lets the chain below treat whatever is left over as
    // --not-duplicate. A flag added to one place must be added to the other.
    if (w != "--cwd" && w != "--base" && w != "--title" && w != "--body-file" && w != "--not-duplicate") {
      err << "pr-create: unknown flag: " << w << '\n' << kUsage << '\n';
      return 2;
    }
    if (i + 1 == words.size()) {
      err << "pr-create: " << w << " needs a value\n";
      return 2;
    }
    // The next word is taken as the value whatever it looks like, so "--base --output=x" sets the
    // base to "--output=x".
    const std::string& v = words[++i];
    if (w == "--cwd") a.cwd = v;
    else if (w == "--base") a.base = v;
    else if (w == "--title") a.title = v;
    else if (w == "--body-file") a.body_file = v;
    else if (auto n = pr_number(v)) a.not_duplicate.push_back(*n);
    else {
      err << "pr-create: --not-duplicate wants a PR number, got " << v << '\n';
      return 2;
    }
  }
  if (a.title.empty()) {
    err << "pr-create: --title is required\n" << kUsage << '\n';
    return 2;
  }
  if (!a.check_only && a.body_file.empty()) {
    err << "pr-create: --body-file is required\n" << kUsage << '\n';
    return 2;
  }

  // On a detached HEAD this command succeeds and prints the word HEAD, so success alone does not
  // prove there is a branch.
  auto branch = git(tools, a.cwd, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch || branch->empty() || *branch == "HEAD") {
    err << "pr-create: could not read the head branch (detached HEAD?)\n";
    return 2;
  }
  const std::string ref = pr_body_check::base_ref(a.base);
  if (ref.starts_with("-")) {
    // A ref that git would read as an option never reaches it.
    err << fmt::format("pr-create: could not diff {}...HEAD: a ref may not begin with '-' (fetched the base ref?)\n", ref);
    return 2;
  }
  auto names = git(tools, a.cwd, {"diff", "--name-only", "--end-of-options", ref + "...HEAD"});
  if (!names) {
    err << fmt::format("pr-create: could not diff {}...HEAD: {} (fetched the base ref?)\n", ref, names.error());
    return 2;
  }
  const std::vector<std::string> changed = lines_of(*names);
  if (changed.empty()) {
    err << fmt::format("pr-create: no changed files against {}; nothing to guard\n", ref);
    return 2;
  }
  auto repo = pr_list::origin_slug(a.cwd, tools.git);
  if (!repo) {
    err << "pr-create: could not resolve owner/repo: " << repo.error() << '\n';
    return 2;
  }
  auto prs = scan(tools, a.cwd, *repo, err);
  if (!prs) {
    err << "pr-create: " << prs.error() << '\n';
    return 4;
  }

  const auto mine = subject_tokens(a.title);
  for (const auto& pr : *prs) {
    // The three tests run from cheap to costly: own branch, explicit exemption, then title. Only a
    // pull request that passes them costs another gh call for its file list.
    if (pr.branch == *branch) continue;
    if (std::ranges::find(a.not_duplicate, pr.number) != a.not_duplicate.end()) continue;
    if (!similar(mine, subject_tokens(pr.title))) continue;
    auto text = pr_push::gh_api(tools.gh, a.cwd, fmt::format("repos/{}/pulls/{}/files?per_page=100", *repo, pr.number), {});
    if (!text) {
      err << "pr-create: " << text.error() << '\n';
      return 4;
    }
    auto rows = json_text::parse(*text);
    if (!rows || !rows->is_array()) {
      err << fmt::format("pr-create: gh api files for #{} {}\n", pr.number, rows ? "a non-array" : "non-JSON");
      return 4;
    }
    const auto overlap = find_duplicate(changed, pr_files(*rows));
    if (overlap.empty()) continue;
    std::string files;
    // At most five names are printed and the remainder is counted, so an overlap of 7 ends in
    // "(and 2 more)".
    for (std::size_t i = 0; i < overlap.size() && i < kFilesShown; ++i) files += (i ? ", " : "") + overlap[i];
    if (overlap.size() > kFilesShown) files += fmt::format(" (and {} more)", overlap.size() - kFilesShown);
    // Another PR's title, branch and author are outside text.
    err << fmt::format("pr-create: REFUSED: open PR #{} already touches the same changed files with an overlapping "
                       "subject\n",
                       pr.number)
        << fmt::format("  PR:     #{} {}\n", pr.number, text::visible_controls(pr.title))
        << fmt::format("  branch: {}\n", text::visible_controls(pr.branch))
        << fmt::format("  author: {}\n", text::visible_controls(pr.author))
        << fmt::format("  files:  {}\n", text::visible_controls(files))
        << fmt::format("  this:   {} (branch {}, {} files)\n", a.title, *branch, changed.size())
        << fmt::format("  pass anyway: add --not-duplicate {}\n", pr.number);
    return 3;
  }

  if (!a.body_file.empty())
    if (auto code = owners_gate_refusal(a, tools, err)) return *code;
  // A check-only run has passed all guards it was given input for and stops before the one call
  // that creates something.
  if (a.check_only) return 0;

  auto created = org_board::budget::run_with_timeout_full(
      {tools.gh, "pr", "create", "--title", a.title, "--body-file", a.body_file}, a.cwd, std::chrono::seconds(tools.create_limit_secs));
  if (!created) {
    if (created.error().timed_out)
      err << fmt::format("pr-create: gh pr create timed out after {}s\n", tools.create_limit_secs);
    else
      err << "pr-create: gh pr create failed: " << created.error().message << '\n';
    // A timeout shares code 4 with failed GitHub reads, while a gh that ran and refused gives 2.
    return created.error().timed_out ? 4 : 2;
  }
  out << text::utf8_lossy(created->out);
  out.flush();
  return 0;
}

int run_pr_create_verb(const std::vector<std::string>& words) {
  return run(words, Tools{}, std_streams::out(), std_streams::err());
}

}  // namespace jiv::pr_create
