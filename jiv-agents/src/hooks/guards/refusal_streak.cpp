/*
 * Keeps a ledger of failed Bash commands per session and refuses a command once it has failed
 * twice running with the same output. run records a finished call: a failure raises or restarts
 * that command's count, and any other result erases it. judge_pre looks the command up in the same
 * ledger and produces the refusal. The two meet only through the file name and key built by parts,
 * ledger_path and shape_key, so both must derive them in the same way or the counts are never
 * found.
 */
#include "hooks/guards/refusal_streak.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "hooks/core/outputs.h"
#include "hooks/core/payload.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"

namespace jiv::refusal_streak {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// In seconds, counted from the latest recorded failure, because each failure writes a new expiry.
constexpr uint64_t kTtl = 600;
constexpr size_t kMaxEntries = 64;
constexpr size_t kLedgerCap = 1u << 20;

// The first `n` characters of `s`.
std::string first_chars(std::string_view s, size_t n) {
  return std::string(text::first_code_points(s, n));
}

// Accepts signed values that are not negative, since the JSON library stores numbers as signed or
// unsigned depending on how they were made. Negative, fractional and non-numeric values give
// nothing.
std::optional<uint64_t> as_u64(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) {
    if (it != o.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
      return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
  }
  return it->get<uint64_t>();
}

// Admits no slash or dot, so an accepted id stays a single file name within the ledger directory.
// An empty id is rejected and takes the digest route.
bool plain_session_id(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string refusal_text(const Json& entry) {
  std::string preview = hook::str_field(entry, "preview");
  uint64_t count = as_u64(entry, "count").value_or(0);
  return "[jiv refusal-streak] `" + preview + "` already failed with the identical result " + std::to_string(count) +
         " times in this session; the third unchanged attempt is parked. Retrying it cannot succeed while the answer "
         "stays identical. Park the action: file the blocker (`jiv backlog idea \"<what is blocked and why>\"`) or "
         "mail your lead (`jiv agents mail send <lead>`), then move to other work. A changed command is judged fresh.";
}

}  // namespace

// Both entry points start here, so a call it turns down (another tool, no directory, a blank
// command) is neither counted nor refused.
std::optional<Parts> parts(const Json& payload) {
  if (hook::str_field(payload, "tool_name") != "Bash") return std::nullopt;
  Parts p;
  p.cwd = hook::str_field(payload, "cwd");
  if (p.cwd.empty()) return std::nullopt;
  p.command = hook::nested_str(payload, "tool_input", "command");
  if (text::trim(p.command, text::Blanks::Unicode).empty()) return std::nullopt;
  std::string sid = hook::str_field(payload, "session_id");
  // The key names a file: anything but a plain id is replaced by its digest.
  p.session_key = plain_session_id(sid) ? sid : "session-" + digest_hex(sid).substr(0, 16);
  return p;
}

// Ledger keys, output digests and replaced session ids all pass through this BLAKE3 hash; changing
// it would leave existing entries unmatched.
std::string digest_hex(std::string_view bytes) { return digest::hex(digest::blake3(bytes)); }

// Runs of whitespace become one space and the ends are trimmed, so `  git   push ` and `git push`
// share a key. The same happens inside quotes.
std::string shape_key(std::string_view cwd, std::string_view command) {
  std::string collapsed;
  bool in_space = false;
  for (size_t i = 0; i < command.size();) {
    auto cp = text::decode_lenient(command, i);
    if (cp.valid && text::is_unicode_space(cp.cp)) {
      in_space = true;
    } else {
      // The space is written only when another character follows, which drops trailing blanks; the
      // empty check drops leading ones.
      if (in_space && !collapsed.empty()) collapsed += ' ';
      in_space = false;
      collapsed.append(command.substr(i, cp.len));
    }
    i += cp.len;
  }
  std::string joined = text::utf8_lossy(cwd);
  // The separator keeps directory `/a` with command `bc` apart from `/ab` with `c`.
  joined += '\x01';
  joined += collapsed;
  return digest_hex(joined);
}

// Standard error goes first, so it has priority within the 512 characters that are hashed;
// differences beyond them go unnoticed. Failures with no text at all share one digest and
// therefore count as identical.
std::string output_digest(const Json& response) {
  std::string joined;
  bool first = true;
  for (const char* k : {"stderr", "output", "stdout"}) {
    if (!response.is_object()) break;
    auto it = response.find(k);
    if (it == response.end() || !it->is_string()) continue;
    if (!first) joined += '\x01';
    joined += it->get<std::string>();
    first = false;
  }
  return digest_hex(first_chars(joined, 512));
}

fs::path ledger_path(const fs::path& cwd, std::string_view session_key) {
  return hook::events_space(cwd) / "refusal-streak" / (std::string(session_key) + ".json");
}

// An unreadable or malformed ledger reads as empty, so the streaks are forgotten and no error is
// raised. Entry values are not checked here, which is why later code reads them through as_u64 and
// str_field.
std::map<std::string, Json> load(const fs::path& ledger) {
  std::map<std::string, Json> out;
  auto text = safe_read::read_regular(ledger, kLedgerCap);
  if (!text) return out;
  auto v = json_text::parse(*text);
  if (!v || !v->is_object()) return out;
  auto e = v->find("entries");
  if (e == v->end() || !e->is_object()) return out;
  for (auto it = e->begin(); it != e->end(); ++it) out[it.key()] = it.value();
  return out;
}

void record_at(const fs::path& ledger, const std::string& shape, bool failed, const std::string& digest,
               const std::string& preview, uint64_t now) {
  auto entries = load(ledger);
  bool changed = false;
  if (failed) {
    uint64_t count = 1;
    if (auto it = entries.find(shape); it != entries.end()) {
      // The count continues only if the old entry has not expired and its digest is equal.
      // Different output starts again at 1.
      auto exp = as_u64(it->second, "expires_at");
      if (exp && *exp > now && hook::str_field(it->second, "digest") == digest && it->second.contains("digest") &&
          it->second["digest"].is_string()) {
        auto c = as_u64(it->second, "count");
        // A matching entry without a usable count stands for one earlier failure, giving 2. At the
        // maximum the count stays put and does not wrap to zero.
        count = c ? (*c == std::numeric_limits<uint64_t>::max() ? *c : *c + 1) : 2;
      }
    }
    Json e = Json::object();
    e["digest"] = digest;
    e["count"] = count;
    e["preview"] = preview;
    // A failure at 1000 expires at 1600; near the top of the range the sum is capped so that it
    // cannot wrap into the past.
    e["expires_at"] =
        now > std::numeric_limits<uint64_t>::max() - kTtl ? std::numeric_limits<uint64_t>::max() : now + kTtl;
    entries[shape] = std::move(e);
    changed = true;
  } else {
    // Erasing a missing key is no change, so an ordinary success leaves the file alone.
    changed = entries.erase(shape) > 0;
  }
  for (auto it = entries.begin(); it != entries.end();) {
    auto exp = as_u64(it->second, "expires_at");
    // An entry is gone at the exact second it expires, the same boundary judge_pre uses.
    if (!exp || *exp <= now) {
      it = entries.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // The lifetime is constant, so the smallest expiry marks the oldest failure. On a tie the first
  // key in map order goes.
  while (entries.size() > kMaxEntries) {
    auto victim = entries.begin();
    uint64_t least = as_u64(victim->second, "expires_at").value_or(0);
    for (auto it = std::next(entries.begin()); it != entries.end(); ++it) {
      uint64_t e = as_u64(it->second, "expires_at").value_or(0);
      if (e < least) {
        least = e;
        victim = it;
      }
    }
    entries.erase(victim);
    changed = true;
  }
  if (!changed) return;
  std::error_code ec;
  fs::create_directories(ledger.parent_path(), ec);
  // Failing to create the directory ends the recording quietly.
  if (ec) return;
  // Invalid UTF-8 in a preview is replaced while writing, since the default handler would throw.
  // The file is readable and writable by its owner alone.
  Json doc = Json::object();
  doc["version"] = 1;
  Json e = Json::object();
  for (auto& [k, v] : entries) e[k] = v;
  doc["entries"] = std::move(e);
  (void)atomic_file::write_file_atomic(ledger, doc.dump(-1, ' ', false, Json::error_handler_t::replace), 0600);
}

std::optional<std::string> judge_pre(const Json& payload) {
  auto p = parts(payload);
  if (!p) return std::nullopt;
  auto entries = load(ledger_path(p->cwd, p->session_key));
  auto it = entries.find(shape_key(p->cwd, p->command));
  if (it == entries.end()) return std::nullopt;
  auto count = as_u64(it->second, "count");
  auto exp = as_u64(it->second, "expires_at");
  // Two identical failures store a count of 2, so the third attempt is refused while the entry
  // lives. Nothing is written here, so a refusal does not extend the expiry.
  if (!count || *count < 2 || !exp || *exp <= time_text::now_epoch_secs()) return std::nullopt;
  return refusal_text(it->second);
}

int run() {
  Json payload = hook::parse_payload(hook::read_stdin_text());
  auto p = parts(payload);
  if (!p) return 0;
  // A missing response becomes null, which is not a failure and therefore erases the streak.
  Json response = payload.is_object() && payload.contains("tool_response") ? payload["tool_response"] : Json();
  bool failed = false;
  if (response.is_object()) {
    auto it = response.find("exit_code");
    if (it == response.end()) it = response.find("exitCode");
    // is_number_integer is also true for unsigned values, so these are excluded here and handled
    // in the next branch, where values above INT64_MAX are not taken as failures.
    if (it != response.end() && it->is_number_integer() && !it->is_number_unsigned())
      failed = it->get<int64_t>() != 0;
    else if (it != response.end() && it->is_number_unsigned())
      failed = it->get<uint64_t>() != 0 && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  }
  std::string digest = failed ? output_digest(response) : std::string();
  record_at(ledger_path(p->cwd, p->session_key), shape_key(p->cwd, p->command), failed, digest,
            first_chars(p->command, 160), time_text::now_epoch_secs());
  return 0;
}

}  // namespace jiv::refusal_streak
