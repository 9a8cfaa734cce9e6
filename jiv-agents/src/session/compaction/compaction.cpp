#include "session/compaction/compaction.h"

#include <cerrno>
#include <chrono>
#include <ostream>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "feed/operator_turns/operator_turns.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"

namespace jiv::compaction {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// A boundary line is a few hundred bytes; a line past this is a tool result no
// scan here looks into, and is passed over without being held.
constexpr std::size_t kLineCap = 64 * safe_read::kMiB;

// No file name holds more than this many bytes.
constexpr std::size_t kNameMax = 255;

constexpr std::string_view kUsage =
    "usage: compaction mark --session <id> | status --harness <h> --session <id> [--transcript <path>] [--json] | "
    "operator-turns --session <id> --transcript <path> --capture-dir <dir> | ack --session <id> --turn <id> "
    "--outcome <o> [--why <w>] --capture-dir <dir>\n";

const std::string* string_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> epoch_of(std::string_view stamp) {
  auto t = time_text::parse_rfc3339(stamp);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

// Hands every boundary of the transcript that has a readable time to `fn`, in
// file order. The file is streamed, never loaded: transcripts reach gigabytes.
// Lines without either boundary word are never parsed. The error is the whole
// failure text "transcript unreadable: …"; a line that is not UTF-8 is one, as it
// would be to a reader of the file as text.
template <class Fn>
Result<void, std::string> each_boundary(const fs::path& transcript, Fn&& fn) {
  bool not_text = false;
  auto read = safe_read::each_line(transcript, kLineCap, [&](std::string_view line) {
    if (!text::valid_utf8(line)) {
      not_text = true;
      return false;
    }
    if (!text::contains(line, "compact_boundary") && !text::contains(line, "compacted")) return true;
    auto value = json_text::parse(line);
    if (!value) return true;
    auto ts = boundary_ts(*value);
    if (!ts) return true;
    if (auto epoch = epoch_of(*ts)) fn(*epoch, *ts);
    return true;
  });
  if (!read) return Err("transcript unreadable: " + read.error().reason);
  if (not_text) return Err(std::string("transcript unreadable: stream did not contain valid UTF-8"));
  return {};
}

Result<CompactionStamp, std::string> parse_stamp(std::string_view bytes) {
  std::string error;
  auto doc = json_text::parse(bytes, &error);
  if (!doc) return Err(error);
  if (!doc->is_object()) return Err(std::string("invalid type: expected struct CompactionStamp"));
  CompactionStamp s;
  for (const char* key : {"session", "since_epoch", "since", "marked_by"})
    if (!doc->contains(key)) return Err("missing field `" + std::string(key) + "`");
  auto text_of = [&](const char* key, std::string& into) -> Result<void, std::string> {
    const std::string* v = string_member(*doc, key);
    if (!v) return Err("invalid type for `" + std::string(key) + "`, expected a string");
    into = *v;
    return {};
  };
  JIV_TRY(text_of("session", s.session));
  auto epoch = json_text::i64_member(*doc, "since_epoch");
  if (!epoch) return Err(std::string("invalid type for `since_epoch`, expected i64"));
  s.since_epoch = *epoch;
  JIV_TRY(text_of("since", s.since));
  JIV_TRY(text_of("marked_by", s.marked_by));
  return s;
}

std::string rfc3339_secs(std::int64_t epoch) {
  return time_text::rfc3339_seconds(time_text::Clock::time_point(std::chrono::seconds(epoch)));
}

std::int64_t now_secs() {
  return std::chrono::floor<std::chrono::seconds>(time_text::now().time_since_epoch()).count();
}

}  // namespace

std::string state_json(const CompactionState& state) {
  Json j = Json::object();
  if (const auto* c = std::get_if<Compacting>(&state)) {
    j["state"] = "Compacting";
    j["since_epoch"] = c->since_epoch;
    j["since"] = c->since;
  } else if (const auto* n = std::get_if<NotCompacting>(&state)) {
    j["state"] = "NotCompacting";
    j["last_boundary"] = n->last_boundary ? Json(*n->last_boundary) : Json(nullptr);
  } else {
    j["state"] = "Unknown";
    j["reason"] = std::get<Unknown>(state).reason;
  }
  return json_text::compact_dumps(j, false);
}

std::string state_text(const CompactionState& state) {
  if (const auto* c = std::get_if<Compacting>(&state)) return "compacting since " + c->since + "\n";
  if (const auto* n = std::get_if<NotCompacting>(&state))
    return n->last_boundary ? "not compacting (last boundary " + *n->last_boundary + ")\n" : "not compacting\n";
  return "unknown (" + std::get<Unknown>(state).reason + ")\n";
}

std::optional<std::string> boundary_ts(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  const std::string* type = string_member(line, "type");
  const std::string* subtype = string_member(line, "subtype");
  // Wider than the truth reader's test on purpose: a Claude boundary needs no
  // `type` "system", and a Codex one is known by its `type` alone.
  if (!(type && *type == "compacted") && !(subtype && *subtype == "compact_boundary")) return std::nullopt;
  const std::string* ts = string_member(line, "timestamp");
  if (!ts) return std::nullopt;
  return *ts;
}

Result<std::uint64_t, std::string> count_boundaries_since(const fs::path& transcript,
                                                          std::optional<std::int64_t> since) {
  std::uint64_t n = 0;
  auto scan = each_boundary(transcript, [&](std::int64_t epoch, const std::string&) {
    if (!since || epoch >= *since) ++n;
  });
  if (!scan) return Err(std::move(scan).error());
  return n;
}

std::optional<std::int64_t> newest_boundary_epoch(const fs::path& transcript) {
  std::optional<std::int64_t> newest;
  auto scan = each_boundary(transcript, [&](std::int64_t epoch, const std::string&) {
    if (!newest || epoch > *newest) newest = epoch;
  });
  if (!scan) return std::nullopt;
  return newest;
}

bool is_bare_id(std::string_view session) {
  return session.find('/') == std::string_view::npos && session.find('\\') == std::string_view::npos &&
         session.find("..") == std::string_view::npos;
}

fs::path mark_path(const fs::path& agents_home, std::string_view session) {
  return agents_home / "compacting" / (std::string(session) + ".json");
}

CompactionState compaction_state(const fs::path& agents_home, std::string_view harness, std::string_view session,
                                 const std::optional<fs::path>& transcript, std::int64_t now) {
  if (harness != "claude") return Unknown{"no-compaction-marker-for-harness"};
  std::optional<CompactionStamp> stamp;
  if (is_bare_id(session)) {
    auto bytes = safe_read::read_regular(mark_path(agents_home, session), safe_read::kSmallRecordCap);
    // A name too long for a file names no mark, as a missing file does.
    const bool none = !bytes && (bytes.error().kind == safe_read::ReadError::Kind::missing ||
                                 bytes.error().err == ENAMETOOLONG);
    if (!bytes && !none) return Unknown{"stamp unreadable: " + bytes.error().reason};
    if (bytes) {
      auto parsed = parse_stamp(*bytes);
      if (!parsed) return Unknown{"stamp unparseable: " + parsed.error()};
      stamp = std::move(*parsed);
    }
  }
  if (stamp) {
    if (transcript) {
      std::optional<std::string> later;
      // The scan goes on past the first later boundary, so that a file that
      // cannot be read to its end answers as it would to a whole read.
      auto scan = each_boundary(*transcript, [&](std::int64_t epoch, const std::string& ts) {
        if (!later && epoch > stamp->since_epoch) later = ts;
      });
      if (!scan) return Unknown{"boundary-scan-failed: " + scan.error()};
      if (later) return NotCompacting{later};
    }
    // A mark dated in the future counts as compacting.
    if (now - stamp->since_epoch <= kCeilingSecs) return Compacting{stamp->since_epoch, stamp->since};
    return Unknown{std::string(kPastCeiling)};
  }
  if (!transcript) return NotCompacting{};
  std::optional<std::pair<std::int64_t, std::string>> newest;
  auto scan = each_boundary(*transcript, [&](std::int64_t epoch, const std::string& ts) {
    if (!newest || epoch > newest->first) newest.emplace(epoch, ts);
  });
  // Without a mark, an unreadable transcript only means no boundary is known.
  if (!scan || !newest) return NotCompacting{};
  return NotCompacting{newest->second};
}

Result<fs::path, std::string> mark(const fs::path& agents_home, std::string_view session_in, std::int64_t now) {
  const std::string session(text::trim(session_in, text::Blanks::Unicode));
  if (session.empty()) return Err(std::string("a nonblank --session is required"));
  if (!is_bare_id(session))
    return Err("--session " + text::debug_quoted(session) + " must be a bare id (no \"/\", \"\\\" or \"..\")");
  // The id names a file; no file name holds more.
  if (session.size() > kNameMax)
    return Err("--session " + text::debug_quoted(session) + " must be a bare id of at most 255 bytes");
  const fs::path path = mark_path(agents_home, session);
  const fs::path dir = path.parent_path();
  std::error_code ec;
  private_mode::create_private_directories(dir, ec);
  if (ec) return Err("cannot create " + dir.string() + ": " + ec.message());
  Json stamp = Json::object();
  stamp["session"] = session;
  stamp["since_epoch"] = now;
  stamp["since"] = rfc3339_secs(now);
  stamp["marked_by"] = kMarkedBy;
  // Owner-only like the rest of the agents home, and replaced by rename, so a
  // reader sees the old mark or the new one, never a part.
  auto written = atomic_file::write_file_atomic(path, json_text::indented_dumps(stamp, 2, false), 0600);
  if (!written) {
    if (written.error().text.rfind("rename", 0) == 0)
      return Err("cannot rename into place: " + written.error().code.message());
    return Err("cannot write " + path.string() + ": " + written.error().code.message());
  }
  return path;
}

std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view flag) {
  return operator_turns::flag_value(args, flag);
}

