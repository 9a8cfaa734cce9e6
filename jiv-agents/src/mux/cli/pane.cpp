// `jiv mux pane`: the parsed command takes one of four roads: the keeper list,
// the picker, focusing an agent by selector, or the scriptable dispatcher.

#include <cstdio>

#include "mux/cli/cli.h"
#include "mux/cli/dispatch.h"
#include "mux/cli/pane_args.h"
#include "mux/cli/pane_keeper_list.h"
#include "mux/cli/parsers.h"
#include "mux/cli/selectors.h"
#include "mux/cli/server_axis.h"
#include "mux/session/session.h"

namespace jiv::mux_cli {

int pane(std::string_view verb, std::span<const std::string> words, const std::optional<std::string>& env) {
  const std::string label = "jiv mux pane";
  auto parsed = parse_pane_args(verb, words);
  if (!parsed) {
    std::fprintf(stderr, "jiv mux pane: %s\n", parsed.error().c_str());
    return 2;
  }
  PaneArgs& a = *parsed;
  // Keepers are read from their own sockets: the listing needs no server.
  if (auto* k = std::get_if<KeeperCmd>(&a.cmd)) return pane_keeper_list::pane_keeper_list(k->json || a.json, k->stale_after);
  if (auto* f = std::get_if<FocusCmd>(&a.cmd)) {
    if (f->target.kind == FocusTarget::Kind::Fzf) return view_picker(label, a.json, false);
    if (f->target.kind == FocusTarget::Kind::Selector) {
      auto row = resolve_row_or_print(label, f->target.selector);
      if (auto* code = std::get_if<int>(&row)) return *code;
      const auto& agent = std::get<RegistryAgent>(row);
      // The environment's server is not asked here: a selector names an agent, not a server.
      auto at = agent.mux ? agent.mux : pane_table_host(agent, a.server.value_or("main"));
      if (!at) {
        std::fprintf(stderr, "%s\n", paneless_route_hint(label, agent).c_str());
        return 17;
      }
      return focus_pane(label, resolve_session(a.server, at->session), at->pane_id, true, a.json);
    }
  }
  const std::string server = resolve_session(a.server, env);
  if (auto* run = std::get_if<RunCmd>(&a.cmd)) {
    auto& pl = run->placement;
    auto anchor = anchor_or_refuse(pl.split.has_value(), pl.at.has_value(), pl.from, pane_from_env());
    if (!anchor) {
      std::fprintf(stderr, "jiv mux pane: %s\n", anchor.error().c_str());
      return 2;
    }
    if (*anchor) pl.at = **anchor;
  }
  auto socket = mux_session::socket_path(server);
  if (!socket) {
    std::fprintf(stderr, "jiv mux pane: %s\n", socket.error().c_str());
    return 2;
  }
  return dispatch(server, *socket, a.json, std::move(a.cmd));
}

}  // namespace jiv::mux_cli
