/*
 * Turns a birth request into a stored baseline of the new agent: its commit, tool calls,
 * transcript size and the deadline of its first check. run_record unpacks the request from
 * standard input, and record_envelope checks the envelope, finds the agent's registry row and
 * writes the record once per event. Each successful pass that finds a matching row ends in
 * transfer_birth_claim, even when the record was already there. to_json and decode_check are the
 * two directions of the record's format and must name the same fields. The commit is found by
 * reading git's files directly, without starting git.
 */
#include "session/first_check/birth_record.h"

#include <chrono>
#include <cstdio>
#include <cctype>
#include <limits>
#include <type_traits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "os/safe_read/safe_read.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"
#include "registry/state/snapshot.h"
#include "session/first_check/first_check.h"
#include "session/first_check/internal/row_facts.h"
#include "session/lifecycle/session_transcripts.h"

namespace jiv::first_check {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Each git file read is small; a larger one is no git file and is not read.
constexpr std::size_t kGitFileCap = 64 * safe_read::kKiB;

// Looks at the entry itself and does not follow links, so a dangling symlink counts as present.
bool exists_entry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::optional<std::string> read_trimmed(const fs::path& p) {
  auto text = safe_read::read_regular(p, kGitFileCap);
  if (!text) return std::nullopt;
  return std::string(text::trim(*text));
}

// 40 digits is the length of a SHA-1 id; longer ones pass too, so the 64 digits of a SHA-256
// repository are accepted.
bool is_commit_id(std::string_view v) {
  if (v.size() < 40) return false;
  for (char c : v)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Looks for a loose ref in the worktree's own git directory, then in the common one, and only then
// in packed-refs. The order matters because git writes updates as loose files, and a packed entry
// of the same name may be older.
std::optional<std::string> resolve_ref(const fs::path& git_dir, const std::string& ref) {
  fs::path common = git_dir;
  // In a linked worktree `commondir` usually holds a relative path such as "../..", taken from
  // git_dir; an absolute one replaces it in the join.
  if (auto c = read_trimmed(git_dir / "commondir")) common = git_dir / *c;
  for (const fs::path& base : {git_dir, common})
    if (auto v = read_trimmed(base / ref)) return v;
  auto packed = safe_read::read_regular(common / "packed-refs", kGitFileCap);
  if (!packed) return std::nullopt;
  std::string_view rest = *packed;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // An entry reads "id name". Lines for peeled tags start with "^" and have no blank, so they
    // are skipped; the heading line has blanks, but what follows its first one does not equal a
    // ref name.
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view name = line.substr(blank + 1);
    if (!name.empty() && name.back() == '\r') name.remove_suffix(1);
    if (name == ref) return std::string(line.substr(0, blank));
  }
  return std::nullopt;
}

// The pointer leads into `obj` and holds only while that value lives unchanged. Null covers a
// non-object, a missing key and another type alike.
const std::string* string_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

Check build(const state::RegistryEntry& row, const std::string& parent, std::int64_t born_at) {
  Check c;
  c.name = row.name;
  c.parent = parent;
  c.created_at = row.created_at;
  c.jiv_id = row.jiv_id;
  c.born_at = born_at;
  c.interval = interval(row.cwd);
  // Counted from the birth and not from now, so a record written late does not push the deadline
  // back.
  c.deadline = internal::saturating_add(born_at, c.interval);
  c.head = head(row.cwd);
  c.tool_calls = row.tool_calls.value_or(0);
  if (auto t = transcript(row)) {
    std::error_code ec;
    auto size = fs::file_size(*t, ec);
    // If the size cannot be read, the offset keeps its default and the record is still written.
    if (!ec) c.transcript_offset = size;
  }
  return c;
}

}  // namespace

// decode_check looks for these same keys, so a renamed one must change in both. An absent jiv_id
// or head is written as null, which optional_string reads back as none.
json_text::Json to_json(const Check& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["parent"] = c.parent;
  j["created_at"] = c.created_at;
  j["jiv_id"] = c.jiv_id ? Json(*c.jiv_id) : Json(nullptr);
  j["born_at"] = c.born_at;
  j["deadline"] = c.deadline;
  j["interval"] = c.interval;
  j["head"] = c.head ? Json(*c.head) : Json(nullptr);
  j["tool_calls"] = c.tool_calls;
  j["transcript_offset"] = c.transcript_offset;
  j["notices"] = c.notices;
  j["finished"] = c.finished;
  return j;
}

