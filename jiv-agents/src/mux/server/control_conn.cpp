// The connection half of a control request: what a verb needs read before the
// Core sees it (done on the blocking pool, never on the Core or the connection
// strand), then the request and the wait for its one answer. A verb that
// carries a registry reading goes to the Core from the pool, straight after
// the reading, while the connection already waits; when the last read of the
// store answers it without waiting on anything, it goes from here at once.

// GCC 12 reads the coroutine frame's sized delete in asio's awaitable as a
// mismatch with its allocation when it inlines the frame's destruction here;
// both go through asio's own frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "mux/server/connection.h"
#include "mux/server/control.h"
#include "mux/server/pane_wait.h"

namespace jiv::mux_server {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using proto::ControlVariant;

namespace {

using Reading = Result<std::vector<mux_agents::RegistryAgent>, std::string>;

template <class T>
awaitable<T> call_here(std::function<T()> f) {
  co_return f();
}

// Runs `f` where blocking work runs, or inline when the server has no pool.
template <class T>
awaitable<T> off_strand(Shared& shared, std::function<T()> f) {
  if (shared.pool) co_return co_await asio::co_spawn(shared.pool->get_executor(), call_here<T>(std::move(f)), use_awaitable);
  co_return f();
}

// The registry readings the verbs carry: the plain one (an unreadable registry
// is an error the arm answers), a guarded or addressed send's (the guard's own
// refusals), and an unguarded send's (an unreadable registry counts as no agents).
enum class ReadingKind { None, Plain, StrictSend, LooseSend };

bool takes_plain_reading(ControlVariant v) {
  switch (v) {
    case ControlVariant::PaneLs:
    case ControlVariant::PaneRead:
    case ControlVariant::TabClose:
    case ControlVariant::LayoutGet:
    case ControlVariant::AgentRowsGet:
    case ControlVariant::PaneWhere:
    case ControlVariant::ThreadPane:
    case ControlVariant::TabWhere:
      return true;
    default:
      return false;
  }
}

ReadingKind reading_kind(const proto::ControlVerb& verb) {
  if (takes_plain_reading(verb.variant)) return ReadingKind::Plain;
  if (verb.variant != ControlVariant::PaneSend) return ReadingKind::None;
  const bool strict = verb_field<bool>(verb, "guarded").value_or(false) || verb_field<std::string>(verb, "expected_identity");
  return strict ? ReadingKind::StrictSend : ReadingKind::LooseSend;
}

Reading plain(std::optional<std::vector<mux_agents::RegistryAgent>> rows) {
  if (!rows) return Err(std::string("agents registry unreadable"));
  return std::move(*rows);
}

// The reading of `kind`, read now (which may wait on the store).
Reading read_now(ReadingKind kind) {
  const uint64_t now = mux_agents::now_secs();
  switch (kind) {
    case ReadingKind::StrictSend:
      return mux_agents::read_guard_agents_for_send(now);
    case ReadingKind::LooseSend:
      return mux_agents::read_guard_agents(now).value_or(std::vector<mux_agents::RegistryAgent>{});
    default:
      return plain(mux_agents::read_guard_agents(now));
  }
}

// The reading of `kind` made from rows read before.
Reading reading_of(ReadingKind kind, std::optional<mux_agents::DerivedRows> rows) {
  switch (kind) {
    case ReadingKind::StrictSend:
      return mux_agents::send_guard_agents(std::move(rows));
    case ReadingKind::LooseSend:
      return mux_agents::plain_guard_agents(std::move(rows)).value_or(std::vector<mux_agents::RegistryAgent>{});
    default:
      return plain(mux_agents::plain_guard_agents(std::move(rows)));
  }
}

// The same reading when the last read of the store answers it without waiting;
// null otherwise. The held rows stay one object while they stand, so what this
// thread made of them for each kind is given again until other rows are held.
std::shared_ptr<const Reading> read_held(ReadingKind kind) {
  auto held = mux_agents::held_guard_rows_shared(mux_agents::now_secs());
  if (!held) return nullptr;
  thread_local std::shared_ptr<const std::optional<mux_agents::DerivedRows>> made_from;
  thread_local std::shared_ptr<const Reading> made[3];
  if (made_from != held) {
    made_from = held;
    for (auto& r : made) r.reset();
  }
  auto& reading = made[static_cast<int>(kind) - static_cast<int>(ReadingKind::Plain)];
  if (!reading) reading = std::make_shared<const Reading>(reading_of(kind, *held));
  return reading;
}

// A verb's reading taken where blocking work runs, then the request handed to
// the Core from there, waiting for room as a blocking thread may: the
// connection does not need the reading itself, so the request does not come
// back through its thread on the way. A Core that is gone drops the request,
// whose sender then lets the connection go.
void read_then_send(Shared& shared, ReadingKind kind, msg::Control& request) {
  request.guard = std::make_shared<const Reading>(read_now(kind));
  CoreMsg core_msg = std::move(request);
  while (!shared.inbox->try_send(core_msg) && !shared.inbox->closed())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The request with its reading on its way: read on the pool and sent from
// there, or returned to be sent from the connection, with the reading the last
// read answers at once (which needs no trip through the pool), or, with no
// pool, read here.
std::optional<CoreMsg> hand_on(Shared& shared, msg::Control request) {
  const ReadingKind kind = reading_kind(request.verb);
  if (kind == ReadingKind::None) return CoreMsg(std::move(request));
  if (auto held = read_held(kind)) {
    request.guard = std::move(held);
    return CoreMsg(std::move(request));
  }
  if (!shared.pool) {
    request.guard = std::make_shared<const Reading>(read_now(kind));
    return CoreMsg(std::move(request));
  }
  asio::post(*shared.pool, [&shared, kind, request = std::move(request)]() mutable {
    read_then_send(shared, kind, request);
  });
  return std::nullopt;
}

// What else the verb needs before the Core sees it; an answer instead when the
// verb is refused here.
awaitable<std::optional<proto::ServerMsg>> prepare_control(msg::Control& request, Shared& shared) {
  const auto& verb = request.verb;
  switch (verb.variant) {
    case ControlVariant::PaneRun: {
      const std::string dir = verb_field<std::string>(verb, "cwd").value_or(std::string());
      if (auto hit = squad::cached_key(dir)) {
        request.squad_key = *hit;
      } else {
        std::function<std::string()> resolve = [dir] { return squad::resolve_key_cached(dir); };
        std::string key = co_await off_strand<std::string>(shared, std::move(resolve));
        request.squad_key = std::move(key);
      }
      co_return std::nullopt;
    }
    // ---- a wait's pattern ----
    case ControlVariant::PaneWait: {
      // Compiled here, so a pattern that does not compile never reaches the Core.
      const auto pattern = verb_field<std::string>(verb, "pattern");
      if (!pattern) co_return std::nullopt;
      auto compiled = compile_wait_pattern(*pattern);
      if (!compiled) co_return control_err(4, compiled.error());
      request.prepared = std::move(*compiled);
      co_return std::nullopt;
    }
    // ---- end of a wait's pattern ----
    default:
      co_return std::nullopt;
  }
}

}  // namespace

awaitable<void> serve_control(Socket& socket, const proto::ClientMsg& first, Shared& shared, int32_t peer_pid) {
  const auto& tagged = std::get<proto::Tagged>(first.get("verb")->data);
  msg::Control request;
  request.verb = proto::ControlVerb{static_cast<ControlVariant>(tagged.variant), tagged.fields};
  request.peer_pid = peer_pid;
  if (auto refused = co_await prepare_control(request, shared)) {
    (void)co_await write_msg(socket, *refused);
    co_return;
  }

  auto exec = co_await asio::this_coro::executor;
  auto slot = std::make_shared<ControlReply>();
  // The socket while this task has it; the ring, posted to this strand, finds
  // it gone once the task ended.
  auto mine = std::make_shared<Socket*>(&socket);
  // However this task ends (answered, its client gone, or its frame destroyed
  // with the server), the reply is left: nothing is written to its socket, and
  // no ring reaches this strand, after it.
  const std::shared_ptr<ControlReply> leaving(slot.get(), [slot, mine](ControlReply* s) {
    s->leave();
    *mine = nullptr;
  });
  slot->deliver_to(socket.native_handle());
  // Rung from whichever thread answers: the wait below is a read of the socket
  // alone, ended by cancelling it on this strand.
  slot->on_settled([mine, exec] {
    asio::post(exec, [mine] {
      boost::system::error_code ec;
      if (*mine) (*mine)->cancel(ec);
    });
  });
  request.reply = std::make_shared<ReplySender>(slot);
  if (auto core_msg = hand_on(shared, std::move(request)))
    if (!co_await send_core(shared, std::move(*core_msg))) co_return;
  if (!slot->settled()) {
    // The answer, or the client leaving (closing, sending anything more, or a
    // failed read): whichever comes first ends the wait. There is no time limit.
    char byte = 0;
    boost::system::error_code read_ec;
    (void)co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(use_awaitable, read_ec));
    if (!slot->settled()) co_return;
  }
  // A ring still on its way must not cancel the write of what is left.
  *mine = nullptr;
  if (auto rest = slot->take_unwritten()) {
    boost::system::error_code ec;
    if (!rest->empty()) co_await asio::async_write(socket, asio::buffer(*rest), asio::redirect_error(use_awaitable, ec));
  } else if (auto answer = slot->take()) {
    (void)co_await write_msg(socket, *answer);
  }
}

}  // namespace jiv::mux_server
