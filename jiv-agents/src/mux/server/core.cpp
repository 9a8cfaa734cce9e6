#include "mux/server/core.h"

#include <cstdio>
#include <map>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "mux/session/session.h"
#include "mux/wire/version_check.h"
#include "os/process_proof/process_proof.h"

namespace jiv::mux_server {

using proto::ServerVariant;
using Clock = std::chrono::steady_clock;

bool Inbox::try_send(CoreMsg m) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || main_.size() >= kMain) return false;
    main_.push_back(std::move(m));
  }
  cv_.notify_one();
  return true;
}

bool Inbox::try_signal(CoreMsg m) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || signal_.size() >= kSignal) return false;
    signal_.push_back(std::move(m));
  }
  cv_.notify_one();
  return true;
}

// A pane queue wakes the loop under the inbox lock, so no wake-up falls between
// the loop's look at the queues and its wait.
Inbox::Inbox() {
  auto wake = [this] {
    std::lock_guard lock(mu_);
    cv_.notify_one();
  };
  panes.output->on_ready(wake);
  panes.exits->on_ready(wake);
}

Inbox::~Inbox() {
  panes.output->on_ready({});
  panes.exits->on_ready({});
}

void Inbox::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    main_.clear();
    signal_.clear();
  }
  panes.output->close();
  panes.exits->close();
  cv_.notify_all();
}

bool Inbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Core::Core(std::string session, std::filesystem::path socket, std::shared_ptr<Published> published)
    : session_(std::move(session)), socket_(std::move(socket)), published_(std::move(published)) {}

Client* Core::find(uint64_t id) {
  for (auto& c : clients_)
    if (c.id == id) return &c;
  return nullptr;
}

void Core::drop_client(uint64_t id) {
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->id != id) continue;
    it->outbox->close();
    clients_.erase(it);
    return;
  }
}

void Core::drop_clients() {
  for (auto& c : clients_) c.outbox->close();
  clients_.clear();
}

void Core::publish_client_count() {
  published_->clients.store(static_cast<uint32_t>(clients_.size()));
  published_->squads.store(0);
  published_->panes.store(static_cast<uint32_t>(pane_count()));
}

bool Core::handle_msg(CoreMsg m) {
  struct Visit {
    Core& core;
    bool operator()(msg::Attach& a) {
      core.drop_client(a.client);
      Client c;
      c.outbox = std::move(a.outbox);
      c.id = a.client;
      c.rows = a.rows;
      c.cols = a.cols;
      c.headless = a.rows == 0 && a.cols == 0;
      core.clients_.push_back(std::move(c));
      core.push_layout(a.client);
      return false;
    }
    bool operator()(msg::Resize& r) {
      if (Client* c = core.find(r.client)) {
        c->rows = r.rows;
        c->cols = r.cols;
      }
      return false;
    }
    bool operator()(msg::Detach& d) {
      core.drop_client(d.client);
      return false;
    }
    bool operator()(msg::ClientGone& g) {
      core.drop_client(g.client);
      return false;
    }
    bool operator()(msg::Kill&) {
      core.bye_all("killed");
      return true;
    }
    bool operator()(msg::Notice& n) {
      core.send_best_effort(n.client, server_msg(ServerVariant::Notice, {n.text}));
      return false;
    }
    // Input and the forwarded messages act on panes, commands and launches; with
    // no pane in the session there is nothing for them to act on.
    bool operator()(msg::Input&) { return false; }
    bool operator()(msg::Forwarded&) { return false; }
  };
  return std::visit(Visit{*this}, m);
}

void Core::send_best_effort(uint64_t client, proto::ServerMsg m) {
  if (Client* c = find(client)) (void)c->outbox->try_push(std::move(m));
}

void Core::send_reliable(uint64_t client, proto::ServerMsg m, bool part_of_layout_push) {
  Client* c = find(client);
  if (!c) return;
  const ServerVariant v = m.variant;
  const Outbox::Push r = c->outbox->try_push(std::move(m));
  if (r == Outbox::Push::queued) return;
  const bool named = v == ServerVariant::Copy || v == ServerVariant::OpenLink || v == ServerVariant::LinkHover ||
                     v == ServerVariant::SearchResult || v == ServerVariant::PaneInputResult;
  if (named)
    std::fprintf(stderr, "jiv mux: client %llu reliable channel wedged on %s; dropping it\n",
                 static_cast<unsigned long long>(client), std::string(proto::variant_name(v)).c_str());
  const bool full = r == Outbox::Push::full;
  drop_client(client);
  if ((full || named) && !part_of_layout_push) push_layout_all();
}

