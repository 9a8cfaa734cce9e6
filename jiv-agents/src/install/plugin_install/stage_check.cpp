/*
 * Compares a stage with the files committed at HEAD of the source repository and turns the result
 * into a record, a text line or JSON. The check lists HEAD's tree with git, looks up the listed
 * files in the stage, then has one hash-object run compute the ids of those present and pairs them
 * with the committed ids by position. The marketplace takes its own path, because the stage holds
 * a rewritten form: its bytes are compared with what staged_marketplace_bytes makes of the source
 * file. A git run or marketplace step that fails ends the check with an "unknown" record carrying
 * the reason.
 */
#include "install/plugin_install/stage_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <string_view>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "install/plugin_install/child_run.h"
#include "install/plugin_install/stage.h"
#include "install/plugin_install/user_file.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

constexpr std::string_view kStagedMarketplace = ".claude-plugin/marketplace.json";

struct TreeEntry {
  std::string path;
  std::string oid;
};

// Splits the output of git ls-tree -r -z, where a NUL ends each record and paths come unquoted. In
// "100644 blob <id>\ta.txt" the part before the first tab is cut at blanks into mode, type and id;
// the rest is the path, so blanks and later tabs in a name survive.
std::vector<TreeEntry> parse_tree(std::string_view listing) {
  std::vector<TreeEntry> out;
  size_t at = 0;
  while (at <= listing.size()) {
    size_t end = listing.find('\0', at);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view record = listing.substr(at, end - at);
    at = end + 1;
    // The NUL after the last record leaves an empty piece at the end of the listing, dropped here.
    if (record.empty()) continue;
    const size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    // The header is git's own ASCII: mode, type and object id between blanks.
    std::vector<std::string_view> head;
    const std::string_view header = record.substr(0, tab);
    for (size_t i = 0; i < header.size();) {
      while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
      size_t j = i;
      while (j < header.size() && header[j] != ' ' && header[j] != '\t') ++j;
      if (j > i) head.push_back(header.substr(i, j - i));
      i = j;
    }
    const std::string_view mode = head.size() > 0 ? head[0] : "";
    const std::string_view type = head.size() > 1 ? head[1] : "";
    const std::string_view oid = head.size() > 2 ? head[2] : "";
    // A symbolic link (120000) is a blob too, so the type alone would let it through. Links and
    // submodules (160000) are left out here, which keeps them from being counted as missing later.
    if (type != "blob" || mode == "120000" || mode == "160000") continue;
    out.push_back({std::string(record.substr(tab + 1)), std::string(oid)});
  }
  return out;
}

