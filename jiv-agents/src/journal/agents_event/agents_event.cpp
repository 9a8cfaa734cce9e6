#include "journal/agents_event/agents_event.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "os/env/env.h"

namespace jiv::agents_event {

using json_text::Json;

void append_agents_event(const std::filesystem::path& journal, std::string_view type, const Fields& fields) {
  Json data = Json::object();
  for (const auto& [k, v] : fields) data[k] = v;  // a repeated key keeps its place, takes the later value
  if (auto kind = env::var("JIV_CALLER_KIND"); kind && *kind == "mux" && !data.contains("caller_kind"))
    data["caller_kind"] = "mux";
  Json envelope = Json::object();
  // Milliseconds, not whole seconds: the store keeps one row per distinct
  // line, so two identical events within one second would otherwise be one.
  envelope["ts"] = time_text::rfc3339_ms(std::max(time_text::now(), time_text::Clock::time_point{}));
  envelope["type"] = std::string(type);
  envelope["source"] = "agents";
  envelope["data"] = std::move(data);
  auto r = event_store::append_envelope(journal, json_text::compact_dumps(envelope, /*ensure_ascii=*/false));
  if (!r) {
    std::string msg = "jiv agents: warning: events.emit('" + std::string(type) + "') to " + journal.string() + ": " +
                      r.error().message() + "\n";
    std::fputs(msg.c_str(), stderr);
  }
}

}  // namespace jiv::agents_event
