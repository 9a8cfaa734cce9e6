/*
 * Lists, filters and reads recorded agent sessions behind the TranscriptSource interface. The
 * Claude and Codex listings drop sessions recorded outside the wanted working directories and
 * yield SessionFile records; a record goes to read for its text, and that text to turns and
 * tool_uses. The line_ variants serve a caller that already holds the parsed row, and must give
 * what the text readers give for that line. A directory or file that cannot be examined is left
 * out of a listing, and a text that cannot be read comes back empty.
 */
#include "evidence/sources/sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <type_traits>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/claude/claude_ask.h"
#include "drivers/claude/claude_rows.h"
#include "drivers/codex/codex_store.h"
#include "os/safe_read/safe_read.h"

namespace jiv::transcript_source {

namespace fs = std::filesystem;

namespace {

// A transcript is read whole for the readers that want it all; past this size
// it is taken as unreadable rather than held in memory.
constexpr std::size_t kReadCap = std::size_t{1} << 30;

// No list means no filter, while an empty list keeps nothing, as any_of over no elements is false.
// Under a filter, a session without a recorded directory is dropped.
bool kept_by(const std::optional<std::vector<fs::path>>& cwds, const std::optional<std::string>& cwd) {
  if (!cwds) return true;
  if (!cwd) return false;
  return std::any_of(cwds->begin(), cwds->end(), [&](const fs::path& d) { return starts_with_dir(*cwd, d); });
}

// Gives an empty string for a name that is not valid UTF-8, so that slugs are compared with
// well-formed text only.
std::string utf8_name(const fs::path& p) {
  std::string s = p.string();
  return text::valid_utf8(s) ? s : std::string();
}

// Each line holding `needle` (before it is parsed at all), parsed and handed to `count`.
template <class F>
std::uint64_t count_lines(std::string_view text, std::string_view needle, F&& count) {
  std::uint64_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // The last line may lack its newline. Taking the end of the text as the break still counts it,
    // and pos then lands past the end and stops the loop.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.find(needle) == std::string_view::npos) continue;
    auto row = json_text::parse(line);
    if (row && row->is_object()) n += count(*row);
  }
  return n;
}

}  // namespace

void sort_sessions(std::vector<SessionFile>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const SessionFile& a, const SessionFile& b) { return a.mtime > b.mtime; });
}

bool starts_with_dir(const fs::path& p, const fs::path& base) {
  auto pe = p.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    // A trailing slash adds an empty last component: "/w/app/" ends in "app" and "". Skipping
    // blanks on both sides lets it match "/w/app".
    if (b->empty()) continue;
    while (pe != p.end() && pe->empty()) ++pe;
    if (pe == p.end() || *pe != *b) return false;
    ++pe;
  }
  // Reached once every component of the base has matched; an empty base has none and so takes in
  // any path.
  return true;
}

std::string TranscriptSource::read(const SessionFile& session) const {
  auto text = safe_read::read_regular(session.path, kReadCap);
  // Invalid UTF-8 rejects the whole text, and the caller cannot tell that from an empty
  // transcript.
  if (!text || !text::valid_utf8(*text)) return {};
  return std::move(*text);
}

std::vector<fs::path> ClaudeSource::session_dirs() const {
  std::optional<std::vector<std::string>> slugs;
  if (cwds_) {
    // The set drops repeated slugs, since each one is tried against each directory name below.
    std::set<std::string> unique;
    for (const auto& d : *cwds_) unique.insert(claude_ask::claude_cwd_slug(d.string()));
    slugs.emplace(unique.begin(), unique.end());
  }
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(projects_root_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code, because the loop stops on ec: an entry that cannot be examined is
    // skipped without ending the walk.
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    if (slugs) {
      const std::string name = utf8_name(it->path().filename());
      bool hit = std::any_of(slugs->begin(), slugs->end(), [&](const std::string& s) {
        // A subdirectory's slug is its parent's slug, a dash and more, so longer names match too.
        // The dash alone does not prove a subdirectory, which is why sessions_at checks each file
        // again. The size test keeps name[s.size()] in range.
        return name == s || (s.size() < name.size() && name.starts_with(s) && name[s.size()] == '-');
      });
      if (!hit) continue;
    }
    out.push_back(it->path());
  }
  // Directory iteration has no set order. Sorting fixes the order of the projects, which the
  // stable sort by time then keeps for ties.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<SessionFile> ClaudeSource::sessions(std::uint32_t days) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return sessions_at(days, now.count() >= 0 ? std::optional<std::int64_t>(now.count()) : std::nullopt);
}

// Tests run from cheap to costly: the extension, one stat, the age, and only then a look for the
// working directory in the transcript itself.
std::vector<SessionFile> ClaudeSource::sessions_at(std::uint32_t days, std::optional<std::int64_t> now) const {
  std::vector<std::string> slugs;
  if (cwds_)
    for (const auto& d : *cwds_) slugs.push_back(claude_ask::claude_cwd_slug(d.string()));
  std::vector<SessionFile> out;
  for (const auto& dir : session_dirs()) {
    const std::string dir_name = utf8_name(dir.filename());
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".jsonl") continue;
      std::string stem = p.stem().string();
      auto entry = file_entry(p, stem);
      if (!entry) continue;
      const std::uint64_t mtime = entry->mtime;
      if (days > 0 && now) {
        // A time in the future counts as age 0. With days = 1 the limit is 86400 seconds, and an
        // age of exactly 86400 is still kept.
        const std::int64_t age = std::max<std::int64_t>(0, *now - static_cast<std::int64_t>(mtime));
        if (age > static_cast<std::int64_t>(days) * 86400) continue;
      }
      if (cwds_) {
        // A recorded directory decides whenever there is one. Without it, only a directory name
        // equal to a slug will do, since a longer name may belong to another project.
        if (auto cwd = provenance::first_cwd_row(p)) {
          if (!kept_by(cwds_, cwd)) continue;
        } else if (std::find(slugs.begin(), slugs.end(), dir_name) == slugs.end()) {
          continue;
        }
      }
      // The stem was copied into the entry as its session id, so a stem that is not UTF-8 drops
      // the file.
      if (!text::valid_utf8(stem)) continue;
      out.push_back(std::move(*entry));
    }
  }
  sort_sessions(out);
  return out;
}

