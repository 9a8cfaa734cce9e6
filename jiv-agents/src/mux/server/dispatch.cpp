// The one place the Core takes its messages: each client message goes to its
// handler for the client that sent it, each internal result to the step that
// waits for it. A client that attached without a size only watches, so what it
// would change in a pane is dropped before dispatch.
#include "mux/server/connection.h"
#include "mux/server/core.h"

#include "mux/wire/records.h"

namespace jiv::mux_server {

using proto::ClientVariant;
using proto::ServerVariant;

namespace {

// The client messages a watching (headless) client may not act with.
bool acts(ClientVariant v) {
  // Anything not named here goes through for a headless client, as LinkHover does, so a new
  // message that changes a pane must be added. Input and PaneInput are listed although they also
  // have their own checks in handle_msg.
  switch (v) {
    case ClientVariant::Command:
    case ClientVariant::Mouse:
    case ClientVariant::BlockJump:
    case ClientVariant::BlockSelect:
    case ClientVariant::BlockRerun:
    case ClientVariant::SearchOpen:
    case ClientVariant::SearchStep:
    case ClientVariant::SearchClear:
    case ClientVariant::PaneAnswer:
    case ClientVariant::DispatchNext:
    case ClientVariant::AgentLaunch:
    case ClientVariant::PaneInput:
    case ClientVariant::Input:
      return true;
    default:
      return false;
  }
}

// A field that is absent or of another type reads as 0, so callers cannot tell it from a 0 that
// was sent.
uint64_t u64_of(const proto::ClientMsg& m, std::string_view key) {
  const proto::Value* v = m.get(key);
  const auto* n = v ? std::get_if<uint64_t>(&v->data) : nullptr;
  return n ? *n : 0;
}

// Falls back to Next when the direction is absent or of another type.
proto::BlockDir dir_of(const proto::ClientMsg& m) {
  const proto::Value* v = m.get("dir");
  const auto* d = v ? std::get_if<proto::BlockDir>(&v->data) : nullptr;
  return d ? *d : proto::BlockDir::Next;
}

// Unlike the number reader, this keeps "not given" apart from an empty string, which dispatch_next
// receives as two different values.
std::optional<std::string> str_of(const proto::ClientMsg& m, std::string_view key) {
  const proto::Value* v = m.get(key);
  const auto* t = v ? std::get_if<std::string>(&v->data) : nullptr;
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

// Returns a copy, empty when the field is absent or of another type.
std::vector<uint8_t> bytes_of(const proto::ClientMsg& m, std::string_view key) {
  const proto::Value* v = m.get(key);
  const auto* b = v ? std::get_if<proto::Bytes>(&v->data) : nullptr;
  return b ? *b : std::vector<uint8_t>{};
}

}  // namespace

// Writes stop only for a Command; every other message leaves it as it was, so the caller must set
// it to false first. Messages with a field of the wrong shape are mostly dropped without a reply.
void Core::dispatch_client(uint64_t client, proto::ClientMsg& m, bool& stop) {
  // Only a client that is known and headless is stopped here; an id that is not found goes on to
  // its handler.
  if (acts(m.variant))
    if (const Client* c = find(client); c && c->headless) return;
  // Read once for all cases; it is 0 for messages that carry no pane.
  const uint64_t pane = u64_of(m, "pane");
  switch (m.variant) {
    case ClientVariant::Command: {
      // The command travels as a tagged value in the first field: the tag becomes the command's
      // variant and the tagged fields its arguments.
      const auto* t = m.fields.empty() ? nullptr : std::get_if<proto::Tagged>(&m.fields[0].data);
      if (!t) return;
      proto::Command cmd{static_cast<proto::CommandVariant>(t->variant), t->fields};
      stop = command(client, cmd);
      return;
    }
    case ClientVariant::Mouse: {
      const proto::Value* v = m.get("event");
      if (const auto* e = v ? std::get_if<proto::MouseEvent>(&v->data) : nullptr) mouse(client, pane, *e);
      return;
    }
    case ClientVariant::LinkHover:
      link_hover(client, pane, static_cast<uint16_t>(u64_of(m, "row")), static_cast<uint16_t>(u64_of(m, "col")),
                 u64_of(m, "seq"));
      return;
    case ClientVariant::BlockJump:
      block_nav(client, pane, BlockOp::Jump, dir_of(m));
      return;
    case ClientVariant::BlockSelect:
      block_nav(client, pane, BlockOp::Select, dir_of(m));
      return;
    case ClientVariant::BlockRerun:
      block_nav(client, pane, BlockOp::Rerun);
      return;
    case ClientVariant::SearchOpen: {
      SearchNav nav;
      nav.op = SearchNav::Op::Open;
      // Without a text query the search still opens, with nav.query left at its default.
      if (const proto::Value* q = m.get("query"))
        if (const auto* s = std::get_if<std::string>(&q->data)) nav.query = *s;
      search_nav(client, pane, nav);
      return;
    }
    case ClientVariant::SearchStep: {
      SearchNav nav;
      nav.op = SearchNav::Op::Step;
      nav.dir = dir_of(m);
      search_nav(client, pane, nav);
      return;
    }
    case ClientVariant::SearchClear: {
      SearchNav nav;
      nav.op = SearchNav::Op::Clear;
      search_nav(client, pane, nav);
      return;
    }
    case ClientVariant::PaneAnswer: {
      const std::vector<uint8_t> print = bytes_of(m, "fingerprint");
      std::array<uint8_t, 32> fingerprint{};
      // The length must be exactly 32 bytes, and it is checked before the copy because the target
      // array has a fixed size. A 31-byte or 33-byte fingerprint drops the answer without a
      // notice.
      if (print.size() != fingerprint.size()) return;
      std::copy(print.begin(), print.end(), fingerprint.begin());
      pane_answer(client, pane, fingerprint, static_cast<uint16_t>(u64_of(m, "region_lines")),
                  bytes_of(m, "keystroke"));
      return;
    }
    case ClientVariant::AgentLaunch:
      // The request is a typed record in the first field; anything else there starts no launch.
      if (const auto* r = m.fields.empty() ? nullptr : m.fields[0].record<proto::AgentLaunchRequest>())
        agent_launch(client, *r);
      return;
    case ClientVariant::DispatchNext:
      // An account that was not given is passed on as no value, not as an empty name.
      dispatch_next(client, std::nullopt, str_of(m, "account"));
      return;
    default:
      return;
  }
}

// Returns true when the server should stop. Kill always does; a finished spawn, a forwarded
// command and a control message pass on their handler's answer, and the rest return false.
bool Core::handle_msg(CoreMsg m) {
  struct Visit {
    Core& core;
    bool operator()(msg::Attach& a) {
      core.attach_or_hold(std::move(a));
      return false;
    }
    bool operator()(msg::RestoreRead& r) {
      core.restore_read_ready(std::move(r));
      return false;
    }
    bool operator()(msg::Resize& r) {
      // A headless client keeps its zero size, so a resize can't turn a watcher into a sized
      // client. The layout is pushed in either case.
      if (Client* c = core.find(r.client); c && !c->headless) {
        c->rows = r.rows;
        c->cols = r.cols;
      }
      e2e_log("resize client " + std::to_string(r.client) + " -> " + std::to_string(r.rows) + "x" +
              std::to_string(r.cols));
      core.push_layout(true);
      return false;
    }
    bool operator()(msg::Detach& d) {
      gone(d.client);
      return false;
    }
    bool operator()(msg::ClientGone& g) {
      gone(g.client);
      return false;
    }
    bool operator()(msg::Kill&) {
      // The goodbyes are queued before the stop is reported, so they are already in the outboxes
      // when the loop ends.
      core.bye_all("killed");
      return true;
    }
    bool operator()(msg::Notice& n) {
      // A task with nothing to say sends an empty text: the client is shown nothing.
      if (!n.text.empty()) core.notice(n.client, n.text);
      return false;
    }
    bool operator()(msg::PaneSpawnReady& r) { return core.pane_spawn_ready(r.pane, std::move(r.outcome)); }
    bool operator()(msg::Input& i) {
      // Input does not pass through dispatch_client, so the headless check made there has to be
      // repeated here and for PaneInput.
      if (const Client* c = core.find(i.client); c && c->headless) return false;
      core.handle_input(i.client, i.bytes);
      return false;
    }
    bool operator()(msg::PaneInput& p) {
      if (const Client* c = core.find(p.client); c && c->headless) return false;
      // Stands in when the message carries no registry reading, so the handler gets an error and
      // not an empty list that would look like "no agents". It is static because it is the same
      // for every call and is passed by reference.
      static const GuardReading unread = Err(std::string("agents registry read failed - target agent state unknown"));
      core.handle_pane_input(p.client, p.request.request_id, p.request.pane, p.request.expected_identity,
                             p.request.bytes, p.rows ? *p.rows : unread);
      return false;
    }
    bool operator()(msg::Forwarded& f) {
      // Starts as false because dispatch_client sets it only for a Command.
      bool stop = false;
      core.dispatch_client(f.client, f.message, stop);
      return stop;
    }
    bool operator()(msg::AgentRows& r) {
      core.apply_agent_rows(std::move(r));
      return false;
    }
    bool operator()(msg::AgentMaps& r) {
      core.apply_agent_maps(std::move(r));
      return false;
    }
    bool operator()(msg::Backlog& b) {
      core.apply_backlog(std::move(b));
      return false;
    }
    bool operator()(msg::TruthReadings& r) {
      core.apply_truth_readings(std::move(r));
      return false;
    }
    bool operator()(msg::LaunchUpdate& u) {
      core.agent_launch_update(u.client, std::move(u.update), u.attempt);
      return false;
    }
    bool operator()(msg::ReentryResolved& r) {
      core.reentry_resolved(std::move(r));
      return false;
    }
    bool operator()(msg::ResumeArgvResolved& r) {
      core.resume_argv_resolved(std::move(r));
      return false;
    }
    bool operator()(msg::WorkspaceRestorePlans& p) {
      core.workspace_restore_apply(std::move(p.request), std::move(p.plans));
      return false;
    }
    bool operator()(msg::PlanBatchResolved& b) {
      core.plan_batch_resolved(std::move(b));
      return false;
    }
    bool operator()(msg::LifecycleUpdate& u) {
      core.lifecycle_update(std::move(u));
      return false;
    }
    bool operator()(msg::PeekDone& p) {
      proto::List lines;
      for (auto& l : p.lines) lines.items.emplace_back(std::move(l));
      // Best effort: if the client's queue is full the peek is lost, but the client stays
      // connected.
      core.send_best_effort(p.client,
                            server_msg(ServerVariant::PeekBody, {p.seq, std::move(p.name), std::move(lines)}));
      return false;
    }
    bool operator()(msg::Control& c) { return core.control(c); }
    void gone(uint64_t id) {
      e2e_log("client " + std::to_string(id) + " gone");
      // A client that leaves while held is not served when the read arrives.
      std::erase_if(core.held_attaches_, [id](const msg::Attach& a) { return a.client == id; });
      // A client can be reported gone twice, by its Detach and then by its closed connection. The
      // second report ends here, without another layout push. The held attaches are cleared before
      // this test because a held client may not be in the list yet.
      if (!core.find(id)) return;
      core.drop_client(id);
      if (core.clients_.empty()) core.last_flush_.reset();
      // Those who remain get a new layout, since one client fewer can change it.
      core.push_layout(true);
    }
  };
  // The message is this function's own copy and is visited as an lvalue, so the handlers can take
  // it by plain reference and move its contents out.
  return std::visit(Visit{*this}, m);
}

}  // namespace jiv::mux_server
