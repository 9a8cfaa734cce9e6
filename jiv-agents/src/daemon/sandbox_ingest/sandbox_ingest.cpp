/*
 * Turns refusal messages found in Codex session transcripts into journal events, paced by a stamp
 * file. `run_arm` passes the wall clock and the process-wide skip memory to `sandbox_ingest`,
 * which checks the stamp, then the pause, and then reads each listed transcript from its saved
 * byte cursor. `read_chunk` hands over whole lines, `scan_transcript` groups their refusals into
 * buckets, and each bucket becomes one event. Events go out first, then the cursors are saved,
 * then the stamp, so a process that dies midway reports lines again instead of skipping them.
 */
#include "daemon/sandbox_ingest/sandbox_ingest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "daemon/context/context.h"
#include "daemon/sandbox_ingest/internal/process_state.h"
#include "drivers/codex/codex_store.h"
#include "journal/events/events.h"
#include "loops/pause/pause_state.h"
#include "os/atomic_file/atomic_file.h"

namespace jiv::daemon::sandbox_ingest {

namespace internal {

// C++ makes the first construction thread-safe, but later use through the reference takes no lock,
// so two runs must not overlap.
SkipMemory& daemon_skip_memory() {
  static SkipMemory memory;
  return memory;
}

}  // namespace internal

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// `name` goes into the events; `text` is matched byte for byte, case included.
struct Rule {
  const char* name;
  std::string_view text;
};
// Searched in this order: the order decides the order of the buckets.
constexpr Rule kRules[] = {
    {"readonly_database", "readonly database"},
    {"operation_not_permitted", "Operation not permitted"},
    {"read_only_file_system", "Read-only file system"},
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The first match wins, so the order of the tests matters: `/r/.git/index.lock` is `git_write`,
// not `claim_lock`. A readonly database is classed by its rule alone, whatever the path.
std::string class_of(std::string_view rule, std::string_view path) {
  if (rule == "readonly_database") return "readonly_db";
  // The suffix tests look only at paths of five bytes or more.
  const bool long_enough = path.size() >= 5;
  if (path.find("/.git/") != std::string_view::npos || (long_enough && ends_with(path, "/.git"))) return "git_write";
  if (long_enough && ends_with(path, ".lock")) return "claim_lock";
  if (path.find("/.codex/") != std::string_view::npos) return "home_config";
  if (!path.empty()) return "other";
  // Reached only with an empty path, when no path stood before the message.
  return "daemon_io";
}

// A space is not a path character, so a path that holds one is cut to its last piece: `/a b/c`
// yields `b/c`.
bool path_char(char32_t cp) {
  return cp == '-' || cp == '.' || cp == '/' || cp == '_' || cp == '~' || text::is_alphanumeric(cp);
}

/// The start of the UTF-8 sequence that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // `end` must be above 0, or this wraps. Stepping back over continuation bytes stops at four
  // bytes, the longest UTF-8 sequence.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

/// The tool output a transcript line carries, if it carries one.
std::optional<std::string> tool_output(const Json& line) {
  // The key is checked first because `operator[]` on a const JSON object needs the key to exist.
  if (!line.is_object() || !line.contains("payload") || !line["payload"].is_object()) return std::nullopt;
  const auto type = line.find("type");
  if (type == line.end() || !type->is_string()) return std::nullopt;
  const Json& payload = line["payload"];
  const auto ptype = payload.find("type");
  if (ptype == payload.end() || !ptype->is_string()) return std::nullopt;
  if (*type == "response_item" && (*ptype == "function_call_output" || *ptype == "custom_tool_call_output")) {
    const auto out = payload.find("output");
    if (out != payload.end() && out->is_string()) return out->get<std::string>();
  } else if (*type == "event_msg" && *ptype == "item_completed") {
    // This shape nests the output one level deeper, under `payload.item`.
    const auto item = payload.find("item");
    if (item != payload.end() && item->is_object()) {
      const auto out = item->find("output");
      if (out != item->end() && out->is_string()) return out->get<std::string>();
    }
  }
  return std::nullopt;
}

// A missing or unparsable stamp gives nullopt, which the caller takes as 0.
std::optional<std::int64_t> read_stamp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text::parse_decimal<std::int64_t>(text::trim(body), text::DecimalForm{true, true, false});
}

std::map<std::string, std::uint64_t> read_cursors(const fs::path& path) {
  std::map<std::string, std::uint64_t> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions off, broken JSON comes back as a discarded value, fails the object test and
  // leaves the map empty; every transcript then starts at byte 0.
  const Json doc = Json::parse(body, nullptr, false);
  if (!doc.is_object()) return out;
  for (const auto& [key, value] : doc.items())
    if (value.is_number_unsigned()) out[key] = value.get<std::uint64_t>();
  return out;
}

/// The complete lines of the transcript from `cursor` on, at most one chunk:
/// the bytes kept, or none when it cannot be opened, measured or read.
struct Chunk {
  // Stays true when a later read fails; `kept` is then empty and the cursor does not move.
  bool readable = false;
  std::string kept;
};
Chunk read_chunk(const fs::path& path, std::uint64_t cursor) {
  Chunk chunk;
  // `O_NOFOLLOW` makes the open fail when the last path component is a symlink.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return chunk;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return chunk;
  }
  chunk.readable = true;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // Also keeps `length - cursor` from wrapping below zero.
  if (cursor < length) {
    const std::uint64_t n = std::min(length - cursor, kChunkBytes);
    std::string buf(n, '\0');
    std::uint64_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(cursor + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        // Drops what was already read, so the next run retries the same range.
        got = 0;
        break;
      }
      // The file shrank after `fstat`; the bytes that did arrive are still used.
      if (r == 0) break;
      got += static_cast<std::uint64_t>(r);
    }
    buf.resize(got);
    // A line still being written waits for its newline.
    const auto nl = buf.rfind('\n');
    // With cursor 100 and the bytes `ab\ncd`, three bytes are kept and the next run starts at 103.
    if (nl != std::string::npos) chunk.kept = buf.substr(0, nl + 1);
  }
  ::close(fd);
  return chunk;
}

