// The control verbs of tabs and of pane breaks, focus and splits: each request's
// fields read, the Core operation run, and its one answer built.
#include "base/json_text/json_text.h"
#include "mux/server/control.h"
#include "mux/server/core.h"
#include "mux/server/tabs.h"

namespace jiv::mux_server {

using proto::ControlVariant;
using proto::ServerVariant;

namespace {

// Keeps the refusal's own code and message, so a script sees exactly what the Core operation
// decided.
proto::ServerMsg verb_err(const PlacementRefusal& r) { return control_err(r.code, r.message); }

proto::ServerMsg verb_ok() { return server_msg(ServerVariant::Ok); }

// Reads a record field by value. A missing field and a field of another type both give a
// default-built T, so callers can't tell an absent selector from a default one.
template <class T>
T verb_record(const proto::ControlVerb& verb, std::string_view key) {
  const proto::Value* v = verb.get(key);
  const T* r = v ? v->record<T>() : nullptr;
  return r ? *r : T{};
}

// A request without a direction goes down.
tree::Dir verb_direction(const proto::ControlVerb& verb) {
  return tree_dir(verb_field<proto::Dir>(verb, "direction").value_or(proto::Dir::Down));
}

proto::ServerMsg verb_spawned(uint64_t pane) { return server_msg(ServerVariant::PaneSpawned, {pane, proto::Value()}); }

// Each tab travels as one raw JSON object. An unnamed tab carries a null name, so the key is
// present either way.
proto::ServerMsg tab_list_answer(const std::vector<squad::TabInfo>& tabs) {
  proto::List out;
  for (const auto& t : tabs) {
    json_text::Json info = json_text::Json::object();
    info["tab_id"] = t.tab_id;
    info["name"] = t.name ? json_text::Json(*t.name) : json_text::Json(nullptr);
    info["pane_ids"] = t.pane_ids;
    info["active"] = t.active;
    out.items.emplace_back(proto::RawJson{json_text::compact_dumps(info, false)});
  }
  return server_msg(ServerVariant::TabList, {std::move(out)});
}

}  // namespace

// Returns nullopt when the verb is not handled here, true when a close ended the session, and
// false otherwise. The return value says nothing about success: a refused verb also gives false,
// and its refusal goes through answer.
std::optional<bool> Core::tab_control(const proto::ControlVerb& verb, const AgentRowsRead* rows,
                                      std::function<void(proto::ServerMsg)> answer) {
  const std::optional<uint64_t> route = ws_.active;
  const auto squad = [&] { return verb_record<proto::PaneTarget>(verb, "squad"); };
  // Runs only while this call is on the stack, so it may hold answer by reference; on_pane below
  // needs its own copy because it can run after the return.
  const auto done = [&](Result<void, PlacementRefusal> r) { answer(r ? verb_ok() : verb_err(r.error())); };
  // Answers that come once a shell has started.
  const PaneDone on_pane = [answer](Core&, Result<uint64_t, PlacementRefusal> r) {
    answer(r ? verb_spawned(*r) : verb_err(r.error()));
  };
  switch (verb.variant) {
    case ControlVariant::TabLs: {
      auto tabs = tab_ls(squad(), route);
      answer(tabs ? tab_list_answer(*tabs) : verb_err(tabs.error()));
      return false;
    }
    case ControlVariant::TabCreate:
      tab_create(squad(), route, verb_opt_text(verb, "name"), on_pane);
      return false;
    case ControlVariant::TabRename:
      done(tab_rename(squad(), route, verb_record<proto::TabSel>(verb, "tab"), verb_opt_text(verb, "name")));
      return false;
    case ControlVariant::TabReorder:
      done(
          tab_reorder(squad(), route, verb_record<proto::TabSel>(verb, "tab"), verb_record<proto::TabSel>(verb, "to")));
      return false;
    case ControlVariant::TabJoin:
      done(tab_join(verb_record<proto::TabSel>(verb, "src_tab"), verb_u64(verb, "anchor_pane"), verb_direction(verb)));
      return false;
    case ControlVariant::TabClose: {
      const bool force = verb_bool(verb, "force");
      // rows may be null here: a forced close doesn't need the registry, and an unforced one is
      // refused by tab_close.
      auto closed = tab_close(squad(), route, verb_record<proto::TabSel>(verb, "tab"), force, rows);
      if (!closed) {
        answer(verb_err(closed.error()));
        return false;
      }
      proto::List panes;
      for (uint64_t p : closed->panes) panes.items.emplace_back(p);
      answer(server_msg(ServerVariant::TabClosed, {closed->tab, std::move(panes), force}));
      // The answer goes out before the caller learns that the session ends.
      return closed->ends_session;
    }
    case ControlVariant::TabWhere:
      answer(tab_where(squad(), route, verb_text(verb, "sel"), rows));
      return false;
    case ControlVariant::PaneBreak: {
      auto tab = pane_break(verb_u64(verb, "pane"), verb_opt_text(verb, "name"));
      if (!tab) {
        answer(verb_err(tab.error()));
        return false;
      }
      // Both stay empty values if the new tab can't be found. The name is read back from the tab,
      // not from the request, so the answer shows what was stored.
      proto::Value name, ordinal;
      if (auto at = ws_.find_tab(*tab)) {
        const squad::Squad* s = ws_.squad(at->first);
        if (s->tabs[at->second].name) name = *s->tabs[at->second].name;
        // Positions are counted from 1 for the client: the tab at index 0 is reported as ordinal
        // 1.
        ordinal = uint64_t{at->second + 1};
      }
      answer(server_msg(ServerVariant::TabSpawned, {*tab, std::move(name), std::move(ordinal)}));
      return false;
    }
    case ControlVariant::PaneFocus:
      answer(pane_focus(verb_u64(verb, "pane")));
      return false;
    case ControlVariant::PaneSplit:
      split_pane_script(verb_u64(verb, "pane"), verb_direction(verb), verb_bool(verb, "no_focus"), on_pane);
      return false;
    default:
      return std::nullopt;
  }
}

}  // namespace jiv::mux_server
