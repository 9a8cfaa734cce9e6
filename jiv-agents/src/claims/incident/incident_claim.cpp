/*
 * Turns the words of a claim command into one JSON record per incident, made under that incident's
 * file lock, and reads such records back strictly. run_claim parses the words; claim then checks
 * the name, makes the directory and takes the lock, and claim_locked looks for an earlier record,
 * writes the new one and announces it. The look and the write need the same lock, or two processes
 * could both find no record and both win. Failures travel up as strings and end as exit code 1,
 * while usage errors are printed where they are found and give 2.
 */
#include "claims/incident/incident_claim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "mail/announce/announce.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::incident_claim {

using json_text::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: jiv-agents fleet-incident claim <incident> --pr <n> [--by <who>] [--note <text>]\n";
constexpr const char* kStruct = "struct IncidentClaim";
// The pause between two tries for a busy lock.
constexpr std::chrono::milliseconds kLockPoll{10};

// ---- the record reader ----

/// A JSON value as the reader's type errors name it.
std::string unexpected(const Json& v) {
  if (v.is_string()) return "string " + text::debug_quoted(v.get_ref<const std::string&>());
  // Unsigned is tested before integer because is_number_integer is also true of unsigned values,
  // and one above INT64_MAX would come out wrong as int64_t.
  if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
  if (v.is_number_integer()) return "integer `" + std::to_string(v.get<int64_t>()) + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_null()) return "null";
  if (v.is_array()) return "sequence";
  return "map";
}

std::string invalid_type(const Json& v, const char* expected) {
  return "invalid type: " + unexpected(v) + ", expected " + expected;
}

Result<uint64_t, std::string> read_unsigned(const Json& v, uint64_t max, const char* name) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > max) return Err("invalid value: " + unexpected(v) + ", expected " + name);
    return v.get<uint64_t>();
  }
  // An integer not held as unsigned is below the range, so -1 is an "invalid value"; the string
  // "42" falls through to "invalid type".
  if (v.is_number_integer()) return Err("invalid value: " + unexpected(v) + ", expected " + name);
  return Err(invalid_type(v, name));
}

Result<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::optional<std::string>, std::string> read_note(const Json& v) {
  // A null note counts as no note, but any other non-string, such as 5, is a type error.
  if (v.is_null()) return std::optional<std::string>();
  auto s = read_string(v);
  if (!s) return Err(s.error());
  return std::optional<std::string>(std::move(*s));
}