const char* pause_reason(const loops_pause::DispatchPause& pause) {
  switch (pause.kind) {
    case loops_pause::DispatchPause::Kind::LoopsPaused:
      return "loops_paused";
    case loops_pause::DispatchPause::Kind::FleetStop:
      return "fleet_stop";
    default:
      return "fleet_stop_unavailable";
  }
}

}  // namespace

// Walks backwards from the message to the path before it. In `touch: /r/a.txt: Operation not
// permitted` the message starts at 17, trimming moves `end` to 15, and the walk stops at the space
// before 7, giving `/r/a.txt`.
std::string refused_path_around(std::string_view output, std::size_t at) {
  std::size_t end = std::min(at, output.size());
  while (end > 0 && (output[end - 1] == ' ' || output[end - 1] == '`' || output[end - 1] == '"' ||
                     output[end - 1] == ':'))
    --end;
  std::size_t start = end;
  while (start > 0) {
    const std::size_t prev = previous_start(output, start);
    const auto cp = text::decode_lenient(output, prev);
    // The length test rejects stray continuation bytes: the decoded character must end exactly
    // where the run begins.
    if (!cp.valid || prev + cp.len != start || !path_char(cp.cp)) break;
    start = prev;
  }
  const std::string_view run = output.substr(start, end - start);
  // A run without a slash is taken for an ordinary word, not a path.
  return run.find('/') == std::string_view::npos ? std::string() : std::string(run);
}

// Buckets are keyed by rule and path and stay in first-seen order. The class follows from those
// two, so it is not compared.
std::vector<ScanHit> scan_transcript(std::string_view text) {
  std::vector<ScanHit> hits;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Moved on before any `continue`, so a skipped line cannot stall the loop.
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const Json row = Json::parse(line, nullptr, false);
    if (row.is_discarded()) continue;
    const auto output = tool_output(row);
    if (!output) continue;
    for (const auto& rule : kRules) {
      std::size_t from = 0;
      for (;;) {
        const auto found = output->find(rule.text, from);
        if (found == std::string::npos) break;
        // Resuming after the match lets one output count several times.
        from = found + rule.text.size();
        std::string path = refused_path_around(*output, found);
        auto same = std::find_if(hits.begin(), hits.end(), [&](const ScanHit& h) {
          return h.bucket.rule == rule.name && h.bucket.path == path;
        });
        if (same == hits.end()) {
          // Must come before the path is moved into the bucket.
          std::string klass = class_of(rule.name, path);
          hits.push_back(ScanHit{DenialBucket{std::move(path), std::move(klass), rule.name}, 1});
        } else {
          ++same->hits;
        }
      }
    }
  }
  return hits;
}

