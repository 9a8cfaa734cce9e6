/*
 * Lists the running store-keeper processes and judges whether each runs the program file now on
 * disk. census_blocking walks the process table, splits each command line into words, and passes
 * those that mention the keeper switch to keeper_row_from together with a comparison of start time
 * and file time. keeper_row_from touches no system state, so it can be called with made-up words.
 * A function installed through set_census replaces the whole walk.
 */
#include "home/state_migrate/keeper_census.h"

#include <sys/stat.h>

#include <atomic>
#include <string_view>

#include "os/census/census.h"

namespace jiv::state_migrate {

namespace {

// Installed once at program start, before any relocation runs.
std::atomic<CensusFn> g_census{nullptr};

// Runs of spaces give no empty words. Quoting is not understood, so an argument that contains a
// space comes out as several words.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A keeper that started before its program file was last written runs an older build.
std::optional<bool> started_before_exe(std::int64_t pid, const std::string& program) {
  // Both times are in microseconds: a file written at 5 s and 2,500,000 ns gives 5,002,500. When
  // either time cannot be had the result is empty, which becomes the verdict "unknown".
  auto started = census::start_time_micros(pid);
  struct stat st {};
  if (!started || ::stat(program.c_str(), &st) != 0) return std::nullopt;
  auto written = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000ULL +
                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec / 1000);
  return *started < written;
}

}  // namespace

std::optional<KeeperRow> keeper_row_from(const std::vector<std::string>& words, std::int64_t pid,
                                         std::optional<bool> started_before_exe_written) {
  bool keeper = false;
  std::optional<std::string> graph;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--store-keeper") keeper = true;
    // Takes both "--graph X" and "--graph=X", where 8 is the length of "--graph=". The last one
    // given wins, and a bare "--graph" at the end is ignored.
    if (words[i] == "--graph" && i + 1 < words.size()) graph = words[i + 1];
    if (words[i].rfind("--graph=", 0) == 0) graph = words[i].substr(8);
  }
  if (!keeper) return std::nullopt;
  KeeperRow row;
  row.component = "store-keeper";
  row.verdict = !started_before_exe_written ? "unknown" : (*started_before_exe_written ? "stale" : "current");
  row.graph = std::move(graph);
  row.pid = pid;
  return row;
}

void set_census(CensusFn fn) { g_census.store(fn); }

KeeperCensus census_blocking() {
  if (auto installed = g_census.load()) return installed();
  auto table = census::process_table();
  KeeperCensus out;
  // This process is always in a readable table, so an empty one means /proc could not be read.
  out.available = !table.empty();
  for (const auto& p : table) {
    auto words = words_of(p.command);
    if (words.empty()) continue;
    bool mentions = false;
    // This check comes first so that the start time and the program file are looked up only for
    // commands that carry the switch.
    for (const auto& w : words) mentions = mentions || w == "--store-keeper";
    if (!mentions) continue;
    auto pid = static_cast<std::int64_t>(p.pid);
    if (auto row = keeper_row_from(words, pid, started_before_exe(pid, words[0]))) out.rows.push_back(*row);
  }
  return out;
}

}  // namespace jiv::state_migrate
