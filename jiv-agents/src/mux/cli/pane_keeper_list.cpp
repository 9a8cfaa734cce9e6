/*
 * Finds the keeper socket files in two directories, asks the process behind each one to identify
 * itself, and turns the answers into JSON rows or text lines. keeper_rows gathers and sorts the
 * paths, then row_for builds one row per socket from the file name and the answer. A row carries a
 * "stale" string only when something is wrong, and both output forms rely on its absence to mean
 * healthy. Failures stay inside their own row, so one dead keeper does not hide the others.
 */
#include "mux/cli/pane_keeper_list.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/text/text.h"
#include "mux/pty/keeper.h"

namespace jiv::mux_cli::pane_keeper_list {

namespace fs = std::filesystem;
using json_text::Json;

std::pair<std::string, std::string> name_parts(const std::string& stem) {
  const auto dash = stem.rfind('-');
  if (dash == std::string::npos) return {stem, ""};
  const std::string tail = stem.substr(dash + 1);
  // all_of is true for an empty tail, so "main-" gives {"main", ""}, while "main-x1" keeps its
  // hyphen and stays whole.
  if (!std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) return {stem, ""};
  return {stem.substr(0, dash), tail};
}

namespace {

// Missing and negative values both come back as none, so callers can skip a check or print "?"
// without telling the two apart.
std::optional<int64_t> nonneg(const Json& row, std::string_view key) {
  auto v = json_text::i64_member(row, key);
  if (v && *v >= 0) return v;
  return std::nullopt;
}

Json row_for(const fs::path& socket, const char* lane, std::optional<uint64_t> max_age, std::optional<int64_t> now) {
  std::string stem = socket.stem().string();
  // A stem that is not UTF-8 is emptied, which leaves session and pane_key as empty strings; the
  // row itself is still listed.
  if (!text::valid_utf8(stem)) stem.clear();
  const auto [session, pane] = name_parts(stem);
  Json row = Json::object();
  row["socket"] = socket.string();
  row["session"] = session;
  row["pane_key"] = pane;
  row["lane"] = lane;
  auto answer = mux_pty::keeper_identify_answer(socket);
  // Without an answer the row ends here, so the identify keys are absent rather than null. The
  // text tells a keeper that accepted but stayed silent from a socket nobody listens on.
  if (!answer) {
    row["stale"] = answer.error().connected ? std::string("no identify answer inside the timeout")
                                            : "no listener: " + answer.error().error;
    return row;
  }
  for (const char* key : {"v", "keeper_pid", "child_pid", "cwd", "argv", "started_at"}) {
    // A key the keeper left out, or an answer that is not an object, becomes null, so every
    // answered row has the same keys in the same order.
    const auto it = answer->is_object() ? answer->find(key) : answer->end();
    row[key] = it != answer->end() ? *it : Json();
  }
  // Signal 0 delivers nothing and only tests whether the pid can be signalled.
  if (auto child = nonneg(row, "child_pid"); child && ::kill(static_cast<pid_t>(*child), 0) != 0)
    row["stale"] = "child pid " + std::to_string(*child) + " is gone";
  if (auto started = nonneg(row, "started_at"); max_age && started) {
    // No clock, or a start time in the future, counts as age 0, which cannot exceed any maximum.
    // This also keeps the unsigned subtraction from wrapping.
    const uint64_t age = now && *now > *started ? static_cast<uint64_t>(*now - *started) : 0;
    // The limit itself still passes: with a maximum of 3600, age 3600 is fine and 3601 is stale.
    // This reason replaces one set by the child check above.
    if (age > *max_age) row["stale"] = "aged " + std::to_string(age) + "s (> " + std::to_string(*max_age) + "s)";
  }
  return row;
}

}  // namespace

Json keeper_rows(std::optional<uint64_t> max_age, std::optional<int64_t> now) {
  std::vector<std::pair<fs::path, const char*>> sockets;
  for (const auto& [dir, lane] :
       {std::pair{mux_pty::keeper_dir(), "pane"}, std::pair{mux_pty::thread_keeper_dir(), "thread"}}) {
    std::error_code ec;
    // A directory that cannot be opened sets ec and adds no sockets, so the other lane is still
    // listed.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".sock") sockets.emplace_back(it->path(), lane);
  }
  // Directory iteration has no defined order, so sorting by path keeps the listing stable; the
  // lane decides only between equal paths.
  std::sort(sockets.begin(), sockets.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return std::string_view(a.second) < std::string_view(b.second);
  });
  Json rows = Json::array();
  for (const auto& [socket, lane] : sockets) rows.push_back(row_for(socket, lane, max_age, now));
  return rows;
}

std::string row_line(const Json& row) {
  auto pid = [&](std::string_view key) {
    auto v = nonneg(row, key);
    return v ? std::to_string(*v) : std::string("?");
  };
  auto str = [&](const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string("?");
  };
  std::string line = "session " + str("session") + " pane " + str("pane_key") + " keeper " + pid("keeper_pid") +
                     " child " + pid("child_pid") + " cwd " + str("cwd");
  if (const auto it = row.find("stale"); it != row.end() && it->is_string())
    line += " (STALE: " + it->get<std::string>() + ")";
  return line;
}

int pane_keeper_list(bool json, std::optional<uint64_t> max_age) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock before the epoch is passed as none, which turns every age into 0.
  const Json rows = keeper_rows(max_age, now.count() >= 0 ? std::optional<int64_t>(now.count()) : std::nullopt);
  if (json) {
    std::printf("%s\n", json_text::compact_dumps(rows, false).c_str());
    return 0;
  }
  // Only the text form says this; the JSON form has already returned by here, even with no rows.
  if (rows.empty()) std::printf("no keeper panes\n");
  for (const auto& row : rows) std::printf("%s\n", row_line(row).c_str());
  return 0;
}

}  // namespace jiv::mux_cli::pane_keeper_list
