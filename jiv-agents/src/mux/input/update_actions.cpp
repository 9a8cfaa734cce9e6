#include "mux/input/update_actions.h"

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "mux/view/view.h"

namespace jiv::client::update_menu {

void open_pr(View& v, std::string_view url, const link::Opener& opener) {
  const std::string shown = link::for_notice(url);
  std::optional<std::string> failed;
  try {
    std::packaged_task<std::optional<std::string>()> task(
        [target = std::string(url), &opener] { return link::open_url(target, opener); });
    auto outcome = task.get_future();
    std::thread(std::move(task)).join();
    failed = outcome.get();
  } catch (const std::exception&) {
    // The thread could not start, or the opener threw: nothing is known of the link.
    v.set_notice("open failed: opener task failed");
    return;
  }
  v.set_notice(failed ? "open failed: " + *failed : "opened " + shown);
}

}  // namespace jiv::client::update_menu