void Core::push_layout(uint64_t client) {
  Client* c = find(client);
  if (!c) return;
  // The modes follow the focused pane; without a pane there is none to follow.
  using proto::List;
  using proto::Value;
  std::vector<Value> fields = {List{},
                               uint64_t{0},
                               List{},
                               uint64_t{0},
                               List{{Value(uint64_t{c->rows}), Value(uint64_t{c->cols})}},
                               List{},
                               Value(),
                               List{},
                               List{},
                               false,
                               uint64_t{0},
                               uint64_t{proto::WIRE_VERSION}};
  send_reliable(client, server_msg(ServerVariant::Layout, std::move(fields)), true);
  if (Client* still = find(client)) still->visible.clear();
  (void)mux_session::write_visible_sidecar(socket_, {});
}

void Core::push_layout_all() {
  std::vector<uint64_t> ids;
  for (const auto& c : clients_) ids.push_back(c.id);
  for (uint64_t id : ids) push_layout(id);
}

void Core::bye_all(const std::string& reason) {
  for (auto& c : clients_) (void)c.outbox->try_push(server_msg(ServerVariant::Bye, {reason}));
}

void Core::record_exit(const std::string& reason) {
  events::Json fields = events::Json::object();
  fields["reason"] = reason;
  fields["panes"] = pane_count();
  auto r = events::EventEmitter(paths::AgentsHome::from_env().events_jsonl(), "agents")
               .emit_fields("server_stopped", fields);
  if (!r) std::fprintf(stderr, "jiv mux: warn: could not journal the stop: %s\n", r.error().message().c_str());
}

std::chrono::milliseconds idle_grace_of(const std::optional<std::string>& raw) {
  if (raw)
    if (auto v = text::parse_decimal<uint64_t>(*raw)) return std::chrono::milliseconds(*v);
  return std::chrono::milliseconds(60000);
}

Loop::Loop(Core& core, Inbox& inbox, LoopOptions options, Handler handle)
    : core_(core), inbox_(inbox), opt_(std::move(options)), handle_(std::move(handle)) {
  if (!handle_) handle_ = [this](CoreMsg m) { return core_.handle_msg(std::move(m)); };
}

bool Loop::handle(CoreMsg m) {
  const bool stop = handle_(std::move(m));
  if (!stop) core_.publish_client_count();
  return stop;
}

namespace {
enum Source { kPty, kExit, kTick, kMain, kSignal, kCount, kOwner, kIdle, kSources };
}

// A main message taken off the inbox (the lock held by the caller's scope is
// released before any handling). Resizes are coalesced: the last size per client
// wins, and what arrived between them is handled after, in order.
bool Loop::take_main(std::string& reason) {
  std::unique_lock lock(inbox_.mu_);
  if (inbox_.main_.empty()) return false;
  CoreMsg first = std::move(inbox_.main_.front());
  inbox_.main_.pop_front();
  if (!std::holds_alternative<msg::Resize>(first)) {
    lock.unlock();
    if (handle(std::move(first))) {
      reason = "kill";
      return true;
    }
    return false;
  }
  std::vector<uint64_t> order;
  std::map<uint64_t, msg::Resize> sizes;
  std::vector<CoreMsg> aside;
  auto note = [&](const msg::Resize& r) {
    if (!sizes.count(r.client)) order.push_back(r.client);
    sizes[r.client] = r;
  };
  note(std::get<msg::Resize>(first));
  while (!inbox_.main_.empty()) {
    CoreMsg m = std::move(inbox_.main_.front());
    inbox_.main_.pop_front();
    if (auto* r = std::get_if<msg::Resize>(&m))
      note(*r);
    else
      aside.push_back(std::move(m));
  }
  lock.unlock();
  for (uint64_t id : order)
    if (handle(sizes[id])) {
      reason = "kill";
      return true;
    }
  for (auto& m : aside)
    if (handle(std::move(m))) {
      reason = "kill";
      return true;
    }
  return false;
}

