/*
 * Builds agents, sessions, nodes and leads as plain records that nest into an org tree, then puts
 * that tree on a client view's board. Tests compose from the inside out: sessions go into nodes,
 * nodes into leads, leads into a tree, and `open_on` installs it. The helpers fill in only a few
 * fields and leave the others at their defaults.
 */
#pragma once
// Org trees built straight from records, and a client view with an open org
// board whose preferences live in the test's own tree.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/testkit/test_env.h"
#include "mux/org_board/org_board.h"

namespace jiv::client::org_board::testing {

inline std::filesystem::path org_prefs() { return jiv::testing::tree() / "view" / "mux-view.json"; }

inline View org_view(uint16_t rows = 40, uint16_t cols = 120) { return View(rows, cols, "s", LayoutView{}, org_prefs()); }

inline proto::AgentRow agent(std::string name, std::optional<std::string> session = std::nullopt) {
  proto::AgentRow r;
  r.name = std::move(name);
  r.harness_session_id = std::move(session);
  return r;
}

// The name and session are copied into the agent row first and moved into the view afterwards; the
// other order would give the row moved-from strings.
inline org_model::OrgSession live(std::string name, std::string session) {
  org_model::OrgSession s;
  s.row = agent(name, session);
  s.view.session_id = std::move(session);
  s.view.agent = std::move(name);
  s.view.action = "attach";
  return s;
}

// Leaves `row` unset, which is what makes the board's table take this session's cells from the
// view and call it "former".
inline org_model::OrgSession former(std::string session, std::optional<std::string> harness = std::nullopt) {
  org_model::OrgSession s;
  s.view.session_id = std::move(session);
  s.view.harness = std::move(harness);
  s.view.action = "resume";
  return s;
}

inline org_model::OrgNode node(std::string id, std::string title, std::vector<org_model::OrgSession> current = {},
                               std::vector<org_model::OrgSession> formers = {}) {
  org_model::OrgNode n;
  n.view.card.id = std::move(id);
  n.view.card.title = std::move(title);
  n.view.card.status = "ready";
  n.current = std::move(current);
  n.former = std::move(formers);
  return n;
}

inline org_model::OrgLead lead(std::string name, std::string scope, std::vector<org_model::OrgNode> nodes = {}) {
  org_model::OrgLead l;
  l.row = agent(std::move(name));
  l.scope = std::move(scope);
  l.level = 1;
  l.nodes = std::move(nodes);
  l.owned_counts = json_text::Json::object();
  return l;
}

/// Opens a board in `v` showing `tree`, as a fold that derived it would leave it.
inline OrgBoard& open_on(View& v, org_model::OrgTree tree) {
  // Has to run first, because the lines below dereference `v.org`.
  open(v);
  v.org->snapshot.tree = std::move(tree);
  v.org->inputs = backlog_model::Inputs{};
  v.org->generation = 1;
  return *v.org;
}

}  // namespace jiv::client::org_board::testing
