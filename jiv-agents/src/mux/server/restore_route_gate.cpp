/*
 * Fills in a refused restore row from its parts, and decides from a registry row alone whether a
 * Codex member must be refused, giving back the sentence to show or nothing.
 */
#include "mux/server/restore_route_gate.h"

#include "base/text/text.h"

namespace jiv::mux_server::restore_route_gate {

RestoreRow refused_row(std::string member, std::optional<std::string> harness, std::string reason) {
  RestoreRow row;
  row.member = std::move(member);
  row.harness = std::move(harness);
  row.outcome = "refused";
  row.reason = std::move(reason);
  return row;
}

std::optional<std::string> member_routed_codex_refusal(const agents_view::RegistryAgent& row, std::string_view member) {
  if (row.harness != "codex" || !row.route_provider_id) return std::nullopt;
  // Trimming comes first, so "  openai \t" and a blank route pass, while " azure " is refused and
  // named as azure.
  const std::string_view route = text::trim(*row.route_provider_id);
  if (route.empty() || route == "openai") return std::nullopt;
  const std::string name(member);
  return name + " runs on codex route " + std::string(route) + "; resume it with `jiv agents resume " + name +
         "`, which restores the route";
}

}  // namespace jiv::mux_server::restore_route_gate
