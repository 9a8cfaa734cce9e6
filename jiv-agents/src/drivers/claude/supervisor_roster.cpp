/*
 * Turns the text of roster.json into a ClaudeRoster and answers lookups on it. The JSON is parsed
 * first, a second pass over the text looks for repeated fields, and then the readers copy the
 * known fields into the structs. A reader returns an empty optional on success and a Fail
 * otherwise, and the first Fail rejects the whole roster. The worker lookups return pointers or
 * references into the `workers` map, so the roster must outlive them.
 */
#include "drivers/claude/supervisor_roster.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::claude_roster {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// A name's position in these two tables is both its index in the switches of read_roster and
// read_worker and its place in the array form. Reordering a table without its switch would store
// values in the wrong members.
constexpr const char* kRosterKeys[] = {"proto", "supervisorPid", "updatedAt", "workers"};
constexpr const char* kWorkerKeys[] = {"sessionId", "pid",        "replPid", "procStart",   "ptySock",
                                       "ptyAuth",   "cliVersion", "cwd",     "worktreePath"};

struct Fail {
  std::string text;
};

std::string type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
  // The unsigned test must come before the integer one, which also holds for unsigned values: a
  // number above the int64 range would otherwise print as negative.
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<std::int64_t>());
  if (v.is_number_float()) return fmt::format("floating point `{}`", json_text::compact_dumps(v));
  if (v.is_string()) return fmt::format("string {}", text::debug_quoted(v.get_ref<const std::string&>()));
  if (v.is_array()) return "sequence";
  return "map";
}

std::optional<Fail> invalid(const Json& v, const char* expected) {
  return Fail{fmt::format("invalid type: {}, expected {}", type_name(v), expected)};
}

template <class Int>
std::optional<Fail> read_int(const Json& v, Int& out, const char* expected) {
  // Non-negative JSON integers are held as unsigned, so this refuses -1, 1.0 and, for a u32,
  // 4294967296. A number out of range is reported as an invalid type too.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<Int>::max()) return invalid(v, expected);
  out = static_cast<Int>(v.get<std::uint64_t>());
  return std::nullopt;
}

template <class Int>
std::optional<Fail> read_opt_int(const Json& v, std::optional<Int>& out, const char* expected) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  Int value{};
  if (auto f = read_int(v, value, expected)) return f;
  out = value;
  return std::nullopt;
}

std::optional<Fail> read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<Fail> read_opt_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto f = read_text(v, s)) return f;
  out = std::move(s);
  return std::nullopt;
}

// The supervisor has written procStart as a number and as a string; a form we
// cannot read is no start time, never a reason to lose the whole roster.
std::optional<std::uint64_t> lenient_start(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (!v.is_string()) return std::nullopt;
  auto t = text::trim(v.get_ref<const std::string&>(), text::Blanks::Unicode);
  return text::parse_decimal<std::uint64_t>(t, text::DecimalForm{.plus = true});
}

// Visits the fields of a struct given as an object (by name, unknown names skipped)
// or as an array (by position, in declaration order).
template <std::size_t N, class F>
std::optional<Fail> each_field(const Json& v, const char* const (&keys)[N], const char* what, F&& field) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      for (std::size_t i = 0; i < N; ++i)
        if (it.key() == keys[i]) {
          if (auto f = field(i, it.value())) return f;
        }
    return std::nullopt;
  }
  if (v.is_array()) {
    // A shorter array is accepted and leaves the trailing members at their defaults. Five elements
    // for the four roster fields give "invalid length 5, expected struct ClaudeRoster with 4
    // elements".
    if (v.size() > N) return Fail{fmt::format("invalid length {}, expected {} with {} elements", v.size(), what, N)};
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto f = field(i, v[i])) return f;
    return std::nullopt;
  }
  return invalid(v, what);
}

bool has_field(const Json& v, const char* key, std::size_t index) {
  return v.is_object() ? v.contains(key) : v.is_array() && v.size() > index;
}

