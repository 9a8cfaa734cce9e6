/*
 * Answers the `harness-beat` verb by joining a harness's capability row with its configured
 * setting. `run` picks the harness from the arguments or from the caller's identity, then
 * `resolve` looks up the row before it reads the configuration. A harness without a row therefore
 * fails even when a beat is configured for it. Failures leave `out` untouched and return 2.
 */
#include "harness/beat/harness_beat.h"

#include <array>
#include <iostream>
#include <optional>
#include <system_error>

#include "claims/store/holder_identity.h"
#include "config/agents_config/agents_guard_settings.h"
#include "harness/capabilities/harness_capabilities.h"

namespace jiv::harness_beat {

namespace hc = harness_capabilities;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kBeats = {"loop", "goal", "schedule", "daemon"};

bool is_beat(std::string_view word) {
  for (auto b : kBeats)
    if (b == word) return true;
  return false;
}

}  // namespace

Result<Beat, std::string> resolve(std::string_view harness, const fs::path& cwd) {
  auto contract = hc::HarnessContract::packaged();
  if (!contract) return Err(contract.error().message());
  auto row = contract->capabilities(harness);
  if (!row) return Err("no capability row for harness " + hc::quoted(harness));
  // A row may leave its beat empty; that counts as "daemon".
  std::string row_beat = row->get().beat.empty() ? "daemon" : row->get().beat;
  std::optional<std::string> configured = agents_config::agents_beat(cwd, harness);
  // "auto" behaves like no setting at all, so the source does not mention the configuration.
  if (!configured || *configured == "auto") return Beat{row_beat, "capability row"};
  if (is_beat(*configured)) return Beat{*configured, "config"};
  return Beat{row_beat, "capability row; config value is not a beat"};
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> harness;
  if (args.size() == 2 && args[0] == "--harness") {
    harness = args[1];
  } else if (args.empty()) {
    harness = claims::resolve_harness();
  } else {
    err << "jiv-agents: usage: harness-beat [--harness <name>]\n";
    return 2;
  }
  // Catches both an explicit `--harness ""` and a caller whose harness could not be resolved.
  if (!harness || harness->empty()) {
    err << "jiv-agents harness-beat: no harness resolved; pass --harness <name>\n";
    return 2;
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // An unreadable working directory is not fatal; the lookup goes on with a relative path.
  if (ec) cwd = ".";
  auto beat = resolve(*harness, cwd);
  if (!beat) {
    err << "jiv-agents harness-beat: " << beat.error() << "\n";
    return 2;
  }
  out << "beat: " << beat->beat << " (" << beat->source << ")\n";
  return 0;
}

int run(const std::vector<std::string>& args) { return run(args, std::cout, std::cerr); }

}  // namespace jiv::harness_beat