/// Keys of the top-level object in document order, repeats kept (the parsed
/// value keeps only the last of a repeated key).
std::vector<std::string> top_level_keys(std::string_view text) {
  std::vector<std::string> keys;
  auto cb = [&](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    // Keys of the outermost object arrive at depth 1. Those of nested objects come deeper and are
    // left out, so a repeat inside an unknown field's value is not reported.
    if (depth == 1 && event == nlohmann::ordered_json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
    return true;
  };
  // Only the callback's effect matters here. The last argument turns exceptions off, so malformed
  // text cannot throw.
  const auto parsed = nlohmann::ordered_json::parse(text.begin(), text.end(), cb, false);
  (void)parsed;
  return keys;
}

Result<IncidentClaim, std::string> from_array(const Json& a) {
  const size_t n = a.size();
  // Only the last position, the note, may be left off: five values give a claim without one, while
  // four or seven are refused before any element is read.
  if (n < 5 || n > 6)
    return Err("invalid length " + std::to_string(n) + ", expected " + kStruct + " with 6 elements");
  IncidentClaim c;
  // The bound is checked on the 64-bit value, so the narrowing below cannot lose bits: 4294967296
  // is refused, not turned into 0.
  JIV_ASSIGN_OR_RETURN(auto version, read_unsigned(a[0], UINT32_MAX, "u32"));
  c.version = static_cast<uint32_t>(version);
  JIV_ASSIGN_OR_RETURN(c.incident, read_string(a[1]));
  JIV_ASSIGN_OR_RETURN(c.pr, read_unsigned(a[2], UINT64_MAX, "u64"));
  JIV_ASSIGN_OR_RETURN(c.claimed_by, read_string(a[3]));
  JIV_ASSIGN_OR_RETURN(c.claimed_at, read_string(a[4]));
  if (n == 6) {
    JIV_ASSIGN_OR_RETURN(c.note, read_note(a[5]));
  }
  return c;
}

Result<IncidentClaim, std::string> from_object(const Json& o, std::string_view text) {
  static const char* const kFields[] = {"version", "incident", "pr", "claimed_by", "claimed_at", "note"};
  std::set<std::string> seen;
  // Repeats are sought in the text before any value is read, so "pr":1,"pr":2 fails as a duplicate
  // whatever the other fields hold. Unknown keys may repeat.
  for (const auto& key : top_level_keys(text)) {
    const bool known = std::find(std::begin(kFields), std::end(kFields), key) != std::end(kFields);
    if (known && !seen.insert(key).second) return Err("duplicate field `" + key + "`");
  }
  IncidentClaim c;
  // Type errors come in document order, as the fields are met; missing fields after.
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "version") {
      JIV_ASSIGN_OR_RETURN(auto version, read_unsigned(v, UINT32_MAX, "u32"));
      c.version = static_cast<uint32_t>(version);
    } else if (k == "incident") {
      JIV_ASSIGN_OR_RETURN(c.incident, read_string(v));
    } else if (k == "pr") {
      JIV_ASSIGN_OR_RETURN(c.pr, read_unsigned(v, UINT64_MAX, "u64"));
    } else if (k == "claimed_by") {
      JIV_ASSIGN_OR_RETURN(c.claimed_by, read_string(v));
    } else if (k == "claimed_at") {
      JIV_ASSIGN_OR_RETURN(c.claimed_at, read_string(v));
    } else if (k == "note") {
      JIV_ASSIGN_OR_RETURN(c.note, read_note(v));
    }
  }
  // Without this check an absent version or pr would pass as its default, 1 or 0. The first field
  // missing in kFields order is the one named.
  for (const char* f : kFields)
    if (std::string_view(f) != "note" && !o.contains(f)) return Err(std::string("missing field `") + f + "`");
  return c;
}

// ---- the verb ----

bool safe_incident_name(std::string_view name) {
  if (name.empty()) return false;
  // The name becomes a file name, so a slash must not get through, and "é" fails on its first
  // byte. Dots may: ".." turns into "...json", which still lies in the claims directory.
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == ',' ||
                    ch == '-' || ch == '.' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

// When parse_args succeeds, incident and pr are both set; claim and claim_locked dereference them
// on that ground without looking again.
struct Args {
  std::optional<std::string> incident;
  std::optional<uint64_t> pr;
  std::optional<std::string> by;
  std::optional<std::string> note;
};

/// The arguments, or the exit code of a usage error (its message printed).
Result<Args, int> parse_args(std::span<const std::string> words) {
  Args a;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--pr" || w == "--by" || w == "--note") {
      if (i + 1 >= words.size()) {
        std::fprintf(stderr, "fleet-incident claim: %s needs a value\n", w.c_str());
        return Err(2);
      }
      // The next word is taken as the value whatever it looks like, so "--note --pr" stores "--pr"
      // as the note. A repeated flag keeps its last value.
      const std::string& v = words[++i];
      if (w == "--pr") {
        auto n = text::parse_decimal<uint64_t>(v);
        // Zero parses as a number and needs its own test. Text such as "abc" and
        // 18446744073709551616, one past the 64-bit range, yield no number at all.
        if (!n || *n == 0) {
          std::fprintf(stderr, "fleet-incident claim: --pr must be a positive PR number, got %s\n",
                       text::debug_quoted(v).c_str());
          return Err(2);
        }
        a.pr = *n;
      } else if (w == "--by") {
        a.by = v;
      } else {
        a.note = v;
      }
    } else if (!w.empty() && w.front() == '-') {
      std::fprintf(stderr, "fleet-incident claim: unrecognized argument %s\n", text::debug_quoted(w).c_str());
      return Err(2);
    } else if (a.incident) {
      std::fprintf(stderr, "fleet-incident claim: one incident per claim (got Some(%s) and %s)\n",
                   text::debug_quoted(*a.incident).c_str(), text::debug_quoted(w).c_str());
      return Err(2);
    } else {
      // An empty word also lands here, having no leading dash; claim refuses it later as a name,
      // with exit code 1 and not 2.
      a.incident = w;
    }
  }
  if (!a.incident) {
    std::fputs(kUsage, stderr);
    return Err(2);
  }
  if (!a.pr) {
    std::fputs("fleet-incident claim: --pr <n> is required: the claim names the PR that carries the fix\n", stderr);
    return Err(2);
  }
  return a;
}

