#include "routing/route_slot/route_slot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "os/safe_read/safe_read.h"

namespace jiv::route_slot {

namespace {

std::optional<std::string> lane_harness(const Json& lane) {
  if (!lane.is_object()) return std::nullopt;
  for (const char* key : {"harness", "provider"})
    if (auto it = lane.find(key); it != lane.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

Json resolve_slot_payload(const Json& filled) {
  Json answer = Json{{"chain", Json::array()},
                     {"refusal_terminal", nullptr},
                     {"exhausted_payload", nullptr},
                     {"fingerprint", ""},
                     {"candidate", nullptr}};
  const std::string rung_base =
      filled.contains("rung_base") && filled["rung_base"].is_string() ? filled["rung_base"].get<std::string>() : "";
  const Json lanes = filled.contains("lanes_raw") ? filled["lanes_raw"] : Json(nullptr);
  if (!lanes.is_array()) return answer;
  std::optional<std::string> constrain;
  if (auto it = filled.find("constrain_harness"); it != filled.end() && it->is_string())
    constrain = it->get<std::string>();
  Json& chain = answer["chain"];
  // The first declared lane that the spawn's harness constraint admits wins; each
  // lane passed over leaves its reason in the chain.
  for (size_t i = 0; i < lanes.size(); ++i) {
    const Json& lane = lanes[i];
    const std::string at = "lanes[" + std::to_string(i) + "]";
    const auto harness = lane_harness(lane);
    if (constrain && harness && *harness != *constrain) {
      chain.push_back("slot skip " + at + ": harness " + *harness + " is held to " + *constrain);
      continue;
    }
    const std::string name = lane.is_string() ? lane.get<std::string>()
                             : (lane.is_object() && lane.contains("name") && lane["name"].is_string())
                                 ? lane["name"].get<std::string>()
                                 : at;
    Json fields = lane.is_object() ? lane : Json::object();
    answer["candidate"] =
        Json{{"lane_rung", rung_base + "." + at}, {"lane", name}, {"lane_fields", fields}, {"lane_index", i}};
    answer["fingerprint"] = rung_base + "." + at;
    chain.push_back("slot=" + at);
    return answer;
  }
  if (!lanes.empty())
    answer["exhausted_payload"] = Json{{"exhausted", true}, {"rung_base", rung_base}, {"chain", chain}};
  return answer;
}

void journal_routing_refusal(const Json& filled, const Json& answer) {
  if (!answer.is_object()) return;
  auto cand = answer.find("candidate");
  if (cand != answer.end() && !cand->is_null()) return;
  auto verdict = answer.find("verdict");
  if (verdict == answer.end() || !verdict->is_string()) return;
  if (*verdict != "policy-held" && *verdict != "capacity-held") return;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto root = agents_config::state_dir(ec ? std::filesystem::path(".") : cwd);
  if (!root) return;
  Json line = Json{{"kind", "routing_refusal"},
                   {"verdict", *verdict},
                   {"rung_base", filled.value("rung_base", Json(nullptr))},
                   {"ts", time_text::now_rfc3339_ms()}};
  (void)append_line(*root / "events.jsonl", json_text::compact_dumps(line, false));
}

Result<void, std::string> append_line(const std::filesystem::path& path, std::string line) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  auto fd = safe_read::open_regular_append(path, 0666);
  if (!fd) return Err(fd.error().message());
  line.push_back('\n');
  // One write(2) on an O_APPEND descriptor lands the whole line at the end of the
  // file atomically; a loop of partial writes could interleave with another writer,
  // so a short write is reported, never continued.
  ssize_t n;
  do {
    n = ::write(*fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  ::close(*fd);
  if (n < 0) return Err(std::string(std::strerror(saved)));
  if (static_cast<size_t>(n) != line.size()) return Err(std::string("short write to the events journal"));
  return {};
}

Result<std::string, std::string> run_route_slot_journal(const Json& payload) {
  auto path = payload.is_object() ? payload.find("path") : payload.end();
  if (!payload.is_object() || path == payload.end() || !path->is_string())
    return Err(std::string("route-slot journal: payload carries no path\n"));
  auto event = payload.find("event");
  if (event == payload.end() || !event->is_object())
    return Err(std::string("route-slot journal: payload carries no event object\n"));
  Json line = *event;
  line["ts"] = time_text::now_rfc3339_ms();
  line["kind"] = "spawn_defaults_applied";
  auto r = append_line(path->get<std::string>(), json_text::compact_dumps(line, false));
  if (!r) return Err(r.error());
  return std::string("{\"ok\":true}");
}

}  // namespace jiv::route_slot
