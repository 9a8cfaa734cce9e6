#pragma once
// The daily grooming pass: at most one per UTC day under a machine-wide claim,
// the mechanical backlog legs run as children of this program, then one
// headless worker with the day's brief; its freshness check; and the daily
// launchd agent that runs it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::groom {

using Json = json_text::Json;

/// A leg: its name and its words after "backlog".
using Leg = std::pair<std::string, std::vector<std::string>>;
/// A leg's name and its status text.
using LegResult = std::pair<std::string, std::string>;

/// archive, reconcile, maintain and relatedness, in that order.
std::vector<Leg> mechanical_legs(std::int64_t age_days);
/// Runs each leg as a bounded child of this program, one after another.
std::vector<LegResult> run_mechanical(const std::vector<Leg>& legs);
/// Every leg "pending", nothing run.
std::vector<LegResult> pending_legs(const std::vector<Leg>& legs);
/// The digits right after `prefix` at the start of `line`, followed by `suffix`.
std::optional<std::int64_t> leading_count(std::string_view line, std::string_view prefix, std::string_view suffix);
/// The status text of a leg that exited 0, read from its stdout.
std::string ok_status(std::string_view leg, std::string_view out);
/// Leg name to status, in leg order.
Json legs_object(const std::vector<LegResult>& results);
/// The names of the legs whose status does not begin with "ok", sorted.
std::vector<std::string> leg_trouble(const std::vector<LegResult>& results);
/// "name status, name status, ...".
std::string mechanical_line(const std::vector<LegResult>& results);
/// The worker's prompt; the mechanical paragraph only when there are results.
std::string brief(std::string_view day, const std::vector<LegResult>& results);

struct GroomRequest {
  std::string cwd;
  std::string model;
  std::int64_t age_days = 14;
  std::chrono::year_month_day day;
  bool dry_run = false;
};
/// One pass; every failure is a record.
Json groom_pass(const GroomRequest& req);

/// `jiv backlog groom [options]`.
int run_groom(const std::vector<std::string>& args);
/// Writes the daily agent's property list into `dir` and registers it when it changed.
Json install_agent(const std::filesystem::path& dir, std::int64_t hour, const std::optional<std::string>& workdir);
/// `~/Library/LaunchAgents`.
std::filesystem::path launch_agents_dir();
/// The text between the first "<tag>" in text[from, to) and the first "</tag>" after it there.
std::optional<std::string> element_after(std::string_view text, std::size_t from, std::size_t to, std::string_view tag);
/// The property list as written for these inputs.
std::string render_plist(std::string_view program, std::string_view agent_path, std::string_view home,
                         std::string_view workdir, std::int64_t hour, std::string_view out_log,
                         std::string_view err_log);

namespace testing {
/// The program the legs run instead of this one, or the error finding it would give.
void set_self_program(std::optional<Result<std::filesystem::path, std::string>> program);
/// The leg bound (600 s) and the dispatch bound (1920 s) in force.
void set_bounds(std::uint64_t leg_secs, std::uint64_t spawn_secs);
}  // namespace testing

}  // namespace jiv::backlog::groom
