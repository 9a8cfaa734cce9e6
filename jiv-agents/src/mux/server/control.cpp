#include "mux/server/control.h"

#include <sys/socket.h>

#include <utility>

#include "base/time_text/time_text.h"
#include "mux/server/core.h"
#include "mux/server/outbox.h"

namespace jiv::mux_server {

using proto::ControlVariant;
using proto::ServerVariant;

void ControlReply::on_settled(std::function<void()> ring) {
  std::unique_lock lock(mu_);
  ring_ = std::move(ring);
  if (settled_) ControlReply::ring(lock);
}

void ControlReply::ring(std::unique_lock<std::mutex>& lock) {
  // Rung under the lock (a ring only posts), so once `leave` has returned no ring
  // is still on its way to an executor that may be gone with the server.
  if (lock.owns_lock() && ring_) ring_();
}

namespace {
// The answers given on this thread while an `AnswerHold` lives here.
thread_local std::vector<std::shared_ptr<ControlReply>>* t_held = nullptr;
}  // namespace

void ControlReply::answer(proto::ServerMsg m, std::optional<std::string> frame) {
  std::unique_lock lock(mu_);
  if (settled_ || held_ || gone_) return;
  if (fd_ >= 0) {
    if (frame)
      unwritten_ = std::move(frame);
    else if (auto encoded = proto::encode_msg(m))
      unwritten_ = std::move(*encoded);
  }
  if (!unwritten_) answer_ = std::move(m);
  if (unwritten_ && t_held) {
    // Settled, written and rung when the hold ends.
    held_ = true;
    t_held->push_back(shared_from_this());
    return;
  }
  write_and_ring(lock);
}

void ControlReply::release() {
  std::unique_lock lock(mu_);
  held_ = false;
  write_and_ring(lock);
}

void ControlReply::write_and_ring(std::unique_lock<std::mutex>& lock) {
  // Written under the lock: the asker closes its socket only after `leave`.
  if (unwritten_ && fd_ >= 0) {
    const ssize_t n = ::send(fd_, unwritten_->data(), unwritten_->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    unwritten_->erase(0, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  settled_ = true;
  ring(lock);
}

AnswerHold::AnswerHold() : outer_(t_held) { t_held = &held_; }

AnswerHold::~AnswerHold() {
  t_held = outer_;
  for (auto& slot : held_) slot->release();
}

void ControlReply::deliver_to(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
}

std::optional<std::string> ControlReply::take_unwritten() {
  std::lock_guard lock(mu_);
  return std::exchange(unwritten_, std::nullopt);
}

void ControlReply::abandon() {
  std::unique_lock lock(mu_);
  if (settled_ || held_) return;
  settled_ = true;
  ring(lock);
}

void ControlReply::leave() {
  std::lock_guard lock(mu_);
  gone_ = true;
  fd_ = -1;
  answer_.reset();
  unwritten_.reset();
  // The ring posts to the connection's strand, which must not outlive its executor.
  ring_ = nullptr;
}

bool ControlReply::asker_gone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

bool ControlReply::settled() const {
  std::lock_guard lock(mu_);
  return settled_;
}

std::optional<proto::ServerMsg> ControlReply::take() {
  std::lock_guard lock(mu_);
  return std::exchange(answer_, std::nullopt);
}

ReplySender::~ReplySender() {
  if (slot_) slot_->abandon();
}

void ReplySender::send(proto::ServerMsg m) {
  if (slot_) slot_->answer(std::move(m));
}

void ReplySender::send(proto::ServerMsg m, std::string frame) {
  if (slot_) slot_->answer(std::move(m), std::move(frame));
}

bool ReplySender::closed() const { return !slot_ || slot_->asker_gone(); }

proto::ServerMsg control_err(uint32_t code, std::string text) {
  return server_msg(ServerVariant::Err, {uint64_t{code}, std::move(text)});
}

std::string utc_seconds_now() { return time_text::rfc3339_like_from_secs(time_text::now_epoch_secs()); }

std::string control_verb_name(const proto::ControlVerb& verb) { return std::string(proto::variant_name(verb.variant)); }

uint64_t verb_u64(const proto::ControlVerb& verb, std::string_view key) { return verb_opt_u64(verb, key).value_or(0); }

bool verb_bool(const proto::ControlVerb& verb, std::string_view key) { return verb_field<bool>(verb, key).value_or(false); }

std::string verb_text(const proto::ControlVerb& verb, std::string_view key) {
  return verb_opt_text(verb, key).value_or(std::string());
}

std::optional<uint64_t> verb_opt_u64(const proto::ControlVerb& verb, std::string_view key) {
  return verb_field<uint64_t>(verb, key);
}

std::optional<std::string> verb_opt_text(const proto::ControlVerb& verb, std::string_view key) {
  return verb_field<std::string>(verb, key);
}

proto::Value text_or_none(const std::optional<std::string>& text) { return text ? proto::Value(*text) : proto::Value(); }

std::string not_built_yet(std::string_view what, std::string_view needs) {
  return "not built yet: " + std::string(what) + " (it needs " + std::string(needs) + ")";
}

namespace {
// Every control verb left unanswered belongs to the workspace and portal
// arms, but for the retirement of a session, an agent lifecycle step.
proto::ServerMsg not_built(const proto::ControlVerb& verb) {
  const bool agents = verb.variant == ControlVariant::RetireSession;
  return control_err(4, not_built_yet(control_verb_name(verb), agents ? unbuilt::agents : unbuilt::layouts));
}
}  // namespace

// Every verb is answered here or by the arm it is handed to, exactly once; a
// verb whose arm is not built says so. The stop value is true only where the
// verb ended the session.
bool Core::control(msg::Control& m) {
  auto& reply = *m.reply;
  switch (m.verb.variant) {
    // ---- listing, read, wait and location ----
    case ControlVariant::PaneLs:
    case ControlVariant::PaneRead:
    case ControlVariant::PaneWait:
    case ControlVariant::PaneWhere:
      pane_query_control(m);
      return false;
    // ---- end of listing, read, wait and location ----

    // ---- tabs, splits and breaks ----
    case ControlVariant::PaneSplit:
    case ControlVariant::TabLs:
    case ControlVariant::TabCreate:
    case ControlVariant::TabRename:
    case ControlVariant::TabReorder:
    case ControlVariant::TabClose:
    case ControlVariant::PaneBreak:
    case ControlVariant::TabJoin:
    case ControlVariant::TabWhere:
    case ControlVariant::PaneFocus: {
      const auto* rows = m.guard && *m.guard ? &**m.guard : nullptr;
      auto sender = m.reply;
      return tab_control(m.verb, rows, [sender](proto::ServerMsg a) { sender->send(std::move(a)); }).value_or(false);
    }
    // ---- end of tabs, splits and breaks ----

    // ---- send, run, kill and claims ----
    case ControlVariant::AgentRowsGet:
      control_agent_rows(m);
      return false;
    case ControlVariant::ServerStats:
      reply.send(server_msg(proto::ServerVariant::ServerStats,
                            {uint64_t{touch_emit_failures_->load()}, started_at_, utc_seconds_now()}));
      return false;
    case ControlVariant::PaneRun:
      control_pane_run(m);
      return false;
    case ControlVariant::PaneSend:
      control_pane_send(m);
      return false;
    case ControlVariant::PaneKill:
      return control_pane_kill(m);
    case ControlVariant::PaneClaim:
      control_pane_claim(m);
      return false;
    case ControlVariant::PaneRelease:
      control_pane_release(m);
      return false;
    // ---- end of send, run, kill and claims ----

    // ---- layouts ----
    case ControlVariant::LayoutGet:
    case ControlVariant::LayoutApply:
    case ControlVariant::LayoutGraft:
      control_layout(m);
      return false;
    case ControlVariant::SquadReload:
      handle_squad_reload(reply);
      return false;
    // ---- end of layouts ----

    case ControlVariant::ThreadPane:
      control_thread_pane(m);
      return false;
    case ControlVariant::WorkspaceRestore: {
      msg::WorkspaceRestore request;
      if (const proto::Value* v = m.verb.get("dry_run"))
        if (const auto* b = std::get_if<bool>(&v->data)) request.dry_run = *b;
      const auto text = [&m](const char* key) -> std::optional<std::string> {
        const proto::Value* v = m.verb.get(key);
        const auto* s = v ? std::get_if<std::string>(&v->data) : nullptr;
        return s ? std::optional<std::string>(*s) : std::nullopt;
      };
      request.harness = text("harness");
      request.member_session = text("member_session");
      request.reply = m.reply;
      handle_workspace_restore(std::move(request));
      return false;
    }
    case ControlVariant::RetireSession: {
      const auto text = [&m](const char* key) {
        const proto::Value* v = m.verb.get(key);
        const auto* s = v ? std::get_if<std::string>(&v->data) : nullptr;
        return s ? *s : std::string();
      };
      if (handle_retire_session(text("harness"), text("session_id"), reply)) push_layout(true);
      return false;
    }
    case ControlVariant::ThreadReseat: {
      std::optional<uint8_t> seat;
      if (const auto n = verb_opt_u64(m.verb, "portal")) seat = static_cast<uint8_t>(*n);
      reseat_pane_into_portal(verb_u64(m.verb, "pane"), seat, m.reply);
      return false;
    }
  }
  reply.send(not_built(m.verb));
  return false;
}

}  // namespace jiv::mux_server