Result<void, std::string> create_dir(const fs::path& claim_path) {
  const fs::path dir = claim_path.parent_path();
  if (dir.empty()) return Err("no parent directory for " + claim_path.string());
  std::error_code ec;
  // A directory that already exists is no error, so claim and write_claim can both call this.
  fs::create_directories(dir, ec);
  if (ec) return Err("cannot create " + dir.string() + ": " + ec.message());
  return {};
}

/// The incident's lock, waited for as long as another claim of it takes.
Result<file_lock::FileLock, std::string> lock_incident(const fs::path& lock_path) {
  for (;;) {
    // The file is created on the first claim and nothing is written to it. O_CLOEXEC keeps a
    // program started later from inheriting the descriptor.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Err("cannot open " + lock_path.string() + ": " + std::strerror(errno));
    auto lock = file_lock::try_lock_descriptor(fd, lock_path);
    if (lock) return std::move(*lock);
    // Only a busy lock is tried again. Any other failure returns at once, since this loop has no
    // time limit and could spin on it forever.
    if (lock.error().kind != file_lock::LockError::Kind::busy)
      return Err("cannot lock " + lock_path.string() + ": " + lock.error().text);
    std::this_thread::sleep_for(kLockPoll);
  }
}

Result<void, std::string> write_claim(const fs::path& claim_path, const IncidentClaim& claim) {
  JIV_TRY(create_dir(claim_path));
  auto written = atomic_file::write_file_atomic(claim_path, claim_text(claim), 0600);
  if (!written) return Err("cannot replace " + claim_path.string() + ": " + written.error().message());
  return {};
}

/// Steps under the incident's lock: no earlier claim, the write, the announcement.
Result<Json, std::string> claim_locked(const Args& a, const fs::path& claim_path) {
  auto existing = safe_read::read_regular(claim_path, safe_read::kSmallRecordCap);
  if (existing) {
    auto prior = parse_claim(*existing);
    // A damaged record still blocks the claim: writing over it could take the incident from an
    // owner whose name can no longer be read.
    if (!prior) return Err("existing claim is unparseable (" + prior.error() + "); remove it by hand to clear it");
    return Err("incident " + text::debug_quoted(*a.incident) + " is already claimed by " + prior->claimed_by +
               " (PR " + std::to_string(prior->pr) + ", claimed at " + prior->claimed_at +
               "); a second claim cannot take it - the owner releases it by deleting " + claim_path.string());
  }
  // Only a missing file means the incident is free. Anything else that stops the read, such as a
  // directory at that path, refuses the claim.
  if (existing.error().kind != safe_read::ReadError::Kind::missing)
    return Err("existing claim is unreadable: " + existing.error().message());

  IncidentClaim claim;
  claim.incident = *a.incident;
  claim.pr = *a.pr;
  claim.claimed_by = attributed_caller(a.by);
  claim.claimed_at = time_text::rfc3339_seconds(time_text::now());
  claim.note = a.note;
  JIV_TRY(write_claim(claim_path, claim));

  std::string body = "incident fix " + text::debug_quoted(claim.incident) + " claimed by " + claim.claimed_by +
                     ": PR " + std::to_string(claim.pr) +
                     ". One owner per incident; a second claim refuses and names this one. The owner releases it by "
                     "deleting " +
                     claim_path.string() + ".";
  if (claim.note) body += " Note: " + *claim.note;
  // The record is already on disk, so a failed announcement takes nothing back: it prints a
  // warning, goes into the receipt as announce_error, and the command still ends with 0.
  auto announced = announce::announce_all("jiv/fleet-incident", "claim " + claim.incident, body);
  if (!announced) std::fprintf(stderr, "fleet-incident claim: announce failed: %s\n", announced.error().c_str());

  Json receipt = Json::object();
  receipt["claimed"] = claim.incident;
  receipt["pr"] = claim.pr;
  receipt["by"] = claim.claimed_by;
  receipt["at"] = claim.claimed_at;
  receipt["file"] = claim_path.string();
  // Both keys are present either way, and exactly one of them is null.
  receipt["announced"] = announced ? Json(*announced) : Json(nullptr);
  receipt["announce_error"] = announced ? Json(nullptr) : Json(announced.error());
  return receipt;
}