// Returns the number of denial events issued, and 0 when the run is not due or dispatch is paused.
std::uint64_t sandbox_ingest(const fs::path& agents_home, const events::EventEmitter& emitter, std::int64_t now,
                             SkipMemory& memory, const std::optional<fs::path>& sessions) {
  const fs::path stamp_path = agents_home / "sandbox-ingest.stamp";
  const fs::path state_path = agents_home / "sandbox-ingest-state.json";
  const std::int64_t last = read_stamp(stamp_path).value_or(0);
  std::int64_t since = 0;
  // On overflow the gap saturates by sign: a negative `last` means a huge gap, so the run is due;
  // otherwise `now` lies far before `last` and it is not.
  if (__builtin_sub_overflow(now, last, &since)) since = last < 0 ? INT64_MAX : INT64_MIN;
  if (since < kPeriodSecs) return 0;

  const auto pause = loops_pause::dispatch_pause();
  if (pause.kind != loops_pause::DispatchPause::Kind::Clear) {
    // One skipped event an hour of pause, not one every tick; the stamp stays
    // unwritten so the run happens as soon as the pause ends.
    if (!memory.last_skip || now - *memory.last_skip >= kPeriodSecs) {
      memory.last_skip = now;
      (void)emitter.emit("sandbox_ingest", Json{{"outcome", "skipped"}, {"reason", pause_reason(pause)}});
    }
    return 0;
  }

  auto cursors = read_cursors(state_path);
  auto listing = codex_store::codex_sessions(sessions, kWindowDays);
  // Transcripts cut off here keep their old cursors, since the loaded map is written back whole.
  if (listing.size() > kMaxTranscripts) listing.resize(kMaxTranscripts);
  std::uint64_t files = 0, denials = 0, rows = 0;
  for (const auto& t : listing) {
    const std::string shown = t.path.string();
    std::uint64_t cursor = cursors.count(shown) ? cursors[shown] : 0;
    // A file smaller than its cursor was replaced: read it from its start.
    if (t.size < cursor) cursor = 0;
    const Chunk chunk = read_chunk(t.path, cursor);
    if (chunk.readable && !chunk.kept.empty()) {
      for (const auto& hit : scan_transcript(text::utf8_lossy(chunk.kept))) {
        Json data;
        data["harness"] = "codex";
        data["session_id"] = t.session_id;
        data["class"] = hit.bucket.klass;
        data["rule"] = hit.bucket.rule;
        data["path"] = hit.bucket.path;
        data["hits"] = hit.hits;
        data["transcript"] = shown;
        (void)emitter.emit("sandbox_denial", data);
        // `denials` sums matches while `rows` counts events: buckets of 3 and 1 hits give 4 and 2.
        denials += hit.hits;
        ++rows;
      }
      // Advances by the raw bytes, not the `utf8_lossy` text, whose length can differ once invalid
      // bytes are replaced.
      cursor += chunk.kept.size();
    }
    // An unreadable transcript keeps its cursor and still counts as scanned.
    cursors[shown] = cursor;
    ++files;
  }
  (void)emitter.emit("sandbox_ingest",
                     Json{{"outcome", "ok"}, {"files_scanned", files}, {"denials", denials}, {"rows", rows}});
  // The `replace` handler keeps `dump` from throwing on a path that is not valid UTF-8.
  Json map = Json::object();
  for (const auto& [path, offset] : cursors) map[path] = offset;
  (void)atomic_file::write_file_atomic(state_path, map.dump(-1, ' ', false, Json::error_handler_t::replace));
  (void)atomic_file::write_file_atomic(stamp_path, std::to_string(now));
  return rows;
}

void run_arm(const daemon::Ctx& ctx) {
  const events::EventEmitter emitter(ctx.emitter.journal, ctx.emitter.source);
  // Wall-clock seconds, because the stamp outlives the process and a steady clock has no meaning
  // across reboots.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  (void)sandbox_ingest(ctx.home.path(), emitter, now, internal::daemon_skip_memory());
}

}  // namespace jiv::daemon::sandbox_ingest
