/*
 * Rewrites single fields in the front matter of a team's manifest, the block between two ---
 * lines, and rebuilds the rest around them. set_manifest_fields checks its input, takes a lock
 * beside the manifest, and only then reads, edits in memory and replaces the file, so two writers
 * that go through this lock cannot lose each other's fields. set_manifest_shape validates one word
 * and passes it on as a field. Errors come back as text, and the checks all run before the
 * manifest is replaced.
 */
#include <sys/stat.h>

#include <map>

#include "base/text/text.h"
#include "lead/termination/lead_termination.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"
#include "teams/lead_state/lead_state.h"

namespace jiv::lead_state {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kManifestCap = std::size_t{16} << 20;

// The manifest's lines, a carriage return before each line feed dropped.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  // A final line feed yields no extra empty line: "a\nb\n" and "a\nb" both give a and b. The
  // rebuilt text therefore ends in a line feed either way.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string key_of(const std::string& line) {
  // Cuts at the first colon, so "term: span:1h" has the key term; a line without a colon is its
  // own key.
  auto colon = line.find(':');
  return std::string(text::trim(colon == std::string::npos ? line : line.substr(0, colon)));
}

bool fence(const std::string& line) { return text::trim(line) == "---"; }

}  // namespace

fs::path manifest_lock_path(const fs::path& manifest) {
  fs::path lock = manifest;
  // Appending to the file name gives b.md.lock beside b.md; the / operator would add a path
  // component instead.
  lock += ".lock";
  return lock;
}

Result<void, std::string> set_manifest_fields(const fs::path& space, std::string_view scope,
                                              const std::vector<std::pair<std::string, std::string>>& fields,
                                              const std::optional<std::string>& expected_session,
                                              std::chrono::milliseconds lock_wait) {
  // Runs before any file is touched. A newline would spill the rest of the value onto a line of
  // its own, to be read later as another field or as the closing fence.
  for (const auto& [k, v] : fields)
    if (v.find('\n') != std::string::npos)
      return tl::make_unexpected("refusing to write " + text::debug_quoted(k) +
                                 ": its value contains a newline, which the hand-rolled frontmatter cannot quote "
                                 "safely.");
  auto path = manifest_path(space, scope);
  if (!path) return tl::make_unexpected(path.error());
  const fs::path& md = *path;
  std::error_code ec;
  // Comes before the directory and the lock are created, so a mistyped scope leaves nothing on
  // disk.
  if (!fs::is_regular_file(md, ec))
    return tl::make_unexpected("no manifest at " + md.string() +
                               "; declare a field only on a team you have armed with `jiv agents org init --scope`.");
  const fs::path lock_path = manifest_lock_path(md);
  fs::create_directories(lock_path.parent_path(), ec);
  if (ec) return tl::make_unexpected("cannot create " + lock_path.parent_path().string() + ": " + ec.message());
  // A writer that keeps the lock past the wait is stuck, not busy: failing names
  // the lock instead of hanging the hook or verb behind it.
  auto lock = file_lock::lock_exclusive(lock_path, lock_wait);
  if (!lock) return tl::make_unexpected("cannot take the manifest lock: " + lock.error().message());

  // Read under the lock: text read earlier could miss another writer's change and then overwrite
  // it.
  auto text_in = safe_read::read_regular(md, kManifestCap);
  if (!text_in) return tl::make_unexpected("cannot read " + md.string() + ": " + text_in.error().reason);
  if (!text::valid_utf8(*text_in)) return tl::make_unexpected("manifest unreadable: " + md.string());
  auto parsed = lead_termination::parse_lead_manifest(*text_in);
  if (!parsed) return tl::make_unexpected("manifest unreadable: " + md.string());
  // Refuses only when both sides name a session and the two differ; a manifest that names none yet
  // accepts any expected session.
  if (expected_session && !parsed->harness_session_id.empty() && parsed->harness_session_id != *expected_session)
    return tl::make_unexpected("refusing to rewrite " + text::debug_quoted(text::trim(scope)) +
                               ": the manifest names session " + parsed->harness_session_id + ", not " +
                               *expected_session + ". Re-read with `jiv agents org` before touching anything.");

  auto lines = lines_of(*text_in);
  // Only the front matter holds fields: a body line that happens to start with a
  // key (a `term:` in the notes) is text, not the field.
  size_t open = 0;
  while (open < lines.size() && !fence(lines[open])) ++open;
  size_t close = open + 1;
  while (close < lines.size() && !fence(lines[close])) ++close;
  std::map<std::string, std::string> lookup;
  // A repeated key keeps its last value: b=1, a=1, b=2 leaves a=1 and b=2.
  for (const auto& [k, v] : fields) lookup[k] = v;
  for (size_t i = open + 1; i < close && i < lines.size(); ++i) {
    auto it = lookup.find(key_of(lines[i]));
    if (it == lookup.end()) continue;
    lines[i] = it->first + ": " + it->second;
    // Erasing limits the edit to the first matching line: setting term to 2 over "term: 1" and
    // "term: 3" gives "term: 2" and "term: 3". Keys still in the map after the loop have no line
    // yet.
    lookup.erase(it);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i] + "\n";
    if (i != open) continue;
    // Still-missing fields go in the caller's order, right after the opening line.
    for (const auto& [k, v] : fields)
      if (auto it = lookup.find(k); it != lookup.end()) {
        out += k + ": " + it->second + "\n";
        // Erased once written, so a key the caller repeats is inserted a single time.
        lookup.erase(it);
      }
  }
  struct stat st {};
  // The replacement is given the old file's permission bits explicitly; 0644 applies when stat
  // fails.
  const mode_t mode = ::stat(md.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (auto w = atomic_file::write_file_atomic(md, out, mode); !w)
    return tl::make_unexpected("cannot replace " + md.string() + ": " + w.error().message());
  return {};
}

Result<std::string, std::string> set_manifest_shape(const fs::path& space, std::string_view scope,
                                                    std::string_view shape,
                                                    const std::optional<std::string>& expected_session) {
  if (shape != "pass" && shape != "org" && shape != "team")
    return tl::make_unexpected("shape must be pass or org, got " + text::debug_quoted(shape));
  JIV_TRY(set_manifest_fields(space, scope, {{"shape", std::string(shape)}}, expected_session));
  return std::string(shape);
}

}  // namespace jiv::lead_state
