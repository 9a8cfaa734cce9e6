#include "daemon/remove/pane_kill.h"

#include <chrono>

#include <fmt/format.h>

#include "base/text/text.h"
#include "daemon/probes/host_probes.h"
#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::pane_stop {

Result<bool, std::string> run_mux_pane_kill(const std::string& session, uint64_t pane_id) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"mux", "pane", "kill", "--server", session, std::to_string(pane_id)});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  auto ran = bounded_cmd::output_until(std::move(cmd), deadline);
  if (!ran) {
    if (ran.error().text.rfind("wait for ", 0) == 0) return Err("mux pane kill wait failed: " + ran.error().message());
    return Err("mux pane kill failed to start: " + ran.error().message());
  }
  if (ran->success()) return true;
  if (ran->signal() && std::chrono::steady_clock::now() >= deadline) return Err(std::string("mux pane kill timed out"));
  std::string err = text::utf8_lossy(text::trim(ran->err));
  if (mux_pane_is_absent(err)) return false;
  return Err(fmt::format("mux pane kill exited {}: {}", ran->exit_code().value_or(-1), err));
}

}  // namespace jiv::pane_stop
