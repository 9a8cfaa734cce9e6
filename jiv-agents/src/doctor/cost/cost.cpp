/*
 * Reports telemetry health and exports stored request costs for the `doctor cost` words. classify
 * decides whether a command line belongs here and strips the first two words, and run takes the
 * rest and hands over to the status or export path. The health read is shared with default_report,
 * which adds one line to a plain `doctor` run and returns nothing, so it cannot change that
 * command's exit code. Data goes to standard output or a chosen file and diagnostics to standard
 * error; 2 means a usage, read or write failure, and 1 is kept for a status that is not good.
 */
#include "doctor/cost/cost.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/text/text.h"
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
  // parse_bool gives no value for a word it does not know, and an empty optional differs from one
  // holding false, so "maybe" leaves the export on while "off" disables it.
  auto text = mux_config::mux_setting(dir, "telemetry", "claude_otel");
  return !text || mux_config::parse_bool(*text) != std::optional<bool>(false);
}

}  // namespace

fs::path home() { return paths::AgentsHome::from_env().path(); }

// The working directory is needed because the telemetry setting is looked up from it. The
// error_code form turns a directory that cannot be resolved, such as a deleted one, into an error
// result instead of an exception.
Result<json_text::Json, std::string> read_health() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return Err(ec.message());
  auto health = otel_read::health_at(home(), claude_otel_enabled(cwd), time_text::now());
  if (!health) return Err(health.error().message());
  return std::move(*health);
}

// Acts only on exactly `doctor` or `doctor --json`. The line goes to standard error so that it
// does not mix with JSON on standard output.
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

namespace {

constexpr const char* kHelp =
    "Usage: jiv doctor cost [COMMAND]\n\n"
    "Commands:\n"
    "  status  Report receiver health and recent Claude worker coverage\n"
    "  export  Export reported request cost by UTC day, session, model and skill\n\n"
    "Options:\n"
    "  -h, --help  Print help\n";

constexpr const char* kStatusHelp =
    "Report receiver health and recent Claude worker coverage\n\n"
    "Usage: jiv doctor cost status [--json]\n\n"
    "Options:\n"
    "      --json  Print the health as one line of JSON\n"
    "  -h, --help  Print help\n";

constexpr const char* kExportHelp =
    "Export reported request cost by UTC day, session, model and skill\n\n"
    "Usage: jiv doctor cost export [--csv] [--output <OUTPUT>]\n\n"
    "Options:\n"
    "      --csv              Write CSV (the only format)\n"
    "      --output <OUTPUT>  Write into this file instead of standard output\n"
    "  -h, --help             Print help\n";

// The flush is part of the check: buffered text can be accepted by fwrite and fail only when it
// reaches a full disk or a closed pipe.
bool write_stdout(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

int usage_error(const std::string& message, const char* usage) {
  std::fprintf(stderr, "jiv doctor cost: %s\n\n%s", message.c_str(), usage);
  return 2;
}

// Exits 0 for healthy, idle or off, 1 for another status, and 2 when the health cannot be read or
// printed. The report is printed before the status is judged, so a bad state is still shown.
int status(bool json) {
  auto health = read_health();
  if (!health) {
    std::fprintf(stderr, "cost status: READER FAILED: %s\n", health.error().c_str());
    return 2;
  }
  const std::string line = json ? json_text::compact_dumps(*health, false) : otel_read::health_line(*health);
  if (!write_stdout(line + "\n")) {
    std::fprintf(stderr, "cost status: %s\n", std::strerror(errno));
    return 2;
  }
  // A missing or non-string status counts as not healthy; the type test must also come before
  // get_ref, which throws on a mismatch.
  auto st = health->find("status");
  if (st == health->end() || !st->is_string()) return 1;
  const std::string& s = st->get_ref<const std::string&>();
  return s == "healthy" || s == "idle" || s == "off" ? 0 : 1;
}

int export_costs(const std::optional<std::string>& output) {
  const fs::path store = home() / "otel" / "otel.db";
  // The whole CSV is built before the output is opened, because opening truncates: a failed read
  // leaves an existing file as it was.
  auto csv = otel_read::export_csv(store);
  if (!csv) {
    std::fprintf(stderr, "cost export: %s\n", csv.error().message().c_str());
    return 2;
  }
  if (output) {
    // The operator's own path, written as given.
    std::ofstream f(*output, std::ios::binary | std::ios::trunc);
    // Each step runs only if the stream is still good, and close flushes the remaining bytes, so
    // the single test afterwards covers opening, writing and flushing.
    if (f) f.write(csv->first.data(), static_cast<std::streamsize>(csv->first.size()));
    if (f) f.close();
    if (!f) {
      std::fprintf(stderr, "cost export: %s: %s\n", output->c_str(), std::strerror(errno));
      return 2;
    }
  } else if (!write_stdout(csv->first)) {
    std::fprintf(stderr, "cost export: %s\n", std::strerror(errno));
    return 2;
  }
  // The summary goes to standard error, which keeps a piped CSV free of it. Zero groups is still a
  // success.
  std::fprintf(stderr, "cost export: %zu group(s) from %s\n", csv->second, store.c_str());
  if (csv->second == 0) std::fprintf(stderr, "cost export: no stored request costs are available\n");
  return 0;
}

}  // namespace

// No value means the line is not handled here, either because it is not `doctor cost` or because
// some word is not valid UTF-8. An empty list is different: `doctor cost` alone yields it, and run
// treats it as status. `doctor cost status --json` yields `status`, `--json`.
std::optional<std::vector<std::string>> classify(std::span<const std::string> args) {
  if (args.size() < 2 || args[0] != "doctor" || args[1] != "cost") return std::nullopt;
  for (const auto& a : args)
    if (!text::valid_utf8(a)) return std::nullopt;
  return std::vector<std::string>(args.begin() + 2, args.end());
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return status(false);
  const std::string& sub = args[0];
  if (sub == "-h" || sub == "--help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (sub == "status") {
    bool json = false;
    // Words are judged in order, so help wins only over what follows it: `--help x` prints help,
    // `x --help` is a usage error.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "-h" || args[i] == "--help") {
        std::fputs(kStatusHelp, stdout);
        return 0;
      }
      if (args[i] != "--json") return usage_error("unexpected argument '" + args[i] + "'", kStatusHelp);
      json = true;
    }
    return status(json);
  }
  if (sub == "export") {
    std::optional<std::string> output;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "-h" || a == "--help") {
        std::fputs(kExportHelp, stdout);
        return 0;
      }
      if (a == "--csv") continue;  // CSV is the only format
      if (a == "--output") {
        if (i + 1 >= args.size()) return usage_error("a value is required for '--output <OUTPUT>'", kExportHelp);
        // Takes the next word whatever it looks like and steps past it; when the option is
        // repeated, the last value is used.
        output = args[++i];
        continue;
      }
      return usage_error("unexpected argument '" + a + "'", kExportHelp);
    }
    return export_costs(output);
  }
  return usage_error("unrecognized subcommand '" + sub + "'", kHelp);
}

}  // namespace jiv::doctor_cost