std::vector<Turn> ClaudeSource::turns(std::string_view text) const { return provenance::claude_shaped_turns(text); }

std::uint64_t ClaudeSource::tool_uses(std::string_view text) const { return claude_rows::tool_uses(text); }

std::vector<SessionFile> CodexSource::sessions(std::uint32_t days) const {
  std::vector<SessionFile> out;
  // The age limit and the order are those of codex_sessions; the loop only drops and relabels
  // entries.
  for (auto& f : codex_store::codex_sessions(sessions_root_, days)) {
    auto meta = provenance::rollout_meta(f.path);
    if (!kept_by(cwds_, meta.cwd)) continue;
    // An id in the rollout's own metadata wins over the one the listing gave.
    out.push_back({f.path, meta.session_id ? *meta.session_id : f.session_id, f.modified, f.size});
  }
  return out;
}

std::vector<Turn> CodexSource::turns(std::string_view text) const { return provenance::codex_shaped_turns(text); }

namespace {

std::uint64_t codex_row_tool_uses(const json_text::Json& row) {
  auto p = row.find("payload");
  if (p == row.end() || !p->is_object()) return 0;
  auto t = p->find("type");
  if (t == p->end() || !t->is_string()) return 0;
  const auto& s = t->get_ref<const std::string&>();
  // The needle that let the line through may sit in any of its strings, so the type is compared in
  // full here.
  return s == "function_call" || s == "custom_tool_call" ? 1 : 0;
}

// One line's turns as the turn readers take them: they pass over a line
// without the word "user" as a JSON string unparsed.
std::vector<Turn> row_turns(std::string_view line, const provenance::Row& row, bool codex) {
  if (!text::contains(line, "\"user\"") || !provenance::keeps_turn(row, codex)) return {};
  std::vector<Turn> out(1);
  out[0].ts = provenance::turn_ts_epoch(row);
  out[0].text = provenance::turn_text(row);
  out[0].row = row;
  return out;
}

}  // namespace

// The closing quote in the needle fits "function_call" and "custom_tool_call" but not
// "function_call_output", so output rows are not parsed on account of their type.
std::uint64_t CodexSource::tool_uses(std::string_view text) const { return count_lines(text, "_call\"", codex_row_tool_uses); }

std::vector<Turn> CodexSource::line_turns(std::string_view line, const provenance::Row& row) const {
  return row_turns(line, row, true);
}

std::uint64_t CodexSource::line_tool_uses(std::string_view line, const provenance::Row& row) const {
  // Makes the same needle and object checks as count_lines, which keeps this count equal to that
  // of tool_uses.
  return line.find("_call\"") != std::string_view::npos && row.is_object() ? codex_row_tool_uses(row) : 0;
}

std::vector<Turn> ClaudeSource::line_turns(std::string_view line, const provenance::Row& row) const {
  return row_turns(line, row, false);
}

std::uint64_t ClaudeSource::line_tool_uses(std::string_view line, const provenance::Row& row) const {
  return line.find("\"tool_use\"") != std::string_view::npos ? claude_rows::row_tool_uses(row) : 0;
}

// Fallback for sources without an override: the row is ignored and the line is read again as a
// text of one line.
std::vector<Turn> TranscriptSource::line_turns(std::string_view line, const provenance::Row&) const { return turns(line); }

std::uint64_t TranscriptSource::line_tool_uses(std::string_view line, const provenance::Row&) const {
  return tool_uses(line);
}

template <class Source>
std::vector<SessionFile> AdoptedSource<Source>::sessions(std::uint32_t days) const {
  std::vector<SessionFile> out;
  // The clamp comes before the cast, since a negative time would wrap to a huge value and look
  // like the newest session.
  for (auto& s : source_.sessions(days))
    out.push_back({s.path, s.session_id, s.mtime > 0 ? static_cast<std::uint64_t>(s.mtime) : 0, s.size});
  return out;
}

template <class Source>
std::string AdoptedSource<Source>::read(const SessionFile& session) const {
  // The two sources take their locator in different types, and if constexpr compiles only the call
  // that fits.
  if constexpr (std::is_same_v<Source, opencode_transcript::OpencodeSource>)
    return source_.read(session.path.string());
  else
    return source_.read(session.path);
}

// The members are defined here and the header declares these instantiations extern, so a newly
// adopted source needs a line in both places to link.
template class AdoptedSource<opencode_transcript::OpencodeSource>;
template class AdoptedSource<jivane_harness::source::JivaneSource>;

std::optional<SessionFile> file_entry(const fs::path& path, std::string session_id) {
  // One stat: a listing of thousands of transcripts pays for each.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
  // Only a regular file's st_size is taken as a byte count; anything else is recorded with 0.
  const std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  return SessionFile{path, std::move(session_id), mtime, size};
}

}  // namespace jiv::transcript_source
