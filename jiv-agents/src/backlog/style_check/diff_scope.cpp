/*
 * Finds the lines that a range of commits added to markdown files and checks those lines alone.
 * The base is verified first, then the given paths become specs relative to the repository root,
 * and git is asked in turn for changed files, renames and added-line counts. Each changed file is
 * then read and its hunks parsed into line numbers for run_scoped. The parsed number is compared
 * with git's own count, and a file where they differ is listed as unread. In the variants returned
 * here, an int is an exit status whose message is already on err.
 */
#include "backlog/style_check/diff_scope.h"

#include <map>
#include <ostream>
#include <system_error>

#include "backlog/style_check/internal/patterns.h"
#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::style_check {
namespace fs = std::filesystem;
namespace {

// git is read-only here, yet a wedged one (a lock, a hook) must not hold the check for ever.
constexpr std::uint64_t kGitBoundSecs = 600;

// The settings are pinned so that a user's git configuration cannot change the output being
// parsed. With core.quotePath on, git would print a non-ASCII name quoted and escaped, so it would
// end in a quote mark, fail the ".md" test and be left out.
std::vector<std::string> diff_prefix() {
  return {"git", "-c", "diff.renames=true", "-c", "diff.renameLimit=0", "-c", "core.quotePath=false", "diff"};
}

// Unlike run_git this reports nothing. Nullopt means the command gave no result at all, while a
// nonzero exit still returns an Output, so callers must test success() too.
std::optional<bounded_cmd::Output> plain_run(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd) {
  bounded_cmd::Command cmd(argv[0], {argv.begin() + 1, argv.end()});
  cmd.cwd = cwd;
  auto r = bounded_cmd::output_with_timeout_result(cmd, kGitBoundSecs);
  if (!r) return std::nullopt;
  return *r;
}

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

fs::path current_dir() {
  std::error_code ec;
  auto c = fs::current_path(ec);
  return ec ? fs::path(".") : c;
}

// Makes an argument absolute even when the file is gone, so a deleted file can still be matched to
// the repository. It finds the deepest ancestor that exists, resolves its symlinks, and puts the
// missing names back. For /repo/docs/gone/a.md with only /repo/docs present, it strips a.md and
// gone, resolves /repo/docs, then appends gone and a.md.
fs::path resolve(const std::string& arg) {
  std::error_code ec;
  auto c = fs::canonical(arg, ec);
  if (!ec) return c;
  const fs::path start = fs::path(arg).is_absolute() ? fs::path(arg) : current_dir() / arg;
  std::vector<fs::path> stripped;
  fs::path at = start;
  while (at.has_relative_path()) {
    const fs::path last = at.filename();
    // A dot or dot-dot is not a plain name that can be put back later, so the walk stops and the
    // textual clean-up below takes over.
    if (last.empty() || last == ".." || last == ".") break;
    stripped.push_back(last);
    at = at.parent_path();
    auto prefix = fs::canonical(at, ec);
    if (!ec) {
      for (auto it = stripped.rbegin(); it != stripped.rend(); ++it) prefix /= *it;
      return prefix;
    }
  }
  // Resolves dots by text alone: /a/b/../c becomes /a/c. A dot-dot at the root is dropped, so the
  // result cannot climb above it.
  fs::path out;
  for (const auto& part : start) {
    if (part == ".") continue;
    if (part == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

// Compares whole components, not characters, so /repo-old/x is not under /repo. The result is the
// remaining path relative to root, or nullopt when a component differs or path is the shorter one.
std::optional<fs::path> under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (r->empty()) continue;
    else if (p == path.end() || *p != *r) return std::nullopt;
  fs::path rel;
  for (; p != path.end(); ++p) rel /= *p;
  return rel;
}

// Numstat prints "-" in place of a count for a binary file. That fails the digit scan and returns
// nullopt, so no count is recorded for it.
std::optional<std::uint64_t> unsigned_count(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(v);
}

}  // namespace

// Any failure, whether the command did not finish or exited nonzero, is written under label and
// becomes status 2. On success err is returned too, because git can put a warning there and still
// exit 0, and the rename check depends on seeing it.
std::variant<GitRun, int> run_git(const std::vector<std::string>& argv, const fs::path& cwd, std::string_view label,
                                  std::ostream& err) {
  bounded_cmd::Command cmd(argv.at(0), {argv.begin() + 1, argv.end()});
  cmd.cwd = cwd;
  auto r = bounded_cmd::output_with_timeout_result(cmd, kGitBoundSecs);
  if (!r) {
    err << "style: " << label << " failed: " << r.error().message() << '\n';
    return 2;
  }
  if (!r->success()) {
    err << "style: " << label << " failed: " << text::trim(text::utf8_lossy(r->err), text::Blanks::Unicode) << '\n';
    return 2;
  }
  return GitRun{text::utf8_lossy(r->out), text::utf8_lossy(r->err)};
}

// Collects line numbers on the new side of the diff. For a hunk headed "@@ -3,0 +4,2 @@" the first
// plus sign followed by digits gives 4, and the two added lines are recorded as 4 and 5.
std::set<std::size_t> parse_added_line_nums(std::string_view diff) {
  static const regex::Regex hunk_num = internal::compile_or_die(R"(\+(\d+))", "hunk regex");
  std::set<std::size_t> added;
  bool in_hunk = false;
  std::size_t line_no = 0;
  for (auto line : internal::split_at(diff, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Leaving the hunk at each new file keeps its "+++" header from being taken for an added line.
    // Text from the file itself carries a one-character prefix in the diff, so it cannot match
    // this test or the "@@" one.
    if (line.starts_with("diff --git")) {
      in_hunk = false;
    } else if (line.starts_with("@@")) {
      in_hunk = true;
      if (auto m = internal::find(hunk_num, line))
        if (auto n = text::parse_decimal<std::uint64_t>(*m->group(1))) line_no = *n;
    } else if (in_hunk) {
      if (line.starts_with('+')) {
        added.insert(line_no++);
      } else if (!line.starts_with('-') && !line.starts_with('\\')) {
        ++line_no;
      }
    }
  }
  return added;
}

std::variant<AddedLines, int> style_added_lines(const std::string& base, const std::vector<std::string>& files,
                                                std::ostream& err) {
  // A base git would read as an option (--output=FILE...HEAD writes a file) is
  // refused before any run; so is one git could never be handed whole.
  if (base.starts_with('-') || base.find('\0') != std::string::npos) {
    err << "style: bad diff-base '" << base << "' failed: not a revision\n";
    return 2;
  }
  fs::path root;
  if (auto set = env::var("JIV_REPO_ROOT")) {
    root = canonical_or(*set);
  } else {
    auto top = plain_run({"git", "rev-parse", "--show-toplevel"}, std::nullopt);
    const std::string shown = top && top->success() ? std::string(text::trim(top->out, text::Blanks::Unicode)) : "";
    root = shown.empty() ? current_dir() : fs::path(shown);
  }
  const std::string label_base = "bad diff-base '" + base + "'";
  // Verifying the base first gives a bad ref its own message, instead of a failure in the listing
  // below.
  if (auto r = run_git({"git", "rev-parse", "--verify", "--end-of-options", base}, root, label_base, err);
      std::holds_alternative<int>(r))
    return std::get<int>(r);
  std::vector<std::string> specs;
  if (!files.empty()) {
    // The root is made canonical because resolve follows symlinks. Otherwise a repository reached
    // through a link would seem not to contain its own files.
    const fs::path canon_root = canonical_or(root);
    for (const auto& arg : files) {
      const fs::path resolved = resolve(arg);
      auto rel = under(resolved, canon_root);
      if (!rel) {
        err << "style: --files path is outside the repository: " << arg << '\n';
        return 2;
      }
      std::string spec = text::utf8_lossy(rel->string());
      for (char& c : spec)
        if (c == '\\') c = '/';
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(resolved, ec))) {
        auto probe = plain_run({"git", "-C", root.string(), "cat-file", "-e", base + ":" + spec}, std::nullopt);
        if (!probe || !probe->success()) {
          err << "style: --files path does not exist: " << arg << " (resolved to " << resolved.string()
              << "), and it is not in " << base
              << " either. Paths resolve against the current directory.\n";
          return 2;
        }
      }
      specs.push_back(std::move(spec));
    }
  }
  // With three dots git compares HEAD with the merge base, so commits made on the base branch
  // since the fork are not counted.
  const std::string range = base + "...HEAD";
  auto listing_argv = diff_prefix();
  listing_argv.insert(listing_argv.end(), {"--name-only", range, "--"});
  listing_argv.insert(listing_argv.end(), specs.begin(), specs.end());
  auto listing = run_git(listing_argv, root, "listing changed files (" + range + ")", err);
  if (std::holds_alternative<int>(listing)) return std::get<int>(listing);
  std::vector<std::string> changed;
  for (auto line : internal::split_at(std::get<GitRun>(listing).out, '\n'))
    if (!text::trim(line, text::Blanks::Unicode).empty() && line.ends_with(".md")) changed.emplace_back(line);

  auto rename_argv = diff_prefix();
  // No path specs are passed here, unlike in the listing. Limited to the new name, git could not
  // see the old one and would show a moved file as wholly added.
  rename_argv.insert(rename_argv.end(), {"--name-status", range});
  auto renames_run = run_git(rename_argv, root, "rename detection (" + range + ")", err);
  if (std::holds_alternative<int>(renames_run)) return std::get<int>(renames_run);
  const auto& renames_out = std::get<GitRun>(renames_run);
  // Git exits 0 in this case, so the warning text is the sign that the rename map would be
  // incomplete.
  if (renames_out.err.find("rename detection was skipped") != std::string::npos) {
    err << "style: git skipped rename detection despite the pinned limit ("
        << text::trim(renames_out.err, text::Blanks::Unicode) << "); refusing to bill moved files as authored prose\n";
    return 2;
  }
  std::map<std::string, std::string> renamed;
  for (auto line : internal::split_at(renames_out.out, '\n')) {
    auto fields = internal::split_at(line, '\t');
    // A rename row holds a status such as R100, the old path and the new path. The map runs from
    // new to old.
    if (fields.size() == 3 && fields[0].starts_with('R')) renamed[std::string(fields[2])] = std::string(fields[1]);
  }

  auto count_argv = diff_prefix();
  count_argv.insert(count_argv.end(), {"--numstat", "-z", "-U0", range});
  auto counts_run = run_git(count_argv, root, "counting changed lines (" + range + ")", err);
  if (std::holds_alternative<int>(counts_run)) return std::get<int>(counts_run);
  std::map<std::string, std::uint64_t> counts;
  const auto records = internal::split_at(std::get<GitRun>(counts_run).out, '\0');
  // With -z a plain record is "3\t1\tpath". A rename leaves the path field empty and puts the old
  // and new names in the next two records, so the index moves by 3 and the new name is kept. The
  // empty piece after the last NUL has too few fields and is passed over.
  for (std::size_t i = 0; i < records.size();) {
    auto fields = internal::split_at(records[i], '\t');
    if (fields.size() < 3) {
      ++i;
      continue;
    }
    std::string path;
    if (!fields[2].empty()) {
      path = fields[2];
      i += 1;
    } else {
      path = i + 2 < records.size() ? std::string(records[i + 2]) : std::string();
      i += 3;
    }
    if (auto n = unsigned_count(fields[0]); n && !path.empty()) counts[path] = *n;
  }

  AddedLines result;
  result.changed = changed.size();
  for (const auto& path : changed) {
    const fs::path full = root / path;
    const auto count_it = counts.find(path);
    const std::uint64_t git_count = count_it == counts.end() ? 0 : count_it->second;
    std::error_code ec;
    // A deleted file is listed as changed but has no added lines, so it is passed over quietly. If
    // git did count additions, the path is recorded as unread.
    if (!fs::is_regular_file(full, ec)) {
      if (git_count != 0) result.unread.push_back(path);
      continue;
    }
    auto contents = safe_read::read_regular(full, static_cast<std::size_t>(1) << 32);
    if (!contents || !text::valid_utf8(*contents)) {
      err << "style: could not read " << full.string() << ": "
          << (contents ? std::string("stream did not contain valid UTF-8") : contents.error().message()) << '\n';
      return 1;
    }
    auto hunk_argv = diff_prefix();
    hunk_argv.insert(hunk_argv.end(), {"-U0", range, "--", path});
    // Naming the old path as well lets git pair the two, so the hunks show the edits and not the
    // whole moved file.
    if (auto old = renamed.find(path); old != renamed.end()) hunk_argv.push_back(old->second);
    auto hunks = run_git(hunk_argv, root, "reading added lines for " + path, err);
    if (std::holds_alternative<int>(hunks)) return std::get<int>(hunks);
    const auto lines = parse_added_line_nums(std::get<GitRun>(hunks).out);
    if (!lines.empty()) {
      auto found = run_scoped(*contents, lines);
      result.violations.insert(result.violations.end(), found.begin(), found.end());
    }
    // The cross-check on the parser: if git counted 5 added lines and 4 were parsed, the file is
    // listed here and diff_mode ends with status 2.
    if (lines.size() != git_count) result.unread.push_back(path);
    result.added += lines.size();
  }
  return result;
}

}  // namespace jiv::backlog::style_check
