#include "mux/client/snapshot_frame.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/text/text.h"
#include "mux/client/snapshot_output.h"
#include "mux/input/aux.h"
#include "mux/input/keys_modal_keys.h"
#include "mux/input/mouse_drag.h"
#include "mux/input/row_menu.h"
#include "mux/bell/panel.h"
#include "mux/feed/overlay.h"
#include "mux/feed/panel.h"
#include "mux/launcher/keys.h"
#include "mux/messages/board.h"
#include "mux/messages/paint.h"
#include "base/time_text/time_text.h"
#include "mux/launcher/sheet.h"
#include "mux/session/session.h"
#include "mux/settings/config_lookup.h"
#include "mux/settings/theme.h"
#include "mux/view/lattice.h"
#include "mux/view/view.h"
#include "mux/view/view_menus.h"
#include "mux/yard/yard.h"

namespace jiv::mux_client::snapshot {
namespace {

namespace fs = std::filesystem;
using client::DisplayRow;
using client::View;

std::string current_dir_text() {
  std::error_code ec;
  const auto here = fs::current_path(ec);
  if (ec) return "";
  return text::utf8_lossy(here.string());
}

// Grows the view's screen until its pane area holds the server's, never
// shrinking it. The sideline's width follows the column count, so one pass
// can leave the area short; a second settles it whenever two suffice.
void grow_to_server_area(View& v) {
  const auto want_rows = v.layout().area_rows, want_cols = v.layout().area_cols;
  for (int pass = 0; pass < 2; ++pass) {
    const auto [rows, cols] = v.content_dims();
    const auto more = [](uint16_t want, uint16_t have) { return want > have ? want - have : 0; };
    const auto grown = [](uint16_t at, int by) { return static_cast<uint16_t>(std::min(65535, at + by)); };
    v.resize(grown(v.rows(), more(want_rows, rows)), grown(v.cols(), more(want_cols, cols)));
  }
}

// The keyboard opens a row's menu at its line of the sideline, at the left edge.
popup::PopupAnchor::At row_anchor(const View& v, size_t index) {
  const size_t line = index > v.scroll_offset ? index - v.scroll_offset : 0;
  return popup::PopupAnchor::At{static_cast<uint16_t>(line), 0};
}

Result<void, std::string> open_first_row_menu(View& v, bool (*wanted)(const proto::AgentRow&),
                                              const std::string& none) {
  const auto rows = v.display_rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const DisplayRow& r = rows[i];
    if (r.kind != DisplayRow::Kind::AgentItem || !r.agent || !wanted(*r.agent)) continue;
    v.selection = i;
    if (client::open_row_menu(v, i, row_anchor(v, i), client::row_menu::builders())) return {};
    break;
  }
  return Err(none);
}

// What the client draws over the view's own composition, held beside the view
// as the attach loop holds it.
struct Above {
  client::agent_launcher::LauncherApp launcher;
  client::messages_view::Board messages;
  std::optional<client::feed_view::FeedOverlay> feed;
};

constexpr const char* kNoFeed =
    "feed view rendered empty: this root has no feed rows; shoot a root seeded with questions, mail or backlog "
    "activity (scripts/ops/mux-demo-snapshot.sh seeds one)";

// The feed column as its toggle opens it from closed, with the newest page landed.
Result<void, std::string> open_feed(View& v, Above& above, const FrameTools& tools) {
  namespace fv = client::feed_view;
  // The feed opens in place of the bell, as its toggle does.
  if (v.overlays.bell_open) client::bell::close_panel(v);
  v.feed_open = true;
  above.feed = fv::open_overlay(nullptr, 1, view_store::feed_order(view_store::read_raw(v.prefs_path())));
  above.feed->force = true;
  const auto latest = feed_overlay::PageReq::latest();
  auto page = tools.feed ? tools.feed(latest, std::nullopt)
                         : feed_overlay::fetch_page(mux_session::jiv_bin(), latest, std::nullopt);
  fv::apply_fold(*above.feed, above.feed->generation, std::move(page), v.content_dims().first,
                 std::chrono::steady_clock::now());
  if (above.feed->window.items.empty()) return Err(std::string(kNoFeed));
  return {};
}

constexpr const char* kNoThreads =
    "messages board rendered empty: mail-threads returned no threads; shoot a root whose chats store has rows "
    "(scripts/ops/mux-demo-snapshot.sh seeds one)";
constexpr const char* kNoAnnouncements =
    "bell view rendered empty: the messages projection has no announcements; shoot a root whose chats store has "
    "rows (scripts/ops/mux-demo-snapshot.sh seeds one)";

// Whether a gathered mail document holds a non-empty array under `member`.
bool has_rows(const messages_model::GatherResult& got, const char* member) {
  if (!got.ok() || !got.board().is_object()) return false;
  const auto at = got.board().find(member);
  return at != got.board().end() && at->is_array() && !at->empty();
}

// The Messages board as its key opens it, read once, with `id` asked for:
// the board opens the conversation that holds that message when there is one.
Result<void, std::string> open_messages(View& v, Above& above, const std::string& id,
                                        const std::function<messages_model::GatherResult()>& gather,
                                        const std::filesystem::path& prefs) {
  namespace mv = client::messages_view;
  v.sideline_shown = true;
  v.overlays.open = client::Overlay::Messages;
  mv::open_board(above.messages);
  above.messages.marks = view_store::messages_read_marks(view_store::read_raw(prefs));
  above.messages.open_message = id;
  auto got = gather();
  const bool empty = !has_rows(got, "threads");
  mv::apply_gather(above.messages, mv::GatherMsg{above.messages.generation, std::move(got)},
                   time_text::now_epoch_secs(), above.messages.marks);
  if (empty) return Err(std::string(kNoThreads));
  return {};
}

// The bell's panel as its key opens it, with the mail projection's announcements landed.
Result<void, std::string> open_bell(View& v, const std::function<messages_model::GatherResult()>& gather) {
  client::bell::open_panel(v);
  const uint64_t generation = v.bell.generation;
  auto got = gather();
  if (!has_rows(got, "announcements")) return Err(std::string(kNoAnnouncements));
  client::bell::land(v, generation, client::bell::Json(got.board()));
  return {};
}

// The composer as the launcher key opens it, with a draft whose cursor sits inside the prompt.
void open_composer(View& v, Above& above, const std::string& cwd) {
  namespace al = client::agent_launcher;
  above.launcher.mux_dir = mux_session::mux_dir();
  std::vector<std::string> dirs;
  for (const auto& w : v.layout().workspaces) dirs.push_back(w.canonical_cwd);
  v.overlays.launcher_open = true;
  al::open(above.launcher, al::candidate_projects(cwd, dirs));
  if (!above.launcher.open) return;
  auto& text = above.launcher.open->draft.text;
  text.prompt = "fix the mux composer cursor and paste";
  text.cursor = 21;  // before "cursor"
}

// In the attach loop's order: the feed column, the composer, then the Messages board over the whole screen.
void paint_above(const View& v, const Above& above, proto::Frame& grid, uint64_t epoch) {
  if (above.feed) client::feed_view::paint_column(*above.feed, v, grid);
  if (auto cursor = client::agent_launcher::draw_overlay(above.launcher, grid, v.theme)) {
    grid.cursor_col = cursor->first;
    grid.cursor_row = cursor->second;
    grid.cursor_visible = true;
  }
  client::messages_view::paint_full(above.messages, v.theme, grid.cells, grid.rows, grid.cols, epoch);
}

Result<void, std::string> open_view(View& v, Above& above, const std::string& cwd, SnapshotView which,
                                    const std::function<messages_model::GatherResult()>& gather,
                                    const FrameTools& tools) {
  switch (which) {
    case SnapshotView::RowMenu:
      return open_first_row_menu(v, [](const proto::AgentRow&) { return true; }, "no agent rows to open a row menu on");
    case SnapshotView::SplitMenu:
      return open_first_row_menu(
          v, [](const proto::AgentRow& a) { return !a.pane_id && a.attach_id.has_value() && !a.exited; },
          "no paneless bg rows to open a split menu on");
    case SnapshotView::TabMenu:
      for (const auto& w : v.layout().workspaces)
        if (!w.tabs.empty()) {
          // The keyboard anchors a tab's menu at the tab bar's left end, as a held tab does.
          client::open_tab_menu_by_id(v, w.tabs.front().id, 0, v.panel_w());
          return {};
        }
      return Err(std::string("no tabs to open a tab menu on"));
    case SnapshotView::SidelineMenu:
      client::open_sideline_menu(v, popup::PopupAnchor::At{1, 1});
      return {};
    case SnapshotView::Settings:
      client::open_settings(v);
      return {};
    case SnapshotView::Keys:
      v.aux.keys_from_settings = true;
      client::open_keys_modal(v);
      return {};
    case SnapshotView::Composer:
      open_composer(v, above, cwd);
      return {};
    case SnapshotView::Bell:
      return open_bell(v, gather);
    case SnapshotView::Feed:
      return open_feed(v, above, tools);
  }
  return {};
}

}  // namespace

