#include "mux/server/portal_reach.h"

#include "mux/agents/argv_facts.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_server::portal_reach {

std::optional<uint8_t> next_free_portal(const SeatTable& table) {
  for (unsigned seat = 0; seat <= 255; ++seat) {
    const auto s = static_cast<uint8_t>(seat);
    if (!table.portals.count(s) && !table.seats_opening.count(s)) return s;
  }
  return std::nullopt;
}

bool row_is_free(const agents_view::RegistryAgent& row) {
  return !row.mux && row.liveness != agents_view::Liveness::Dead;
}

std::vector<const agents_view::RegistryAgent*> rows_answering(const std::vector<agents_view::RegistryAgent>& rows,
                                                              std::string_view key) {
  std::vector<const agents_view::RegistryAgent*> out;
  for (const auto& row : rows)
    if (row_is_free(row) && ((row.attach_id && *row.attach_id == key) || row.name == key)) out.push_back(&row);
  return out;
}

std::string portal_key(const agents_view::RegistryAgent& row) { return row.attach_id ? *row.attach_id : row.name; }

bool row_matches_portal_key(const agents_view::RegistryAgent& row, std::string_view requested,
                            std::string_view seat_key) {
  return requested == seat_key || (row.attach_id && *row.attach_id == seat_key) || row.name == seat_key;
}

ReachKind reach_kind(const agents_view::RegistryAgent& row) {
  if (row.attach_id) return ReachKind::Drive;
  if (row.harness && (*row.harness == "codex" || *row.harness == "claude")) return ReachKind::Follow;
  return ReachKind::Locate;
}

Result<std::vector<std::string>, std::string> viewer_argv(const agents_view::RegistryAgent& row) {
  switch (reach_kind(row)) {
    case ReachKind::Drive: {
      if (!squad_store::valid_attach_id(*row.attach_id))
        return Err(row.name + " has no attachable id (" + *row.attach_id + " is not 8 hexadecimal digits)");
      auto argv = mux_agents::argv_facts::attach_argv_for(row.harness, *row.attach_id, row.account, std::nullopt);
      if (!argv || argv->empty() || argv->front().empty()) return Err(row.name + " has no attach command");
      return std::move(*argv);
    }
    case ReachKind::Follow:
      return mux_agents::argv_facts::peek_argv(row.name);
    case ReachKind::Locate:
      return mux_agents::argv_facts::locate_argv(row);
  }
  return Err(std::string("unknown reach kind"));
}

std::optional<std::string> join_landing(const std::vector<std::string>& notices) {
  if (notices.empty()) return std::nullopt;
  std::string out = notices.front();
  for (size_t i = 1; i < notices.size(); ++i) out += "; " + notices[i];
  return out;
}

}  // namespace jiv::mux_server::portal_reach