std::string Loop::run() {
  const bool idle_enabled = opt_.e2e || opt_.lease.has_value();
  auto now = Clock::now();
  auto next_tick = now + opt_.tick;
  auto next_owner = now;
  auto idle_deadline = now + opt_.idle_grace;
  uint32_t seen_count = 0;
  bool ever_attached = false;
  for (;;) {
    bool ready[kSources] = {};
    {
      std::unique_lock lock(inbox_.mu_);
      for (;;) {
        now = Clock::now();
        ready[kPty] = inbox_.panes.output->size() > 0;
        ready[kExit] = inbox_.panes.exits->size() > 0;
        ready[kTick] = now >= next_tick;
        ready[kMain] = !inbox_.main_.empty();
        ready[kSignal] = !inbox_.signal_.empty();
        ready[kCount] = idle_enabled && opt_.published->clients.load() != seen_count;
        ready[kOwner] = opt_.lease && now >= next_owner;
        ready[kIdle] = idle_enabled && now >= idle_deadline;
        bool any = false;
        for (bool r : ready) any = any || r;
        if (any) break;
        if (inbox_.closed_) return "channel-closed";
        auto until = next_tick;
        if (opt_.lease) until = std::min(until, next_owner);
        if (idle_enabled) until = std::min(until, idle_deadline);
        inbox_.cv_.wait_until(lock, until);
      }
    }
    int pick = -1;
    for (unsigned i = 0; i < kSources && pick < 0; ++i) {
      const unsigned s = (rotate_ + i) % kSources;
      if (ready[s]) pick = static_cast<int>(s);
    }
    rotate_ = (rotate_ + 1) % kSources;
    std::string reason;
    switch (pick) {
      // No pane registers before the pane subsystem arrives: what a pane sends is let go.
      case kPty:
        (void)inbox_.panes.output->try_recv();
        break;
      case kExit:
        (void)inbox_.panes.exits->try_recv();
        break;
      case kTick:
        next_tick += opt_.tick;
        break;
      case kMain:
        if (take_main(reason)) return reason;
        break;
      case kSignal: {
        std::unique_lock lock(inbox_.mu_);
        CoreMsg m = std::move(inbox_.signal_.front());
        inbox_.signal_.pop_front();
        lock.unlock();
        if (handle(std::move(m))) return "signal";
        break;
      }
      case kCount:
        seen_count = opt_.published->clients.load();
        if (seen_count != 0) ever_attached = true;
        idle_deadline = Clock::now() + opt_.idle_grace;
        break;
      case kOwner: {
        next_owner += opt_.owner_check;
        auto start = process_proof::process_start_time(opt_.lease->pid);
        if (!start || !process_proof::same_start_time(opt_.lease->birth, *start)) {
          std::fprintf(stderr, "jiv mux: sandbox owner %s is gone; shutting down\n",
                       opt_.lease->session.value_or("").c_str());
          return "owner-gone";
        }
        break;
      }
      case kIdle:
        if (opt_.published->clients.load() == 0 && opt_.published->live_connections.load() == 0) {
          std::fprintf(stderr, "jiv mux: idle-exit: no client for grace window\n");
          return "idle-exit";
        }
        idle_deadline = Clock::now() + opt_.idle_grace;
        break;
      default:
        break;
    }
    core_.publish_client_count();
    if (!core_.clients().empty()) ever_attached = true;
    (void)ever_attached;  // the output re-arm rule reads it once panes write output
  }
}

void Loop::shutdown(const std::string& reason) {
  std::fprintf(stderr, "jiv mux: shutting down (%s, %zu panes)\n", reason.c_str(), core_.pane_count());
  core_.record_exit(reason);
  core_.bye_all("session ended");
  std::this_thread::sleep_for(opt_.bye_flush);
  if (opt_.shutdown_acked) opt_.shutdown_acked->store(true);
  core_.drop_clients();
  core_.publish_client_count();
  inbox_.close();
}

}  // namespace jiv::mux_server
