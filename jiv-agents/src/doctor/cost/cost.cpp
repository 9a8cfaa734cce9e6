#include "doctor/cost/cost.h"

#include <cstdio>
#include <system_error>

#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "mux/settings/config_lookup.h"
#include "telemetry/otel_read/otel_read.h"

namespace jiv::doctor_cost {

namespace fs = std::filesystem;

namespace {

// Unset means on; only a false word ("0", "no", "off", "false" in any case)
// switches the export off, and any other value, a non-boolean word included,
// leaves it on.
bool claude_otel_enabled(const fs::path& dir) {
  auto text = mux_config::mux_setting(dir, "telemetry", "claude_otel");
  return !text || mux_config::parse_bool(*text) != std::optional<bool>(false);
}

}  // namespace

fs::path home() { return paths::AgentsHome::from_env().path(); }

Result<json_text::Json, std::string> read_health() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return Err(ec.message());
  auto health = otel_read::health_at(home(), claude_otel_enabled(cwd), time_text::now());
  if (!health) return Err(health.error().message());
  return std::move(*health);
}

void default_report(std::span<const std::string> args) {
  const bool bare = args.size() == 1 && args[0] == "doctor";
  const bool json = args.size() == 2 && args[0] == "doctor" && args[1] == "--json";
  if (!bare && !json) return;
  auto health = read_health();
  if (health)
    std::fprintf(stderr, "jiv doctor: %s\n", otel_read::health_line(*health).c_str());
  else
    std::fprintf(stderr, "jiv doctor: telemetry READER FAILED: %s\n", health.error().c_str());
}

}  // namespace jiv::doctor_cost
