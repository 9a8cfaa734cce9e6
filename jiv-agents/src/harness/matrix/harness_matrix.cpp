// The `harness-matrix` door and the skill scan the verb matrix reads.
#include "harness/matrix/harness_matrix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <iostream>
#include <system_error>

#include "base/text/text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"

namespace jiv::harness_matrix {

namespace fs = std::filesystem;

namespace {

// Renders two documents from a capability table and a directory of skills, then prints them or
// writes them under the repository root. run_client finds the root, reads and parses the table,
// scans the skills against the vocabulary of that same contract and renders both texts before it
// writes anything, so bad input leaves existing documents untouched. skill_needs does the scan: it
// lists the directories in order, cuts out each front matter and picks the name and needs from it
// line by line. Failures come back as strings, which run_client reports on stderr with status 2.
constexpr std::string_view kTableRel = "crates/jiv-agents/src/harness_capabilities.toml";
// A skill's front matter is a few lines; a larger file is not a skill document.
constexpr std::size_t kSkillCap = 1024 * 1024;
// The capability table is one TOML document of a few hundred lines.
constexpr std::size_t kTableCap = 16 * 1024 * 1024;

// The lines are views into the text, without their "\n" or a "\r" before it. A final newline
// yields one more, empty line: "a\r\nb\n" gives "a", "b" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) { return text::trim(s, text::Blanks::Ascii); }

// The skill's name from its "name:" line in the first column, else none.
std::optional<std::string> name_line(std::string_view front) {
  // The first match decides. A "name:" line with nothing after it gives an empty name, not none,
  // so the caller's fallback to the directory name does not apply to it.
  for (auto line : split_lines(front)) {
    if (!line.starts_with("name:")) continue;
    std::string_view v = trim(line.substr(5));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

// The items of every block list under a "harness:" key, at any depth.
std::vector<std::string> harness_needs(std::string_view front) {
  std::vector<std::string> needs;
  bool in_list = false;
  // Meaningful only while in_list is set: the column of the key whose items are being collected.
  size_t key_indent = 0;
  for (auto line : split_lines(front)) {
    size_t indent = 0;
    while (indent < line.size() && is_blank(line[indent])) ++indent;
    std::string_view trimmed = line.substr(indent);
    if (in_list) {
      // A blank line or a lone "-" ends the list.
      if (trimmed.size() < 2) {
        in_list = false;
        continue;
      }
      // Items must stand deeper than their key: with "harness:" at column 4, "- loop" at column 6
      // is taken, while one at column 4 falls through and ends the list.
      if (trimmed.starts_with("- ") && indent > key_indent) {
        needs.emplace_back(trim(trimmed.substr(2)));
        continue;
      }
    }
    // Also reached by the line that ended a list, since that line may open the next one. Text
    // after the colon is not read, so an inline list adds nothing.
    if (trimmed.starts_with("harness:")) {
      in_list = true;
      key_indent = indent;
    } else {
      in_list = false;
    }
  }
  return needs;
}

// Looks at the first occurrence only. A flag that is the last word counts as not given, and the
// word after a flag is taken even if it looks like a flag itself.
std::optional<std::string> arg_after(const std::vector<std::string>& args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

Result<fs::path, std::string> find_root(const std::optional<std::string>& given) {
  // A given root is not checked here; a wrong one shows up later as a failed read.
  if (given) return fs::path(*given);
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return Err("cannot read the cwd: " + ec.message());
  while (true) {
    // An error in the test counts as "not here", so the search goes on to the parent.
    if (fs::is_regular_file(dir / kTableRel, ec)) return dir;
    // Stops after "/" itself has been tried; its parent is again "/", so the loop would otherwise
    // never end.
    if (!dir.has_relative_path()) break;
    dir = dir.parent_path();
  }
  return Err(std::string("cannot locate the repo root: no ancestor holds the canonical capability table"));
}

// The generated file replaced whole through a temporary sibling and a rename, so a
// reader (and the freshness check) never meets half a document. The temporary is
// created 0666 under the umask, as a plain write of a source file would be.
Result<void, std::string> write_document(const fs::path& target, std::string_view text) {
  std::error_code ignored;
  // The error can be dropped because a directory that is still absent makes the open below fail,
  // and that is reported.
  fs::create_directories(target.parent_path(), ignored);
  const fs::path temp = atomic_file::temp_path_for(target);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Err(std::error_code(errno, std::generic_category()).message());
  int err = atomic_file::write_all(fd, text);
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // contents that never reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed even after a failed write, and the first error is the one kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return Err(std::error_code(err, std::generic_category()).message());
  }
  return {};
}

}  // namespace

Result<std::vector<fs::path>, std::string> sorted_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(ec.message());
  std::vector<fs::path> entries;
  // An error part-way ends the loop and keeps the entries read so far; only a failure to open the
  // directory is returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // Directory order is unspecified, so sorting is what makes the verb matrix the same on each run.
  std::stable_sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return entries;
}

Result<std::vector<SkillRecord>, std::string> skill_needs(const fs::path& root,
                                                          const std::vector<std::string>& vocabulary) {
  auto entries = sorted_entries(root / "skills");
  if (!entries) return Err("cannot read the skills directory: " + entries.error());
  std::vector<SkillRecord> records;
  for (const auto& entry : *entries) {
    const fs::path candidate = entry / "SKILL.md";
    std::error_code ec;
    // Passes over loose files and directories without a SKILL.md, since neither has a regular file
    // at that path.
    if (!fs::is_regular_file(candidate, ec)) continue;
    auto text = safe_read::read_regular(candidate, kSkillCap);
    if (!text) return Err("cannot read " + candidate.string() + ": " + text.error().reason);
    // The front matter is a view into the text just read, so name and needs are copied out while
    // that text is alive.
    auto front = frontmatter(*text);
    if (!front) return Err(std::string("no frontmatter"));
    SkillRecord record;
    record.name = name_line(*front).value_or(text::utf8_lossy(entry.filename().native()));
    record.needs = harness_needs(*front);
    // A single need outside the vocabulary fails the whole scan, so no matrix is rendered from a
    // misspelt one.
    for (const auto& need : record.needs)
      if (std::find(vocabulary.begin(), vocabulary.end(), need) == vocabulary.end())
        return Err(candidate.string() + ": metadata.requires.harness value " + hc::quoted(need) +
                   " is outside the vocabulary");
    records.push_back(std::move(record));
  }
  return records;
}

int run_client(const std::vector<std::string>& args) {
  const bool write = std::find(args.begin(), args.end(), "--write") != args.end();
  auto fail = [](const std::string& message) {
    std::cerr << "jiv doctor harness-matrix: " << message << "\n";
    return 2;
  };
  auto root = find_root(arg_after(args, "--root"));
  if (!root) return fail(root.error());
  // A relative --table is resolved against the current directory, not the root; only the default
  // lies under the root.
  const fs::path table = arg_after(args, "--table").value_or((*root / kTableRel).string());
  auto text = safe_read::read_regular(table, kTableCap);
  if (!text) return fail("cannot read the capability table: " + text.error().reason);
  auto contract = hc::HarnessContract::parse(*text);
  if (!contract) return fail("capability contract error: " + contract.error().message());
  const std::vector<std::string> columns(KNOWN_HARNESSES.begin(), KNOWN_HARNESSES.end());
  const std::string matrix = render_matrix(*contract, columns);
  auto skills = skill_needs(*root, need_vocabulary(*contract));
  if (!skills) return fail(skills.error());
  const std::string verbs = render_verb_matrix(*contract, *skills);
  if (!write) {
    std::cout << matrix << "\n\n" << verbs << "\n";
    return 0;
  }
  for (const auto& [rel, doc] : {std::pair<std::string_view, const std::string*>{"docs/harnesses/capability-matrix.md", &matrix},
                                 {"docs/harnesses/verb-matrix.md", &verbs}}) {
    auto written = write_document(*root / rel, *doc);
    if (!written) {
      std::cerr << "jiv doctor harness-matrix: cannot write " << rel << ": " << written.error() << "\n";
      return 2;
    }
    // Printed and flushed per file, so if the second write fails, the output still tells that the
    // first document was replaced.
    std::cout << "harness matrix written to " << rel << "\n" << std::flush;
  }
  return 0;
}

}  // namespace jiv::harness_matrix