std::optional<Fail> read_worker(const Json& v, RosterWorker& w) {
  auto f = each_field(v, kWorkerKeys, "struct RosterWorker", [&](std::size_t i, const Json& x) -> std::optional<Fail> {
    switch (i) {
      case 0:
        return read_text(x, w.session_id);
      case 1:
        return read_opt_int(x, w.pid, "u32");
      case 2:
        return read_opt_int(x, w.repl_pid, "u32");
      case 3:
        w.proc_start = lenient_start(x);
        return std::nullopt;
      case 4:
        return read_opt_text(x, w.pty_sock);
      case 5:
        return read_opt_text(x, w.pty_auth);
      case 6:
        return read_opt_text(x, w.cli_version);
      case 7:
        return read_text(x, w.cwd);
      default:
        return read_opt_text(x, w.worktree_path);
    }
  });
  if (f) return f;
  // Presence is tested on the JSON because an empty `sessionId` string is accepted and would look
  // the same as an absent one in the struct. An empty array also ends here.
  if (!has_field(v, "sessionId", 0)) return Fail{"missing field `sessionId`"};
  return std::nullopt;
}

std::optional<Fail> read_roster(const Json& v, ClaudeRoster& r) {
  return each_field(v, kRosterKeys, "struct ClaudeRoster", [&](std::size_t i, const Json& x) -> std::optional<Fail> {
    switch (i) {
      case 0:
        // There is no presence check for proto: `{}` parses to an empty roster with proto 0, while
        // an explicit null fails.
        return read_int(x, r.proto, "u32");
      case 1:
        return read_opt_int(x, r.supervisor_pid, "u32");
      case 2:
        return read_opt_int(x, r.updated_at, "u64");
      default:
        if (!x.is_object()) return invalid(x, "a map");
        for (auto it = x.begin(); it != x.end(); ++it) {
          RosterWorker w;
          if (auto f = read_worker(it.value(), w)) return f;
          r.workers[it.key()] = std::move(w);
        }
        return std::nullopt;
    }
  });
}

bool listed(std::string_view key, std::size_t depth) {
  if (depth == 1) return std::find(std::begin(kRosterKeys), std::end(kRosterKeys), key) != std::end(kRosterKeys);
  return std::find(std::begin(kWorkerKeys), std::end(kWorkerKeys), key) != std::end(kWorkerKeys);
}

// The parsed value keeps only the last of two equal keys, so a repeated field of
// the roster or of a worker is found on a second pass over the text.
std::optional<Fail> duplicate_field(std::string_view bytes) {
  // One open container: `keys` holds the names met so far in an object, `current` the name or
  // array position being read, and `index` the next position in an array.
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string current;
    std::size_t index = 0;
  };
  std::vector<Frame> stack;
  std::optional<Fail> dup;
  auto enter = [&](bool object) {
    // An array's position advances here for a nested container and in the value event for a
    // scalar, so both kinds count towards the index.
    if (!stack.empty() && !stack.back().object) stack.back().current = std::to_string(stack.back().index++);
    stack.push_back(Frame{object, {}, {}, 0});
  };
  Json::parser_callback_t cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    using E = Json::parse_event_t;
    switch (ev) {
      case E::object_start:
        enter(true);
        break;
      case E::array_start:
        enter(false);
        break;
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::value:
        if (!stack.empty() && !stack.back().object) ++stack.back().index;
        break;
      case E::key: {
        auto& top = stack.back();
        std::string key = parsed.get<std::string>();
        bool roster_level = stack.size() == 1;
        // The stack is roster, workers map, worker, hence depth three. The workers map is reached
        // by name in an object roster and as position 3 in an array one. Repeated worker keys, at
        // depth two, are not reported.
        bool worker_level = stack.size() == 3 && (stack[0].current == "workers" || stack[0].current == "3");
        if (!dup && !top.keys.insert(key).second && (roster_level || worker_level) && listed(key, roster_level ? 1 : 3))
          dup = Fail{fmt::format("duplicate field `{}`", key)};
        top.current = key;
        break;
      }
    }
    return true;
  };
  try {
    auto ignored = Json::parse(bytes.begin(), bytes.end(), cb);
    (void)ignored;
  } catch (const Json::exception&) {
    // The first pass has already accepted the text.
  }
  return dup;
}

