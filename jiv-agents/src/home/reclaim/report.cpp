/*
 * Dispatches the `reclaim` verb and turns computed lanes into a printed report, a JSON receipt and
 * a summary. `run_reclaim` handles sub-commands first, otherwise it builds options from the flags
 * and hands them to `run_reclaim_lanes`. That function computes the lanes, which under apply also
 * removes files, then writes the receipt, prints the report and returns the summary. The same lane
 * vector feeds all three results, and its order matters because the receipt picks lanes by
 * position.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "fleet/build_dirs/idle.h"
#include "fleet/build_dirs/sweep.h"
#include "home/paths/paths.h"
#include "home/reclaim/occupancy_login.h"
#include "home/reclaim/reclaim.h"
#include "os/atomic_file/atomic_file.h"

namespace jiv::reclaim {

namespace fs = std::filesystem;

namespace {

// The lanes the receipt lists; the uv cache, last, is shown but kept out of it.
constexpr size_t kReceiptLanes = 11;


// The width of 6 keeps small sizes aligned: 500 bytes gives "   0.0" and 1073741824 bytes gives "
// 1.0". Larger values widen the column and are not cut, and even the largest uint64_t fits the
// buffer.
std::string gb_column(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%6.1f", static_cast<double>(bytes) / 1073741824.0);
  return buf;
}

}  // namespace

fs::path receipt_path(const fs::path& agents_home) {
  return reclaim_state_root(agents_home) / "reclaim" / "last-run.json";
}

std::string render_report(const std::vector<Lane>& lanes, const RunOptions& opts, const fs::path& receipt) {
  std::string out = std::string("jiv doctor reclaim: ") + (opts.apply ? "removing" : "dry run (--apply to remove)") + "\n";
  for (const auto& lane : lanes) {
    // Bytes play no part in this test. A lane with a note but no paths still gets the full line,
    // as "0 path(s) - note", so its explanation is not lost.
    if (lane.paths.empty() && lane.note.empty()) {
      out += std::string("       -  ") + lane.name + ": nothing\n";
      continue;
    }
    out += gb_column(lane.bytes) + " GB  " + lane.name + ": " + std::to_string(lane.paths.size()) + " path(s)";
    if (!lane.note.empty()) out += " - " + lane.note;
    out += "\n";
    if (opts.verbose)
      for (const auto& p : lane.paths) out += "          " + p.string() + "\n";
  }
  if (opts.apply) out += "receipt: " + receipt.string() + "\n";
  return out;
}

// The cut is by index, not by name, so a lane added or moved in the running order changes what the
// receipt holds. The total covers the listed lanes only: with 500 bytes in lane index 1 and 1 GiB
// in index 11 it is 500, while `summarize` counts both.
std::string receipt_text(const std::vector<Lane>& lanes, uint64_t unix_secs) {
  json_text::Json doc = json_text::Json::object();
  doc["applied_at"] = time_text::rfc3339_like_from_secs(unix_secs);
  json_text::Json members = json_text::Json::object();
  uint64_t total = 0;
  for (size_t i = 0; i < lanes.size() && i < kReceiptLanes; ++i) {
    json_text::Json lane = json_text::Json::object();
    lane["paths"] = lanes[i].paths.size();
    lane["bytes"] = lanes[i].bytes;
    lane["note"] = text::utf8_lossy(lanes[i].note);
    // Members are keyed by lane name, so names must be unique; a repeated name would replace the
    // earlier entry while its bytes stayed in the total.
    members[lanes[i].name] = std::move(lane);
    total += lanes[i].bytes;
  }
  doc["lanes"] = std::move(members);
  doc["total_bytes"] = total;
  return json_text::indented_dumps(doc, 2, false) + "\n";
}

// `exit_code` keeps its default of 0 here, and `top_lane` stays unset for an empty vector.
ReclaimSummary summarize(const std::vector<Lane>& lanes, bool applied) {
  ReclaimSummary s;
  s.applied = applied;
  s.lane_count = lanes.size();
  for (const auto& lane : lanes) {
    s.total_bytes += lane.bytes;
    // A lane that freed nothing is no top lane: a run that freed nothing names none.
    if (lane.bytes > 0 && lane.bytes >= s.top_lane_bytes) {
      s.top_lane = lane.name;
      s.top_lane_bytes = lane.bytes;
    }
  }
  return s;
}

ReclaimSummary run_reclaim_lanes(const fs::path& agents_home, const RunOptions& opts) {
  std::vector<Lane> lanes = compute_lanes(agents_home, opts);
  const fs::path receipt = receipt_path(agents_home);
  // The error text is held back until the report has been printed and flushed, so the failure
  // message follows it. A failed receipt write changes neither the summary nor the exit code, and
  // the report still names the receipt path.
  std::string failure;
  if (opts.apply) {
    auto written = atomic_file::write_file_atomic(
        receipt, receipt_text(lanes, time_text::unix_secs_or_zero(time_text::now())), 0644);
    if (!written) failure = written.error().code.message();
  }
  std::string report = render_report(lanes, opts, receipt);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  if (!failure.empty()) std::fprintf(stderr, "jiv doctor reclaim: receipt write failed: %s\n", failure.c_str());
  return summarize(lanes, opts.apply);
}

// A sub-command counts only as the first argument. Otherwise every argument must be a known flag,
// and the first unknown one returns 2 before any lane runs, even when `--apply` came earlier.
int run_reclaim(std::span<const std::string> args, const paths::AgentsHome& home) {
  if (!args.empty() && args[0] == "remove-for") {
    if (args.size() < 2) {
      std::fprintf(stderr, "jiv doctor reclaim remove-for: usage: remove-for <tree> [--json]\n");
      return 2;
    }
    // Starting at the third argument is valid because the size was checked above. Extra words
    // other than the two JSON flags are ignored.
    const bool json = std::any_of(args.begin() + 2, args.end(), [](const std::string& a) { return a == "--json" || a == "-J"; });
    const std::uint64_t n = cargo_build_dirs::remove_for(args[1]);
    const std::string out = json ? "{\"removed\": " + std::to_string(n) + "}\n" : "removed " + std::to_string(n) + " build dir(s)\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (!args.empty() && args[0] == "cargo-build-dirs") {
    const bool apply = std::find(args.begin() + 1, args.end(), std::string("--apply")) != args.end();
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) cwd.clear();
    // Falls back from the repository root to the working directory itself; when that cannot be
    // read, the root stays empty.
    const fs::path root = cwd.empty() ? cwd : paths::canonical_repo_root(cwd).value_or(cwd);
    std::fflush(stdout);
    (void)cargo_build_dirs::sweep(root, apply, std::chrono::system_clock::now());
    (void)cargo_build_dirs::reclaim_idle_trees(root, apply, std::chrono::system_clock::now());
    return 0;
  }
  if (!args.empty() && args[0] == "occupancy-login") return occupancy_login::run(args.subspan(1));
  RunOptions opts;
  // The option is off by default, so direct callers of `run_reclaim_lanes` must ask for it, while
  // the verb turns it on.
  opts.include_cwd_repo = true;
  for (const auto& a : args) {
    if (a == "--apply") {
      opts.apply = true;
    } else if (a == "-v" || a == "--verbose") {
      opts.verbose = true;
    } else {
      std::fprintf(stderr, "jiv doctor reclaim: unknown argument: %s\n", a.c_str());
      return 2;
    }
  }
  return static_cast<int>(run_reclaim_lanes(home.path(), opts).exit_code);
}

}  // namespace jiv::reclaim