Result<proto::Frame, std::string> live_frame(const SnapshotArgs& args, const FrameTools& tools) {
  auto socket = mux_session::socket_path(args.server);
  if (!socket) return Err(socket.error());
  const ObserveFn observe_fn =
      tools.observe ? tools.observe
                    : ObserveFn([](const fs::path& s, const std::string& cwd,
                                   std::optional<std::pair<uint16_t, uint16_t>> pane) { return observe(s, cwd, pane); });
  const std::string cwd = tools.cwd ? *tools.cwd : current_dir_text();

  // The server lays its panes out for the pane area a view of the asked size leaves.
  std::optional<std::pair<uint16_t, uint16_t>> pane_size;
  if (args.size && args.fit) {
    const View probe(args.size->second, args.size->first, args.server, client::LayoutView{}, tools.prefs);
    pane_size = probe.content_dims();
  }

  auto seen = observe_fn(*socket, cwd, pane_size);
  if (!seen) return Err(seen.error());
  if (args.squad) {
    const auto& spaces = seen->layout.workspaces;
    const auto it = std::find_if(spaces.begin(), spaces.end(), [&](const auto& w) { return w.name == *args.squad; });
    if (it == spaces.end()) {
      std::string names;
      for (const auto& w : spaces) names += (names.empty() ? "" : ", ") + w.name;
      return Err("server " + text::debug_quoted(args.server) + " has no squad " + text::debug_quoted(*args.squad) +
                 "; it has " + names);
    }
    if (it->id != seen->layout.active_workspace) {
      // The server attaches a client to the workspace that owns the directory it announces.
      const std::string owner = it->canonical_cwd;
      auto again = observe_fn(*socket, owner, pane_size);
      if (!again) return Err(again.error());
      seen = std::move(again);
    }
  }

  const auto area_rows = seen->layout.area_rows, area_cols = seen->layout.area_cols;
  // The painters of the bell and the yard draw through hooks the client installs.
  yard_overlay::install_painter();
  client::bell::install_painter();
  View v(area_rows, area_cols, args.server, std::move(seen->layout), tools.prefs);
  if (!cwd.empty()) v.apply_settings(fs::path(cwd));
  v.theme = theme::from_name(args.theme.name == "light" ? "jivane-paper" : "jivane-superscript").theme;
  v.card_graph = mux_config::card_graph(fs::path(cwd));
  for (auto& [pane, frame] : seen->frames) v.set_frame(pane, std::move(frame));
  if (args.size)
    v.resize(args.size->second, args.size->first);
  else
    grow_to_server_area(v);

  // The backlog board is read only when the saved sideline view shows it.
  const auto now = std::chrono::steady_clock::now();
  client::backlog_board::fold_once(v, tools.board ? *tools.board : client::backlog_board::FoldTools::real(), now);

  const auto gather = tools.gather ? tools.gather : [] { return messages_model::gather(); };
  Above above;
  if (args.message)
    if (auto opened = open_messages(v, above, *args.message, gather, v.prefs_path()); !opened)
      return Err(opened.error());
  if (args.view)
    if (auto opened = open_view(v, above, cwd, *args.view, gather, tools); !opened) return Err(opened.error());

  lattice::set_spin_epoch(now);
  auto frame = v.compose_at(now);
  paint_above(v, above, frame, v.compose_clock(now).epoch);
  return frame;
}

bool run(const SnapshotArgs& args) {
  auto frame = live_frame(args);
  Result<void, std::string> written = frame ? write(*frame, args) : Result<void, std::string>(Err(frame.error()));
  if (!written) {
    std::fprintf(stderr, "jiv mux serve --snapshot: %s\n", written.error().c_str());
    return true;
  }
  std::printf("%s\n", args.out.string().c_str());
  std::fflush(stdout);
  return false;
}

}  // namespace jiv::mux_client::snapshot
