// An agent's last screen lines for the peek panel: the `agents peek` verb run in
// the background (never on the Core), its text handed back to the Core, which
// queues it for the client that asked.
#include "evidence/scrape/scrape.h"
#include "mux/server/core.h"
#include "os/bounded_cmd/bounded_cmd.h"

#include "base/text/text.h"

namespace jiv::mux_server {

namespace {

constexpr int kPeekSeconds = 5;

// The peek's text: standard output unless blank, else standard error unless blank.
std::string peek_text(const Result<bounded_cmd::Output, bounded_cmd::Error>& run) {
  if (!run) return "peek unavailable (jiv not on server PATH?)";
  if (run->timed_out) return "peek timed out (" + std::to_string(kPeekSeconds) + "s)";
  if (!text::trim(run->out).empty()) return run->out;
  if (!text::trim(run->err).empty()) return run->err;
  return "no activity yet";
}

std::vector<std::string> lines_of(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    const size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) return out;
    at = nl + 1;
  }
}

}  // namespace

void Core::peek_agent(uint64_t client, std::string name, uint64_t seq) {
  if (!inbox_ || !blocking_) return;
  // "--" ends the options, so a name that begins with "-" stays a name.
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"agents", "peek", "-n", "20", "--", name});
  blocking_([cmd = std::move(cmd), inbox = inbox_, client, seq, name = std::move(name)]() mutable {
    const auto run = bounded_cmd::output_until(std::move(cmd),
                                               std::chrono::steady_clock::now() + std::chrono::seconds(kPeekSeconds));
    // Best effort: a full inbox loses the answer, as a full client queue would.
    (void)inbox->try_send(msg::PeekDone{client, seq, std::move(name), lines_of(peek_text(run))});
  });
}

}  // namespace jiv::mux_server