// A failed lookup gives a file type other than regular, so a path that is absent or cannot be
// examined yields false rather than an exception.
bool regular_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// Whether `rel` under the open directory `dir` is a regular file, links
// followed; looked up from the directory, not from the root, once per tracked file.
bool regular_at(int dir, const fs::path& stage, const std::string& rel) {
  // Without an open directory the lookup falls back to the full path, so a failed open of the
  // stage does not by itself make files missing.
  if (dir < 0) return regular_followed(stage / rel);
  struct stat st {};
  return ::fstatat(dir, rel.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

// The counts stay zero and the head and remedy empty: this record serves the outcomes where no
// comparison was completed.
StageCheck blank(const fs::path& stage, const fs::path& source, std::string status) {
  StageCheck c;
  c.status = std::move(status);
  c.stage = paths::display_lossy(stage);
  c.source = paths::display_lossy(source);
  return c;
}

}  // namespace

json_text::Json StageCheck::to_json() const {
  json_text::Json j = json_text::Json::object();
  j["status"] = status;
  j["stage"] = stage;
  j["source"] = source;
  j["source_head"] = source_head;
  j["differing_count"] = differing_count;
  j["missing_count"] = missing_count;
  j["sample"] = sample;
  j["remedy"] = remedy;
  j["detail"] = detail ? json_text::Json(*detail) : json_text::Json(nullptr);
  return j;
}

StageCheck unknown_check(const fs::path& stage, const fs::path& source, std::string message) {
  StageCheck c = blank(stage, source, "unknown");
  c.detail = std::move(message);
  return c;
}

StageCheck check_stage_report(const fs::path& stage, const fs::path& source) {
  std::error_code ec;
  (void)fs::status(stage, ec);
  // Settled before git is asked, so a stage that is not there is "absent" even when the source is
  // no repository.
  if (ec) return blank(stage, source, "absent");
  auto top = repo_root(source);
  if (!top) return unknown_check(stage, source, top.error());
  auto head = run_checked({"git", "rev-parse", "HEAD"}, *top);
  if (!head) return unknown_check(stage, source, head.error());
  auto listing = run_checked({"git", "ls-tree", "-r", "-z", "HEAD"}, *top);
  if (!listing) return unknown_check(stage, source, listing.error());

  std::vector<std::string> differing;
  std::vector<std::string> missing;
  // These point into `entries`, which is const and lives to the end of the function, so they stay
  // valid.
  std::vector<const TreeEntry*> present;
  bool marketplace_tracked = false;
  const auto entries = parse_tree(*listing);
  const int stage_fd = ::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& e : entries) {
    if (e.path == kStagedMarketplace) {
      marketplace_tracked = true;
      continue;
    }
    // An absolute path is refused before the lookup, because fstatat ignores the directory for one
    // and would examine a file outside the stage.
    if (e.path.empty() || e.path.front() == '/' || !regular_at(stage_fd, stage, e.path)) {
      missing.push_back(e.path);
    } else if (e.path.find('\n') != std::string::npos) {
      // One path a line is all hash-object reads: a line feed inside a path
      // would shift every later pairing, so such a file is never fed.
      differing.push_back(e.path);
    } else {
      present.push_back(&e);
    }
  }
  if (stage_fd >= 0) ::close(stage_fd);
  if (!present.empty()) {
    std::string input;
    for (const auto* e : present) {
      input += e->path;
      input += '\n';
    }
    // git flushes after every id unless told not to: one wake-up of this
    // reader per file otherwise.
    auto hashed = run_checked_stdin({"git", "hash-object", "--stdin-paths"}, stage, input, {{"GIT_FLUSH", "0"}});
    if (!hashed) return unknown_check(stage, source, hashed.error());
    size_t i = 0;
    std::string_view out = *hashed;
    size_t at = 0;
    while (i < present.size() && at <= out.size()) {
      size_t nl = out.find('\n', at);
      if (nl == std::string_view::npos) nl = out.size();
      // hash-object prints one id a line in the order the paths were fed, so line i belongs to
      // present[i]; anything that adds or drops an input line breaks this pairing.
      if (text::trim(out.substr(at, nl - at)) != present[i]->oid) differing.push_back(present[i]->path);
      ++i;
      at = nl + 1;
    }
  }
  if (marketplace_tracked) {
    const fs::path staged = stage / kStagedMarketplace;
    if (!regular_followed(staged)) {
      missing.emplace_back(kStagedMarketplace);
    } else {
      std::error_code read_ec;
      // Read from the working tree, not from HEAD, so an uncommitted marketplace edit does make
      // the stage stale, unlike an edit to another file.
      auto source_text = read_text(*top / kStagedMarketplace);
      if (!source_text)
        return unknown_check(stage, source, std::string(kStagedMarketplace) + ": " + std::strerror(errno));
      auto want = staged_marketplace_bytes(*source_text);
      // With no staged form to compare against, the result is "unknown" even if differing or
      // missing files were already found.
      if (!want) return unknown_check(stage, source, want.error());
      auto staged_text = read_text(staged);
      if (!staged_text)
        return unknown_check(stage, source, std::string(kStagedMarketplace) + ": " + std::strerror(errno));
      if (*staged_text != *want) differing.emplace_back(kStagedMarketplace);
    }
  }
  StageCheck c;
  c.status = differing.empty() && missing.empty() ? "fresh" : "stale";
  c.stage = paths::display_lossy(stage);
  c.source = paths::display_lossy(*top);
  c.source_head = *head;
  c.differing_count = differing.size();
  c.missing_count = missing.size();
  c.sample = differing;
  c.sample.insert(c.sample.end(), missing.begin(), missing.end());
  std::sort(c.sample.begin(), c.sample.end());
  // Cut only after the merge and sort, so the sample holds the first ten paths in byte order and
  // not the first ten found; the counts above keep the full totals.
  if (c.sample.size() > 10) c.sample.resize(10);
  c.remedy = "cd " + c.source + " && jiv config plugin install claude";
  return c;
}

std::string check_line(const StageCheck& c) {
  if (c.status == "fresh") return "plugin stage: fresh (source HEAD " + c.source_head.substr(0, 12) + ")";
  if (c.status == "stale")
    return "plugin stage: stale (" + std::to_string(c.differing_count) + " differing, " +
           std::to_string(c.missing_count) + " missing; e.g. " + (c.sample.empty() ? "?" : c.sample.front()) + ")";
  if (c.status == "absent") return "plugin stage: absent";
  return "plugin stage: unknown (" + c.detail.value_or("no detail") + ")";
}

// The line is built whole before stdout is touched, so a record that cannot be serialized leaves
// stdout empty and puts the message on stderr.
void print_check(const StageCheck& c, bool json) {
  std::string line;
  if (json) {
    try {
      line = c.to_json().dump();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "plugin-install --check: serialization error: %s\n", e.what());
      return;
    }
  } else {
    line = check_line(c);
  }
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace jiv::plugin_install