namespace {

template <class T>
Result<T, std::string> member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Err(std::string("missing field `") + key + "`");
  bool fits = false;
  // bool has to be handled before the number branches: it is an unsigned type to the traits and
  // would otherwise be read as a number.
  if constexpr (std::is_same_v<T, std::string>) {
    fits = it->is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
  } else if constexpr (std::is_signed_v<T>) {
    // Non-negative numbers are held as unsigned, so one above INT64_MAX must be refused here or it
    // would turn negative in the conversion.
    fits = it->is_number_integer() &&
           (it->is_number_unsigned() ? it->template get<std::uint64_t>() <= std::uint64_t(INT64_MAX) : true);
  } else {
    // Refuses what does not fit instead of cutting it: 256 for the std::uint8_t `notices` is an
    // error, not 0, and so is -1.
    fits = it->is_number_unsigned() && it->template get<std::uint64_t>() <= std::numeric_limits<T>::max();
  }
  if (!fits) return Err(std::string("invalid type for field `") + key + "`");
  return it->template get<T>();
}

// A missing key and null both mean none; only a value of another type is an error.
Result<std::optional<std::string>, std::string> optional_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Err(std::string("invalid type for field `") + key + "`");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<Check, std::string> decode_check(std::string_view text) {
  std::string error;
  auto doc = json_text::parse(text, &error);
  if (!doc) return Err(error);
  if (!doc->is_object()) return Err(std::string("expected a JSON object"));
  Check c;
// The field's name serves as both the struct member and the JSON key. A failure returns from
// decode_check at once, so the error names the first bad field in the order below.
#define JIV_TAKE(field, T)                       \
  {                                              \
    auto v = member<T>(*doc, #field);            \
    if (!v) return Err(v.error());               \
    c.field = *v;                                \
  }
  JIV_TAKE(name, std::string)
  JIV_TAKE(parent, std::string)
  JIV_TAKE(created_at, std::string)
  JIV_TAKE(born_at, std::int64_t)
  JIV_TAKE(deadline, std::int64_t)
  JIV_TAKE(interval, std::int64_t)
  JIV_TAKE(tool_calls, std::uint64_t)
  JIV_TAKE(transcript_offset, std::uint64_t)
  JIV_TAKE(notices, std::uint8_t)
  JIV_TAKE(finished, bool)
#undef JIV_TAKE
  auto jiv_id = optional_string(*doc, "jiv_id");
  if (!jiv_id) return Err(jiv_id.error());
  c.jiv_id = *jiv_id;
  auto head = optional_string(*doc, "head");
  if (!head) return Err(head.error());
  c.head = *head;
  return c;
}

// The setting is in minutes and the result in milliseconds: 5 gives 300000. A missing value, a
// non-integer and anything outside 1 to 60, such as 0 or 61, give the default.
std::int64_t interval(const fs::path& dir) {
  auto v = agents_config::config_lookup(dir, {"agents", "first_check_minutes"});
  if (!v) return kDefaultIntervalMs;
  auto n = v->as_integer();
  if (!n || *n < 1 || *n > 60) return kDefaultIntervalMs;
  return *n * 60'000;
}

// Climbs from `dir` to the nearest `.git` and reads the commit from there. The nearest one
// decides: if it cannot be read or resolved the answer is none, and no directory further up is
// tried.
std::optional<std::string> head(const fs::path& dir) {
  std::optional<fs::path> holder;
  for (fs::path d = dir;; d = d.parent_path()) {
    if (exists_entry(d / ".git")) {
      holder = d;
      break;
    }
    // The root is its own parent and a relative path runs out of parents; without both tests the
    // climb would not end.
    if (!d.has_parent_path() || d.parent_path() == d) break;
  }
  if (!holder) return std::nullopt;
  std::error_code ec;
  fs::path git_dir = *holder / ".git";
  if (!fs::is_directory(git_dir, ec)) {
    // A linked worktree's `.git` file names its git directory; only small files
    // under it are read and only a commit id comes back, wherever it points.
    auto text = read_trimmed(git_dir);
    if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
    // Skips the 8 characters of "gitdir: ". A relative path is taken from the directory holding
    // the `.git` file, an absolute one stands as it is.
    git_dir = *holder / text->substr(8);
  }
  auto head_text = read_trimmed(git_dir / "HEAD");
  if (!head_text) return std::nullopt;
  std::optional<std::string> value = *head_text;
  // "ref: refs/heads/main" is looked up as "refs/heads/main"; a detached HEAD holds the id itself.
  // A branch without a commit resolves to nothing and gives none.
  if (head_text->starts_with("ref: ")) value = resolve_ref(git_dir, head_text->substr(5));
  if (!value) return std::nullopt;
  std::string v(text::trim(*value));
  // Also stops a ref file that holds another "ref: " line, since refs are followed only one step.
  if (!is_commit_id(v)) return std::nullopt;
  return v;
}

// The row's own path wins, then a transcript found through the harness session, then the log.
// Paths from the row are returned without a look at the disk, so callers must cope with a missing
// file, as `build` does.
std::optional<fs::path> transcript(const state::RegistryEntry& row) {
  if (row.transcript_path) return fs::path(*row.transcript_path);
  if (row.harness_session_id) {
    if (auto found = context_run::session_transcript(*row.harness_session_id, internal::lookup_harness(row)))
      return found;
  }
  if (row.log_path) return fs::path(*row.log_path);
  return std::nullopt;
}

// An unreadable envelope or timestamp, a registry that fails to load and a failed write are
// errors. A birth that does not belong here, for lack of a registry, a name, a spawner or a
// matching row, is a success that records nothing.
Result<void, std::string> record_envelope(const fs::path& journal, const std::string& event_id,
                                          const std::string& envelope) {
  std::string error;
  auto parsed = json_text::parse(envelope, &error);
  if (!parsed) return Err(error);
  const std::string* ts = string_member(*parsed, "ts");
  if (!ts) return Err(std::string("birth has no timestamp"));
  auto when = time_text::parse_rfc3339(*ts);
  if (!when) return Err("invalid RFC 3339 timestamp: " + *ts);
  const std::int64_t born_at =
      std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count();
  static const Json kNull;
  // Without `data` the lookups below run on a null value and find nothing, so they need no check
  // of their own.
  auto data_it = parsed->is_object() ? parsed->find("data") : parsed->end();
  const Json& data = data_it != parsed->end() ? *data_it : kNull;

  if (!journal.has_parent_path()) return {};
  const fs::path dir = journal.parent_path();
  // The base is the agents home: the journal's own directory when it holds the
  // registry, else its `agents` directory; a journal anywhere else records nothing.
  const fs::path base = exists_entry(dir / "registry.json") ? dir : dir / "agents";
  if (!exists_entry(base / "registry.json")) return {};
  const std::string* name = string_member(data, "name");
  const std::string* parent = string_member(data, "spawned_by_session");
  if (!name || !parent || parent->empty()) return {};

  auto registry = state::load_registry(base / "registry.json");
  if (!registry) return Err(registry.error().message());
  const state::RegistryEntry* row = nullptr;
  for (const auto& r : registry->agents)
    if (r.name == *name && r.spawned_by_session == *parent) {
      row = &r;
      break;
    }
  if (!row) return {};
  // A birth that names a harness session must match the row's, and a row without one does not
  // match. A birth that names none skips this test.
  if (const std::string* sid = string_member(data, "harness_session_id"); sid && row->harness_session_id != *sid)
    return {};

  const fs::path checks = base / "first-checks";
  std::error_code ec;
  fs::create_directories(checks, ec);
  if (ec) return Err(checks.string() + ": " + ec.message());
  // Named by a digest of the event id, so an id cannot choose a path and one event makes one record.
  const fs::path record = checks / (digest::hex(digest::sha256(event_id)) + ".json");
  // The baselines describe the moment of birth; writing them again on a repeat would replace them
  // with later values.
  if (!exists_entry(record)) {
    if (auto w = state::write_json_atomic(record, to_json(build(*row, *parent, born_at))); !w)
      return Err(w.error().message());
  }
  // A repeat keeps the first baselines but still tries the hand-over, which may have lost a race.
  return transfer_birth_claim(*row, born_at);
}

// Returns 0 or 1 as an exit status, with the reason for a failure on standard error. "processed"
// is printed also when the birth was not one to record, since record_envelope counts that as
// success.
int run_record(std::span<const std::string> args) {
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "first-check: %s\n", message.c_str());
    return 1;
  };
  if (!args.empty()) return fail("first-check takes its request on stdin");
  auto text = safe_read::read_request("cannot read standard input");
  if (!text) return fail(text.error());
  std::string error;
  auto request = json_text::parse(*text, &error);
  if (!request) return fail(error);
  const std::string* journal = string_member(*request, "journal");
  if (!journal) return fail("missing journal");
  const std::string* event_id = string_member(*request, "event_id");
  if (!event_id) return fail("missing event_id");
  const std::string* envelope = string_member(*request, "envelope");
  if (!envelope) return fail("missing envelope");
  if (auto r = record_envelope(*journal, *event_id, *envelope); !r) return fail(r.error());
  std::fputs("{\"status\":\"processed\"}\n", stdout);
  return 0;
}

}  // namespace jiv::first_check
