#include "mux/client/attach.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/text/text.h"
#include "mux/bell/panel.h"
#include "mux/clipboard/clipboard.h"
#include "mux/client/client.h"
#include "mux/client/connect.h"
#include "mux/client/digest.h"
#include "mux/client/guard.h"
#include "mux/client/handshake.h"
#include "mux/client/mode_sync.h"
#include "mux/client/open_link.h"
#include "mux/client/update_driver.h"
#include "mux/client/log.h"
#include "mux/client/meter.h"
#include "mux/input/aux.h"
#include "mux/input/config_set.h"
#include "mux/input/chrome_actions.h"
#include "mux/input/dispatch.h"
#include "mux/input/editor.h"
#include "mux/input/mouse.h"
#include "mux/input/mouse_chain.h"
#include "mux/input/router.h"
#include "mux/input/sweep_scope.h"
#include "mux/input/scanner.h"
#include "mux/input/theme_ground.h"
#include "mux/input/theme_import_ui.h"
#include "evidence/scrape/scrape.h"
#include "mux/connections/connections_keys.h"
#include "mux/view/chrome.h"
#include "mux/view/overlay_paint.h"
#include "os/env/env.h"
#include "mux/connections/connections_run.h"
#include "history/model_catalog/reach.h"
#include "mux/launcher/catalog.h"
#include "mux/launcher/harness_flags.h"
#include "mux/launcher/keys.h"
#include "mux/launcher/mouse.h"
#include "mux/launcher/sheet.h"
#include "base/time_text/time_text.h"
#include "board/backlog_write/backlog_write.h"
#include "mux/backlog_board/node_link.h"
#include "mux/backlog_board/refresh.h"
#include "mux/launcher/submit.h"
#include "mux/feed/detail.h"
#include "mux/feed/event_detail.h"
#include "mux/feed/keys.h"
#include "mux/feed/panel.h"
#include "mux/messages/detail.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "mux/messages/keys.h"
#include "mux/messages/mouse.h"
#include "mux/messages/reply.h"
#include "mux/messages/paint.h"
#include "mux/messages/model.h"
#include "mux/questions/actions.h"
#include "mux/questions/bell_feed.h"
#include "mux/questions/index.h"
#include "mux/questions/mine_action.h"
#include "mux/questions/needs_paint.h"
#include "mux/questions/page.h"
#include "mux/records/launch.h"
#include "mux/session/session.h"
#include "mux/yard/yard.h"
#include "mux/settings/companions.h"
#include "mux/settings/theme_import_task.h"
#include "mux/view/compositor.h"
#include "mux/view/navigator.h"
#include "mux/view/peek.h"
#include "mux/view/sideline_paint.h"
#include "mux/view/lattice.h"
#include "mux/view/view.h"
#include "mux/org_block/panel.h"
#include "mux/org_board/org_board.h"
#include "mux/wire/version_check.h"

namespace jiv::mux_client {

namespace {

// The endpoint an API-key account of the GLM vendor routes to; the program's own
// reach table carries it, so its absence is a defect of the build.
std::string zai_anthropic_url() {
  static const std::string url = [] {
    auto u = model_catalog::vendor_base_url("zai", "anthropic");
    if (!u) {
      std::fputs("model_reach.toml carries the zai anthropic endpoint\n", stderr);
      std::abort();
    }
    return *u;
  }();
  return url;
}

// The client's background tasks under way in this process (the composer's catalog loads and flag
// captures, the board's tasks, the yard's and the bell's fetches, the resource meter's sampler).
std::atomic<int> g_background_tasks{0};

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ServerItem = Result<proto::ServerMsg, proto::ProtoError>;
using namespace std::chrono_literals;

constexpr std::size_t kServerSlots = 16;
constexpr std::size_t kInputSlots = 64;
constexpr std::size_t kReadChunk = 4096;
constexpr auto kChordWait = 40ms;

// The queues the reader and input threads fill and the loop alone drains. A
// full queue parks its producer, so a slow loop leaves the server's bytes in the
// socket instead of in memory. Every push wakes the loop once.
struct Queues {
  std::mutex mu;
  std::condition_variable room;
  std::deque<ServerItem> server;
  bool server_done = false;
  std::deque<std::string> input;
  bool input_done = false;
  std::deque<std::string> setting_errors;  // from the background setting writes
  std::deque<client::agent_launcher::CatalogOutcome> catalogs;  // the composer's catalog loads
  // The composer's harness flag captures: the harness and its rows, none when it answered nothing.
  std::deque<std::pair<std::string, std::optional<client::harness_flags::FlagRows>>> flag_captures;
  // The connections overlay's reads and account verbs, each with the read generation it started under.
  std::deque<std::pair<uint64_t, connections_view::ReadOutcome>> conn_reads;
  std::deque<std::tuple<uint64_t, connections_view::ActionResult, bool>> conn_actions;
  std::deque<client::sweep_scope::SweepMsg> sweeps;  // the workspace sweep's dry runs and applies
  // The yard's citizen fetches, each with the yard generation it started under.
  std::deque<std::pair<uint64_t, std::optional<std::vector<yard_overlay::YardItem>>>> yards;
  // The bell's mail projection reads, each with the bell generation it started under.
  std::deque<std::pair<uint64_t, client::bell::GatherResult>> bells;
  // The questions' channels: the index page, the listing, the needs fold with its request, a door's result.
  std::deque<client::questions::QuestionsFold> q_index;
  std::deque<needs_overlay::QuestionsResult> q_needs;
  std::deque<std::pair<uint64_t, needs_overlay::FoldOutcome>> q_folds;
  std::deque<client::questions::ActionResult> q_actions;
  std::deque<client::messages_view::GatherMsg> q_gathers;  // the Messages board's gathers
  // The session details' token answers: the participant key and the document, none when the fetch failed.
  std::deque<std::pair<std::string, std::optional<messages_model::Json>>> q_tokens;
  // The activity feed's pages, each with the panel generation it was fetched for.
  std::deque<std::pair<uint64_t, std::variant<feed_overlay::FeedPage, feed_overlay::FeedError>>> q_feed;
  // The backlog board's folds and notices, each with the board generation it answers.
  std::deque<std::pair<uint64_t, client::backlog_board::BoardMsg>> board;
  // The clipboard deliveries (the copied text's characters, the outcome) and the links handed to the opener.
  std::deque<std::pair<std::size_t, clipboard::CopyOutcome>> clips;
  std::deque<client::open_link::Opened> links;
  // The org board's folds and roster reads, each with the board opening it answers.
  std::deque<std::pair<uint64_t, client::org_board::OrgMsg>> org;
  // The sideline org block's lanes readings (none: the refresh failed).
  std::deque<std::pair<std::optional<org_overlay::Org>, std::optional<org_overlay::Json>>> lanes;
  std::deque<std::string> meter;  // the resource meter's lines
  // The update probe's results and the upgrade's one line each.
  std::deque<client::update_menu::UpdateProbe> update_probes;
  std::deque<std::string> update_verdicts;
  std::deque<needs_overlay::MineResult> mines;  // the own-item changes' results, in completion order
  bool loop_gone = false;
  std::function<void()> wake;  // called under `mu`, only while the loop lives
  client::editor::InputGate gate;  // holds the stdin reader while the editor has the terminal

  template <class T>
  bool push(std::deque<T>& q, std::size_t cap, T item) {
    std::unique_lock<std::mutex> hold(mu);
    room.wait(hold, [&] { return loop_gone || q.size() < cap; });
    if (loop_gone) return false;
    q.push_back(std::move(item));
    wake();
    return true;
  }
  void finish(bool& flag) {
    std::lock_guard<std::mutex> hold(mu);
    flag = true;
    if (!loop_gone) wake();
  }
  void leave() {
    std::lock_guard<std::mutex> hold(mu);
    loop_gone = true;
    room.notify_all();
  }
  // An unbounded channel's send: it never parks the task, and is dropped once the loop is gone.
  template <class T>
  void post(std::deque<T>& q, T item) {
    std::lock_guard<std::mutex> hold(mu);
    if (loop_gone) return;
    q.push_back(std::move(item));
    wake();
  }
  // An unbounded send that tells its producer whether anyone still listens.
  template <class T>
  bool offer(std::deque<T>& q, T item) {
    std::lock_guard<std::mutex> hold(mu);
    if (loop_gone) return false;
    q.push_back(std::move(item));
    wake();
    return true;
  }
  // A notice from a background task (any thread); dropped once the loop is gone.
  void post_notice(std::string text) {
    std::lock_guard<std::mutex> hold(mu);
    setting_errors.push_back(std::move(text));
    if (!loop_gone) wake();
  }
};

// Forwards every message of the read half in order; an error is the last item.
void read_server(int fd, std::shared_ptr<Queues> q) {
  os_fd::Fd own(fd);
  proto::ServerReader reader;
  for (;;) {
    auto item = reader.read_sync(own.get());
    const bool failed = !item;
    if (!q->push(q->server, kServerSlots, std::move(item)) || failed) break;
  }
  q->finish(q->server_done);
}

// Standard input, one read per chunk, until it ends or the loop is gone.
void read_stdin(std::shared_ptr<Queues> q) {
  char buf[kReadChunk];
  for (;;) {
    q->gate.wait_readable(0);
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!q->push(q->input, kInputSlots, std::string(buf, static_cast<std::size_t>(n)))) return;
  }
  q->finish(q->input_done);
}

std::optional<std::pair<uint16_t, uint16_t>> terminal_size(int& err) {
  winsize ws{};
  for (int fd : {1, 0, 2})
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) return std::make_pair(ws.ws_row, ws.ws_col);
  err = errno;
  return std::nullopt;
}

// Writes what may pass of a server's mode replay; anything else is logged and dropped.
int write_mode_sync(std::string_view bytes) {
  auto filtered = filter_mode_sync(bytes);
  if (filtered.dropped) e2e_client_log("mode sync: dropped unknown bytes");
  return filtered.kept.empty() ? 0 : raw_out(filtered.kept);
}

// Paints `text` into the grid at (row, col), clipped to the grid.
void paint(proto::Frame& g, uint16_t row, uint16_t col, std::string_view text, uint8_t flags) {
  if (row >= g.rows) return;
  std::size_t i = 0;
  for (uint16_t c = col; c < g.cols && i < text.size(); ++c) {
    const auto cp = text::decode_lenient(text, i);
    i += cp.len;
    auto& cell = g.cells[std::size_t{row} * g.cols + c];
    cell = proto::Cell{};
    // The compositor makes outside text harmless; a control still has no place in a cell.
    cell.c = cp.cp < 0x20 ? U' ' : cp.cp;
    cell.flags = flags;
  }
}

