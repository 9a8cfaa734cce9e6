#include "journal/events/switch_journal.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "os/env/env.h"
#include "os/env/variables.h"

namespace jiv::events {

namespace {

void journal_use(const env::Variable& row, std::string_view value) {
  Json data = Json::object();
  data["reason"] = "other";
  data["detail"] = std::string(row.name) + "=" + std::string(value) + " honoured outside an agent's process";
  // Best effort, like every journal line of a guard: the switch is honoured
  // either way, and a failed write says so on standard error.
  auto journal = paths::AgentsHome::from_env().path() / "events.jsonl";
  if (auto r = EventEmitter(journal, "test").emit("gate_escape", data); !r)
    std::fprintf(stderr, "jiv-agents: warning: journaling %.*s: %s\n", static_cast<int>(row.name.size()),
                 row.name.data(), r.error().message().c_str());
}

}  // namespace

void journal_switch_uses() { env::set_switch_journal(&journal_use); }

}  // namespace jiv::events