RosterError invalid_data(std::string text) {
  // This code differs from no_such_file_or_directory, so load_default cannot mistake a broken
  // roster for a missing one.
  return RosterError{std::make_error_code(std::errc::invalid_argument), std::move(text)};
}

}  // namespace

std::string short_session_id(std::string_view session_id) {
  return std::string(session_id.substr(0, session_id.find('-')));
}

// The qualified name is needed, as the member hides the free function of the same name.
std::string RosterWorker::short_session_id() const { return claude_roster::short_session_id(session_id); }

std::optional<fs::path> RosterWorker::resolve_control_sock() const {
  if (!pty_sock) return std::nullopt;
  fs::path dir = fs::path(*pty_sock).parent_path();
  // For /a/b/pty.sock this tries /a/b/control.sock, /a/control.sock and /control.sock. The end
  // test follows the lookup so that the root is tried as well; the root is its own parent, which
  // stops the loop. A relative path ends at the empty directory.
  for (;;) {
    fs::path candidate = dir / "control.sock";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
    if (dir.empty() || dir == dir.parent_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

Result<ClaudeRoster, RosterError> ClaudeRoster::parse(std::string_view bytes) {
  std::string error;
  auto doc = json_text::parse(bytes, &error);
  if (!doc) return Err(invalid_data(error));
  // Runs before the fields are read, because the parsed document no longer shows that a name came
  // twice.
  if (auto dup = duplicate_field(bytes)) return Err(invalid_data(dup->text));
  ClaudeRoster r;
  if (auto f = read_roster(*doc, r)) return Err(invalid_data(f->text));
  return r;
}

Result<ClaudeRoster, RosterError> ClaudeRoster::load(const fs::path& path) {
  auto bytes = safe_read::read_regular(path, safe_read::kStateDocCap);
  if (!bytes)
    return Err(RosterError{std::error_code(bytes.error().err, std::generic_category()), bytes.error().reason});
  return parse(*bytes);
}

Result<ClaudeRoster, RosterError> ClaudeRoster::load_default() {
  // The default account's supervisor directory: JIV_CLAUDE_DAEMON_DIR, else .claude/daemon in HOME.
  fs::path dir;
  if (auto d = env::var("JIV_CLAUDE_DAEMON_DIR"))
    dir = *d;
  else
    dir = fs::path(env::var("HOME").value_or(".")) / ".claude" / "daemon";
  auto r = load(dir / "roster.json");
  // Only absence becomes an empty roster. A file that exists but cannot be read or parsed stays an
  // error for the caller.
  if (!r && r.error().not_found()) return ClaudeRoster{};
  return r;
}

const RosterWorker* ClaudeRoster::find(std::string_view id) const {
  // A short id can match several sessions, such as "abc" for both "abc-def" and "abc-xyz"; the
  // smaller key wins.
  for (const auto& [key, w] : workers)
    if (w.session_id == id || w.short_session_id() == id) return &w;
  return nullptr;
}

std::vector<std::reference_wrapper<const RosterWorker>> ClaudeRoster::workers_deduped() const {
  std::vector<std::reference_wrapper<const RosterWorker>> out;
  std::set<std::string_view> seen;
  // Walking in key order makes the insert succeed for the smallest key of each session id. `seen`
  // holds views into the workers' own strings, which stay unchanged while this runs.
  for (const auto& [key, w] : workers)
    if (seen.insert(w.session_id).second) out.push_back(std::cref(w));
  std::stable_sort(out.begin(), out.end(),
                   [](const RosterWorker& a, const RosterWorker& b) { return a.session_id < b.session_id; });
  return out;
}

}  // namespace jiv::claude_roster
