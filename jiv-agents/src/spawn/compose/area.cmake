# The composition of a spawn from configuration and the spawn-overlay door with
# its resolutions (overlay defaults, fallback links, pane groups, vendors, Codex
# routes, team spawn steps).
jiv_area(
  DEPS base/json_text base/result base/text board/rivals cli/door claims/store client/rpc config/agents_config drivers/claude drivers/codex graph/store graph/api graph/nodes harness/effort_surface harness/provider os/env routing/route_gather routing/route_slot spawn/dispatch teams/names teams/name_draw teams/settle teams/widen
  LIBS nlohmann_json::nlohmann_json)