class Loop {
 public:
  Loop(asio::io_context& ctx, client::View& view, int fd, std::shared_ptr<Queues> q, std::string session,
       const std::string& agents_bin)
      : ctx_(ctx), timer_(ctx), winch_(ctx), view_(view), fd_(fd), q_(std::move(q)), session_(std::move(session)),
        rng_(std::random_device{}()), writer_([q = q_](std::string e) {
          // A failed write is shown; the screen never waited for it.
          q->post_notice(std::move(e));
        }) {
    io_.send = [this](const proto::ClientMsg& m) -> Result<void, std::string> {
      auto sent = proto::write_msg_sync(fd_, m);
      if (!sent) return Err(sent.error().message());
      return {};
    };
    io_.bell = [] { (void)raw_out("\x07"); };
    io_.write_setting = [this](std::string key, std::string value) { writer_.write(std::move(key), std::move(value)); };
    io_.post_notice = [q = q_](std::string text) { q->post_notice(std::move(text)); };
    io_.agents_bin = agents_bin;
    io_.spawn_account = [this] { return spawn_account_; };
    io_.fill_composer = [this](std::string prompt, std::optional<std::string> project,
                               std::optional<std::string> node) -> std::optional<std::string> {
      launcher_sync();  // the view's open flag is set: this opens the composer's state
      return client::agent_launcher::open_with(launcher_, {}, std::move(prompt), std::move(project), std::move(node));
    };
    // The backlog board's fold runs on a thread of its own and lands on the loop through this channel.
    board_tx_.send = [q = q_](uint64_t generation, client::backlog_board::BoardMsg msg) {
      std::lock_guard<std::mutex> hold(q->mu);
      if (q->loop_gone) return false;
      q->board.emplace_back(generation, std::move(msg));
      q->wake();
      return true;
    };
    board_tx_.start = [](std::function<void()> task) {
      g_background_tasks.fetch_add(1);
      try {
        std::thread([task = std::move(task)] {
          task();
          g_background_tasks.fetch_sub(1);
        }).detach();
      } catch (const std::system_error&) {
        // No thread: the fold is not made and the board keeps what it shows.
        g_background_tasks.fetch_sub(1);
      }
    };
    // Unbounded channels: a task never waits on the loop, and a result after the loop is gone is dropped.
    update_probes_ = [q = q_](client::update_menu::UpdateProbe p) {
      std::lock_guard<std::mutex> hold(q->mu);
      if (q->loop_gone) return false;
      q->update_probes.push_back(std::move(p));
      q->wake();
      return true;
    };
    update_verdicts_ = [q = q_](std::string line) {
      std::lock_guard<std::mutex> hold(q->mu);
      if (q->loop_gone) return false;
      q->update_verdicts.push_back(std::move(line));
      q->wake();
      return true;
    };
    // Every attach probes once.
    view_.aux.update_check_wanted = true;
    board_tx_.log = [](const std::string& line) {
      client_log_append(mux_session::mux_dir() / "client-warnings.log", line);
    };
    // The editor gets the terminal whole: no reader, cooked mode, a full repaint after.
    aux_io_.edit_file = [this](const std::filesystem::path& file) {
      client::editor::Handover h;
      h.pause_input = [this] { q_->gate.pause(); };
      h.leave_raw = [] { TerminalGuard::lend_terminal(); };
      h.enter_raw = [] { TerminalGuard::take_terminal_back(); };
      h.resume_input = [this] { q_->gate.resume(); };
      h.full_redraw = [this] { forget_screen(); };
      return client::editor::edit_file_suspended(file, h);
    };
    // The sideline's footer names the keys of its two actions.
    view_.side.new_workspace_key = keys::key_for("new-workspace");
    view_.side.menu_key = keys::key_for("sideline-menu");
    // The theme import tasks report on their queue; a report lands between turns.
    aux_io_.import_queue = std::make_shared<theme_import::ImportQueue>();
    if (const int fd = ::dup(aux_io_.import_queue->wake_fd()); fd >= 0) {
      imports_.emplace(ctx_, fd);
      arm_imports();
    }
    launcher_.mux_dir = mux_session::mux_dir();
    // The composer sits above the router: it takes its place in the key precedence through this.
    input_.launcher = [this](std::string_view bytes) -> std::optional<std::string> {
      launcher_keys(bytes);
      return std::nullopt;  // a failed launch shows on the notice line and in the composer's phase
    };
    input_.connections = [this](std::string_view bytes) -> std::optional<std::string> {
      connections_keys(bytes);
      return std::nullopt;  // a failed verb shows as the overlay's notice
    };
    // The question page holds the keyboard while it is open; its actions run on the next pass.
    input_.question_page_open = [this] { return questions_.detail.has_value(); };
    input_.question_page = [this](std::string_view bytes) -> std::optional<std::string> {
      client::questions::detail_keys(view_, questions_, bytes);
      return std::nullopt;  // refusals show in the page's status line
    };
    // The needs overlay lists the desk's rows and stages its own-item changes there.
    input_.questions = &questions_;
    input_.feed_panel_open = [this] { return feed_.has_value(); };
    input_.feed_panel = [this](std::string_view bytes) -> std::optional<std::string> {
      feed_keys(bytes);
      return std::nullopt;  // a failed fetch shows in the panel's status line
    };
    // The org board sits above the router: its keys and background work come in through these.
    org_tx_ = [q = q_](uint64_t seq, client::org_board::OrgMsg msg) {
      std::lock_guard<std::mutex> hold(q->mu);
      if (q->loop_gone) return;
      q->org.emplace_back(seq, std::move(msg));
      q->wake();
    };
    org_fold_ = client::org_board::real_fold_io(board_tx_.start);
    org_io_.io = &io_;
    org_io_.menus = &input_.menus;
    org_io_.spawn = board_tx_.start;
    org_io_.read_roster = [bin = agents_bin] { return client::org_detail::run_roster_read(bin); };
    input_.org_board = [this](std::string_view bytes) -> std::optional<std::string> {
      org_graph_area();
      return client::org_board::keys(view_, org_io_, bytes);
    };
    input_.messages_board_open = [this] { return messages_.open; };
    input_.messages_board = [this](std::string_view bytes) -> std::optional<std::string> {
      return client::messages_view::keys(messages_, bytes, messages_io_);
    };
    messages_io_.notice = [this](std::string text) { view_.set_notice(std::move(text)); };
    messages_io_.close = [this] {
      view_.overlays.open.reset();
      view_.sideline_view = client::SidelineView::Agents;
      view_.save_sideline_view();
    };
    messages_io_.view = &view_;
    messages_io_.journal = &replies_;
    messages_io_.reply.notice = messages_io_.notice;
    messages_io_.reply.send = [this](const proto::PaneInputRequest& r) -> Result<void, std::string> {
      return io_.send(proto::ClientMsg{proto::ClientVariant::PaneInput, {proto::Value(r)}});
    };
    // A delivered reply is journaled on a thread of its own; only a failure is told.
    messages_io_.reply.start_journal = [q = q_](client::messages_reply::PendingJournal entry) {
      try {
        std::thread([q, entry = std::move(entry)] {
          if (auto notice = client::messages_reply::journal_notice("jiv-agents", entry)) q->post_notice(std::move(*notice));
        }).detach();
      } catch (const std::system_error&) {
        q->post_notice("reply journal failed: no thread to run it");
      }
    };
    messages_io_.start_tokens = [q = q_](std::string session, std::string key) {
      try {
        std::thread([q, session = std::move(session), key = std::move(key)]() mutable {
          auto answer = client::messages_detail::fetch_tokens(
              mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"), session);
          q->post(q->q_tokens, std::pair{std::move(key), std::move(answer)});
        }).detach();
      } catch (const std::system_error&) {
        // No thread: the detail shows its registry rows and waits for nothing more.
        q->post(q->q_tokens, std::pair{std::move(key), std::optional<messages_model::Json>()});
      }
    };
    messages_io_.copy = [this](const std::string& text) {
      client::feed_detail::copy_value(text, [this](std::string n) { view_.set_notice(std::move(n)); });
    };
    messages_io_.cycle = [this] {
      view_.overlays.open.reset();
      view_.sideline_view = client::SidelineView::Messages;
      client::backlog_board::cycle_sideline_view(view_, Clock::now());
    };
    messages_io_.save_mark = [this](const std::string&, const std::string&) {
      // The whole map is stored: the store's write replaces the member.
      view_store::Json marks = view_store::Json::object();
      for (const auto& [chat, ts] : messages_.marks) marks[chat] = ts;
      (void)view_store::save_members(view_store::view_path(), {{view_store::Member::messages_read_marks, marks}});
    };
    q_senders_.index = [q = q_](client::questions::QuestionsFold f) { q->post(q->q_index, std::move(f)); };
    q_senders_.needs = [q = q_](needs_overlay::QuestionsResult r) { q->post(q->q_needs, std::move(r)); };
    q_senders_.action = [q = q_](client::questions::ActionResult r) { q->post(q->q_actions, std::move(r)); };
    // The bell reads the questions desk afresh on every draw, key and hit.
    client::bell::install_questions([this] { return client::questions::bell_questions(questions_); });
    // Every copy, the server's and the views', is delivered off the loop and lands on arm 2.
    clipboard::Route clips;
    clips.terminal = raw_out;
    clips.land = [q = q_](std::size_t count, clipboard::CopyOutcome outcome) {
      q->post(q->clips, std::make_pair(count, std::move(outcome)));
    };
    clipboard::install(std::move(clips));
  }
  ~Loop() {
    client::bell::install_questions({});
    clipboard::install({});
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Result<void, std::string> watch_resizes() {
    boost::system::error_code ec;
    winch_.add(SIGWINCH, ec);
    if (ec) return Err("signal setup: " + ec.message());
    arm_winch();
    return {};
  }

  void set_digest(std::optional<std::vector<std::string>> lines) { digest_ = std::move(lines); }
  void set_ground(std::optional<proto::Color> c) { compositor_.set_ground(c); }

  Result<void, std::string> first_draw() {
    if (!redraw()) return Err(*error_);
    return {};
  }

  // Runs turns until an arm ends the loop: the exit code or error.
  Result<int, std::string> run() {
    {
      std::lock_guard<std::mutex> hold(q_->mu);
      q_->wake = [this] { wake(); };
    }
    wake();
    ctx_.run();
    if (meter_running_) meter_running_->store(false);
    q_->leave();
    if (error_) return Err(*error_);
    return code_;
  }

 private:
  // The arms, in select order; the numbers leave room for the background arms
  // of the full loop, so the random start stays uniform over all of them.
  enum Arm {
    server = 0, input = 1, clips = 2, link_open = 3, catalog = 23, winch = 27, notice = 28, chord = 29, lone_esc = 30,
    digits = 31, setting = 32, peek = 33, frame_clock = 34, gestures = 36, bell_fetch = 37, questions = 38, board_kick = 40
  };
  static constexpr int kArms = 43;
  static constexpr int meter = 25;  // the resource meter's lines

  void wake() {
    if (!posted_.exchange(true)) asio::post(ctx_, [this] { turn(); });
  }

  void arm_imports() {
    imports_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
      if (ec || ended_) return;
      bool landed = false;
      plain_run_ = false;
      while (auto msg = aux_io_.import_queue->try_pop())
        landed = client::theme_import_ui::apply_result(view_, std::move(*msg)) || landed;
      if (landed) redraw();
      arm_imports();
    });
  }

