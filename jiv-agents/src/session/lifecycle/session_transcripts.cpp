/*
 * Finds the transcript file of a session, by probing each Claude project directory for a file
 * named after the id, or by looking the id up in an index of Codex rollouts. Both the directory
 * list and the index are filled on first use and then kept in the SessionTranscripts object, so
 * files or directories added later may stay unseen by it. session_transcript uses a new object for
 * each call instead.
 */
#include "session/lifecycle/session_transcripts.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "drivers/claude/claude_drive.h"
#include "drivers/codex/codex_store.h"
#include "registry/identity/identity.h"

namespace jiv::context_run {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values other than
// EOF.
std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Session id to its newest rollout: the listing comes newest first, so the
// first file of an id is kept.
std::map<std::string, std::filesystem::path> codex_index() {
  std::map<std::string, std::filesystem::path> index;
  for (const auto& f : codex_store::codex_sessions(std::nullopt, 0))
    index.try_emplace(ascii_lower(f.session_id), f.path);
  return index;
}

}  // namespace

const std::vector<std::filesystem::path>& SessionTranscripts::claude_projects() {
  // The directory is listed once per cache.
  if (!claude_projects_) {
    // Set before listing, so a missing or unreadable directory leaves an empty list that is kept
    // and not tried again.
    claude_projects_.emplace();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(claude_drive::claude_projects_dir(), ec), end; !ec && it != end;
         it.increment(ec))
      claude_projects_->push_back(it->path());
  }
  return *claude_projects_;
}

std::optional<std::filesystem::path> SessionTranscripts::find(const std::string& session_id,
                                                              const std::string& harness) {
  if (harness == "claude") {
    // As the Claude driver finds one: the first project directory, in listing
    // order, that holds `{session}.jsonl`.
    if (!identity::is_uuid_shaped(session_id)) return std::nullopt;
    for (const auto& dir : claude_projects()) {
      auto candidate = dir / (session_id + ".jsonl");
      std::error_code ec;
      // status follows symlinks, so a link to a missing target does not count as found.
      if (std::filesystem::exists(std::filesystem::status(candidate, ec))) return candidate;
    }
    return std::nullopt;
  }
  if (harness != "codex") return std::nullopt;
  if (!codex_) codex_ = codex_index();
  auto it = codex_->find(ascii_lower(session_id));
  if (it == codex_->end()) return std::nullopt;
  return it->second;
}

std::optional<OpenedTranscript> SessionTranscripts::open(const std::string& session_id, const std::string& harness) {
  auto open_at = [](const std::filesystem::path& p) { return os_fd::Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); };
  if (harness == "claude") {
    if (!identity::is_uuid_shaped(session_id)) return std::nullopt;
    for (const auto& dir : claude_projects()) {
      auto candidate = dir / (session_id + ".jsonl");
      os_fd::Fd fd = open_at(candidate);
      if (fd.ok()) return OpenedTranscript{std::move(candidate), std::move(fd)};
      // ENOTDIR arises when an entry of the projects directory is a plain file; the search goes on
      // with the next one.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      // Not opened for another reason: whether it is there is `find`'s answer.
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::status(candidate, ec)))
        return OpenedTranscript{std::move(candidate), os_fd::Fd()};
    }
    return std::nullopt;
  }
  auto path = find(session_id, harness);
  if (!path) return std::nullopt;
  os_fd::Fd fd = open_at(*path);
  // A failed open still returns the path, with a descriptor that is not open.
  return OpenedTranscript{std::move(*path), std::move(fd)};
}

std::optional<std::filesystem::path> session_transcript(const std::string& session_id, const std::string& harness) {
  return SessionTranscripts{}.find(session_id, harness);
}

}  // namespace jiv::context_run
