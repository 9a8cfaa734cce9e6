/*
 * Decides what a pressed node id opens and starts it. open tries the plan, then the card's link,
 * and falls back to open_detail, which changes the view directly. The two openers go through spawn
 * instead and report back through post.
 */
#include "mux/backlog_board/node_link.h"

#include <filesystem>
#include <thread>

#include "mux/backlog_board/refresh.h"
#include "mux/links/open.h"
#include "mux/settings/config_lookup.h"
#include "os/env/env.h"

namespace jiv::client::node_link {

// The thread is detached and never joined, so a task must own all it uses.
void spawn_thread(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    // No thread: nothing is opened and nothing reports it.
  }
}

void open_detail(View& v, std::string id) {
  if (!v.experimental_backlog_view) {
    v.set_notice("node " + id + ": the backlog view is off (sideline menu)");
    return;
  }
  if (!v.board) {
    backlog_board::backlog_board_open_fresh(v, std::chrono::steady_clock::now());
    v.sideline_view = SidelineView::Backlog;
    v.save_sideline_view();
  }
  // Replaces any detail already open, along with its back list.
  v.board->detail = backlog_board::NodeDetailOverlay{std::move(id)};
  v.board->detail_esc.clear();
}

void open_pr(const std::string& url, const PostNotice& post, const Spawn& spawn) {
  // Captures copies, because the task may run after the caller's references are gone.
  spawn([url, post] {
    if (auto failed = link::open_url(url)) post("open failed: " + *failed);
  });
}

void open(View& v, const std::string& id, const PostNotice& post, const Spawn& spawn) {
  const proto::BacklogCard* card = nullptr;
  for (const auto& c : v.layout().backlog)
    if (c.id == id) card = &c;
  if (card && card->plan_path) {
    // The error code form does not throw; if the directory cannot be read, "." stands in.
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) cwd = ".";
    const auto cfg = mux_config::ObsidianCfg::read(cwd);
    const auto home = env::var("HOME");
    const auto target = link::plan_link(card->plan_path, cfg, home ? std::optional<std::string>(*home) : std::nullopt);
    // A note outside the vault is still the plan's link: the opener refuses what is not a vault URI.
    std::optional<std::string> text;
    if (const auto* uri = std::get_if<link::PlanUri>(&target)) text = uri->uri;
    if (const auto* path = std::get_if<link::PlanPath>(&target)) text = path->path;
    if (text) {
      spawn([uri = *text, id, post] {
        if (auto failed = link::open_jiv_uri(uri))
          post("open failed: " + *failed);
        else
          post("opened the plan for " + id);
      });
      return;
    }
  }
  // Reached too when a plan path gave no target to open.
  if (card && card->link) return open_pr(*card->link, post, spawn);
  open_detail(v, id);
}

}  // namespace jiv::client::node_link
