#include "plans/decision_trace/decision_trace.h"

#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "os/entropy/entropy.h"
#include "registry/identity/identity.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"

namespace jiv::decision_trace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string new_span_id() {
  const auto ns = time_text::now_epoch_nanos();
  unsigned char rnd[6] = {};
  (void)entropy::fill(rnd, sizeof rnd);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016llx%08x%02x%02x%02x%02x%02x%02x", static_cast<unsigned long long>(ns),
                static_cast<unsigned>(::getpid()), rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5]);
  return buf;
}

Json trace_json(const Trace& t) {
  Json trace = Json::object();
  trace["trace_id"] = t.trace_id;
  trace["span_id"] = t.span_id;
  if (t.parent_span_id) trace["parent_span_id"] = *t.parent_span_id;
  if (t.actor_session) trace["actor_session"] = *t.actor_session;
  trace["actor_kind"] = t.actor_kind;
  trace["comms"] = t.comms;
  if (t.recipient_session) trace["recipient_session"] = *t.recipient_session;
  if (t.recipient_kind) trace["recipient_kind"] = *t.recipient_kind;
  return trace;
}

std::optional<std::string> resolve_ask_span(const fs::path&, std::string_view reference) {
  if (reference.substr(0, 2) == "s-") return std::string(reference);
  return std::nullopt;
}

std::optional<std::string> emit_span_to(const fs::path& journal, std::string_view span_kind, const Trace& t,
                                        const Json& attrs) {
  Json data = Json::object();
  data["span_kind"] = std::string(span_kind);
  data["trace"] = trace_json(t);
  if (attrs.is_object())
    for (auto it = attrs.begin(); it != attrs.end(); ++it) data[it.key()] = it.value();
  Json ev = Json::object();
  ev["ts"] = time_text::now_rfc3339_ms();
  ev["type"] = "decision_span";
  ev["source"] = "hook";
  ev["data"] = std::move(data);
  std::string line;
  try {
    line = ev.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::string("decision_span trace: ") + e.what();
  }
  auto r = event_store::append_envelope(journal, line);
  if (!r) return r.error().message();
  return std::nullopt;
}

std::string actor_kind_in(const fs::path& agents_home, std::string_view handle, std::string_view source) {
  if (source == "daemon") return "sweep";
  if (handle.empty()) return "user";
  auto reg = state::load_registry(agents_home / "registry.json");
  if (!reg) return "worker";
  std::string want = identity::canonical_handle(handle);
  for (const auto& r : reg->agents) {
    // A team lives while its lead's row is live and holds the team scope.
    if (!r.role_scope || r.role_scope->empty() || !r.role_level) continue;
    using S = state::AgentStatus;
    if (!(r.status == S::Spawning || r.status == S::Ready || r.status == S::Idle || r.status == S::Busy ||
          r.status == S::Live || r.status == S::Restarting))
      continue;
    for (const std::optional<std::string>& id :
         {std::optional<std::string>(r.short_id), r.harness_session_id, r.session_id, r.cc_session_id})
      if (id && !id->empty() && identity::canonical_handle(*id) == want) return "lead";
  }
  return "worker";
}

}  // namespace jiv::decision_trace
