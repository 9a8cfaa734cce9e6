// The file readers of a transcript's head: its working directory and a Codex
// rollout's session metadata.
#include <algorithm>

#include "base/text/text.h"
#include "evidence/provenance/turns.h"
#include "os/safe_read/safe_read.h"

namespace jiv::provenance {

namespace {

namespace fs = std::filesystem;

// A rollout's metadata is its first line; one longer than this is no metadata.
constexpr std::size_t kHeadCap = safe_read::kMiB;
// A transcript row longer than this (a huge tool result) is passed over as one
// that does not parse rather than held in memory.
constexpr std::size_t kRowCap = 64 * safe_read::kMiB;
constexpr std::size_t kFirstRead = safe_read::kLineBuffer;

enum class Step { next, stop };

// Hands `fn` each whole line of the first `cap` bytes of the regular file at
// `path`, in order; a last line without a line feed only when the file ends
// within the cap. The first read is small, since most answers lie in it.
template <class Fn>
void head_lines(const fs::path& path, std::size_t cap, Fn fn) {
  std::uint64_t offset = 0;
  std::size_t want = std::min(kFirstRead, cap);
  for (;;) {
    auto chunk = safe_read::read_regular_span(path, offset, want);
    if (!chunk) return;
    const std::string_view text(*chunk);
    const bool at_end = text.size() < want;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      if (nl == std::string_view::npos) {
        if (!at_end) break;
        nl = text.size();
      }
      std::string_view line = text.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (fn(line) == Step::stop) return;
      pos = nl + 1;
    }
    // A line the cap cuts lies past the head.
    if (at_end || offset + text.size() >= cap) return;
    offset += pos;
    want = cap - static_cast<std::size_t>(offset);
  }
}

const Row* member_of(const Row& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> string_of(const Row* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::optional<std::string> first_cwd_row(const fs::path& transcript) {
  // The rows are read one at a time to the first that names a directory: most
  // transcripts name it on their first rows, so the rest is never read.
  std::optional<std::string> found;
  (void)safe_read::each_line(transcript, kRowCap, [&](std::string_view line) {
    // A line that is not text ends the search, as an unreadable line does.
    if (!text::valid_utf8(line)) return false;
    Row row = Row::parse(line, nullptr, false);
    if (row.is_discarded()) return true;
    const Row* cwd = member_of(row, "cwd");
    if (cwd == nullptr)
      if (const Row* payload = member_of(row, "payload")) cwd = member_of(*payload, "cwd");
    // A cwd that is there but not text does not fall back to the payload's.
    found = string_of(cwd);
    return !found.has_value();
  });
  return found;
}

RolloutMeta rollout_meta(const fs::path& rollout) {
  RolloutMeta meta;
  head_lines(rollout, kHeadCap, [&](std::string_view line) {
    if (!text::valid_utf8(line)) return Step::stop;
    Row row = Row::parse(line, nullptr, false);
    const Row* payload = row.is_discarded() ? nullptr : member_of(row, "payload");
    if (payload != nullptr) {
      const Row* id = member_of(*payload, "session_id");
      meta.session_id = string_of(id != nullptr ? id : member_of(*payload, "id"));
      meta.cwd = string_of(member_of(*payload, "cwd"));
    }
    return Step::stop;
  });
  return meta;
}

std::string rollout_session_id(std::string_view stem) {
  // Rollout files are named rollout-{timestamp}-{uuid}: the session id is the
  // trailing UUID. A window that starts inside a character (or a name that is
  // not text there) is no id.
  if (stem.size() > 36) {
    auto tail = stem.substr(stem.size() - 36);
    if (std::count(tail.begin(), tail.end(), '-') == 4 && text::valid_utf8(tail)) return std::string(tail);
  }
  return std::string(stem);
}

}  // namespace jiv::provenance
