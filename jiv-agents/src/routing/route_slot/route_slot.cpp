/*
 * Answers a slot request and records routing events in a journal. The request's models are
 * resolved, the walk fills the answer, and then the fingerprint, the capacity summary and the
 * node's effort are added from what was gathered. Both journal entry points, one for applied spawn
 * defaults and one for refusals, build an event and pass it to a shared append that holds the
 * maintenance mutex around a single write. The refusal entry recovers its lane list by parsing the
 * text lines of the answer's chain, so the wording of those lines matters here.
 */
#include "routing/route_slot/route_slot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <chrono>

#include "base/digest/sha256.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "cli/state_verb/state_path.h"
#include "os/safe_read/safe_read.h"
#include "routing/route_gather/model_family.h"
#include "routing/route_gather/route_gather.h"
#include "routing/route_slot/route_capacity.h"
#include "routing/route_slot/route_node_pin.h"
#include "routing/route_slot/walk.h"

namespace jiv::route_slot {

Json resolve_slot_payload(const Json& filled) {
  auto [resolved, notes] = model_family::resolve_payload(filled);
  Json answer;
  std::optional<Json> readings;
  resolve_slot_walk(answer, resolved, readings);
  if (answer.is_object()) {
    if (auto chain = answer.find("chain"); !notes.empty() && chain != answer.end() && chain->is_array()) {
      // The array is rebuilt so that the resolution notes come before the walk's lines.
      Json merged = Json::array();
      for (auto& n : notes) merged.push_back(std::move(n));
      for (auto& line : *chain) merged.push_back(std::move(line));
      *chain = std::move(merged);
    }
    // Taken from the request as given, not from the model-resolved copy that the walk saw.
    answer["fingerprint"] = config_fingerprint(filled);
    if (readings) answer["capacity"] = capacity_summary(*readings);
  }
  // Runs after the merge, so its effort line ends the chain.
  attach_effort_pin(answer, filled);
  return answer;
}

// Keeps the first 12 hex digits (48 bits) of a SHA-256. A missing member is written as {}, so it
// hashes like an explicit empty object: a request holding only policy {"a":1} is hashed as
// {"policy":{"a":1},"rows":{},"slots":{}}.
std::string config_fingerprint(const Json& request) {
  // The canonical text of {"policy", "rows", "slots"} (already in key order),
  // written straight from the request's own members.
  std::string bytes = "{";
  const std::pair<const char*, const char*> parts[] = {
      {"policy", "policy"}, {"rows", "declared_rows"}, {"slots", "slot_by_verb"}};
  try {
    for (const auto& [name, key] : parts) {
      // The text starts as one brace, so a size above 1 means a member has already been written
      // and a comma is due.
      if (bytes.size() > 1) bytes += ',';
      bytes += '"';
      bytes += name;
      bytes += "\":";
      auto it = request.is_object() ? request.find(key) : request.end();
      if (request.is_object() && it != request.end()) {
        route_gather::append_canonical_compact(bytes, *it);
      } else {
        bytes += "{}";
      }
    }
    bytes += '}';
  } catch (const std::exception&) {
    // Drops the partial text so that the result does not depend on how far the serialization got.
    bytes.clear();
  }
  return digest::hex(digest::sha256(bytes)).substr(0, 12);
}

namespace {

// A maintainer holds the journal for one rotation or prune; a writer that cannot
// get in within this time reports the journal as unwritable rather than hang a spawn.
constexpr auto kLockWait = std::chrono::seconds(10);

std::string open_failed(std::string_view why) { return "route-slot journal: open failed: " + std::string(why) + "\n"; }

Json& set_last(Json& object, const char* key, Json value) {
  object[key] = std::move(value);  // an existing key keeps its place
  return object;
}

}  // namespace

// The event is serialized before the file system is touched, so a failure there leaves nothing
// behind. Anything but an object becomes an event with just a time and a kind.
Result<void, std::string> append_journal_line(const std::filesystem::path& path, Json object, std::string_view kind) {
  if (!object.is_object()) object = Json::object();
  // Stamped here, so a `ts` or `kind` already in the event is overwritten.
  set_last(object, "ts", time_text::now_rfc3339_ms());
  set_last(object, "kind", std::string(kind));
  std::string line;
  try {
    line = json_text::compact_dumps(object, false);
  } catch (const std::exception& e) {
    return Err("route-slot journal: serialize failed: " + std::string(e.what()) + "\n");
  }
  line.push_back('\n');
  std::error_code ec;
  // The error code is not looked at: if the directory could not be made, the open below fails and
  // reports it.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The first open settles that the file can be made at all, before any wait on
  // the maintenance mutex beside it.
  if (auto probe = safe_read::open_regular_append(path, 0600); !probe)
    return Err(open_failed(probe.error().message()));
  else
    ::close(*probe);
  const auto marker = claims::event_maintenance_dir(path);
  const auto token = claims::acquire_dir_mutex(marker, kLockWait, true);
  if (!token) return Err(open_failed("the journal stayed under maintenance"));
  // Opened under the mutex: a rotation or prune renames the file only while it
  // holds the mutex, so this descriptor names the live journal until the write ends.
  auto fd = safe_read::open_regular_append(path, 0600);
  // From the moment the mutex is taken, each way out has to release it, this early return
  // included.
  if (!fd) {
    claims::release_dir_mutex(marker, *token);
    return Err(open_failed(fd.error().message()));
  }
  // One write(2) on an O_APPEND descriptor lands the whole line at the end of the
  // file; a loop of partial writes could interleave with another writer, so a short
  // write is reported, never continued.
  ssize_t n;
  // A write interrupted with -1 has written nothing, so repeating it cannot duplicate the line.
  do {
    n = ::write(*fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // Saved at once, because the close and the mutex release may change `errno` before the message
  // is built.
  const int saved = errno;
  ::close(*fd);
  claims::release_dir_mutex(marker, *token);
  if (n < 0) return Err("route-slot journal: write failed: " + std::string(std::strerror(saved)) + "\n");
  if (static_cast<size_t>(n) != line.size())
    return Err(std::string("route-slot journal: write failed: short write\n"));
  return {};
}

// Code 2 marks a payload without a text path or an event object, 1 a failed append, and 0 a
// written line.
Output run_route_slot_journal(const Json& request) {
  auto path = request.is_object() ? request.find("path") : request.end();
  if (!request.is_object() || path == request.end() || !path->is_string())
    return Output{"", 2, "route-slot journal: payload carries no path\n"};
  auto event = request.find("event");
  if (event == request.end() || !event->is_object())
    return Output{"", 2, "route-slot journal: payload carries no event object\n"};
  const std::string& p = path->get_ref<const std::string&>();
  if (auto r = append_journal_line(p, *event, "spawn_defaults_applied"); !r) return Output{"", 1, r.error()};
  return Output{"journal: spawn_defaults_applied -> " + p + "\n", 0, ""};
}

// Reads the lines that start with "slot skip " and ignores the rest. "slot skip a b c d" gives
// name "b" and reason "c d"; "slot skip a k=v full" gives name "a" and reason "k=v full", because
// the second word holds an equals sign; "slot skip a" gives name "a" and the default reason
// "exhausted".
Json lanes_from_chain(const Json& chain) {
  Json lanes = Json::array();
  if (!chain.is_array()) return lanes;
  constexpr std::string_view kSkip = "slot skip ";
  for (const auto& el : chain) {
    if (!el.is_string()) continue;
    const std::string_view s = el.get_ref<const std::string&>();
    if (s.substr(0, kSkip.size()) != kSkip) continue;
    const std::string_view t = s.substr(kSkip.size());
    std::string name, reason = "exhausted";
    const auto sp = t.find(' ');
    if (sp == std::string_view::npos) {
      name = std::string(t);
    } else {
      const std::string_view rest = t.substr(sp + 1);
      const auto sp2 = rest.find(' ');
      const std::string_view second = rest.substr(0, sp2);
      if (second.find('=') != std::string_view::npos) {
        // A lane declared inline is labelled by its one-word lane label; its
        // reason starts right after it.
        name = std::string(t.substr(0, sp));
        reason = std::string(rest);
      } else {
        name = std::string(second);
        // With only two words there is no text after the name, so the default reason stays.
        if (sp2 != std::string_view::npos && sp2 + 1 <= rest.size()) reason = std::string(rest.substr(sp2 + 1));
      }
    }
    lanes.push_back(Json{{"name", std::move(name)}, {"reason", std::move(reason)}});
  }
  return lanes;
}

// Acts only on a candidate that is present and null together with one of two held verdicts; a
// missing candidate is not a refusal here. The result of the append is dropped, so a journal that
// cannot be written does not disturb the caller.
void journal_routing_refusal(const Json& request, const Json& answer) {
  if (!answer.is_object()) return;
  auto cand = answer.find("candidate");
  if (cand == answer.end() || !cand->is_null()) return;
  auto verdict = answer.find("verdict");
  if (verdict == answer.end() || !verdict->is_string()) return;
  if (*verdict != "policy-held" && *verdict != "capacity-held") return;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  // Without a current directory the lookup falls back to "."; if only the canonical form fails,
  // the plain path is kept.
  if (ec) {
    dir = ".";
  } else if (auto canon = std::filesystem::canonical(dir, ec); !ec) {
    dir = canon;
  }
  const auto journal = state_path::resolve("events", dir);
  if (!journal) return;

  auto text_of = [](const Json& obj, const char* key) -> std::optional<std::string> {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const Json chain = answer.contains("chain") ? answer["chain"] : Json(nullptr);
  std::string reason = "unknown", detail;
  // A terminal refusal takes precedence over an exhausted payload, and with neither the reason
  // stays "unknown". The exhausted case has no text of its own, so the chain's last line serves as
  // the detail.
  if (auto t = answer.find("refusal_terminal"); t != answer.end()) {
    reason = text_of(*t, "class").value_or("unknown");
    detail = text_of(*t, "text").value_or("");
  } else if (auto x = answer.find("exhausted_payload"); x != answer.end()) {
    reason = text_of(*x, "reason").value_or("slot_exhausted");
    if (chain.is_array() && !chain.empty() && chain.back().is_string()) detail = chain.back().get<std::string>();
  }
  // Comparing optionals makes a missing `reason_kind` simply unequal, so it counts as not queued.
  const bool queued = text_of(answer, "reason_kind") == std::optional<std::string>("capacity-queue");

  Json event = Json{{"reason", reason}, {"detail", detail}, {"gate", "routing"}};
  if (auto rung = text_of(request, "rung_base")) {
    constexpr std::string_view kProfiles = "agents.profiles.";
    // The prefix is cut when present: "agents.profiles.build" is recorded as "build", and other
    // rungs are kept whole.
    event["verb"] = rung->rfind(kProfiles, 0) == 0 ? rung->substr(kProfiles.size()) : *rung;
  }
  event["lanes"] = lanes_from_chain(chain);
  // A refusal queued for capacity is recorded with 78, and the others with 2.
  event["exit_code"] = queued ? 78u : 2u;
  if (request.is_object())
    if (auto sub = request.find("substrate"); sub != request.end() && !sub->is_null()) event["substrate"] = *sub;
  if (request.is_object())
    if (auto node = request.find("node"); node != request.end())
      if (auto plan = text_of(*node, "plan_path"); plan && !plan->empty()) event["plan_path"] = *plan;
  (void)append_journal_line(*journal, std::move(event), "spawn_gate_refused");
}

}  // namespace jiv::route_slot
