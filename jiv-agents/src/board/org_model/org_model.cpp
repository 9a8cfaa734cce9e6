/*
 * Turns the board's graph rows, its agent rows and the org fold into a tree of leads, nodes and
 * sessions. derive checks the fold, then walks the agents twice: the first pass builds the leads,
 * calling org_node for their nodes, and the second collects the live workers those leads do not
 * cover, so it needs the first to be complete. A failure text from org_node passes straight out
 * through derive to OrgSnapshot::apply, which replaces its tree on success alone. Entries for one
 * agent are recognised by agent_key, and graph_filter trims a finished tree in place.
 */
#include "board/org_model/org_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "board/backlog_model/node_view.h"
#include "board/backlog_model/sessions.h"

namespace jiv::org_model {

namespace {

using backlog_model::SessionView;
using proto::AgentRow;

constexpr std::uint64_t kDoneWindow = 86401;  // completed less than a day and a second ago

// The result points into v, so it is good for as long as v is alive and unchanged. A non-object
// gives nullptr, which lets org_node take a null fold node and still look members up in it.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

Json copied(const Json& v, const char* key) {
  const Json* m = member(v, key);
  return m ? *m : Json(nullptr);
}

bool owned_by(const Json& owners, const std::string& id, const std::string& scope) {
  const Json* o = member(owners, id.c_str());
  return o && o->is_string() && o->get_ref<const std::string&>() == scope;
}

// The registry row of a node's session: a worker row (never a lead's) of the
// session's harness with that harness session id, else the one row whose id
// begins with an 8-character short id.
const AgentRow* session_row(const std::vector<AgentRow>& agents, const SessionView& s) {
  if (!s.session_id || agents.empty()) return nullptr;
  std::vector<const AgentRow*> candidates;
  // A harness missing on either side rules nothing out; two that are present must agree. Rows
  // without a harness session id are dropped here, which is what lets both loops below dereference
  // it.
  for (const AgentRow& a : agents)
    if (!a.role_level && (!a.harness || !s.harness || *a.harness == *s.harness) && a.harness_session_id)
      candidates.push_back(&a);
  // Whole ids are tried on all candidates before prefixes, so an exact match wins even where other
  // rows begin with the same eight characters.
  for (const AgentRow* a : candidates)
    if (*a->harness_session_id == *s.session_id) return a;
  if (s.session_id->size() != 8) return nullptr;
  const AgentRow* only = nullptr;
  for (const AgentRow* a : candidates) {
    const std::string& h = *a->harness_session_id;
    if (h.size() >= 8 && h.compare(0, 8, *s.session_id) == 0) {
      if (only) return nullptr;  // two candidates: the short id names neither
      only = a;
    }
  }
  return only;
}

// A row without a key is not the same agent as any row, itself included, so the answer for it is
// false whatever the list holds.
bool has_current(const std::vector<OrgSession>& current, const AgentRow& row) {
  return std::any_of(current.begin(), current.end(),
                     [&](const OrgSession& s) { return s.row && same_agent(*s.row, row); });
}

// Prefers the fold's age_hours, cut to whole seconds (0.5 becomes 1800), and falls back to
// created_at when that is missing, not a number, negative or not finite.
std::optional<std::uint64_t> age_of(const Json& fold_node, const backlog_model::NodeView& v, std::uint64_t now) {
  if (const Json* h = member(fold_node, "age_hours"); h && h->is_number()) {
    const double hours = h->get<double>();
    if (std::isfinite(hours) && hours >= 0) {
      const double secs = hours * 3600.0;
      // Casting a double of 2^64 or more to a 64-bit integer is undefined, so the cap has to come
      // before the cast.
      if (secs >= double(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(secs);
    }
  }
  // A creation time ahead of now gives 0, since the unsigned subtraction would wrap.
  if (auto t = epoch(v.created_at)) return *t > now ? 0 : now - *t;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> text(const Json& v, const char* key) {
  const Json* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::uint64_t> epoch(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  auto tp = time_text::parse_rfc3339(*t);
  if (!tp) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(tp->time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The prefix keeps the kinds apart, so pane 4 and an attach id "4" cannot collide. The JSON
// array's quoting keeps harness and id distinct, and a missing harness is written as "". An empty
// id counts as missing and the next kind is tried.
std::optional<std::string> agent_key(const AgentRow& row) {
  const std::string harness = row.harness.value_or("");
  if (row.harness_session_id && !row.harness_session_id->empty())
    return "session:" + json_text::compact_dumps(Json::array({harness, *row.harness_session_id}), false);
  if (row.pane_id) return "pane:" + std::to_string(*row.pane_id);
  if (row.attach_id && !row.attach_id->empty())
    return "attach:" + json_text::compact_dumps(Json::array({harness, *row.attach_id}), false);
  return std::nullopt;
}

bool same_agent(const AgentRow& a, const AgentRow& b) {
  auto ka = agent_key(a);
  if (!ka) return false;
  auto kb = agent_key(b);
  return kb && *ka == *kb;
}

std::optional<std::string> worker_node(const AgentRow& row, const backlog_model::Inputs& inputs) {
  if (row.node) {
    for (const Json& r : inputs.rows)
      if (auto id = text(r, "id"); id && *id == *row.node) return id;
    return std::nullopt;
  }
  const std::string& name = row.name;
  // Graph order decides, not the position in the name: for "x-b-a" with rows a then b, the answer
  // is a.
  for (const Json& r : inputs.rows) {
    auto id = text(r, "id");
    // An empty id would be found anywhere and would pass the dash test in a name such as "w-".
    if (!id || id->empty()) continue;
    // The search goes on after a rejected hit because an id may first occur inside a longer token:
    // in "xab12-ab12" the hit at 1 fails on the x before it, and the one at 6 is accepted.
    for (size_t at = name.find(*id); at != std::string::npos; at = name.find(*id, at + 1)) {
      const size_t end = at + id->size();
      if ((at == 0 || name[at - 1] == '-') && (end == name.size() || name[end] == '-')) return id;
    }
  }
  return std::nullopt;
}

std::pair<std::string, std::optional<std::string>> action(const AgentRow* row) {
  const backlog_model::SessionAction a = backlog_model::session_action(row);
  if (std::holds_alternative<backlog_model::Attach>(a)) return {"attach", std::nullopt};
  if (std::holds_alternative<backlog_model::Resume>(a)) return {"resume", std::nullopt};
  return {"none", std::get<backlog_model::Refused>(a).text};
}

std::optional<Json> team_entry(const AgentRow& row) {
  if (!row.role_scope || !row.role_level) return std::nullopt;
  Json e = Json::object();
  e["scope"] = *row.role_scope;
  e["level"] = *row.role_level;
  e["holder"] = row.name;
  return e;
}

void order_former(std::vector<OrgSession>& former) {
  auto stamp = [](const OrgSession& s) -> const std::optional<std::string>& {
    return s.view.ended_at ? s.view.ended_at : s.view.started_at;
  };
  // Stamps are compared as text, which follows time as long as they share one layout and offset.
  // Equal stamps keep their incoming order.
  std::stable_sort(former.begin(), former.end(), [&](const OrgSession& a, const OrgSession& b) {
    const auto &x = stamp(a), &y = stamp(b);
    if (!x || !y) return x.has_value() && !y.has_value();
    return *x > *y;
  });
  // The newest of each session id stays; sessions without an id all stay.
  std::set<std::string> seen;
  std::erase_if(former, [&](const OrgSession& s) { return s.view.session_id && !seen.insert(*s.view.session_id).second; });
}

void order_done(std::vector<OrgNode>& done) {
  std::stable_sort(done.begin(), done.end(), [](const OrgNode& a, const OrgNode& b) {
    const auto &x = a.view.completed_at, &y = b.view.completed_at;
    if (!x || !y) return x.has_value() && !y.has_value();
    return *x > *y;
  });
}

// The registry row decides a session's list: a live row makes it current whatever its ended_at
// says, an exited or missing row makes it former. Workers that worker_node places on this node are
// then added to the current ones.
std::variant<OrgNode, std::string> org_node(const OrgInputs& in, const std::string& id, const Json& fold_node,
                                            std::uint64_t now) {
  auto v = backlog_model::node(in.inputs, id);
  if (!v) return "org-fold node " + id + " missing from graph read";
  OrgNode n;
  const auto& agents = in.inputs.agents;
  for (const SessionView& s : v->sessions) {
    const AgentRow* row = session_row(agents, s);
    OrgSession os;
    os.view = s;
    auto [label, reason] = action(row);
    os.view.action = std::move(label);
    os.view.reason = std::move(reason);
    os.view.agent = row ? std::optional<std::string>(row->name) : std::nullopt;
    if (row) os.row = *row;
    // A session whose agent is already current takes neither branch and is left out; it does not
    // turn former.
    if (!row || row->exited)
      n.former.push_back(std::move(os));
    else if (!has_current(n.current, *row))
      n.current.push_back(std::move(os));
  }
  // Workers on the node that its own session list does not name.
  for (const AgentRow& a : agents) {
    if (a.exited || a.role_level) continue;
    auto works = worker_node(a, in.inputs);
    if (!works || *works != id || has_current(n.current, a)) continue;
    OrgSession os;
    os.row = a;
    auto [label, reason] = action(&a);
    os.view.action = std::move(label);
    os.view.reason = std::move(reason);
    os.view.harness = a.harness;
    os.view.session_id = a.harness_session_id;
    os.view.model = a.model;
    os.view.agent = a.name;
    n.current.push_back(std::move(os));
  }
  order_former(n.former);
  // Reads *v, so it has to come before the move below.
  n.age_s = age_of(fold_node, *v, now);
  // A null fold node, as derive passes for done nodes, gives "unreadable" here and no worker.
  n.claim_state = text(fold_node, "claim_state").value_or("unreadable");
  n.worker = text(fold_node, "worker");
  n.view = std::move(*v);
  return n;
}

Derived derive(const OrgInputs& in, std::uint64_t now) {
  // The order of these checks decides which text is reported when several things are wrong at
  // once.
  if (const auto* err = std::get_if<std::string>(&in.fold)) return *err;
  if (in.inputs.fatal) return *in.inputs.fatal;
  const Json& fold = std::get<Json>(in.fold);
  const Json* scopes = member(fold, "scope_nodes");
  if (!scopes || !scopes->is_object()) return std::string("org-fold scope_nodes missing");
  const Json* owners = member(fold, "owned_scopes");
  if (!owners || !owners->is_object()) return std::string("org-fold ownership unavailable");
  OrgTree tree;
  tree.gathered_at = in.gathered_at;
  for (const AgentRow& row : in.inputs.agents) {
    // Any level makes a lead, 0 included; only its absence does not.
    if (row.exited || !row.role_scope || !row.role_level) continue;
    const std::string& scope = *row.role_scope;
    const Json* entry = member(*scopes, scope.c_str());
    if (!entry) return "org-fold scope " + scope + " missing";
    if (text(*entry, "status") != std::optional<std::string>("ok"))
      return text(*entry, "reason").value_or("org-fold scope " + scope + " failed");
    const Json* nodes = member(*entry, "nodes");
    if (!nodes || !nodes->is_array()) return "org-fold scope " + scope + " nodes missing";
    OrgLead lead;
    lead.row = row;
    lead.scope = scope;
    std::set<std::string> open;
    for (const Json& f : *nodes) {
      const Json* fid = member(f, "id");
      if (!fid || !fid->is_string()) return std::string("org-fold node id missing");
      const std::string id = fid->get<std::string>();
      // Skipping before org_node means a node this scope does not own cannot fail the derivation
      // by being absent from the graph.
      if (!owned_by(*owners, id, scope)) continue;
      auto n = org_node(in, id, f, now);
      if (auto* e = std::get_if<std::string>(&n)) return *e;
      open.insert(id);
      lead.nodes.push_back(std::move(std::get<OrgNode>(n)));
    }
    for (const Json& r : in.inputs.rows) {
      auto id = text(r, "id");
      // The open set keeps a node that the fold still lists, but whose graph row says done, from
      // appearing in both lists.
      if (!id || !owned_by(*owners, *id, scope) || open.count(*id) || text(r, "status") != std::optional<std::string>("done"))
        continue;
      auto t = epoch(text(r, "completed_at"));
      // The test against now comes first because the subtraction is unsigned. A completion 86400
      // seconds old is kept, one of 86401 is not.
      if (!t || *t > now || now - *t >= kDoneWindow) continue;
      auto n = org_node(in, *id, Json(nullptr), now);
      if (auto* e = std::get_if<std::string>(&n)) return *e;
      lead.done.push_back(std::move(std::get<OrgNode>(n)));
    }
    order_done(lead.done);
    lead.grantor = text(*entry, "grantor");
    lead.stuck_line = text(*entry, "stuck_line");
    lead.counts = copied(*entry, "counts");
    lead.owned_counts = copied(*entry, "owned_counts");
    lead.epics = copied(*entry, "epics");
    lead.level = *row.role_level;
    tree.leads.push_back(std::move(lead));
  }
  for (const AgentRow& row : in.inputs.agents) {
    if (row.exited || row.role_level) continue;
    // Working a node whose scope has a live lead is enough, even if that node is in neither of the
    // lead's lists, as when it was completed days ago.
    if (auto works = worker_node(row, in.inputs)) {
      const Json* o = member(*owners, works->c_str());
      if (o && o->is_string() &&
          std::any_of(tree.leads.begin(), tree.leads.end(), [&](const OrgLead& l) { return l.scope == o->get_ref<const std::string&>(); }))
        continue;
    }
    // A worker can also be covered by its session on a listed node that neither its node field nor
    // its name points to.
    bool seen = false;
    for (const OrgLead& l : tree.leads) {
      for (const auto* list : {&l.nodes, &l.done})
        for (const OrgNode& n : *list)
          if (has_current(n.current, row)) seen = true;
    }
    if (!seen) tree.unowned.push_back(row);
  }
  return tree;
}

void OrgSnapshot::apply(const OrgInputs& in, std::uint64_t now) {
  Derived d = derive(in, now);
  if (auto* t = std::get_if<OrgTree>(&d)) {
    tree = std::move(*t);
    error.reset();
    failed_at.reset();
    return;
  }
  // The tree is left alone, so it is empty until a first success. The error and failed_at are set
  // and cleared as a pair.
  error = std::move(std::get<std::string>(d));
  failed_at = now;
}

void graph_filter(OrgTree& tree, const std::vector<std::string>& node_ids, const std::vector<ShownSession>& sessions,
                  SessionsShown shown) {
  const auto node_shown = [&](const OrgNode& n) {
    return std::find(node_ids.begin(), node_ids.end(), n.view.card.id) != node_ids.end();
  };
  // Both absent counts as the same; present texts must be equal.
  const auto session_shown = [&](const OrgSession& s) {
    const ShownSession key{s.view.session_id, s.view.agent};
    return std::find(sessions.begin(), sessions.end(), key) != sessions.end();
  };
  const auto narrow = [&](std::vector<OrgNode>& nodes) {
    std::erase_if(nodes, [&](const OrgNode& n) { return !node_shown(n); });
    for (auto& n : nodes) {
      if (shown == SessionsShown::Current) n.former.clear();
      if (shown == SessionsShown::Former) n.current.clear();
      std::erase_if(n.current, [&](const OrgSession& s) { return !session_shown(s); });
      std::erase_if(n.former, [&](const OrgSession& s) { return !session_shown(s); });
    }
  };
  // A lead stays even when both its lists end up empty, and the unowned workers are not touched.
  for (auto& lead : tree.leads) {
    narrow(lead.nodes);
    narrow(lead.done);
  }
}

}  // namespace jiv::org_model
