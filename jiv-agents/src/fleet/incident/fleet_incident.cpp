#include "fleet/incident/fleet_incident.h"

#include <cerrno>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"
#include "base/text/text.h"

namespace jiv::fleet_incident {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kCap = 1 << 20;
// A writer waits for the one before it; only a holder stuck for a day gives up.
constexpr std::chrono::milliseconds kLockWait = std::chrono::hours(24);
}

bool IncidentRecord::holds_scope(const std::string& scope) const {
  if (scopes.empty()) return scope == "spawns" || scope == "tests" || scope == "loops";
  for (const auto& s : scopes)
    if (s == scope) return true;
  return false;
}

std::vector<std::string> IncidentRecord::held_scopes() const {
  return scopes.empty() ? std::vector<std::string>{"spawns", "tests", "loops"} : scopes;
}

Verdict verdict_of_text(const std::string& text, std::uint64_t now_secs) {
  std::string err;
  auto v = json_text::parse(text, &err);
  if (!v) return Unreadable{"unparseable: " + err};
  if (!v->is_object()) return Unreadable{"unparseable: the record is not a JSON object"};
  IncidentRecord r;
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto t = text_of("state")) r.state = *t;
  if (auto it = v->find("generation"); it != v->end() && it->is_number_unsigned())
    r.generation = it->get<std::uint64_t>();
  r.changed_at = text_of("changed_at").value_or("");
  r.changed_by = text_of("changed_by").value_or("");
  r.reason = text_of("reason").value_or("");
  r.target = text_of("target");
  r.origin = text_of("origin");
  // The writer names the held scopes `holds`; records written before it say `scopes`.
  auto holds = v->find("holds");
  if (holds == v->end()) holds = v->find("scopes");
  if (holds != v->end() && holds->is_array())
    for (const auto& s : *holds)
      if (s.is_string()) r.scopes.push_back(s.get<std::string>());
  if (auto it = v->find("expires_at"); it != v->end()) {
    if (it->is_number_unsigned()) {
      r.expires_at = it->get<std::uint64_t>();
    } else if (it->is_string()) {
      r.expires_text = it->get<std::string>();
      if (auto t = time_text::parse_rfc3339(*r.expires_text)) r.expires_at = time_text::unix_secs_or_zero(*t);
    }
  }
  if (r.state != "stopped") return Clear{std::move(r)};
  // A stop with an expiry lapses on its own; the file may outlive it.
  if (r.expires_at && *r.expires_at <= now_secs) return Clear{std::move(r)};
  return Stopped{std::move(r)};
}

Verdict read_at(const fs::path& path) {
  auto text = safe_read::read_regular(path, kCap);
  if (!text) {
    if (text.error().err == ENOENT) return Clear{};
    return Unreadable{text.error().message()};
  }
  return verdict_of_text(*text, time_text::now_epoch_secs());
}

Verdict verdict() { return read_at(fleet_stop_path(paths::AgentsHome::from_env())); }

fs::path fleet_stop_path(const paths::AgentsHome& home) { return home.path() / "fleet-stop.json"; }

std::string attributed_caller(const std::optional<std::string>& given) {
  if (given) {
    auto t = text::trim(*given);
    if (!t.empty()) return std::string(t);
  }
  for (const char* name : {"JIV_SESSION_ID", "JIV_MAIL", "USER"})
    if (auto v = env::var(name); v && !text::trim(*v).empty()) return *v;
  return "unknown";
}

std::string record_text(const IncidentRecord& r) {
  json_text::Json j = json_text::Json::object();
  j["version"] = 1;
  j["state"] = r.state;
  j["generation"] = r.generation;
  j["changed_at"] = r.changed_at;
  j["changed_by"] = r.changed_by;
  j["reason"] = r.reason;
  if (!r.scopes.empty()) j["holds"] = r.scopes;
  j["source"] = "file";
  if (r.target) j["target"] = *r.target;
  if (r.expires_text) j["expires_at"] = *r.expires_text;
  if (r.origin) j["origin"] = *r.origin;
  return json_text::indented_dumps(j, 2, false);
}

Result<IncidentRecord, std::string> write_transition_with_metadata(const fs::path& path, const std::string& state,
                                                                   const std::optional<std::string>& reason,
                                                                   const std::optional<std::string>& author,
                                                                   const std::vector<std::string>& holds,
                                                                   const RecordMetadata& metadata) {
  // Every writer of the record, in any process, serialises here: the guards
  // and the generation count are read under the lock that covers the write.
  const fs::path lock_path = fs::path(path).replace_extension("json.lock");
  auto lock = file_lock::lock_exclusive(lock_path, kLockWait);
  if (!lock) return Err("cannot lock " + lock_path.string() + ": " + lock.error().message());
  const std::string why = reason ? std::string(text::trim(*reason)) : std::string();
  if (why.empty()) return Err(std::string("a nonblank --reason is required"));
  if (metadata.origin == "machine_watch" && !std::holds_alternative<Clear>(read_at(path)))
    return Err(std::string("a stop is already armed"));
  if (metadata.origin == "pause-all") {
    auto v = read_at(path);
    if (auto* u = std::get_if<Unreadable>(&v)) return Err("existing breaker is unreadable: " + u->error);
    const IncidentRecord* prior = nullptr;
    if (auto* c = std::get_if<Clear>(&v)) prior = &c->record;
    if (auto* st = std::get_if<Stopped>(&v)) prior = &st->record;
    if (prior && prior->state == "stopped" && prior->origin && *prior->origin != "pause-all")
      return Err(std::string("fleet incident owns the breaker; use jiv agents incident clear first"));
  }
  auto v = read_at(path);
  if (auto* u = std::get_if<Unreadable>(&v))
    return Err("existing " + path.string() + " is unreadable (" + u->error +
               "); remove it by hand to start a fresh generation");
  const IncidentRecord& prior = std::holds_alternative<Clear>(v) ? std::get<Clear>(v).record : std::get<Stopped>(v).record;
  IncidentRecord next;
  next.state = state;
  next.generation = prior.generation + 1;
  next.changed_at = time_text::rfc3339_seconds(time_text::now());
  next.changed_by = attributed_caller(author);
  next.reason = why;
  next.scopes = holds;
  next.target = metadata.target;
  next.expires_text = metadata.expires_at;
  if (next.expires_text)
    if (auto t = time_text::parse_rfc3339(*next.expires_text)) next.expires_at = time_text::unix_secs_or_zero(*t);
  next.origin = metadata.origin;
  if (auto w = atomic_file::write_file_atomic(path, record_text(next)); !w)
    return Err("cannot replace " + path.string() + ": " + w.error().message());
  return next;
}

}  // namespace jiv::fleet_incident
