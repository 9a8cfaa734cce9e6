#include "daemon/convert/keeper_rebind.h"

#include "registry/row/registry_entry.h"

namespace jiv::convert::keeper_rebind {

std::filesystem::path thread_socket_path(const std::filesystem::path& base, const std::string& name) {
  return base / "mux" / "threads" / (name + ".sock");
}

void flipped_row(state::RegistryEntry& row, const RebindOutcome& outcome) {
  row.substrate = "thread";
  row.mux.reset();
  row.messaging_socket_path = outcome.socket_path;
  row.pid_start_time = outcome.pid_start_time;
  row.pid = outcome.pid;
  row.keeper_child_pid = outcome.keeper_child_pid;
  row.host_mode = "interactive";
}

}  // namespace jiv::convert::keeper_rebind
