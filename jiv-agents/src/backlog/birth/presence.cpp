/*
 * Decides whether the operator is at the keyboard for a birth, and finds the transcript of the
 * session that filed it. Presence goes from explicit variables to agent markers to the session's
 * identity, and the first rule that applies answers; the manifest in the working directory is
 * asked before the harness name. Transcript lookup hands Codex ids to the Codex store and scans
 * the project directories for Claude ones. An unreadable manifest or project directory counts as
 * no answer, not as an error.
 */
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "backlog/birth/birth_hook.h"
#include "backlog/birth/md_field.h"
#include "base/text/text.h"
#include "drivers/codex/codex_store.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/session_ambient.h"
#include "registry/self/self_identity.h"

namespace jiv::backlog::birth {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// A session manifest is a short document; a transcript line past this is no record.
constexpr std::size_t kManifestCap = safe_read::kMiB;
constexpr std::size_t kTranscriptLineCap = 16 * safe_read::kMiB;

std::string_view presence_trim(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

// A variable as text; set but not valid UTF-8 counts as unset.
std::optional<std::string> text_var(const char* name) {
  auto v = env::var(name);
  if (!v || !text::valid_utf8(*v)) return std::nullopt;
  return v;
}

// Changes ASCII letters only, so the bytes of other UTF-8 characters and the locale play no part.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether a transcript holds a conversation: some line is an object whose type
// is "user" or "assistant". Read line by line and stopped at the first one.
bool holds_conversation(const fs::path& file) {
  bool found = false;
  (void)safe_read::each_line(file, kTranscriptLineCap, [&](std::string_view line) {
    auto doc = json_text::parse(presence_trim(line));
    if (doc && doc->is_object()) {
      auto t = doc->find("type");
      if (t != doc->end() && t->is_string() && (*t == "user" || *t == "assistant")) found = true;
    }
    // Returning false ends the read at the first message; a line that does not parse merely moves
    // on to the next.
    return !found;
  });
  return found;
}

// None when stat fails, for instance because the file vanished after the listing; the caller
// passes over it.
std::optional<struct timespec> mtime_of(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

}  // namespace

std::string classify_presence() {
  if (auto forced = text_var("JIV_THINK_SPAWN_PRESENCE")) {
    const std::string v = lowered(presence_trim(*forced));
    if (v == "away" || v == "attended") return v;
  }
  // Only "1" counts here, not the other words truthy accepts.
  if (auto u = text_var("TARGET_UNATTENDED"); u && presence_trim(*u) == "1") return "away";
  const auto self_marker = text_var("JIV_AGENT_SELF");
  const auto bg = text_var("JIV_BG");
  // The markers are read differently: any non-blank JIV_AGENT_SELF counts, even "0", while JIV_BG
  // must be truthy.
  if ((self_marker && !presence_trim(*self_marker).empty()) || (bg && truthy(*bg))) {
    const auto substrate = text_var("JIV_AGENT_SUBSTRATE");
    if (!substrate || presence_trim(*substrate) != "pane") return "away";
  }
  auto self = spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::from_env());
  if (!self.session_id || self.session_id->empty()) return "away";
  if (auto attended = owned_manifest_attended(".", *self.session_id)) return *attended ? "attended" : "away";
  return self.harness == std::optional<std::string>("codex") || self.harness == std::optional<std::string>("claude")
             ? "attended"
             : "away";
}

std::optional<bool> owned_manifest_attended(const fs::path& dir, std::string_view session_id) {
  auto doc = safe_read::read_regular(dir / ".jiv" / "target-state.md", kManifestCap);
  if (!doc || !text::valid_utf8(*doc)) return std::nullopt;
  auto owner = scan_md_field(*doc, "claude_session_id");
  // Consulted only when the first field is missing; a claude_session_id naming another session is
  // not overruled by it.
  if (!owner) owner = scan_md_field(*doc, "claude_transcript_id");
  // A manifest of another session must not speak for this one.
  if (!owner || *owner != session_id) return std::nullopt;
  auto attended = scan_md_field(*doc, "attended");
  if (!attended) return std::nullopt;
  // A field that is present always decides: any value that is not truthy, even an empty one, means
  // not attended.
  return truthy(*attended);
}

std::pair<std::optional<fs::path>, bool> resolve_transcript(std::string_view harness, std::string_view session_id,
                                                            bool has_cwd) {
  std::optional<fs::path> found;
  // An empty id would be a prefix of every file name in the Claude scan.
  if (session_id.empty()) return {std::nullopt, false};
  if (harness == "codex")
    found = codex_store::codex_rollout_path(std::nullopt, std::string(session_id));
  else if (harness == "claude" && has_cwd)
    found = resolve_claude_transcript(session_id);
  return {found, found.has_value()};
}

std::optional<fs::path> resolve_claude_transcript(std::string_view session_id) {
  auto home = env::var("HOME");
  if (!home) return std::nullopt;
  const fs::path projects = fs::path(*home) / ".claude" / "projects";
  std::error_code ec;
  fs::directory_iterator top(projects, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> candidates;
  for (const auto& project : top) {
    std::error_code e;
    fs::directory_iterator inner(project.path(), e);
    // Skips plain files and directories that cannot be opened.
    if (e) continue;
    for (auto it = inner; it != fs::directory_iterator(); it.increment(e)) {
      if (e) break;
      const std::string name = text::utf8_lossy(it->path().filename().string());
      constexpr std::string_view kExt = ".jsonl";
      if (name.size() < kExt.size() || name.compare(name.size() - kExt.size(), kExt.size(), kExt) != 0) continue;
      const std::string_view stem = std::string_view(name).substr(0, name.size() - kExt.size());
      // A prefix match: "sess-1" also accepts "sess-1x.jsonl".
      if (stem.substr(0, session_id.size()) != session_id || stem.size() < session_id.size()) continue;
      if (stem.find('.') != std::string_view::npos) continue;
      // Only a regular file is a transcript; a FIFO or device named like one is never opened.
      std::error_code kind;
      if (!it->is_regular_file(kind)) continue;
      candidates.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting makes the first candidate, and ties below,
  // predictable.
  std::sort(candidates.begin(), candidates.end());
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return candidates[0];
  std::set<fs::path> names;
  for (const auto& c : candidates) names.insert(c.filename());
  // Different names mean the id is a prefix of several, so the first path is taken without reading
  // or dating any.
  if (names.size() > 1) return candidates[0];
  // One session's file copied into several projects: the newest copy that holds a conversation.
  std::vector<fs::path> kept;
  for (const auto& c : candidates)
    if (holds_conversation(c)) kept.push_back(c);
  // With no conversation in any copy, age alone decides among them all.
  if (kept.empty()) kept = candidates;
  std::optional<fs::path> best;
  struct timespec best_at {};
  for (const auto& c : kept) {
    auto at = mtime_of(c);
    if (!at) continue;
    // Strictly newer, down to nanoseconds, so equal times keep the earlier path.
    if (!best || at->tv_sec > best_at.tv_sec || (at->tv_sec == best_at.tv_sec && at->tv_nsec > best_at.tv_nsec)) {
      best = c;
      best_at = *at;
    }
  }
  return best;
}

}  // namespace jiv::backlog::birth