int run_compaction(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const fs::path home = paths::AgentsHome::from_env().path();
  const std::string_view sub = args.empty() ? std::string_view() : std::string_view(args[0]);
  const auto rest = args.empty() ? args : args.subspan(1);
  if (sub == "mark") {
    auto session = flag_value(rest, "--session");
    if (!session) {
      err << "compaction mark: --session <id> is required\n";
      return 2;
    }
    auto path = mark(home, *session, now_secs());
    if (!path) {
      err << "compaction mark failed: " << path.error() << "\n";
      return 1;
    }
    out << "marked: " << path->string() << "\n";
    return 0;
  }
  if (sub == "status") {
    bool json = false;
    for (const auto& w : rest) {
      if (w == "--" || w == "--argv") break;
      if (w == "--json" || w == "-J") {
        json = true;
        break;
      }
    }
    auto session = flag_value(rest, "--session");
    if (!session) {
      err << "compaction status: --session <id> is required\n";
      return 2;
    }
    const std::string harness = flag_value(rest, "--harness").value_or("claude");
    std::optional<fs::path> transcript;
    if (auto t = flag_value(rest, "--transcript")) transcript = fs::path(*t);
    auto state = compaction_state(home, harness, *session, transcript, now_secs());
    out << (json ? state_json(state) + "\n" : state_text(state));
    return 0;
  }
  if (sub == "operator-turns") return operator_turns::run(rest, out, err);
  if (sub == "ack") return operator_turns::run_ack(rest, out, err);
  err << kUsage;
  return 2;
}

int run_compaction(std::span<const std::string> args) {
  return run_compaction(args, std_streams::out(), std_streams::err());
}

}  // namespace jiv::compaction