Result<Json, std::string> claim(const Args& a) {
  // The name is checked before any path is built from it, so a refused name leaves no directory
  // behind.
  if (!safe_incident_name(*a.incident)) return Err("unsafe incident name " + text::debug_quoted(*a.incident));
  const fs::path dir = paths::AgentsHome::from_env().path() / "fleet-claims.d";
  const fs::path claim_path = dir / (*a.incident + ".json");
  fs::path lock_path = claim_path;
  // Incident "db.lock_1" gives db.lock_1.json and db.lock_1.json.lock. The lock needs a file of
  // its own, because opening the record with O_CREAT would leave an empty one that looks like a
  // damaged claim.
  lock_path.replace_extension("json.lock");
  JIV_TRY(create_dir(claim_path));
  // This variable is held, not read: it must live until claim_locked has returned.
  JIV_ASSIGN_OR_RETURN(auto lock, lock_incident(lock_path));
  return claim_locked(a, claim_path);
}

}  // namespace

Result<IncidentClaim, std::string> parse_claim(std::string_view text) {
  std::string err;
  auto doc = json_text::parse(text, &err);
  if (!doc) return Err(err);
  if (doc->is_object()) return from_object(*doc, text);
  if (doc->is_array()) return from_array(*doc);
  return Err(invalid_type(*doc, kStruct));
}

std::string claim_text(const IncidentClaim& c) {
  Json o = Json::object();
  // The order of these assignments is the order of the keys in the file.
  o["version"] = c.version;
  o["incident"] = c.incident;
  o["pr"] = c.pr;
  o["claimed_by"] = c.claimed_by;
  o["claimed_at"] = c.claimed_at;
  if (c.note) o["note"] = *c.note;
  return json_text::indented_dumps(o, 2, false);
}

std::string attributed_caller(const std::optional<std::string>& by) {
  if (by && !blank(*by)) return std::string(text::trim(*by, text::Blanks::Unicode));
  for (const char* name : {"JIV_SESSION_ID", "JIV_MAIL", "USER"})
    if (auto v = env::var(name); v && !blank(*v)) return *v;
  return "unknown";
}

int run_claim(std::span<const std::string> words) {
  auto args = parse_args(words);
  // parse_args has already printed its message, so only the code is passed on.
  if (!args) return args.error();
  auto receipt = claim(*args);
  if (!receipt) {
    std::fprintf(stderr, "fleet-incident claim refused: %s\n", receipt.error().c_str());
    return 1;
  }
  // Standard output carries the receipt alone, so a caller can parse it even when a warning went
  // to standard error.
  std::printf("%s\n", json_text::compact_dumps(*receipt, false).c_str());
  return 0;
}

}  // namespace jiv::incident_claim
