/*
 * Keeps one merge freeze as a JSON record in a directory and answers whether a given PR may merge
 * while it stands. The set, clear and check ops go through a dispatcher and return a receipt as
 * JSON text, while the merge path asks for a refusal holding an exit code and a printable message.
 * Both rest on the same verdict: open without a record or for an allowed PR, frozen otherwise, and
 * unreadable when the record cannot be read or understood. An unreadable record stops merges just
 * as a freeze does.
 */
#include "merge/freeze/freeze.h"

#include <sys/stat.h>

#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "feed/operator_witness/operator_witness.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/session_ambient.h"
#include "registry/self/self_identity.h"

namespace jiv::merge_freeze {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// A freeze record is a few hundred bytes; anything past this is not one.
constexpr std::size_t kRecordCap = 1024 * 1024;

// A missing key and a value that is not a string both give empty text, so the blank checks in set
// and clear refuse the two alike.
std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

// An allow entry: an integer a signed 64-bit value holds.
std::optional<std::int64_t> allow_entry(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // The bound is tested before the cast, which could otherwise turn a huge number into a
    // negative entry that nobody listed.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

// Entries that are no valid integer are dropped one by one: [12, "13", 14.0] becomes just 12. If
// nothing is left, set refuses the request. Negative integers are kept.
std::vector<std::int64_t> allow_list(const Json& request) {
  std::vector<std::int64_t> out;
  auto it = request.is_object() ? request.find("allow") : request.end();
  if (!request.is_object() || it == request.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (auto n = allow_entry(v)) out.push_back(*n);
  return out;
}

std::string dump(const Json& j) { return j.dump(); }

// The exit code is 0 for each answer, so a caller must read the outcome to tell clear, frozen and
// unavailable apart. Without a usable PR the allow list cannot help, and a standing freeze reports
// frozen.
std::string check(const fs::path& dir, const Json& request) {
  std::optional<std::uint64_t> pr;
  // A non-negative integer; a PR given as a string or a float is no PR.
  if (auto it = request.find("pr"); it != request.end() && it->is_number_integer() &&
                                    (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
    pr = it->get<std::uint64_t>();
  const Verdict v = verdict_for_in(dir, pr);
  if (std::holds_alternative<Open>(v)) return dump(receipt("clear", 0, ""));
  if (const auto* f = std::get_if<Frozen>(&v)) return dump(receipt("frozen", 0, f->subject + " " + f->set_by));
  return dump(receipt("unavailable", 0, std::get<Unreadable>(v).message));
}

// Whether an agent's clear was sent in an attended operator turn: the operator
// prompted that very session within the window before now.
bool attended_clear(const ClearCaller& caller) {
  if (!caller.agent) return true;
  // An agent whose session is unknown cannot be matched to an operator prompt, so its clear is
  // refused.
  if (!caller.session) return false;
  // Read once so that both ends of the window are measured from the same instant.
  const auto now = time_text::now_unix_ms();
  return operator_witness::submitted_since(caller.journal, *caller.session, now - operator_witness::kAttendedWindowMs,
                                           now);
}

// The checks run in order: evidence, then a record to lift, then the caller's right to lift it.
// Nothing is removed until all three hold, and the evidence is echoed in the receipt.
std::string clear(const fs::path& dir, const Json& request, const ClearCaller* given) {
  const std::string evidence = text_of(request, "evidence");
  if (blank(evidence)) return dump(receipt("refused", 2, "clear needs a non-blank --evidence"));
  const fs::path path = dir / kFreezeFile;
  struct stat st;
  // Only presence is tested, not content, so a record that cannot be parsed can still be lifted.
  // lstat does not follow links, so even a dangling link counts as a record.
  if (::lstat(path.c_str(), &st) != 0) return dump(receipt("refused", 3, "no merge freeze is active; nothing to lift"));
  // Every agent can send this op with the operator's credentials; a freeze is
  // the operator's stop, so an agent's clear needs the operator at its pane.
  const ClearCaller caller = given ? *given : ambient_caller();
  if (!attended_clear(caller))
    return dump(receipt("refused", 3, "a merge freeze is lifted only in an attended operator turn"));
  std::error_code ec;
  // A record that vanished since the check leaves the error code clear, so the receipt still says
  // lifted.
  fs::remove(path, ec);
  if (ec) return dump(receipt("error", 2, "freeze clear failed: " + ec.message()));
  Json out = receipt("lifted", 0, "");
  out["evidence"] = evidence;
  return dump(out);
}

// The name a refused set shows for the record in place.
std::string present_name(const fs::path& path) {
  auto text = safe_read::read_regular(path, kRecordCap);
  if (!text) return "unreadable";
  auto doc = json_text::parse(*text);
  if (doc && doc->is_object())
    if (auto it = doc->find("subject"); it != doc->end() && it->is_string()) return it->get<std::string>();
  return "unnamed";
}

// All input is validated before the directory is looked at, so a malformed request gets exit code
// 2 even while a freeze is active. The record is then written and read back before success is
// reported.
std::string set(const fs::path& dir, const Json& request) {
  const std::string subject = text_of(request, "subject"), set_by = text_of(request, "set_by");
  if (blank(subject)) return dump(receipt("refused", 2, "set needs a non-blank --subject"));
  if (blank(set_by)) return dump(receipt("refused", 2, "set needs a non-blank --set-by"));
  const auto allow = allow_list(request);
  if (allow.empty())
    return dump(receipt("refused", 2,
                        "set needs a non-empty --allow list of PR numbers; a freeze with nothing allowed stops every "
                        "merge, which the fleet breaker owns"));
  const fs::path path = dir / kFreezeFile;
  // Asking without a PR keeps the allow list out of the answer, so open here means that no record
  // exists. An unreadable record blocks a new set too and is not overwritten.
  if (!std::holds_alternative<Open>(verdict_for_in(dir, std::nullopt)))
    return dump(receipt("refused", 3,
                        fmt::format("a merge freeze is already active ({}); lift it with a freeze-clear op",
                                    present_name(path))));
  Json record = Json::object();
  record["version"] = 1;
  record["subject"] = subject;
  record["set_by"] = set_by;
  record["reason"] = text_of(request, "reason");
  record["allow"] = allow;
  // The atomic write keeps a concurrent reader from seeing half a record, which would read as
  // unreadable and stop merges.
  if (auto w = atomic_file::write_file_atomic(path, record.dump() + "\n", 0600); !w) {
    const std::string& why = w.error().message();
    return dump(receipt("error", 2, (why.starts_with("rename") ? "freeze rename failed: " : "freeze write failed: ") + why));
  }
  // A second set racing this one may have put its own record in place; the
  // record that stands must let this set's own first PR through, or it goes.
  if (!std::holds_alternative<Open>(verdict_for_in(dir, static_cast<std::uint64_t>(allow.front())))) {
    std::error_code ec;
    fs::remove(path, ec);
    return dump(receipt("error", 1, "freeze readback refused its own first allowed PR; the record was removed"));
  }
  Json out = receipt("frozen", 0, "");
  out["subject"] = subject;
  out["allow"] = allow;
  return dump(out);
}

}  // namespace

Json receipt(std::string_view outcome, int exit_code, std::string_view detail) {
  Json r = Json::object();
  r["outcome"] = std::string(outcome);
  r["exit_code"] = exit_code;
  r["detail"] = std::string(detail);
  return r;
}

Verdict verdict_for_in(const fs::path& dir, std::optional<std::uint64_t> pr) {
  const fs::path path = dir / kFreezeFile;
  auto text = safe_read::read_regular(path, kRecordCap);
  if (!text) {
    // A missing file is the one read error that means no freeze; any other must not let a merge
    // through.
    if (text.error().kind == safe_read::ReadError::Kind::missing) return Open{};
    return Unreadable{fmt::format("read {}: {}", path.string(), text.error().message())};
  }
  std::string error;
  auto doc = json_text::parse(*text, &error);
  if (!doc) return Unreadable{fmt::format("parse {}: {}", path.string(), error)};
  const auto version = doc->is_object() ? doc->find("version") : doc->end();
  // The version must be the unsigned integer 1; "1", 1.0 and -1 are rejected. The object test
  // comes first, so the iterator is not used on another kind of value.
  if (!doc->is_object() || version == doc->end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
    return Unreadable{fmt::format("{} is not a version-{} freeze record", path.string(), 1)};
  auto subject = doc->find("subject");
  Frozen frozen{subject != doc->end() && subject->is_string() ? subject->get<std::string>() : "unnamed freeze",
                text_of(*doc, "set_by")};
  // With an allow list of [12], PR 12 is open and PR 13 is frozen. Without a PR, or when allow is
  // absent or not a list, the freeze holds for the whole ask.
  if (auto allow = doc->find("allow"); pr && allow != doc->end() && allow->is_array())
    for (const auto& v : *allow)
      // Compared as the record's signed numbers read unsigned, as the set's own read-back compares them.
      if (auto n = allow_entry(v); n && static_cast<std::uint64_t>(*n) == *pr) return Open{};
  return frozen;
}

ClearCaller ambient_caller() {
  ClearCaller c;
  // Filled before the early return, so callers that are no agent carry the journal path too.
  c.journal = paths::AgentsHome::from_env().events_jsonl();
  if (!identity::ambient_agent_handle()) return c;
  c.agent = true;
  const auto self = spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::from_env());
  c.session = self.session_id;
  return c;
}

std::string run_in(const fs::path& dir, std::string_view op, const Json& request, const ClearCaller* caller) {
  std::string_view word = op;
  // Both spellings reach the same op: freeze-set becomes set. A bare "freeze-" leaves an empty
  // word, which is refused as unknown.
  if (word.size() >= 7 && word.starts_with("freeze-")) word.remove_prefix(7);
  const Json empty = Json::object();
  // A request that is not an object is treated as an empty one, so set and clear refuse it for its
  // missing fields and check runs without a PR. The named empty value must outlive this reference.
  const Json& req = request.is_object() ? request : empty;
  if (word == "check") return check(dir, req);
  if (word == "clear") return clear(dir, req, caller);
  if (word == "set") return set(dir, req);
  return dump(receipt("refused", 2, fmt::format("unknown freeze op: {}", word)));
}


// Maps the verdict to what a merge command prints and exits with: 83 when the record is
// unreadable, 82 when a freeze holds, and nothing when the merge may go on.
std::optional<Refusal> refusal_in(const fs::path& home, std::optional<std::uint64_t> pr) {
  const Verdict v = verdict_for_in(home, pr);
  if (std::holds_alternative<Open>(v)) return std::nullopt;
  if (const auto* u = std::get_if<Unreadable>(&v))
    return Refusal{83, fmt::format("refused: the merge-freeze record is unreadable ({}); the merge fails closed\n",
                                   text::visible_controls(u->message))};
  // The subject and who set it are any process's text: printed, their controls are made visible.
  const auto& raw = std::get<Frozen>(v);
  const Frozen f{text::visible_controls(raw.subject), text::visible_controls(raw.set_by)};
  return Refusal{82, fmt::format("refused: a merge freeze holds ({}{}); {}; lift it with `{{\"op\": \"freeze-clear\", "
                                 "\"evidence\": ...}}` on the authorized-merge verb\n",
                                 f.subject, f.set_by.empty() ? std::string() : fmt::format(" (set_by {})", f.set_by),
                                 pr ? fmt::format("PR {} is not on its allow-list", *pr)
                                    : std::string("no PR resolved for this ask"))};
}

std::optional<Refusal> refusal(std::optional<std::uint64_t> pr) {
  return refusal_in(paths::AgentsHome::from_env().path(), pr);
}

}  // namespace jiv::merge_freeze
