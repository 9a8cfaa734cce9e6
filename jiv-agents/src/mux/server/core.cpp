#include "mux/server/core.h"

#include <cstdio>
#include <map>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "mux/server/connection.h"
#include "mux/server/control.h"
#include "mux/session/session.h"
#include "mux/store/member_evidence.h"
#include "mux/store/squad_store.h"
#include "mux/wire/version_check.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"

namespace jiv::mux_server {

using proto::ServerVariant;
using Clock = std::chrono::steady_clock;

bool Inbox::try_send(CoreMsg& m) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || main_.size() >= kMain) return false;
    main_.push_back(std::move(m));
  }
  cv_.notify_one();
  return true;
}

bool Inbox::send_waiting(CoreMsg m) {
  while (!try_send(m)) {
    if (closed()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::size_t Inbox::try_send_all(std::vector<CoreMsg>& batch, std::size_t from) {
  std::size_t sent = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    for (std::size_t i = from; i < batch.size() && main_.size() < kMain; ++i, ++sent)
      main_.push_back(std::move(batch[i]));
  }
  if (sent) cv_.notify_one();
  return sent;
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

// A pane queue passes through the inbox lock before it wakes the loop, so no
// wake-up falls between the loop's look at the queues and its wait; the wake
// itself comes after the lock is let go, so the loop does not wake only to wait
// for it.
Inbox::Inbox() {
  auto wake = [this] {
    { std::lock_guard lock(mu_); }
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

Core::Core(std::string session, std::filesystem::path socket, std::shared_ptr<Published> published,
           std::shared_ptr<PaneChildren> children)
    : session_(std::move(session)),
      socket_(std::move(socket)),
      published_(std::move(published)),
      shells_(mux_pty::shell_candidates(env::var("SHELL"))),
      counters_(std::make_shared<PaneCounterMap>()),
      children_(children ? std::move(children) : std::make_shared<PaneChildren>()) {}

Core::~Core() {
  // The panes' children outlive no server that stops on purpose; keepers hold theirs.
  for (auto& [id, p] : panes_)
    if (p.child && p.child->local()) p.child->kill();
}

void Core::set_runtime(std::shared_ptr<Inbox> inbox, BlockingRunner blocking) {
  inbox_ = std::move(inbox);
  blocking_ = std::move(blocking);
}

Client* Core::find(uint64_t id) {
  for (auto& c : clients_)
    if (c.id == id) return &c;
  return nullptr;
}

void Core::drop_client(uint64_t id, bool wedged) {
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->id != id) continue;
    if (wedged)
      it->outbox->abandon();
    else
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
  published_->squads.store(static_cast<uint32_t>(ws_.squads.size()));
  published_->panes.store(static_cast<uint32_t>(pane_count()));
  if (published_->client_watch) published_->client_watch->publish(static_cast<uint32_t>(clients_.size()));
}

void Core::notice(uint64_t client, const std::string& text) {
  // The thread door's scratch client has no connection: its notices are its landing.
  if (client == kScratchClient) return scratch_notices_.push_back(text);
  send_best_effort(client, server_msg(ServerVariant::Notice, {text}));
}

void Core::notice_all(const std::string& text) {
  for (auto& c : clients_) (void)c.outbox->try_push(server_msg(ServerVariant::Notice, {text}));
}

void Core::set_view(uint64_t client, uint64_t squad_id, uint64_t tab) {
  squad::Squad* s = ws_.squad(squad_id);
  if (!s) return;
  for (size_t i = 0; i < s->tabs.size(); ++i) {
    if (s->tabs[i].id != tab) continue;
    s->active_tab = i;
    if (Client* c = find(client)) {
      c->view_squad = squad_id;
      c->view_tab = tab;
    }
    return;
  }
}

uint64_t Core::add_workspace(const std::string& origin, uint64_t pane) {
  tree::Tab tab;
  tab.root = tree::Node::leaf(pane);
  tab.id = next_tab_id();
  tab.focus = pane;
  const uint64_t id = next_squad_id_++;
  ws_.add_squad(id, {origin}, std::nullopt, std::move(tab));
  return id;
}

namespace {
uint64_t saturating_next(uint64_t id) { return id == UINT64_MAX ? id : id + 1; }
}  // namespace

Result<uint64_t, std::string> Core::reserve_pane_id() {
  auto r = squad_store::reserve_next_pane_id(next_pane_id_);
  if (r) {
    next_pane_id_ = saturating_next(*r);
    return *r;
  }
  const auto& e = r.error();
  if (e.kind == squad_store::StoreError::Kind::permission_denied &&
      e.text.find("build-tree binary") != std::string::npos) {
    std::fprintf(stderr,
                 "jiv mux: pane id persistence unavailable for build-tree binary; using process-local pane ids (set "
                 "JIV_AGENTS_HOME for persistence)\n");
    const uint64_t id = next_pane_id_;
    next_pane_id_ = saturating_next(id);
    return id;
  }
  if (auto state = mux_pty::fd_ceiling_state(); state && state->first + 1 >= state->second) {
    mux_pty::PtyError ceiling(mux_pty::PtyError::OpenFdCeiling);
    ceiling.in_use = state->first;
    ceiling.limit = state->second;
    ceiling.message = "the pane id reservation hit EMFILE";
    return Err(ceiling.text());
  }
  return Err("pane id reservation failed: " + e.text);
}

void Core::spawn_then(SpawnOrder order, std::optional<uint64_t> group, SpawnThen then) {
  if (!order.shell && order.argv.empty()) {
    (void)then(*this, Err(std::string("pane run needs a command (empty argv)")));
    return;
  }
  if (!inbox_ || !blocking_) {
    (void)then(*this, Err(std::string("the server has no place to start panes")));
    return;
  }
  auto id = reserve_pane_id();
  if (!id) {
    (void)then(*this, Err(id.error()));
    return;
  }
  PendingSpawn pending{group, order.argv, order.cwd, {}, std::move(then), order.rows, order.cols};
  pending_[*id] = std::move(pending);
  auto job = std::make_shared<SpawnJob>(SpawnJob{std::move(order), *id, session_, shells_, inbox_->panes});
  blocking_([job, inbox = inbox_] {
    const uint64_t pane = job->pane;
    auto outcome = std::make_shared<SpawnOutcome>(Err(std::string(kOutOfMemory)));
    try {
      *outcome = std::move(*job).run();
    } catch (const std::bad_alloc&) {
    }
    CoreMsg ready = msg::PaneSpawnReady{pane, outcome};
    while (!inbox->try_send(ready)) {
      if (inbox->closed()) {
        if (*outcome && (*outcome)->child) (*outcome)->child->kill();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

bool Core::pane_spawn_ready(uint64_t pane, std::shared_ptr<SpawnOutcome> outcome) {
  auto it = pending_.find(pane);
  if (it == pending_.end()) {
    if (outcome && *outcome) kill_async(std::move((*outcome)->child));
    return false;
  }
  PendingSpawn pending = std::move(it->second);
  pending_.erase(it);
  Result<uint64_t, std::string> result = Err(std::string("spawn outcome lost"));
  if (outcome && *outcome) {
    // The one waiting for the pane is answered whatever happens here.
    try {
      result = register_spawned(pane, pending.argv, pending.rows, pending.cols, pending.cwd, std::move(**outcome),
                                pending.preload);
    } catch (const std::bad_alloc&) {
      result = Err(std::string(kOutOfMemory));
    }
  } else if (outcome) {
    result = Err(outcome->error());
  }
  return pending.then(*this, std::move(result));
}

void Core::spawn_env_placeholder(std::string assignment, uint16_t rows, uint16_t cols, std::string cwd,
                                 std::string what, SpawnThen then) {
  auto base = std::make_shared<SpawnOrder>();
  base->rows = rows;
  base->cols = cols;
  base->cwd = std::move(cwd);
  placeholder_from(0, std::move(base), std::move(assignment), std::move(what), {}, std::move(then));
}

// One shell candidate of a placeholder; a failure hands on to the next one.
void Core::placeholder_from(size_t candidate, std::shared_ptr<SpawnOrder> base, std::string assignment,
                            std::string what, std::string last_error, SpawnThen then) {
  if (candidate >= shells_.size()) {
    (void)then(*this, Err(shells_.empty() ? "no shell candidate for " + what : std::move(last_error)));
    return;
  }
  auto next = [candidate, base, assignment, what, then](Core& core, Result<uint64_t, std::string> r) {
    if (r) return then(core, std::move(r));
    core.placeholder_from(candidate + 1, base, assignment, what, r.error(), then);
    return false;
  };
  if (auto ceiling = mux_pty::fd_ceiling_refusal()) {
    (void)next(*this, Err(ceiling->text()));
    return;
  }
  SpawnOrder order = *base;
  order.argv = {"env", assignment, text::utf8_lossy(shells_[candidate])};
  spawn_then(std::move(order), std::nullopt, std::move(next));
}

Result<void, std::string> Core::register_pane(uint64_t id, std::unique_ptr<mux_pty::PtyShell> child, uint16_t rows,
                                              uint16_t cols, std::string cwd) {
  std::optional<int32_t> pid;
  bool keeper = false;
  if (auto* k = child->keeper()) {
    pid = k->child_pid();
    keeper = true;
  } else if (auto* l = child->local()) {
    if (auto p = l->child_pid()) pid = static_cast<int32_t>(*p);
  }
  if (!pid) {
    kill_async(std::move(child));
    return Err("pane " + std::to_string(id) + " has no confirmed child pid");
  }
  std::lock_guard roster(children_->mu);
  next_pane_id_ = std::max(next_pane_id_, saturating_next(id));
  auto counters = std::make_shared<PaneCounters>();
  PaneEntry entry;
  entry.terminal = std::make_unique<vt::Pane>(std::max<uint16_t>(rows, 1), std::max<uint16_t>(cols, 1));
  entry.child = std::move(child);
  entry.cwd = std::move(cwd);
  entry.last_output_at = Clock::now();
  entry.counters = counters;
  entry.rows = rows;
  entry.cols = cols;
  entry.pid = *pid;
  entry.pid_start = process_proof::process_start_time(static_cast<uint32_t>(*pid));
  entry.keeper = keeper;
  panes_[id] = std::move(entry);
  {
    std::unique_lock lock(counters_->mu);
    counters_->by_pane[id] = counters;
  }
  // A feed left from an earlier pane of this id closes, so its waiters end.
  wait_ticks_[id] = std::make_unique<WaitSender>();
  children_->members.insert({*pid, keeper});
  e2e_log("pane " + std::to_string(id) + " registered (" + std::to_string(rows) + "x" + std::to_string(cols) + ")");
  return {};
}

const WaitSender* Core::wait_feed(uint64_t pane) const {
  auto it = wait_ticks_.find(pane);
  return it == wait_ticks_.end() ? nullptr : it->second.get();
}

// The view of a client, then its registration and its first layout and frames.
void Core::attach(msg::Attach& a) {
  const bool headless = a.rows == 0 && a.cols == 0;
  if (!a.squad_key.empty()) {
    const squad::Squad* owner = nullptr;
    size_t best = 0;
    for (const auto& s : ws_.squads)
      if (auto len = s.owning_origin_len(a.squad_key); len && (!owner || *len > best)) {
        owner = &s;
        best = *len;
      }
    if (owner) {
      const uint16_t rows = a.rows, cols = a.cols;
      const uint64_t id = owner->id;
      // The store is read before the client's first layout writes this session's own workspaces into it.
      const bool restores = !headless && !startup_restore_ran_;
      std::optional<msg::RestoreRead> read;
      if (restores) {
        startup_restore_ran_ = true;
        read = take_restore_read();
      }
      admit_client(a, id, owner->tabs.at(owner->active_index()).id);
      if (restores) start_startup_restore(rows, cols, id, std::move(read->store), std::move(read->plan_targets));
      return;
    }
  }
  if (headless) {
    if (ws_.squads.empty()) {
      admit_client(a, 0, 0);
    } else {
      const auto& s = ws_.squads.front();
      admit_client(a, s.id, s.tabs.at(s.active_index()).id);
    }
    return;
  }
  SpawnOrder order;
  order.shell = true;
  order.cwd = a.cwd;
  order.rows = a.rows;
  order.cols = a.cols;
  // The first sized client restores the session's stored workspaces; the flag is
  // set before its shell starts, so a second client attaching meanwhile restores nothing.
  const bool restores = !startup_restore_ran_;
  startup_restore_ran_ = true;
  // Read now: the client's first layout writes its own workspace into the store.
  std::shared_ptr<msg::RestoreRead> store;
  if (restores) store = std::make_shared<msg::RestoreRead>(take_restore_read());
  // The client waits for its own first shell; the Core goes on serving the others.
  auto held = std::make_shared<msg::Attach>(std::move(a));
  spawn_then(std::move(order), std::nullopt, [held, restores, store](Core& core, Result<uint64_t, std::string> r) {
    if (!r) {
      // No workspace for the restore to hang on: the next client tries again.
      if (restores) core.startup_restore_ran_ = false;
      (void)held->outbox->try_push(server_msg(ServerVariant::Bye, {"cannot start a shell: " + r.error()}));
      held->outbox->close();
      return false;
    }
    const uint64_t id = core.add_workspace(held->squad_key, *r);
    const uint16_t rows = held->rows, cols = held->cols;
    core.admit_client(*held, id, core.ws_.squad(id)->tabs.front().id);
    if (restores) core.start_startup_restore(rows, cols, id, std::move(store->store), std::move(store->plan_targets));
    return false;
  });
}

msg::RestoreRead Core::take_restore_read() {
  if (!prepared_restore_read_) return read_restore();
  auto read = std::move(*prepared_restore_read_);
  prepared_restore_read_.reset();
  return read;
}

void Core::admit_client(msg::Attach& a, uint64_t squad_id, uint64_t tab) {
  // Every attach goes through here, the first layout push of each with it: a
  // few hundred clients make that push large, and the one that finds no memory
  // for it is the one refused.
  const std::shared_ptr<Outbox> outbox = a.outbox;
  try {
    seat_client(a, squad_id, tab);
  } catch (const std::bad_alloc&) {
    drop_for_memory(a.client, outbox);
  }
}

void Core::drop_for_memory(uint64_t client, std::shared_ptr<Outbox> outbox) noexcept {
  if (!outbox)
    if (const Client* c = find(client)) outbox = c->outbox;
  // Let go first, so what the client holds is freed even when saying why fails.
  std::erase_if(clients_, [client](const Client& c) { return c.id == client; });
  std::fprintf(stderr, "jiv mux: client %llu dropped: %s\n", static_cast<unsigned long long>(client), kOutOfMemory);
  if (!outbox) return;
  // Its screens go first, so the goodbye finds room; the writer stops after it.
  try {
    outbox->refill_frames({});
    (void)outbox->try_push(server_msg(ServerVariant::Bye, {std::string(kOutOfMemory)}));
  } catch (const std::bad_alloc&) {
  }
  try {
    outbox->close();
  } catch (const std::bad_alloc&) {
    // The writer ends with the connection, when the client leaves.
  }
}

void Core::seat_client(msg::Attach& a, uint64_t squad_id, uint64_t tab) {
  drop_client(a.client);
  Client c;
  c.outbox = std::move(a.outbox);
  c.id = a.client;
  c.rows = a.rows;
  c.cols = a.cols;
  c.headless = a.rows == 0 && a.cols == 0;
  c.view_squad = squad_id;
  c.view_tab = tab;
  clients_.push_back(std::move(c));
  // No workspace is stored for a restore to bring back yet, so the first sized
  // attach only marks that it happened.
  if (!clients_.back().headless) first_attach_done_ = true;
  push_layout(true);
  const Client* mine = find(a.client);
  if (!mine) return;
  // The push above handed the client a fresh frame of every pane it shows.
  size_t frames = 0;
  for (auto id : mine->visible) frames += panes_.count(id);
  e2e_log("attach client " + std::to_string(a.client) + ": " + std::to_string(mine->visible.size()) +
          " visible panes, " + std::to_string(frames) + " frames");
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
  drop_client(client, full);
  if ((full || named) && !part_of_layout_push) push_layout(true);
}

void Core::bye_all(const std::string& reason) {
  for (auto& c : clients_) (void)c.outbox->try_push(server_msg(ServerVariant::Bye, {reason}));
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

namespace {

// Who is answered when a message finds no memory: the client that sent it, or
// the control request's asker; none for the server's own messages.
struct Asker {
  std::optional<uint64_t> client;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<ReplySender> reply;
};

Asker asker_of(const CoreMsg& m) {
  return std::visit(
      [](const auto& v) {
        Asker a;
        if constexpr (requires { v.client; }) a.client = v.client;
        if constexpr (requires { v.outbox; }) a.outbox = v.outbox;
        if constexpr (requires { v.reply; }) a.reply = v.reply;
        return a;
      },
      m);
}

}  // namespace

bool Loop::handle(CoreMsg m) {
  // Pane writers given input while handling are woken after the answers went
  // out (the hold ends first): the bytes are queued in order either way, and an
  // asker's answer does not wait behind a writer thread's wake-up.
  mux_pty::LaterWakes wakes;
  // Control answers given while handling go out once its effects are published.
  AnswerHold hold;
  // One request that finds no memory (a frame of a large pane for each of many
  // clients, a layout for hundreds) is refused; the server serves on.
  const Asker asker = asker_of(m);
  try {
    const bool stop = handle_(std::move(m));
    if (!stop) core_.publish_client_count();
    return stop;
  } catch (const std::bad_alloc&) {
  }
  if (asker.client) core_.drop_for_memory(*asker.client, asker.outbox);
  if (asker.reply) {
    try {
      asker.reply->send(control_err(4, kOutOfMemory));
    } catch (const std::bad_alloc&) {
      // The asker's connection ends unanswered.
    }
  }
  if (!asker.client && !asker.reply) std::fprintf(stderr, "jiv mux: a message of the server was dropped: %s\n", kOutOfMemory);
  core_.publish_client_count();
  return false;
}

namespace {
enum Source { kPty, kExit, kTick, kMain, kSignal, kCount, kOwner, kIdle, kSources };
}  // namespace

// The pane and step of a wheel turn the loop may scroll itself: from a sized
// client, over a pane whose program does not take SGR mouse reports.
std::optional<std::pair<uint64_t, int32_t>> Loop::wheel_step(const Core& core, const CoreMsg& m) {
  const auto* f = std::get_if<msg::Forwarded>(&m);
  if (!f || f->message.variant != proto::ClientVariant::Mouse) return std::nullopt;
  for (const auto& c : core.clients())
    if (c.id == f->client && c.headless) return std::nullopt;
  const proto::Value* pane = f->message.get("pane");
  const proto::Value* event = f->message.get("event");
  const auto* id = pane ? std::get_if<uint64_t>(&pane->data) : nullptr;
  const auto* e = event ? std::get_if<proto::MouseEvent>(&event->data) : nullptr;
  if (!id || !e) return std::nullopt;
  using Kind = proto::MouseKind::Kind;
  if (e->kind.kind != Kind::WheelUp && e->kind.kind != Kind::WheelDown) return std::nullopt;
  auto it = core.panes().find(*id);
  if (it == core.panes().end() || !it->second.terminal) return std::nullopt;
  const vt::Modes modes = it->second.terminal->modes();
  if (Core::program_takes_mouse(modes)) return std::nullopt;
  return std::pair<uint64_t, int32_t>{*id, e->kind.kind == Kind::WheelUp ? 1 : -1};
}

// A main message taken off the inbox (the lock held by the caller's scope is
// released before any handling). Resizes are coalesced: the last size per client
// wins, and what arrived between them is handled after, in order.
bool Loop::take_main(std::string& reason) {
  std::unique_lock lock(inbox_.mu_);
  if (inbox_.main_.empty()) return false;
  CoreMsg first = std::move(inbox_.main_.front());
  inbox_.main_.pop_front();
  if (auto wheel = wheel_step(core_, first)) {
    // A burst of wheel turns over one scrolled pane moves its view by at most
    // one screen and hands out one frame; what ends the burst is handled after.
    const uint64_t pane = wheel->first;
    const auto offset = [&] { return static_cast<int64_t>(core_.panes().at(pane).terminal->display_offset()); };
    const int64_t before = offset();
    (void)core_.scroll_tick(pane, wheel->second);
    std::optional<CoreMsg> aside;
    while (!inbox_.main_.empty()) {
      CoreMsg next = std::move(inbox_.main_.front());
      inbox_.main_.pop_front();
      auto more = wheel_step(core_, next);
      if (!more || more->first != pane) {
        aside = std::move(next);
        break;
      }
      (void)core_.scroll_tick(pane, more->second);
    }
    lock.unlock();
    const int64_t limit = std::max<int64_t>(1, core_.panes().at(pane).terminal->rows());
    int64_t moved = offset() - before;
    if (moved > limit || moved < -limit) {
      const int64_t excess = moved > 0 ? moved - limit : moved + limit;
      (void)core_.scroll_tick(pane, static_cast<int32_t>(-excess));
      moved = offset() - before;
    }
    if (moved != 0) core_.broadcast_pane(pane);
    core_.publish_client_count();
    if (aside && handle(std::move(*aside))) {
      reason = "kill";
      return true;
    }
    return false;
  }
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
    // Output, exits and ticks are the server's own work: one that finds no
    // memory is given up (a client's request is refused in `handle`).
    try {
      std::string reason;
      switch (pick) {
        case kPty:
          (void)core_.drain_pty_output(*inbox_.panes.output, std::nullopt);
          break;
        // What a pane wrote before it ended is shown first, then the pane closes.
        case kExit:
          if (auto pane = inbox_.panes.exits->try_recv()) {
            e2e_log("pane " + std::to_string(*pane) + " child exited");
            (void)core_.drain_pty_output(*inbox_.panes.output, std::nullopt);
            if (core_.close_pane_for(*pane, "viewer exited", false)) return "last-pane-gone";
          }
          break;
        case kTick: {
          next_tick += opt_.tick;
          (void)core_.fire_due_nudges(std::chrono::steady_clock::now());
          core_.reconcile_grid_sizes();
          core_.follow_portal_viewer_titles();
          auto dead = core_.dead_children_ready_to_reap();
          if (!dead.empty()) {
            (void)core_.drain_pty_output(*inbox_.panes.output, std::nullopt);
            if (core_.reap_dead_children(std::move(dead))) return "last-dead-pane-reaped";
          }
          core_.flush_topology_when_due();
          break;
        }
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
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "jiv mux: out of memory; the server goes on\n");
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

// ---- What the rows feed learns of the agents ----

// A message that leaves the agent table as every client holds it sends no layout:
// the first pass of every attach would otherwise repeat the layout just sent.
void Core::push_layout_if_table_changed(const std::vector<proto::AgentRow>& before) {
  if (agent_row_table() != before) push_layout(false);
}

void Core::apply_agent_rows(msg::AgentRows m) {
  const auto before = agent_row_table();
  rows_complete_ = m.rows_complete;
  // The pane binding reads what the registry says of each row; it is kept beside the rows.
  registry_rows_.clear();
  for (const auto& a : m.rows) {
    RegistryRow r;
    r.session_id = a.jiv_id;
    r.harness_session_id = a.harness_session_id;
    if (a.mux) {
      r.mux_session = a.mux->session;
      r.pane = a.mux->pane_id;
    }
    r.exited = a.exited;
    r.done = a.state == mux_agents::WorkState::Done;
    registry_rows_.push_back(std::move(r));
  }
  // A member recorded before the registry knew its worker is written again with the identity.
  if (mux_agents::members::worker_identity_published(members_, m.rows)) mark_topology_dirty();
  agent_rows_ = std::move(m.rows);
  branches_ = std::move(m.branches);
  tails_ = std::move(m.tails);
  context_ = std::move(m.context);
  flush_topology();
  drain_template_restores();
  push_layout_if_table_changed(before);
}

void Core::apply_agent_maps(msg::AgentMaps m) {
  const auto before = agent_row_table();
  tails_ = std::move(m.tails);
  context_ = std::move(m.context);
  push_layout_if_table_changed(before);
}

void Core::apply_truth_readings(msg::TruthReadings m) {
  // A slow probe's answer that arrives after a newer one's is stale.
  if (m.seq <= truth_seq_) return;
  const auto before = agent_row_table();
  truth_seq_ = m.seq;
  truth_readings_ = std::move(m.readings);
  push_layout_if_table_changed(before);
}

// ---- end of the rows feed's block ----

}  // namespace jiv::mux_server
