/*
 * Picks the login shells out of a list of pids and says whether each one still holds its place or
 * sits idle. For each pid, rows reads the command line through ps, keeps login shells, measures
 * how long the terminal has been quiet, drops shells that have children and adds one tab-separated
 * row. A read that fails or times out drops the row or leaves the verdict at holds; it never leads
 * to inert. run prints the rows.
 */
#include "home/reclaim/occupancy_login.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::occupancy_login {

namespace {

// Each outside read is bounded: a wedged ps must not hold the probe for ever.
constexpr uint64_t kReadSecs = 2;
// In seconds. A terminal quiet for exactly this long is already inert.
constexpr int64_t kInertAfter = 86400;

// The views point into s, so its storage must outlive the result.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Needs at least one token. A leading dash marks a login shell, as in -zsh; otherwise -l or
// --login must stand as a token of its own, so -lc does not count.
bool login_shell(const std::vector<std::string_view>& tokens) {
  std::string_view first = tokens.front();
  std::string_view base = first.substr(first.rfind('/') == std::string_view::npos ? 0 : first.rfind('/') + 1);
  if (base.starts_with('-')) base.remove_prefix(1);
  if (base != "sh" && base != "bash" && base != "zsh") return false;
  if (first.starts_with('-')) return true;
  return std::any_of(tokens.begin() + 1, tokens.end(), [](std::string_view t) { return t == "-l" || t == "--login"; });
}

// True unless pgrep answers that the shell has no children; a pgrep that cannot be
// run, or does not answer in time, leaves the shell unreported.
bool has_children(const std::string& pid) {
  auto r = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("pgrep", {"-P", pid}), kReadSecs);
  if (!r || r->timed_out) return true;
  // pgrep exits non-zero when no process matches.
  if (!r->success()) return false;
  return !text::trim(r->out).empty();
}

std::optional<int64_t> idle_secs(const std::optional<std::string>& tty) {
  // ps prints question marks for a process without a terminal.
  if (!tty || *tty == "?" || *tty == "??") return std::nullopt;
  struct stat st {};
  if (::stat(("/dev/" + *tty).c_str(), &st) != 0) return std::nullopt;
  int64_t t = std::max<int64_t>(0, std::max<int64_t>(st.st_atim.tv_sec, st.st_mtim.tv_sec));
  int64_t now = static_cast<int64_t>(time_text::unix_secs_or_zero(time_text::now()));
  // A timestamp ahead of the clock counts as 0 seconds idle, which means active.
  return now > t ? now - t : 0;
}

}  // namespace

// The field should end in an equals sign, as in args=, which makes ps omit the header that would
// otherwise become part of the value.
std::optional<std::string> ps_field(const std::string& field, const std::string& pid) {
  auto r = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("ps", {"-o", field, "-p", pid}), kReadSecs);
  if (!r || r->timed_out || !r->success()) return std::nullopt;
  std::string out(text::trim(text::utf8_lossy(r->out)));
  if (out.empty()) return std::nullopt;
  return out;
}

std::string rows(std::span<const std::string> args) {
  std::string out;
  for (const auto& arg : args) {
    if (!text::parse_decimal<uint32_t>(arg)) continue;
    auto command = ps_field("args=", arg);
    if (!command) continue;
    auto tokens = words(*command);
    if (tokens.empty() || !login_shell(tokens)) continue;
    auto tty = ps_field("tty=", arg);
    auto idle = idle_secs(tty);
    if (has_children(arg)) continue;
    std::string verdict = "holds", detail = "login shell: tty unreadable";
    // idle is set only when tty is, so reading *tty is valid in both branches. Hours are rounded
    // down: 5400 seconds shows as 1h.
    if (idle && *idle < kInertAfter) {
      detail = "login shell, tty " + *tty + " active " + std::to_string(*idle / 3600) + "h ago";
    } else if (idle) {
      verdict = "inert";
      detail = "idle login shell, tty " + *tty + " quiet " + std::to_string(*idle / 3600) + "h; left running";
    }
    out += arg + "\t" + verdict + "\tkeep\t-\t" + detail + "\t" + *command + "\n";
  }
  return out;
}

int run(std::span<const std::string> args) {
  std::string out = rows(args);
  if (!out.empty()) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace jiv::occupancy_login