  // The board's one waiting write runs as a child jiv off the loop; its line comes back as the board's notice.
  void run_board_write() {
    auto* b = view_.board.get();
    if (!b || !b->pending_write) return;
    auto write = std::move(*b->pending_write);
    b->pending_write.reset();
    board_tx_.start([tx = board_tx_, generation = b->generation, write = std::move(write)] {
      tx.send(generation, client::backlog_board::Notice{backlog_write::run_verb(write.argv, write.input)});
    });
  }

  void arm_winch() {
    winch_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      winch_pending_ = true;
      wake();
      arm_winch();
    });
  }

  struct Deadlines {
    std::optional<Clock::time_point> at[kArms];
  };

  Deadlines deadlines(Clock::time_point now) const {
    Deadlines d;
    if (auto until = view_.notice_until()) d.at[notice] = *until;
    if (digits_start_) d.at[digits] = *digits_start_ + keys::kDigitsFlush;
    d.at[chord] = scanner_.chord_deadline();
    if (lone_esc_) d.at[lone_esc] = *lone_esc_ + kChordWait;
    d.at[peek] = client::peek_refresh_at(view_);
    // The view names the next instant its picture moves, always ahead of `now`: the
    // instant armed on the last pass is kept until it has been drawn.
    const auto next_frame = view_.frame_deadline(now);
    d.at[frame_clock] = frame_due_ && (!next_frame || *frame_due_ < *next_frame) ? frame_due_ : next_frame;
    d.at[gestures] = client::gesture_deadline(view_, mouse_state_);
    // The bell fetches again 30 s after its last fetch started.
    if (const auto& b = view_.bell; b.last_fetch && !b.in_flight && view_.panel_w() > 0)
      d.at[bell_fetch] = *b.last_fetch + client::bell::kFetchEvery;
    d.at[questions] = client::questions::next_kick_at(view_, questions_);
    if (const auto board = client::messages_view::next_check_at(messages_))
      d.at[questions] = d.at[questions] ? std::min(*d.at[questions], *board) : *board;
    if (const auto feed = feed_due_at(now)) d.at[questions] = d.at[questions] ? std::min(*d.at[questions], *feed) : *feed;
    // The board's next kick: its 2-second spacing, or at once when one is due.
    if (const auto* b = view_.board.get(); b && !b->in_flight)
      d.at[board_kick] = b->kick_now || !b->last_kick ? now : *b->last_kick + std::chrono::seconds(2);
    // The expanded org block reads the machine again 15 s after its last reading, or after a failure's retry time.
    if (const auto& p = view_.org_panel; p.expanded && !p.in_flight) {
      auto at = p.refreshed_at ? *p.refreshed_at + std::chrono::seconds(15) : now;
      if (p.retry_at && *p.retry_at > at) at = *p.retry_at;
      d.at[board_kick] = d.at[board_kick] ? std::min(*d.at[board_kick], at) : at;
    }
    // The org board folds again a minute after its last fold started.
    if (const auto* o = view_.org.get(); o && !o->fetching) {
      const auto at = o->last_kick ? *o->last_kick + std::chrono::seconds(60) : now;
      d.at[board_kick] = d.at[board_kick] ? std::min(*d.at[board_kick], at) : at;
    }
    return d;
  }

  bool ready(int arm, const Deadlines& d, Clock::time_point now) {
    switch (arm) {
      case server: return !q_->server.empty() || q_->server_done;
      case input: return !q_->input.empty() || q_->input_done;
      case clips: return !q_->clips.empty();
      case link_open: return !q_->links.empty();
      case winch: return winch_pending_;
      case setting: return !q_->setting_errors.empty();
      case meter: return !q_->meter.empty();
      case catalog:
        return !q_->update_probes.empty() || !q_->update_verdicts.empty() ||
               !q_->catalogs.empty() || !q_->flag_captures.empty() || !q_->conn_reads.empty() ||
               !q_->conn_actions.empty() || !q_->sweeps.empty() || !q_->yards.empty() ||
               !q_->bells.empty() || !q_->board.empty() || !q_->org.empty() || !q_->lanes.empty() ||
               !q_->mines.empty();
      case questions:
        return !q_->q_index.empty() || !q_->q_needs.empty() || !q_->q_folds.empty() || !q_->q_actions.empty() ||
               !q_->q_gathers.empty() || !q_->q_tokens.empty() || !q_->q_feed.empty() ||
               (d.at[arm] && *d.at[arm] <= now);
      default: return d.at[arm] && *d.at[arm] <= now;
    }
  }

  void turn() {
    posted_ = false;
    if (ended_) return;
    timer_.cancel();
    const auto now = Clock::now();
    // Every pass kicks the board; it costs two flags and a clock read when nothing is due.
    client::backlog_board::maybe_kick(view_, board_tx_, now);
    client::org_board::follow_sideline(view_);
    client::org_board::maybe_kick(view_, org_tx_, org_fold_, now);
    client::update_menu::pump_wants(view_, update_probes_, update_verdicts_, board_tx_.start);
    kick_lanes(now);
    keep_meter();
    run_board_write();
    client::questions::mine_kick(view_, questions_.spawn,
                                 [q = q_](needs_overlay::MineResult r) { q->post(q->mines, std::move(r)); });
    const Deadlines d = deadlines(now);
    frame_due_ = d.at[frame_clock];
    int won = -1;
    {
      std::lock_guard<std::mutex> hold(q_->mu);
      const int start = static_cast<int>(rng_() % kArms);
      for (int k = 0; k < kArms && won < 0; ++k)
        if (ready((start + k) % kArms, d, now)) won = (start + k) % kArms;
    }
    if (won < 0) {
      std::optional<Clock::time_point> next;
      for (const auto& at : d.at)
        if (at && (!next || *at < *next)) next = at;
      if (next) {
        timer_.expires_at(*next);
        timer_.async_wait([this](const boost::system::error_code& ec) {
          if (!ec) wake();
        });
      }
      return;  // idle: nothing runs until a queue, the signal or a deadline wakes the loop
    }
    fire(won, now);
    if (ended_) {
      ctx_.stop();
      return;
    }
    wake();
  }

  void fire(int arm, Clock::time_point now) {
    // Only a read of plain bytes for the pane, right after another, leaves the
    // screen's sources as the last redraw found them.
    const bool chained = std::exchange(plain_run_, false);
    switch (arm) {
      case server: return on_server();
      case input: return on_input(now, chained);
      case clips:
        if (auto copied = take(q_->clips)) {
          // The bell goes first and on its own: a terminal that refuses it still gets the notice.
          if (clipboard::rings(copied->second)) (void)raw_out("\x07");
          view_.set_notice(clipboard::notice_of(copied->first, copied->second));
        }
        redraw();
        return;
      case link_open:
        if (auto opened = take(q_->links)) {
          auto [rings, text] = client::open_link::notice_of(*opened);
          if (rings) (void)raw_out("\x07");
          view_.set_notice(std::move(text));
        }
        redraw();
        return;
      case winch: return on_winch();
      case notice:
        view_.clear_notice();
        redraw();
        return;
      case chord:
        // A held escape goes to the pane; one held after the prefix cancels it.
        if (auto released = scanner_.flush_chord())
          if (auto failed = client::overlay_keys::flush_released_chord(route_ctx(now), *released))
            return fail(std::move(*failed));
        after_keys(now);
        return;
      case digits:
        digits_start_.reset();
        if (scanner_.state() == keys::Scanner::State::Digits && !run_events({scanner_.flush_digits()})) return;
        after_keys(now);
        return;
      case setting:
        if (auto e = take(q_->setting_errors)) view_.set_notice(std::move(*e));
        redraw();
        return;
      case meter:
        // A line a stopped sampler sent on its way out is not shown.
        if (auto line = take(q_->meter); line && view_.resource_meter) view_.meter_text = std::move(*line);
        redraw();
        return;
      case lone_esc:
        // An overlay that holds the keyboard is flushed so its lone Esc arrives;
        // with none, a lone Esc leaves with the chord it is.
        lone_esc_.reset();
        if (client::overlay_keys::keyboard_owner(view_, input_) &&
            !settle(client::overlay_keys::flush_lone_esc(route_ctx(now))))
          return;
        redraw();
        return;
      case peek:
        if (auto due = client::peek_refresh_due(view_, now)) {
          const proto::Command c{proto::CommandVariant::PeekAgent, {proto::Value(due->second), proto::Value(due->first)}};
          if (auto sent = io_.send(proto::ClientMsg{proto::ClientVariant::Command, {proto::nested(c)}}); !sent)
            return fail("peek refresh failed: " + sent.error());
        }
        return;
      case frame_clock:
        frame_due_.reset();
        redraw();
        return;
      case bell_fetch:
        redraw();
        return;
      case board_kick: return;  // the pass's kick started the fold
      case gestures:
        // A drag whose pointer rested 5 s is given up.
        client::drop_stale_gestures(view_, mouse_state_, now);
        redraw();
        return;
      case questions: return questions_arrived(now);
      case catalog:
        if (auto outcome = take(q_->catalogs)) launcher_catalog_arrived(std::move(*outcome));
        if (auto captured = take(q_->flag_captures)) {
          client::harness_flags::land(launcher_, captured->first, std::move(captured->second));
          redraw();
        }
        if (auto read = take(q_->conn_reads)) connections_read_arrived(read->first, std::move(read->second));
        if (auto action = take(q_->conn_actions))
          connections_action_arrived(std::get<0>(*action), std::move(std::get<1>(*action)), std::get<2>(*action));
        if (auto swept = take(q_->sweeps)) {
          client::land_sweep(view_, std::move(*swept));
          redraw();
        }
        if (auto yard = take(q_->yards))
          if (client::apply_yard(view_, yard->first, std::move(yard->second), Clock::now())) redraw();
        if (auto fetched = take(q_->bells)) {
          client::bell::land(view_, fetched->first, std::move(fetched->second));
          redraw();
        }
        if (auto folded = take(q_->board)) {
          client::backlog_board::apply_fold(view_, folded->first, std::move(folded->second), now);
          redraw();
        }
        if (auto org = take(q_->org)) {
          client::org_detail::apply(view_, org->first, std::move(org->second));
          redraw();
        }
        if (auto mine = take(q_->mines)) {
          client::questions::apply_mine_action_result(view_, questions_, *mine);
          redraw();
        }
        if (auto lanes = take(q_->lanes)) {
          view_.org_panel.capacity = std::move(lanes->second);
          view_.org_panel.apply(std::move(lanes->first), Clock::now());
          redraw();
        }
        if (auto probe = take(q_->update_probes)) {
          client::update_menu::land_probe(view_, std::move(*probe), keys::key_for("open-backlog-board"));
          redraw();
        }
        if (auto verdict = take(q_->update_verdicts)) {
          client::land_update_verdict(view_, std::move(*verdict));
          redraw();
        }
        return;
    }
  }

  template <class T>
  std::optional<T> take(std::deque<T>& q) {
    std::lock_guard<std::mutex> hold(q_->mu);
    if (q.empty()) return std::nullopt;
    T item = std::move(q.front());
    q.pop_front();
    q_->room.notify_all();
    return item;
  }

  void end(int code) {
    ended_ = true;
    code_ = code;
  }
  void fail(std::string text) {
    ended_ = true;
    error_ = std::move(text);
  }

  bool send(const proto::ClientMsg& m, const char* prefix) {
    auto sent = proto::write_msg_sync(fd_, m);
    if (!sent) fail(std::string(prefix) + sent.error().message());
    return static_cast<bool>(sent);
  }

  // `same_view`: nothing the screen is composed from changed since the last
  // redraw, so while the clock shows the same the grid composed then is this
  // instant's too, and it is drawn again as it is.
  bool redraw(bool same_view = false) {
    if (questions_sync()) same_view = false;
    if (messages_sync()) same_view = false;
    if (feed_sync()) same_view = false;
    launcher_sync();
    connections_sync();
    sweep_sync();
    yard_sync();
    bell_sync();
    // A theme change's ground goes to the terminal between frames, then every cell is drawn on it.
    bool full = false;
    client::theme_ground::drain_pending_ground(view_, compositor_, full, terminal_out());
    if (full) forget_screen();
    const auto now = Clock::now();
    const client::ComposeClock clock = view_.compose_clock(now);
    const bool again = same_view && grid_clock_ && *grid_clock_ == clock && compositor_.previous();
    int e = 0;
    if (again) {
      check_unchanged(now, clock);
      e = compositor_.draw_unchanged(terminal_out());
    } else {
      compose(now, grid_);
      // A grid whose composition saw the clock move is never drawn again: what
      // it shows may be of either instant.
      if (view_.compose_clock(now) == clock)
        grid_clock_ = clock;
      else
        grid_clock_.reset();
      e = compositor_.draw(grid_, terminal_out());
    }
    if (e != 0) {
      fail(std::string("draw: ") + std::strerror(e));
      return false;
    }
    return true;
  }

  // The next draw writes every cell: what the terminal shows is no longer known.
  void forget_screen() {
    const auto ground = compositor_.ground();
    compositor_ = client::Compositor{};
    compositor_.set_ground(ground);
  }

  void compose(Clock::time_point now, proto::Frame& grid) {
    view_.compose_into(now, grid);
    paint_overlays(grid, view_.compose_clock(now).epoch);
  }

  // Builds with checks compose a screen drawn again all the same: a painter that
  // reads the clock in a way the compose clock does not name shows here.
  void check_unchanged([[maybe_unused]] Clock::time_point now, [[maybe_unused]] const client::ComposeClock& clock) {
#ifndef NDEBUG
    proto::Frame fresh;
    compose(now, fresh);
    assert(view_.compose_clock(now) != clock || fresh == grid_);
#endif
  }

  // What this client shows over the composed screen: the reattach digest until
  // a key dismisses it.
  void paint_overlays(proto::Frame& grid, uint64_t epoch) {
    if (feed_) client::feed_view::paint_column(*feed_, view_, grid);
    if (feed_detail_)
      client::overlay_paint::draw_popup_overlay(grid.cells, grid.rows, grid.cols, feed_detail_->popup, grid.rows,
                                                grid.cols, view_.theme);
    client::questions::draw_needs_overlay(view_, questions_, grid);
    if (connections_) {
      const auto lines = connections_view::render(*connections_);
      client::overlay_paint::draw_lines_overlay(std::span<proto::Cell>(grid.cells), grid.rows, grid.cols,
                                                client::overlay_paint::Area{0, 0, grid.rows, grid.cols},
                                                chrome::Chrome::make("connections", true).with_footer("esc close"),
                                                lines, view_.theme, false, std::nullopt);
    }
    if (auto cursor = client::agent_launcher::draw_overlay(launcher_, grid, view_.theme)) {
      grid.cursor_col = cursor->first;
      grid.cursor_row = cursor->second;
      grid.cursor_visible = true;
    }
    client::messages_view::paint_full(messages_, view_.theme, grid.cells, grid.rows, grid.cols, epoch);
    // The question page covers the whole screen, the composer too.
    client::questions::draw_detail_at(questions_, view_.theme, grid.cells, grid.rows, grid.cols, epoch);
    if (digest_) {
      const uint16_t col = view_.left_chrome_w();
      for (std::size_t i = 0; i < digest_->size(); ++i)
        paint(grid, static_cast<uint16_t>(1 + i), col + 1, (*digest_)[i], proto::cell_flags::inverse);
    }
  }

  void set_notice(std::string text) { view_.set_notice(std::move(text)); }

  void on_server() {
    auto item = take(q_->server);
    if (!item) {
      exit_with_notice("session ended (server closed)");
      return end(0);
    }
    if (!*item) {
      const auto& e = item->error();
      switch (e.kind) {
        case proto::ProtoError::Kind::closed:
          exit_with_notice("session ended (server closed)");
          return end(0);
        case proto::ProtoError::Kind::json:
          return fail("cannot decode a server message: " + e.message() + " - this client speaks wire v" +
                      std::to_string(proto::WIRE_VERSION) +
                      "; either the connection carried a corrupt frame or the server is newer, and updating jiv fixes "
                      "the latter");
        default:
          return fail("connection lost: " + e.message());
      }
    }
    proto::ServerMsg& m = **item;
    switch (m.variant) {
      case proto::ServerVariant::Frame: {
        // The message is this turn's own: its grid moves on into the view.
        auto* f = const_cast<proto::Frame*>(frame_of(m.get("frame")));
        if (!f) return;
        if (auto bad = malformed_frame(*f)) return fail(*bad);
        const uint64_t pane = u64_of(m.get("pane_id"));
        bool listed = false;
        for (const auto& p : view_.layout().panes) listed = listed || p.id == pane;
        if (!listed) return;  // a pane the layout does not show: nothing to draw
        view_.link_hover.on_frame(pane, Clock::now());
        view_.set_frame(pane, std::move(*f));
        redraw();
        return;
      }
      case proto::ServerVariant::Layout: {
        // The needs overlay's selection stays on its item, which the new agents may move.
        const auto answers = client::questions::answers_selected_id(view_, questions_);
        take_layout(view_, m);
        client::questions::reanchor_answers(view_, questions_, answers);
        if (auto moved = client::peek_reanchor(view_, Clock::now()))
          if (auto failed = client::overlay_keys::fetch_peek(view_, io_, moved->first, moved->second, Clock::now()))
            return fail(std::move(*failed));
        redraw();
        return;
      }
      case proto::ServerVariant::PeekBody: {
        std::vector<std::string> lines;
        if (const auto* l = m.get("lines"); l)
          if (const auto* items = std::get_if<proto::List>(&l->data))
            for (const auto& item : items->items)
              if (const auto* t = std::get_if<std::string>(&item.data)) lines.push_back(*t);
        if (client::apply_peek_body(view_, u64_of(m.get("seq")), std::move(lines))) redraw();
        return;
      }
      case proto::ServerVariant::ModeSync: {
        const auto* bytes = bytes_of(m.get("bytes"));
        if (!bytes) return;
        if (const int e = write_mode_sync(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
            e != 0)
          fail(std::string("mode sync: ") + std::strerror(e));
        return;
      }
      case proto::ServerVariant::Notice:
        if (const auto* t = text_of(m.get("text"))) {
          view_.row_stamps.resolve(*t, Clock::now());
          view_.set_notice(*t);
        }
        redraw();
        return;
      case proto::ServerVariant::Bye: {
        const auto* r = text_of(m.get("reason"));
        exit_with_notice(r ? *r : std::string());
        return end(0);
      }
      case proto::ServerVariant::Copy:
        if (const auto* t = text_of(m.get("text")))
          if (!clipboard::copy(*t)) set_notice("copy failed: could not start the clipboard delivery");
        return;
      case proto::ServerVariant::SearchResult: {
        // The counts the search line shows; a search that found nothing rings.
        const auto total = uint32_t(u64_of(m.get("total")));
        client::on_search_result(view_, u64_of(m.get("pane_id")), total, uint32_t(u64_of(m.get("current"))));
        if (total == 0) (void)raw_out("\x07");
        redraw();
        return;
      }
      case proto::ServerVariant::OpenLink:
        if (const auto* url = text_of(m.get("url"))) {
          auto post = [q = q_](client::open_link::Opened o) { q->post(q->links, std::move(o)); };
          // A link handed to the outside opener changes nothing here until its outcome lands.
          if (auto route = client::open_link::start(*url, post)) {
            client::open_link::finish(*route, view_, messages_);
            redraw();
          }
        }
        return;
      case proto::ServerVariant::AgentLaunch:
        return launcher_answer(m);
      case proto::ServerVariant::PaneInputResult:
        if (!m.fields.empty())
          if (const auto* r = std::get_if<proto::PaneInputResult>(&m.fields.front().data))
            client::messages_reply::input_result(replies_, *r, messages_io_.reply);
        redraw();
        return;
      default:
        return;  // the one-shot verbs' replies mean nothing to an attached client
    }
  }

  void on_input(Clock::time_point now, bool chained) {
    auto chunk = take(q_->input);
    if (!chunk) {
      exit_with_notice("stdin ended (closed or read error); detached");
      return end(0);
    }
    if (digest_) {
      // The digest takes the first key as its dismissal.
      digest_.reset();
      redraw();
      return;
    }
    // Mouse reports come out first; what they mean belongs to the mouse layer.
    mouse_reports_.clear();
    keys_.clear();
    mouse::extract_mouse(mouse_carry_, std::move(*chunk), mouse_reports_, keys_);
    // Plain bytes are sent and change nothing shown; a mouse report, a lone Esc,
    // an overlay's keys, a chord or a prefix hint may.
    bool plain = mouse_reports_.empty() && keys_ != "\x1b" && !view_.prefix_pending;
    if (!mouse_reports_.empty() && !run_mouse(now)) return;
    if (keys_ == "\x1b") {
      // A lone Esc while a gesture runs ends it and goes no further.
      auto esc = client::end_gesture_on_esc(view_, mouse_state_, io_);
      if (esc.error) return fail(std::move(*esc.error));
      if (esc.ended) {
        redraw();
        return;
      }
    }
    if (client::overlay_keys::keyboard_owner(view_, input_)) {
      if (!settle(client::overlay_keys::route(route_ctx(now), keys_))) return;
      if (!keys_.empty() && keys_.back() == '\x1b') lone_esc_ = now;
      else lone_esc_.reset();
      // The composer's typing goes through the scanner: an Esc it holds leaves on the chord timer.
      after_keys(now);
      return;
    }
    const auto events = scanner_.scan(keys_, now);
    plain = plain && std::all_of(events.begin(), events.end(), [](const keys::MaybeEvent& e) {
              return e && e->kind == keys::EventKind::Input;
            });
    if (!run_events(events)) return;
    if (!keys_.empty() && keys_.back() == '\x1b')
      lone_esc_ = now;
    else
      lone_esc_.reset();
    after_keys(now, plain, chained);
  }

  // The read's mouse reports, before its keys; false once the loop has ended.
  bool run_mouse(Clock::time_point now) {
    client::MouseIo m{io_, aux_io_, scanner_, input_, mouse_state_, {}};
    m.launcher = [this](const proto::MouseEvent& e) {
      if (!launcher_.open) return true;
      refresh_launcher_io();
      const bool consumed = client::agent_launcher::launcher_mouse(launcher_, e, launcher_io_);
      launcher_closed_check();
      redraw();
      return consumed;
    };
    // A node id painted as a link opens that node: its plan, its pull request, else its detail.
    m.node_link = [this](const std::string& node) {
      client::node_link::open(view_, node, io_.post_notice, client::node_link::spawn_thread);
    };
    // The Messages board, full screen, takes the presses below the top row's own.
    m.messages_board = [this](const proto::MouseEvent& e) -> std::optional<client::MouseOutcome> {
      if (!messages_.open) return std::nullopt;
      auto out = client::messages_view::mouse(view_, io_, messages_, e, messages_io_,
                                              time_text::unix_secs_or_zero(time_text::now()));
      if (!messages_.open && view_.overlays.open == client::Overlay::Messages) messages_io_.close();
      return out;
    };
    m.feed_panel = [this](const proto::MouseEvent& e) { return feed_mouse(e); };
    m.org_board = [this](const proto::MouseEvent& e) {
      org_graph_area();
      return client::org_board::mouse(view_, org_io_, e);
    };
    if (client::mouse_trace_on())
      m.trace = [](std::string_view line) {
        // The trace goes to this client's log: the terminal is the operator's screen.
        client_log_append(mux_session::mux_dir() / ("client-" + std::to_string(::getpid()) + ".log"), line);
      };
    auto out = client::region_focus::mouse_pre_pass(view_, m, std::exchange(mouse_reports_, {}), now);
    if (out.kind == client::MouseOutcome::Kind::Error) fail(std::move(out.error));
    if (out.kind == client::MouseOutcome::Kind::Detach) detach();
    return out.kind == client::MouseOutcome::Kind::Continue;
  }

  client::overlay_keys::RouteCtx route_ctx(Clock::time_point now) { return {view_, io_, aux_io_, input_, scanner_, now}; }

  // Acts on what the overlay that held the keyboard made of a read; false once the loop has ended.
  bool settle(client::overlay_keys::Routed r) {
    using R = client::overlay_keys::Routed::Kind;
    if (r.kind == R::Error) {
      fail(std::move(r.error));
      return false;
    }
    if (r.kind == R::TakenDetach) {
      detach();
      return false;
    }
    return true;
  }

  // Carries out one batch of key events in order; false once the loop has ended.
  bool run_events(const std::vector<keys::MaybeEvent>& events) {
    for (const auto& e : events) {
      auto flow = client::dispatch_event(view_, io_, e);
      if (!flow) {
        fail(flow.error());
        return false;
      }
      if (*flow == client::DispatchFlow::Detach) {
        detach();
        return false;
      }
      if (*flow == client::DispatchFlow::StopBatch) break;
    }
    return true;
  }

  // The scanner's timers follow its state: a held escape leaves 40 ms after the
  // read that left it so (the scanner keeps that time), typed digits 400 ms after; the prefix hint shows while armed.
  // `plain`: the read was plain bytes for the pane; `chained`: the arm before
  // was such a read too.
  void after_keys(Clock::time_point now, bool plain = false, bool chained = false) {
    using St = keys::Scanner::State;
    const St st = scanner_.state();
    if (st != St::Digits) digits_start_.reset();
    else if (!digits_start_) digits_start_ = now;
    const bool hint = st == St::PrefixArmed || st == St::PrefixEsc;
    if (hint)
      view_.prefix_pending = keys::prefix_hint();
    else
      view_.prefix_pending.reset();
    plain = plain && !hint;
    if (redraw(plain && chained)) plain_run_ = plain;
  }

  // ---- the new-agent composer: its state follows the view's open flag, it takes
  // the keys while open, its catalog loads on a thread, and the server's answers land here.
  void launcher_sync() {
    namespace al = client::agent_launcher;
    if (view_.overlays.launcher_open && !launcher_.open) {
      std::vector<std::string> dirs;
      for (const auto& w : view_.layout().workspaces) dirs.push_back(w.canonical_cwd);
      std::error_code ec;
      al::open(launcher_, al::candidate_projects(std::filesystem::current_path(ec).string(), dirs));
    } else if (!view_.overlays.launcher_open && launcher_.open) {
      al::close(launcher_);
    }
    client::harness_flags::kick(launcher_, [this](std::string harness) {
      auto q = q_;
      g_background_tasks.fetch_add(1);
      try {
        std::thread([q, h = harness] {
          auto rows = client::harness_flags::capture(h);
          g_background_tasks.fetch_sub(1);
          std::lock_guard<std::mutex> hold(q->mu);
          q->flag_captures.emplace_back(h, std::move(rows));
          if (!q->loop_gone) q->wake();
        }).detach();
      } catch (const std::system_error&) {
        g_background_tasks.fetch_sub(1);
        client::harness_flags::land(launcher_, harness, std::nullopt);
      }
    });
    if (launcher_.catalog_wanted && !launcher_.catalog_running) {
      launcher_.catalog_wanted = false;
      launcher_.catalog_running = true;
      std::vector<std::string> dirs = launcher_.open ? launcher_.open->draft.projects : std::vector<std::string>{};
      auto q = q_;
      // Counted before the thread exists, so the process never ends its statics under a load that has begun.
      g_background_tasks.fetch_add(1);
      try {
        std::thread([q, dirs = std::move(dirs)] {
          auto outcome = al::load_catalog(dirs, al::default_sources());
          // What follows touches only the queue, which the thread shares.
          g_background_tasks.fetch_sub(1);
          std::lock_guard<std::mutex> hold(q->mu);
          q->catalogs.push_back(std::move(outcome));
          if (!q->loop_gone) q->wake();
        }).detach();
      } catch (const std::system_error& e) {
        g_background_tasks.fetch_sub(1);
        launcher_.catalog_running = false;
        view_.set_notice(std::string("composer catalog: ") + e.what());
      }
    }
  }

  // Starts the sweep run the view asked for: the dry run, or the chosen scope's apply; one at a time.
  void sweep_sync() {
    const auto request = client::take_sweep_request(view_);
    if (!request) return;
    auto q = q_;
    try {
      std::thread([q, request = *request, program = mux_session::jiv_bin()] {
        q->post(q->sweeps, client::sweep_scope::run_sweep_verb(program, request));
      }).detach();
    } catch (const std::system_error& e) {
      view_.aux.sweep_running = false;
      view_.set_notice(std::string("sweep failed: ") + e.what());
    }
  }

  // Starts the citizen fetch the open yard asked for; one at a time.
  void yard_sync() {
    auto& y = view_.yard;
    if (!view_.overlays.yard_refresh || y.in_flight) return;
    view_.overlays.yard_refresh = false;
    y.in_flight = true;
    auto q = q_;
    g_background_tasks.fetch_add(1);
    try {
      std::thread([q, gen = y.generation] {
        auto citizens = yard_overlay::fetch();
        g_background_tasks.fetch_sub(1);
        std::lock_guard<std::mutex> hold(q->mu);
        q->yards.emplace_back(gen, std::move(citizens));
        if (!q->loop_gone) q->wake();
      }).detach();
    } catch (const std::system_error&) {
      g_background_tasks.fetch_sub(1);
      client::apply_yard(view_, y.generation, std::nullopt, Clock::now());
    }
  }

  // The bell's fetch is the Messages board's mail projection read, its document as the bell keeps it.
  static client::bell::GatherResult bell_gather() {
    auto got = messages_model::gather();
    if (!got.ok()) return got.error();
    return client::bell::Json(got.board());
  }

  // Starts the bell's announcements fetch when one is due; the panel need not be open.
  void bell_sync() {
    const auto gen = client::bell::maybe_kick(view_.bell, view_.panel_w(), Clock::now());
    if (!gen) return;
    auto q = q_;
    g_background_tasks.fetch_add(1);
    try {
      std::thread([q, gen = *gen] {
        client::bell::fetch_task(gen, bell_gather,
                                 [&](uint64_t g, client::bell::GatherResult r) {
                                   g_background_tasks.fetch_sub(1);
                                   std::lock_guard<std::mutex> hold(q->mu);
                                   q->bells.emplace_back(g, std::move(r));
                                   if (!q->loop_gone) q->wake();
                                 });
      }).detach();
    } catch (const std::system_error& e) {
      g_background_tasks.fetch_sub(1);
      client::bell::land(view_, *gen, std::string("mail-threads could not run: ") + e.what());
    }
  }

  void launcher_catalog_arrived(client::agent_launcher::CatalogOutcome outcome) {
    launcher_.catalog_running = false;
    launcher_.catalog.set(std::move(outcome));
    if (launcher_.open) client::agent_launcher::sync_harness_names(*launcher_.open, launcher_.catalog, launcher_.mux_dir);
    redraw();
  }

  // ---- the operator's questions

  // The kicks of this pass: a page asked for by a press, the needs overlay just
  // opened, then the index and listing reads, the staged action and the fold.
  // True when what the screen shows changed.
  bool questions_sync() {
    namespace qs = client::questions;
    bool changed = false;
    if (auto id = std::exchange(view_.overlays.question_wanted, std::nullopt)) {
      qs::open_detail_on(questions_, *id);
      changed = true;
    }
    if (std::exchange(view_.overlays.questions_refresh, false)) {
      qs::open_needs(view_, questions_, Clock::now());
      changed = true;
    }
    qs::bell_pass(questions_, view_.bell);
    qs::maybe_kick(view_, questions_, q_senders_);
    qs::kick_action(questions_, q_senders_);
    qs::fold_kick(
        questions_, [q = q_](uint64_t request, needs_overlay::FoldOutcome o) { q->post(q->q_folds, {request, std::move(o)}); },
        time_text::unix_secs_or_zero(time_text::now()));
    return changed;
  }

  void questions_arrived(Clock::time_point now) {
    namespace qs = client::questions;
    while (auto fold = take(q_->q_index)) qs::apply_questions_index(view_, questions_, std::move(*fold));
    while (auto result = take(q_->q_needs)) qs::apply_questions_fold(view_, questions_, std::move(*result));
    while (auto outcome = take(q_->q_folds))
      qs::apply_fold_outcome(view_, questions_, outcome->first, std::move(outcome->second),
                             view_.overlays.open == client::Overlay::Answers, now);
    while (auto result = take(q_->q_actions)) qs::apply_question_action_result(view_, questions_, *result);
    while (auto page = take(q_->q_feed))
      if (feed_) client::feed_view::apply_fold(*feed_, page->first, std::move(page->second), view_.content_dims().first, now);
    while (auto answer = take(q_->q_tokens))
      client::messages_detail::apply_token_answer(messages_, answer->first, answer->second);
    qs::bell_pass(questions_, view_.bell);
    while (auto gathered = take(q_->q_gathers))
      for (auto& notice : client::messages_view::apply_gather(messages_, std::move(*gathered),
                                                              time_text::unix_secs_or_zero(time_text::now()),
                                                              messages_.marks))
        view_.set_notice(std::move(notice));
    redraw();
  }

  // ---- the activity feed panel

  // The panel follows the view's feed column; while it is open the kick runs on every pass. True when it opened or closed.
  bool feed_sync() {
    namespace fv = client::feed_view;
    bool changed = false;
    if (view_.feed_open && !feed_) {
      // Each opening has its own generation, so a page fetched for an earlier one lands nowhere.
      feed_ = fv::open_overlay(nullptr, ++feed_generation_,
                               view_store::feed_order(view_store::read_raw(view_store::view_path())));
      changed = true;
    } else if (!view_.feed_open && feed_) {
      feed_.reset();
      feed_detail_.reset();
      view_.overlays.feed_focus = false;
      changed = true;
    }
    if (auto wanted = std::exchange(view_.overlays.feed_detail_wanted, std::nullopt); wanted && feed_) {
      // The event asked for by its identity, as the panel shows it now.
      for (const auto& e : feed_->window.items)
        if (fv::identity(e) == *wanted) {
          feed_detail_ = client::feed_detail::build(view_.layout().agents, e);
          changed = true;
          break;
        }
    }
    if (!feed_) return changed;
    fv::maybe_kick(*feed_, Clock::now(), [q = q_](uint64_t generation, feed_overlay::PageReq req,
                                                  std::optional<feed_overlay::FeedFilter> filter) {
      try {
        std::thread([q, generation, req = std::move(req), filter = std::move(filter)] {
          q->post(q->q_feed, std::pair{generation, feed_overlay::fetch_page(mux_session::jiv_bin(), req, filter)});
        }).detach();
      } catch (const std::system_error&) {
        q->post(q->q_feed, std::pair{generation, std::variant<feed_overlay::FeedPage, feed_overlay::FeedError>(
                                                     feed_overlay::FeedError{feed_overlay::FeedError::Kind::Spawn,
                                                                             "no thread to run it"})});
      }
    });
    return changed;
  }

  // When the panel's kick is next due: the settled query, the forced fetch or the 15 s poll.
  std::optional<Clock::time_point> feed_due_at(Clock::time_point now) const {
    namespace fv = client::feed_view;
    if (!feed_) return std::nullopt;
    std::optional<Clock::time_point> at;
    if (feed_->typing && feed_->edited_at) at = *feed_->edited_at + fv::kDebounce;
    if (!feed_->in_flight) {
      const auto poll = feed_->force || !feed_->last_fetch ? now : *feed_->last_fetch + fv::kPollEvery;
      at = at ? std::min(*at, poll) : poll;
    }
    return at;
  }

  // What the feed's event detail reaches: the view's hits, the node detail, the
  // opener off the loop, the server's resume, the clipboard and the composer.
  client::feed_detail::DetailIo detail_io() {
    client::feed_detail::DetailIo io;
    io.notice = [this](std::string n) { view_.set_notice(std::move(n)); };
    io.apply_hit = [this](client::ChromeHit hit) { return client::apply_hit(view_, io_, std::move(hit)); };
    io.open_node = [this](const std::string& id) {
      // The board shows the node only when it is enabled; otherwise the node link says why.
      const bool enabled = view_.experimental_backlog_view;
      client::node_link::open_detail(view_, id);
      return enabled;
    };
    io.open_url = [q = q_](const std::string& url) {
      try {
        std::thread([q, url] { q->post_notice(client::feed_detail::open_url_notice(url)); }).detach();
      } catch (const std::system_error&) {
        q->post_notice("open failed: no thread to run the opener");
      }
    };
    io.resume = [this](const std::string& name) -> std::optional<std::string> {
      auto sent = io_.send(proto::ClientMsg{
          proto::ClientVariant::Command,
          {proto::nested(proto::Command{proto::CommandVariant::ResumeAgent, {proto::Value(name)}})}});
      if (!sent) return sent.error();
      return std::nullopt;
    };
    io.copy = [this](const std::string& text) {
      client::feed_detail::copy_value(text, [this](std::string n) { view_.set_notice(std::move(n)); });
    };
    io.blueprint = [this](const std::string& prompt, const std::optional<std::string>& cwd) {
      if (client::sideline::show_composer(view_) != client::DispatchFlow::StopBatch) return false;
      std::vector<std::string> dirs;
      for (const auto& w : view_.layout().workspaces) dirs.push_back(w.canonical_cwd);
      std::error_code ec;
      namespace al = client::agent_launcher;
      if (auto notice = al::open_with(launcher_, al::candidate_projects(std::filesystem::current_path(ec).string(), dirs),
                                      prompt, cwd, std::nullopt))
        view_.set_notice(std::move(*notice));
      return true;
    };
    return io;
  }

  // A left press on the feed's open event detail or on its column; none leaves the event to the rest of the chain.
  std::optional<client::MouseOutcome> feed_mouse(const proto::MouseEvent& e) {
    namespace fd = client::feed_detail;
    if (!feed_) return std::nullopt;
    const auto [rows, cols] = view_.content_dims();
    const int fw = int(view_.cols()) - view_.panel_w() - cols;
    const bool in_column = fw > 1 && e.col >= view_.cols() - fw && e.row >= 1 && e.row <= rows;
    if (!feed_detail_ && in_column &&
        (e.kind.kind == proto::MouseKind::Kind::WheelUp || e.kind.kind == proto::MouseKind::Kind::WheelDown)) {
      client::feed_view::wheel(*feed_, e.kind.kind == proto::MouseKind::Kind::WheelDown, rows);
      redraw();
      return client::MouseOutcome{};
    }
    if (e.kind.kind != proto::MouseKind::Kind::Press || e.kind.button != proto::MouseButton::Left) return std::nullopt;
    if (feed_detail_) {
      // Inside the popup a press runs the row under it; outside, it closes the popup.
      if (!fd::block_contains(*feed_detail_, view_.rows(), view_.cols(), e.row, e.col)) {
        feed_detail_.reset();
      } else if (auto i = fd::hit_at(*feed_detail_, view_.rows(), view_.cols(), e.row, e.col)) {
        feed_detail_->popup.select(*i);
        if (auto failed = fd::execute_selected(feed_detail_, detail_io()))
          return client::MouseOutcome{client::MouseOutcome::Kind::Error, std::move(*failed)};
      }
      redraw();
      return client::MouseOutcome{};
    }
    // The column's first cell is its border.
    if (!in_column || e.col == view_.cols() - fw) return std::nullopt;
    view_.overlays.feed_focus = true;
    if (auto open = client::feed_view::press_line(*feed_, e.row - 1u); open && *open < feed_->window.items.size())
      feed_detail_ = fd::build(view_.layout().agents, feed_->window.items[*open]);
    redraw();
    return client::MouseOutcome{};
  }

  void feed_keys(std::string_view bytes) {
    namespace fv = client::feed_view;
    if (!feed_) return;
    fv::FeedKeysIo io;
    io.close = [this] {
      view_.feed_open = false;
      view_.overlays.feed_focus = false;
      if (auto failed = client::send_resize(view_, io_, "resize")) fail(std::move(*failed));
    };
    io.open_detail = [this](std::size_t i) {
      if (i < feed_->window.items.size())
        feed_detail_ = client::feed_detail::build(view_.layout().agents, feed_->window.items[i]);
    };
    io.detail_open = [this] { return feed_detail_.has_value(); };
    io.detail_key = [this](const client::input_folds::ModalKey& k) {
      const auto io = detail_io();
      if (auto failed = client::feed_detail::detail_key(feed_detail_, k, view_.rows(), view_.cols(), io))
        fail(std::move(*failed));
    };
    io.save_order = [](const std::string& word) {
      (void)view_store::save_members(view_store::view_path(), {{view_store::Member::feed_order, view_store::Json(word)}});
    };
    io.follow_selection = [this] { fv::follow_selection(*feed_, view_.content_dims().first); };
    fv::feed_keys(*feed_, bytes, view_.content_dims().first, Clock::now(), io);
  }

  // ---- the Messages board

  // The board follows the view's Messages slot; while it is open the due rule
  // runs on every pass. True when the board opened or closed.
  bool messages_sync() {
    namespace mv = client::messages_view;
    const bool wanted = view_.overlays.open == client::Overlay::Messages;
    bool changed = false;
    if (wanted && !messages_.open) {
      mv::open_board(messages_);
      messages_.marks = view_store::messages_read_marks(view_store::read_raw(view_store::view_path()));
      changed = true;
    } else if (!wanted && messages_.open) {
      mv::close_board(messages_);
      changed = true;
    }
    if (!messages_.open) return changed;  // a closed board costs a pass nothing
    mv::GatherIo io;
    io.start = [q = q_](uint64_t generation) {
      std::thread([q, generation] {
        q->post(q->q_gathers, mv::GatherMsg{generation, messages_model::gather()});
      }).detach();
    };
    mv::maybe_kick(messages_, io, Clock::now());
    return changed;
  }

  // ---- the connections overlay

  // Opens or drops the overlay as the view asks, and starts a read that was asked for.
  void connections_sync() {
    namespace cv = connections_view;
    if (view_.overlays.connections_open && !connections_) {
      connections_ = cv::open_view(++conn_gen_, spawn_account_);
      conn_read_wanted_ = true;
    } else if (!view_.overlays.connections_open && connections_) {
      connections_.reset();
      ++conn_gen_;
    }
    if (!connections_ || !conn_read_wanted_ || conn_read_running_) return;
    conn_read_wanted_ = false;
    conn_read_running_ = true;
    auto q = q_;
    const uint64_t gen = conn_gen_;
    g_background_tasks.fetch_add(1);
    try {
      std::thread([q, gen, program = scrape::jiv_bin()] {
        cv::run_read(program, [&](cv::ReadOutcome o) {
          std::lock_guard<std::mutex> hold(q->mu);
          q->conn_reads.emplace_back(gen, std::move(o));
          if (!q->loop_gone) q->wake();
        });
        g_background_tasks.fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      g_background_tasks.fetch_sub(1);
      conn_read_running_ = false;
      connections_->load_state = cv::LoadState{cv::LoadState::Kind::Failed, e.what()};
    }
  }

  void connections_read_arrived(uint64_t gen, connections_view::ReadOutcome outcome) {
    namespace cv = connections_view;
    // The read stops being outstanding with its first message.
    if (std::holds_alternative<cv::Loaded>(outcome) || std::holds_alternative<cv::Failed>(outcome))
      conn_read_running_ = false;
    if (connections_ && gen == conn_gen_) cv::apply_read(*connections_, std::move(outcome));
    redraw();
  }

  void connections_action_arrived(uint64_t gen, connections_view::ActionResult result, bool quiet) {
    if (!connections_) return;
    connections_->busy = false;
    if (gen == conn_gen_) {
      if (!quiet || !result.ok) connections_->notice = result.message;
      connections_->read_id = ++conn_gen_;
      conn_read_wanted_ = true;
    }
    redraw();
  }

  void connections_refresh() {
    connections_->read_id = ++conn_gen_;
    connections_->load_state = connections_view::LoadState{};
    connections_->notice.reset();
    conn_read_wanted_ = true;
  }

  void connections_run(connections_view::KeyOutcome o, bool quiet) {
    auto q = q_;
    const uint64_t gen = conn_gen_;
    g_background_tasks.fetch_add(1);
    try {
      std::thread([q, gen, quiet, o = std::move(o), program = scrape::jiv_bin()] {
        auto result = connections_view::run_verb_env(program, o.argv, o.env, o.input);
        g_background_tasks.fetch_sub(1);
        std::lock_guard<std::mutex> hold(q->mu);
        q->conn_actions.emplace_back(gen, std::move(result), quiet);
        if (!q->loop_gone) q->wake();
      }).detach();
    } catch (const std::system_error& e) {
      g_background_tasks.fetch_sub(1);
      connections_->busy = false;
      connections_->notice = std::string("account verb: ") + e.what();
    }
  }

  // The overlay's typing, one byte at a time, the arrows folded to k, j, l and h.
  void connections_keys(std::string_view bytes) {
    namespace cv = connections_view;
    connections_sync();
    const cv::KeyEnv key_env{::jiv::env::var("HOME"), zai_anthropic_url()};
    for (size_t i = 0; i < bytes.size() && connections_; ++i) {
      unsigned char b = static_cast<unsigned char>(bytes[i]);
      if (b == 0x1b && i + 2 < bytes.size() && bytes[i + 1] == '[') {
        static constexpr std::string_view kArrows = "ABCD", kFolded = "kjlh";
        if (const size_t at = kArrows.find(bytes[i + 2]); at != std::string_view::npos) {
          b = static_cast<unsigned char>(kFolded[at]);
          i += 2;
        }
      }
      cv::KeyOutcome o = cv::on_key(*connections_, b, key_env);
      using K = cv::KeyOutcome::Kind;
      switch (o.kind) {
        case K::Consumed: break;
        case K::Refused: (void)raw_out("\x07"); break;
        case K::Close:
          view_.overlays.connections_open = false;
          connections_.reset();
          ++conn_gen_;
          break;
        case K::Refresh: connections_refresh(); break;
        case K::Run:
        case K::RunEnv:
        case K::RunLoginPane: {
          const bool quiet = o.kind == K::RunLoginPane;  // a login pane's success keeps the form's notice
          connections_run(std::move(o), quiet);
          break;
        }
        case K::SetSpawnAccount: spawn_account_ = o.account; break;
      }
    }
    redraw();
  }

  // The composer's plain typing, handed over by the overlay router while it is open.
  void launcher_keys(std::string_view bytes) {
    namespace al = client::agent_launcher;
    if (view_.overlays.launcher_open && !launcher_.open) launcher_sync();
    if (!launcher_.open) return;
    if (!launcher_io_.submit.send) {
      // Built on the first read the composer takes: the catalog's sources are not looked up per key.
      launcher_io_.submit.session = session_;
      launcher_io_.submit.key_present = al::default_sources().key_present;
      launcher_io_.submit.send = [this](const proto::AgentLaunchRequest& r) {
        return io_.send(proto::ClientMsg{proto::ClientVariant::AgentLaunch, {proto::Value(proto::Record(r))}});
      };
      launcher_io_.shell.session = session_;
      launcher_io_.shell.redraw = [this](uint64_t pane) {
        return io_.send(proto::ClientMsg{
            proto::ClientVariant::Command,
            {proto::nested(proto::Command{proto::CommandVariant::RedrawPane, {proto::Value(pane)}})}});
      };
    }
    refresh_launcher_io();
    if (auto done = al::launcher_keys(launcher_, bytes, launcher_io_); !done) set_notice(done.error());
    launcher_closed_check();
  }

  // What the composer's keys and clicks read of the screen: its size, the backlog and the portal seats.
  void refresh_launcher_io() {
    launcher_io_.rows = view_.rows();
    launcher_io_.cols = view_.cols();
    launcher_io_.cards = view_.layout().backlog;
    launcher_io_.seats.clear();
    for (const auto& a : view_.layout().agents) launcher_io_.seats.push_back(a.portal);
  }

  // A composer closed by a key or a click leaves the overlay and the sideline's full-width mode.
  void launcher_closed_check() {
    if (launcher_.open) return;
    view_.overlays.launcher_open = false;
    view_.table_rows_on = false;
  }

  void launcher_answer(const proto::ServerMsg& m) {
    const auto* raw = m.fields.empty() ? nullptr : std::get_if<proto::RawJson>(&m.fields[0].data);
    if (!raw) return;
    auto answer = proto::records::read_launch_update_text(raw->text);
    if (!answer) return;
    if (auto pane = client::agent_launcher::apply_launch_update(launcher_, *answer)) {
      const proto::Command focus{proto::CommandVariant::FocusPane, {proto::Value(*pane)}};
      view_.note_command_sent(focus);
      if (!send(proto::ClientMsg{proto::ClientVariant::Command, {proto::nested(focus)}}, "launch focus send failed: "))
        return;
    }
    redraw();
  }

  void detach() {
    record_detach(session_);
    // Best effort: the client leaves whether or not the server hears it.
    (void)proto::write_msg_sync(fd_, proto::ClientMsg{proto::ClientVariant::Detach, {}});
    // A restart asked for from the update modal leaves without the notice: the
    // client comes straight back once the services are restarted.
    if (view_.aux.restart_requested) return end(kRestartCode);
    exit_with_notice("detached; run jiv to reattach");
    end(0);
  }

  void on_winch() {
    winch_pending_ = false;
    int err = 0;
    const auto size = terminal_size(err);
    if (!size) return;
    view_.resize(size->first, size->second);
    const auto [rows, cols] = view_.content_dims();
    if (!send(proto::ClientMsg{proto::ClientVariant::Resize, {proto::Value(uint64_t{rows}), proto::Value(uint64_t{cols})}},
              "resize send failed: "))
      return;
    redraw();
  }

  asio::io_context& ctx_;
  asio::steady_timer timer_;
  asio::signal_set winch_;
  client::View& view_;
  client::backlog_board::BoardChannel board_tx_;
  client::org_board::OrgSender org_tx_;
  client::update_menu::ProbeSender update_probes_;
  client::release_check::Sender update_verdicts_;
  client::org_board::FoldIo org_fold_;
  client::org_board::ActIo org_io_;
  // The resource meter's sampler runs while the setting is on. Each start has a
  // flag of its own, so a sampler stopped by the toggle never wakes again beside a new one.
  void keep_meter() {
    if (view_.resource_meter == (meter_running_ != nullptr)) return;
    if (meter_running_) {
      meter_running_->store(false);
      meter_running_.reset();
      view_.meter_text.reset();
      return;
    }
    meter_running_ = std::make_shared<std::atomic<bool>>(true);
    client::meter::spawn_meter_sampler(meter_running_, view_.resource_meter_refresh,
                                       [q = q_](std::string line) { return q->offer(q->meter, std::move(line)); },
                                       board_tx_.start);
  }
  std::shared_ptr<std::atomic<bool>> meter_running_;
  // The expanded org block's refresh: one `jiv doctor lanes --json` at a time, bounded at 10 s, on a thread.
  void kick_lanes(Clock::time_point now) {
    auto& p = view_.org_panel;
    if (!p.due(now)) return;
    p.in_flight = true;
    board_tx_.start([q = q_] {
      auto org = org_overlay::run_lanes(mux_session::jiv_bin());
      auto capacity = org_overlay::capacity_state();
      std::lock_guard<std::mutex> hold(q->mu);
      if (q->loop_gone) return;
      q->lanes.emplace_back(std::move(org), std::move(capacity));
      q->wake();
    });
  }
  // The org graph's window, as the painter lays it out: the whole screen, or the sideline's panel below its tabs.
  void org_graph_area() {
    const bool full = view_.board_full;
    const size_t h = full ? view_.rows() : (view_.rows() > 0 ? view_.rows() - 1 : 0);
    const uint16_t w = client::sideline_paint_w(view_);
    org_io_.graph_width = full ? view_.cols() : (w > 0 ? w - 1 : 0);
    org_io_.graph_height = h >= 2 ? h - 2 : 0;  // less the header line and the footer
  }
  int fd_;
  std::shared_ptr<Queues> q_;
  std::string session_;
  std::mt19937 rng_;
  std::atomic<bool> posted_{false};
  bool winch_pending_ = false;
  client::Compositor compositor_;
  proto::Frame grid_;
  // The clock the grid was composed at; none when its composition saw the clock move.
  std::optional<client::ComposeClock> grid_clock_;
  bool plain_run_ = false;  // the last arm was a read of plain bytes for the pane
  keys::Scanner scanner_;
  std::string mouse_carry_, keys_;
  std::vector<mouse::Report> mouse_reports_;
  client::MouseState mouse_state_;
  std::optional<Clock::time_point> lone_esc_, digits_start_;
  std::optional<Clock::time_point> frame_due_;  ///< the picture's next move, as armed on the last pass
  client::config_set::Writer writer_;
  client::DispatchIo io_;
  client::AuxIo aux_io_{io_, {}, {}, {}};
  std::optional<asio::posix::stream_descriptor> imports_;
  client::overlay_keys::KeyInputs input_;
  std::optional<std::vector<std::string>> digest_;
  client::agent_launcher::LauncherApp launcher_;
  client::agent_launcher::KeysIo launcher_io_;
  std::optional<connections_view::ConnectionsView> connections_;
  client::questions::Desk questions_;
  client::questions::Senders q_senders_;
  client::messages_view::Board messages_;
  client::messages_view::KeysIo messages_io_;
  client::messages_reply::Journal replies_;
  std::optional<client::feed_view::FeedOverlay> feed_;  // the activity feed panel while its column is open
  uint64_t feed_generation_ = 0;
  std::optional<client::feed_detail::FeedDetailModal> feed_detail_;  // the open event provenance popup  // replies typed into panes, waiting for their receipts
  uint64_t conn_gen_ = 0;  ///< the connections read generation results are matched by
  bool conn_read_running_ = false, conn_read_wanted_ = false;
  std::optional<std::string> spawn_account_;  ///< the account the overlay says spawns bill
  bool ended_ = false;
  int code_ = 0;
  std::optional<std::string> error_;
};

std::string workspace_dir(const client::View& view) {
  for (const auto& w : view.layout().workspaces)
    if (w.id == view.layout().active_workspace) return w.canonical_cwd;
  return {};
}

template <class F>
Result<void, std::string> start_thread(const char* name, F body) {
  try {
    std::thread t(std::move(body));
    ::pthread_setname_np(t.native_handle(), name);
    t.detach();
  } catch (const std::system_error& e) {
    return Err(std::string(e.what()));
  }
  return {};
}

}  // namespace

std::optional<std::string> start_up_notice(std::vector<std::string> keymap_warnings,
                                           const std::optional<std::string>& theme_warning) {
  if (theme_warning) keymap_warnings.push_back(*theme_warning);
  return keys::warning_summary(keymap_warnings);
}

bool motion_allowed(bool out_is_terminal) {
  if (!out_is_terminal || env::nonempty("CI")) return false;
  const auto reduced = env::var("REDUCED_MOTION");
  if (!reduced) return true;
  const std::string_view word = text::trim(*reduced);
  return word != "1" && word != "on" && word != "yes" && word != "true";
}

Result<int, std::string> attach_and_run(os_fd::Fd stream, const std::filesystem::path& socket,
                                        const std::string& agents_bin) {
  const std::string check_hint = "check " + server_log_path(socket).string();
  int err = 0;
  const auto size = terminal_size(err);
  if (!size) return Err(std::string("terminal size: ") + std::strerror(err));
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  const std::string session = socket.stem().string();
  client::View view(size->first, size->second, session, client::LayoutView{});
  view.apply_settings(cwd);
  yard_overlay::install_painter();
  client::bell::install_painter();
  const auto launch = client::theme_ground::launch_theme(cwd, view);
  view.server_wire_version = mux_session::read_version_sidecar(socket);
  // The saved sideline view comes back: a stored backlog board opens afresh while its preference is on.
  client::org_board::restore(view, Clock::now());
  // A Messages board left open comes back open; this client holds that board beside the view.
  if (view.sideline_view == client::SidelineView::Messages) view.overlays.open = client::Overlay::Messages;
  view.org_panel.capacity = org_overlay::capacity_state();
  // The key map is installed once; its refusals and the theme's warning make one notice.
  const auto start_notice = [&] {
    auto [map, warnings] = keys::load_keymap(cwd);
    keys::install(std::move(map));
    return start_up_notice(std::move(warnings), launch.warning);
  }();

  const auto [rows, cols] = view.content_dims();
  if (auto sent = proto::write_msg_sync(stream.get(), attach_message(rows, cols, cwd)); !sent)
    return Err("attach failed: " + sent.error().message());
  auto pre = read_preamble(stream.get(), view, check_hint);
  if (!pre) return Err(pre.error());

  // The reader owns a read half of its own; the loop keeps the stream to write.
  const int read_half = ::dup(stream.get());
  if (read_half < 0) return Err(std::string("socket: ") + std::strerror(errno));
  auto queues = std::make_shared<Queues>();
  queues->wake = [] {};
  // However the attach ends, producers parked on a full queue are let go.
  struct Leave {
    std::shared_ptr<Queues> q;
    ~Leave() { q->leave(); }
  } leave{queues};
  JIV_TRY(start_thread("jiv-mux-server", [read_half, queues] { read_server(read_half, queues); }));
  if (auto started = start_thread("jiv-mux-stdin", [queues] { read_stdin(queues); }); !started)
    return Err("stdin thread: " + started.error());

  asio::io_context ctx;
  Loop loop(ctx, view, stream.get(), queues, session, agents_bin);
  JIV_TRY(loop.watch_resizes());
  loop.set_ground(launch.ground);

  std::optional<TerminalGuard> guard;
  {
    auto raw = TerminalGuard::enter_raw();
    if (!raw) return Err(raw.error());
    guard.emplace(std::move(*raw));
  }
  // Every error from here on leaves through the guard's release first.
  if (launch.ground_sequence) {
    if (const int e = raw_out(*launch.ground_sequence); e != 0) return Err(std::string("ground set: ") + std::strerror(e));
    guard->ground_painted = true;
  }
  JIV_TRY(guard->enter_screen());
  if (!pre->mode_sync.empty())
    if (const int e = write_mode_sync(pre->mode_sync); e != 0) return Err(std::string("mode sync: ") + std::strerror(e));
  loop.set_digest(reattach_digest(workspace_dir(view), session, agents_bin, now_secs()));
  // Its 3 seconds count from the first draw, not from before the handshake.
  if (start_notice) view.set_notice(*start_notice);
  JIV_TRY(loop.first_draw());
  // The spinner animates from here, once per process, where motion is allowed.
  if (motion_allowed(::isatty(STDOUT_FILENO) == 1)) lattice::set_spin_epoch(Clock::now());
  auto outcome = loop.run();
  guard.reset();
  if (!outcome) return outcome;
  if (auto notice = take_notice()) std::fprintf(stderr, "jiv: %s\n", notice->c_str());
  if (*outcome == kRestartCode) return restart_and_reattach(session);
  return outcome;
}

Result<int, std::string> restart_and_reattach(const std::string& session) {
  const std::string jiv = mux_session::jiv_bin();
  // The restart verb runs in the restored terminal, its output the operator's to read.
  std::string w1 = "agents", w2 = "restart", w3 = "--mux";
  char* restart_argv[] = {const_cast<char*>(jiv.c_str()), w1.data(), w2.data(), w3.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, jiv.c_str(), nullptr, nullptr, restart_argv, environ);
  if (rc == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      rc = errno;
      break;
    }
  }
  if (rc != 0) std::fprintf(stderr, "jiv: restart spawn failed: %s\n", std::strerror(rc));
  std::fflush(stderr);
  // Whatever the restart did, the client comes back on the same session.
  std::string flag = "--server", name = session;
  char* attach_argv[] = {const_cast<char*>(jiv.c_str()), flag.data(), name.data(), nullptr};
  ::execvp(jiv.c_str(), attach_argv);
  return Err(std::string("restart finished; reattach failed: ") + std::strerror(errno));
}

bool background_task_running() { return g_background_tasks.load() > 0; }

}  // namespace jiv::mux_client
