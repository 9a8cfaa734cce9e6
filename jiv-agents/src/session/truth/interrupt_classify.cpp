/*
 * Turns transcript text, one JSON record per line, into a flat list of tool uses, tool results and
 * placeholders, then pairs uses with results by id to tell which calls were never answered.
 * Parsing is lenient and feeds both the verdict and the trailing-call lookup; reading from disk
 * puts a strict pass in front, so a file with a broken line yields an error instead of a list.
 * Locating a transcript is a separate step that goes by folder name and modification time, without
 * reading file contents. Nothing is kept between calls.
 */
#include "session/truth/interrupt_classify.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::interrupt_classify {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {
// Transcripts of long sessions grow large; the reader still takes them whole.
constexpr std::size_t kTranscriptCap = std::size_t{1} << 30;

// Calls `f` for every piece between newlines, the one after the last newline included: "a\n" gives
// "a" and then "", and an empty text gives one empty line. A '\r' is dropped only in front of a
// newline, so an unterminated last line keeps its own.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}
}  // namespace

std::vector<TranscriptEntry> parse_transcript_entries(std::string_view line) {
  std::vector<TranscriptEntry> out;
  // With exceptions switched off, bad JSON comes back as a discarded value, which ends up as a
  // single `Other`.
  json v = json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return {Other{}};
  auto m = v.find("message");
  if (m == v.end() || !m->is_object()) return {Other{}};
  auto c = m->find("content");
  if (c == m->end() || !c->is_array()) return {Other{}};
  std::optional<std::string> ts;
  if (auto t = v.find("timestamp"); t != v.end() && t->is_string()) ts = t->get<std::string>();
  // Blocks of one record keep their order, and a block with a missing or wrongly typed field is
  // skipped without affecting its neighbours.
  for (const auto& b : *c) {
    if (!b.is_object()) continue;
    auto type = b.find("type");
    if (type == b.end() || !type->is_string()) continue;
    if (*type == "tool_result") {
      auto id = b.find("tool_use_id");
      if (id != b.end() && id->is_string()) out.emplace_back(ToolResult{id->get<std::string>()});
    } else if (*type == "tool_use") {
      auto id = b.find("id");
      auto name = b.find("name");
      if (id != b.end() && id->is_string() && name != b.end() && name->is_string())
        out.emplace_back(ToolUse{id->get<std::string>(), name->get<std::string>(), ts});
    }
  }
  if (out.empty()) out.emplace_back(Other{});
  return out;
}

std::vector<TranscriptEntry> entries_of_text(std::string_view text) {
  std::vector<TranscriptEntry> out;
  for_each_line(text, [&](std::string_view line) {
    auto e = parse_transcript_entries(line);
    out.insert(out.end(), std::make_move_iterator(e.begin()), std::make_move_iterator(e.end()));
  });
  return out;
}

Result<std::vector<TranscriptEntry>, TranscriptError> read_transcript(const fs::path& path) {
  auto text = safe_read::read_regular(path, kTranscriptCap);
  if (!text) return Err(TranscriptError{text.error().message()});
  if (text::trim(*text).empty()) return Err(TranscriptError{"empty transcript"});
  std::optional<std::string> bad;
  // Blank lines pass this check. `for_each_line` cannot be stopped early, so once `bad` is set the
  // remaining lines are passed over and the first failure is the one reported.
  for_each_line(*text, [&](std::string_view line) {
    if (bad || text::trim(line).empty()) return;
    try {
      json parsed = json::parse(line);
      (void)parsed;
    } catch (const json::parse_error& e) {
      bad = e.what();
    }
  });
  if (bad) return Err(TranscriptError{"malformed transcript line: " + *bad});
  return entries_of_text(*text);
}

std::vector<OpenCall> open_calls(const std::vector<TranscriptEntry>& entries) {
  std::vector<OpenCall> open;
  for (const auto& e : entries) {
    if (const auto* u = std::get_if<ToolUse>(&e)) {
      open.push_back({u->id, u->name, u->timestamp});
    } else if (const auto* r = std::get_if<ToolResult>(&e)) {
      // A result closes just the oldest open call with its id: uses a, a and one result a leave
      // the second use open. A result that matches nothing, or comes before its use, changes
      // nothing.
      for (auto it = open.begin(); it != open.end(); ++it) {
        if (it->id == r->tool_use_id) {
          open.erase(it);
          break;
        }
      }
    }
  }
  return open;
}

InterruptVerdict classify_interrupted(const std::vector<TranscriptEntry>& entries) {
  auto open = open_calls(entries);
  if (open.empty()) return {InterruptVerdict::Kind::NothingInFlight, {}};
  if (open.size() == 1) return {InterruptVerdict::Kind::Classified, open.front().name};
  return {InterruptVerdict::Kind::Unresolved, {}};
}

std::optional<OpenCall> trailing_open_call(std::string_view text) {
  auto entries = entries_of_text(text);
  const ToolUse* last = nullptr;
  for (const auto& e : entries)
    if (const auto* u = std::get_if<ToolUse>(&e)) last = u;
  // If the last use was answered the answer is none, even when an earlier call is still open.
  if (!last) return std::nullopt;
  for (auto& c : open_calls(entries))
    if (c.id == last->id) return c;
  return std::nullopt;
}

std::string project_folder_name(const fs::path& cwd) {
  std::string name = text::utf8_lossy(cwd.string());
  // Different directories can share a folder name: "/w/my.repo" and "/w/my/repo" both give
  // "-w-my-repo".
  for (char& ch : name)
    if (ch == '/' || ch == '.') ch = '-';
  return name;
}

std::optional<fs::path> discover_transcript_in(const fs::path& cwd, const fs::path& projects,
                                               std::chrono::system_clock::time_point start,
                                               std::chrono::system_clock::time_point end) {
  using namespace std::chrono;
  const fs::path folder = projects / project_folder_name(cwd);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  const auto epoch = system_clock::time_point{};
  if (start < epoch || end < epoch) return std::nullopt;
  // Nanosecond counts from the epoch, moved out by one second. A start 0.4 s after the epoch gives
  // -600,000,000 and is raised to 0.
  const long long lo_raw = duration_cast<nanoseconds>(start - epoch).count() - 1'000'000'000LL;
  const long long lo = lo_raw < 0 ? 0 : lo_raw;
  const long long hi = duration_cast<nanoseconds>(end - epoch).count() + 1'000'000'000LL;
  std::optional<fs::path> kept;
  int count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (p.extension() != ".jsonl") continue;
    std::error_code mec;
    auto mt = fs::last_write_time(p, mec);
    // A file whose time cannot be read is not counted as a candidate.
    if (mec) continue;
    // The file clock may count from another epoch than the system clock, so convert before
    // comparing.
    const auto sys = file_clock::to_sys(mt);
    const long long ns = duration_cast<nanoseconds>(sys - epoch).count();
    if (ns >= lo && ns <= hi) {
      kept = p;
      ++count;
    }
  }
  // `kept` holds whichever match came last in directory order, so it means something only when it
  // was the sole one.
  if (count != 1) return std::nullopt;
  return kept;
}

}  // namespace jiv::interrupt_classify
