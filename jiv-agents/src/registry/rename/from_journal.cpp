#include "registry/rename/from_journal.h"

#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "journal/event_store/import.h"
#include "registry/rename/rename.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::rename {

namespace {

using json_text::Json;

struct Latest {
  std::string label;
  int64_t ts_ms = 0;
  int64_t seq = 0;
};

std::optional<std::string> nonempty_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  auto s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

void print_line(FILE* to, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
}

}  // namespace

std::vector<Rebuild> plan_from_journal(const std::vector<state::RegistryEntry>& rows,
                                       const std::vector<event_store::EventRow>& events) {
  std::map<std::string, Latest> latest;
  for (const auto& ev : events) {
    const char* key = ev.type == "agent_spawned" ? "name" : ev.type == "agent_renamed" ? "to" : nullptr;
    if (!key) continue;
    auto envelope = json_text::parse(ev.line);
    if (!envelope || !envelope->is_object()) continue;
    auto data = envelope->find("data");
    if (data == envelope->end() || !data->is_object()) continue;
    auto sid = nonempty_string(*data, "harness_session_id");
    auto label = nonempty_string(*data, key);
    if (!sid || !label) continue;
    auto [it, fresh] = latest.try_emplace(*sid, Latest{*label, ev.ts_ms, ev.seq});
    // Later in time wins; at one instant the later write; a full tie keeps the first seen.
    if (!fresh && (ev.ts_ms > it->second.ts_ms || (ev.ts_ms == it->second.ts_ms && ev.seq > it->second.seq)))
      it->second = Latest{*label, ev.ts_ms, ev.seq};
  }
  std::vector<Rebuild> plan;
  for (const auto& row : rows) {
    if (!row.harness_session_id || row.harness_session_id->empty()) continue;
    auto it = latest.find(*row.harness_session_id);
    if (it == latest.end() || it->second.label == row.name) continue;
    Rebuild r{row.name, *row.harness_session_id, it->second.label, std::nullopt};
    for (const auto& other : rows)
      if (&other != &row && other.name == r.label) {
        r.conflict = "registry label " + text::debug_quoted(r.label) + " already names another row";
        break;
      }
    plan.push_back(std::move(r));
  }
  return plan;
}

int run_from_journal(std::span<const std::string> args, const paths::AgentsHome& home) {
  bool apply = false;
  for (const auto& a : args) apply = apply || a == "--apply";
  const auto registry = home.registry_json();
  auto doc = registry_store::read(registry);
  std::optional<state::Decoded> decoded;
  std::string read_error;
  if (!doc) {
    read_error = doc.error().message();
  } else if (auto d = state::decode_registry_value(registry, std::move(*doc)); !d) {
    read_error = d.error().message();
  } else {
    decoded = std::move(*d);
  }
  if (!decoded) {
    print_line(stderr, "rename --from-journal: cannot read " + registry.string() + ": " + read_error);
    return 2;
  }
  const auto journal = home.events_jsonl();
  // What the store already holds still plans; an import that fails only misses the newest lines.
  (void)event_store::import_all(journal);
  event_store::EventQuery q;
  q.types = {"agent_spawned", "agent_renamed"};
  auto events = event_store::query_events(journal, q);
  if (!events) {
    print_line(stderr, "rename --from-journal: cannot read the agents journal: " + events.error().message());
    return 2;
  }
  auto plan = plan_from_journal(decoded->registry.agents, *events);
  bool problem = false;
  if (plan.empty()) print_line(stdout, "rename --from-journal: every label already matches the journal");
  for (const auto& r : plan) {
    if (r.conflict) {
      problem = true;
      print_line(stdout, "skip " + r.name + " -> " + r.label + ": " + *r.conflict);
    } else {
      print_line(stdout, r.name + " -> " + r.label);
    }
  }
  if (apply) {
    for (const auto& r : plan) {
      if (r.conflict) continue;
      if (auto done = rename_agent(registry, r.harness_session_id, r.label); !done) {
        problem = true;
        print_line(stderr, "rename " + r.name + " -> " + r.label + " failed: " + done.error().message());
      }
    }
  }
  return problem ? 1 : 0;
}

}  // namespace jiv::rename
