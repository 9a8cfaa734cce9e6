#include "journal/events/switch_journal.h"

#include <unistd.h>

#include <cstdint>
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

void journal_use(const env::Variable& row, std::string_view value, bool honoured) {
  Json data = Json::object();
  const std::string setting = std::string(row.name) + "=" + std::string(value);
  // A refusal is no escape: an agent's descendant reached for a switch, which the
  // integrity record keeps.
  const char* type = honoured ? "gate_escape" : "integrity_warning";
  if (honoured) {
    data["reason"] = "other";
    data["detail"] = setting + " honoured outside an agent's process";
  } else {
    data["detail"] = setting + " refused: an ancestor of this process is an agent's or a harness";
    data["pid"] = static_cast<std::int64_t>(::getpid());
  }
  // Best effort, like every journal line of a guard: the switch is decided
  // either way, and a failed write says so on standard error.
  auto journal = paths::AgentsHome::from_env().path() / "events.jsonl";
  if (auto r = EventEmitter(journal, "test").emit(type, data); !r)
    std::fprintf(stderr, "jiv-agents: warning: journaling %.*s: %s\n", static_cast<int>(row.name.size()),
                 row.name.data(), r.error().message().c_str());
}

}  // namespace

void journal_switch_uses() { env::set_switch_journal(&journal_use); }

}  // namespace jiv::events
