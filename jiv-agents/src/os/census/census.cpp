/*
 * Reads the kernel's per-process files under /proc and turns their text into stat fields, argument
 * words, environment values and process rows. File contents come in through slurp, and parse_stat
 * is the one decoder of stat text, on which start times, zombie checks and both tables rest. A
 * process may exit between the listing and the read, so single lookups answer with an empty
 * optional and table walks leave the row out. No state is kept here between calls, so two lookups
 * of one pid may describe different processes. The functions that work on rows or strings, such as
 * descendants and harness_of_command, read no files.
 */
#include "os/census/census.h"
#include "os/census/internal/process_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "base/text/text.h"
#include "base/time_text/time_text.h"

namespace jiv::census {

namespace {

// The wide parameter lets an unsigned value such as 3000000000 arrive unchanged and be refused,
// where a 32-bit signed one would turn it negative.
bool valid_pid(std::int64_t pid) { return pid >= 1 && pid <= std::numeric_limits<std::int32_t>::max(); }

// A /proc file of a process that exits meanwhile fails its read with ESRCH; that
// is "gone", never an exception (the stream reader throws from its buffer fill).
std::optional<std::string> slurp(const std::string& path) {
  // Close-on-exec keeps the descriptor out of any program another thread starts during the read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // Files under /proc generally report a size of zero, so the length is found only by reading
  // until read returns 0.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failure midway discards what was gathered, so a caller never takes a partial file for a
    // whole one.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An empty file gives an empty string, which is not the same as nothing: read_row and
  // environ_var both test for a process without argument words.
  return out;
}

std::string stat_path(std::int64_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

}  // namespace

// The clock module keeps the one boot time of the process; /proc/stat has it in
// whole seconds.
std::optional<std::uint64_t> boot_time_secs() {
  auto ms = time_text::host_boot_epoch_ms();
  if (!ms) return std::nullopt;
  // The division drops the part below a second: 1700000000999 ms becomes 1700000000.
  return static_cast<std::uint64_t>(*ms / 1000);
}

// The command name sits in parentheses and may hold blanks, parentheses or a
// newline itself, so the fields are counted after the last ')'.
std::optional<StatLine> parse_stat(std::string_view text) {
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Reading starts just past the last ')', so the first token is field 3 and the loop counter
  // matches the kernel's field numbers.
  std::istringstream rest{std::string(text.substr(close + 1))};
  StatLine out;
  std::string tok;
  // Field 3 is the state, 4 the parent, 5 the process group, 8 the terminal's
  // foreground group, 14 and 15 the user and system time, 22 the start time in
  // clock ticks after boot, 24 the resident pages.
  bool started = false;
  // Running out of tokens only ends the loop. Whether the line was long enough is decided
  // afterwards by started, so a line that stops at field 22 is accepted with rss_pages at 0.
  for (int field = 3; field <= 24 && rest >> tok; ++field) {
    if (field == 3) out.state = tok[0];
    if (field == 4) {
      // A bad parent id rejects the line, while a bad group, time or page count falls back to 0: a
      // wrong parent would misplace the process in every ancestry walk.
      auto ppid = text::parse_decimal<std::uint32_t>(tok, {.plus = false});
      if (!ppid) return std::nullopt;
      out.ppid = *ppid;
    }
    if (field == 5)
      out.pgrp = static_cast<std::int32_t>(text::parse_decimal<std::uint32_t>(tok, {.plus = false}).value_or(0));
    if (field == 8) {
      // The kernel writes -1 for a process without a terminal, so a minus sign is allowed here.
      // Zero, negative and oversized values all become -1.
      auto fg = text::parse_decimal<std::int64_t>(tok, {.plus = false, .minus = true});
      out.tty_pgrp = fg && *fg > 0 && *fg <= 2147483647 ? static_cast<std::int32_t>(*fg) : -1;
    }
    // User and system time are added into one total: 250 and 50 ticks give 300.
    if (field == 14 || field == 15) out.cpu_ticks += text::parse_decimal<std::uint64_t>(tok, {.plus = false}).value_or(0);
    if (field == 22) {
      auto ticks = text::parse_decimal<std::uint64_t>(tok, {.plus = false});
      if (!ticks) return std::nullopt;  // not a number, or past 64 bits: the line proves nothing
      out.start_ticks = *ticks;
      started = true;
    }
    if (field == 24) out.rss_pages = text::parse_decimal<std::uint64_t>(tok, {.plus = false}).value_or(0);
  }
  // A separate flag is needed because 0 is a possible start time and could not mark a missing
  // field.
  if (!started) return std::nullopt;
  return out;
}

std::optional<StatLine> read_stat(std::int64_t pid) {
  if (!valid_pid(pid)) return std::nullopt;
  auto text = slurp(stat_path(pid, "stat"));
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

std::optional<std::uint64_t> start_time_micros(std::int64_t pid) {
  auto stat = read_stat(pid);
  auto boot = boot_time_secs();
  if (!stat || !boot) return std::nullopt;
  std::uint64_t hz = internal::ticks_per_second();
  std::uint64_t secs = stat->start_ticks / hz;
  // Whole seconds are split off first, so only a remainder below hz is multiplied by a million and
  // the product stays small. With 100 ticks a second, 12345 ticks give 123 seconds and 45 *
  // 1000000 / 100 = 450000 microseconds.
  std::uint64_t frac_us = (stat->start_ticks % hz) * 1'000'000 / hz;
  return (*boot + secs) * 1'000'000 + frac_us;
}

bool pid_is_zombie(std::int64_t pid) {
  auto stat = read_stat(pid);
  // 'X' (and the old 'x') is a process being torn down: no less dead than a zombie.
  return stat && (stat->state == 'Z' || stat->state == 'X' || stat->state == 'x');
}

// On Linux the link text of a program whose file has been removed ends in " (deleted)", so the
// path need not name an existing file.
std::filesystem::path own_executable(std::error_code& ec) { return std::filesystem::read_symlink("/proc/self/exe", ec); }
std::filesystem::path executable_of(std::uint32_t pid, std::error_code& ec) {
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

namespace {

// The words of a cmdline file; a last word without its NUL still counts.
std::vector<std::string> split_words(std::string_view args) {
  std::vector<std::string> out;
  // Each NUL ends a word, so "ls\0-l\0" gives two words and no empty third, while an empty
  // argument between two NULs is kept as an empty word.
  while (!args.empty()) {
    auto z = args.find('\0');
    out.emplace_back(args.substr(0, z));
    if (z == std::string_view::npos) break;
    args.remove_prefix(z + 1);
  }
  return out;
}

std::optional<std::vector<std::string>> words_at(const std::string& path, std::size_t cap) {
  auto args = slurp(path);
  if (!args) return std::nullopt;
  // The cut is made by bytes before splitting, so the last word returned may be shortened.
  if (args->size() > cap) args->resize(cap);
  return split_words(*args);
}

}  // namespace

std::optional<std::vector<std::string>> argv_of(std::int64_t pid, std::size_t cap) {
  if (!valid_pid(pid)) return std::nullopt;
  return words_at(stat_path(pid, "cmdline"), cap);
}

std::vector<std::string> own_argv() { return words_at("/proc/self/cmdline", std::size_t{1} << 20).value_or(std::vector<std::string>{}); }

std::optional<std::string> environ_var(std::int64_t pid, std::string_view name) {
  if (!valid_pid(pid)) return std::nullopt;
  // A process without argument words exposes no trustworthy environment area.
  auto args = slurp(stat_path(pid, "cmdline"));
  if (!args || args->empty()) return std::nullopt;
  auto area = slurp(stat_path(pid, "environ"));
  if (!area) return std::nullopt;
  // The '=' is part of the needle, so a search for PATH does not match an entry that begins with
  // PATHEXT=.
  std::string needle = std::string(name) + "=";
  std::string_view rest(*area);
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    // The view moves on before the entry is examined, so skipping an entry cannot stall the loop.
    // A last entry without its NUL leaves the view empty and ends it.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!text::valid_utf8(entry)) continue;
    if (entry.substr(0, needle.size()) == needle) return std::string(entry.substr(needle.size()));
  }
  return std::nullopt;
}

namespace {

std::optional<ProcessRow> read_row(std::uint32_t pid) {
  auto stat_text = slurp(stat_path(pid, "stat"));
  if (!stat_text) return std::nullopt;  // exited since the listing
  auto stat = parse_stat(*stat_text);
  if (!stat) return std::nullopt;
  // Parent, state and, if needed, the bracketed name come from one read of the stat file, so they
  // agree with each other.
  ProcessRow row{pid, stat->ppid, {}, *stat};
  if (auto args = slurp(stat_path(pid, "cmdline")); args && !args->empty()) {
    // The final NUL goes first so that the joined text has no trailing blank: "sleep\0300\0"
    // becomes "sleep 300". A blank inside an argument can no longer be told from a border between
    // words.
    if (args->back() == '\0') args->pop_back();
    std::replace(args->begin(), args->end(), '\0', ' ');
    row.command = text::utf8_lossy(*args);
  } else {
    // Taking the first '(' and the last ')' keeps a name that holds parentheses whole: "7 (a) b)
    // S" gives "[a) b]".
    auto open = stat_text->find('(');
    auto close = stat_text->rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      const std::string_view name = std::string_view(*stat_text).substr(open + 1, close - open - 1);
      row.command = "[" + text::utf8_lossy(name) + "]";
      row.short_name = comm_string(name);
    }
  }
  return row;
}

}  // namespace

std::string comm_string(std::string_view field) {
  // When there is no NUL, find returns the largest size and the minimum settles on 16. The cut
  // comes before the conversion, so a character split by it is replaced and the result is still
  // valid UTF-8.
  field = field.substr(0, std::min<std::size_t>(field.find('\0'), 16));
  return text::utf8_lossy(field);
}

char census_state(char k) {
  switch (k) {
    case 'R':
      return 'R';
    case 'T':
    case 't':
      return 'T';
    case 'D':
      return 'U';
    case 'Z':
    case 'X':
      return 'Z';
    // Idle kernel threads ('I') and the unset '?' land here too.
    default:
      return 'S';
  }
}

std::optional<std::vector<std::uint32_t>> list_pids() {
  DIR* d = opendir("/proc");
  if (!d) return std::nullopt;
  std::vector<std::uint32_t> pids;
  while (dirent* e = readdir(d)) {
    // /proc also holds entries such as "self" and "meminfo"; they fail to parse as numbers and are
    // passed over.
    auto pid = text::parse_decimal<std::uint32_t>(e->d_name, {.plus = false});
    if (pid && valid_pid(*pid)) pids.push_back(*pid);
  }
  closedir(d);
  return pids;
}

std::uint64_t ticks_to_ns(std::uint64_t ticks, std::uint64_t hz) {
  // Guards the division below. At 100 ticks a second, 250 ticks give 2500000000 ns.
  if (hz == 0) hz = 100;
  // 128 bits: a long-lived process's ticks times 10^9 overflows 64.
  const unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * 1'000'000'000u / hz;
  // Going back to 64 bits would wrap for a huge count, so the result stops at the largest value.
  return ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns);
}

std::uint64_t ticks_to_ns(std::uint64_t ticks) { return ticks_to_ns(ticks, internal::ticks_per_second()); }

std::vector<ProcessRow> process_table() { return process_table(nullptr); }

std::vector<ProcessRow> process_table(std::size_t* unreadable) {
  std::vector<ProcessRow> rows;
  // Cleared before /proc is opened, so the caller never sees a stale count, even when the listing
  // fails and no rows come back.
  if (unreadable) *unreadable = 0;
  DIR* d = opendir("/proc");
  if (!d) return rows;
  while (dirent* e = readdir(d)) {
    auto pid = text::parse_decimal<std::uint32_t>(e->d_name, {.plus = false});
    if (!pid || !valid_pid(*pid)) continue;
    // A process that exited after it was listed counts as unreadable, as does one whose stat line
    // does not parse.
    if (auto row = read_row(*pid))
      rows.push_back(std::move(*row));
    else if (unreadable)
      ++*unreadable;
  }
  closedir(d);
  // readdir promises no order, so the ascending order callers get is made here.
  std::sort(rows.begin(), rows.end(), [](const ProcessRow& a, const ProcessRow& b) { return a.pid < b.pid; });
  return rows;
}

std::optional<std::vector<NamedStat>> stat_table() {
  DIR* d = opendir("/proc");
  if (!d) return std::nullopt;
  std::vector<NamedStat> rows;
  while (dirent* e = readdir(d)) {
    auto pid = text::parse_decimal<std::uint32_t>(e->d_name, {.plus = false});
    if (!pid || !valid_pid(*pid)) continue;
    auto text = slurp(stat_path(*pid, "stat"));
    if (!text) continue;  // exited since the listing
    auto stat = parse_stat(*text);
    auto open = text->find('(');
    auto close = text->rfind(')');
    // The position check must come before the substr below, where close - open - 1 would wrap
    // around if the parentheses were reversed.
    if (!stat || open == std::string::npos || close == std::string::npos || close < open) continue;
    // The name is stored as the kernel's raw bytes, without the UTF-8 conversion that read_row
    // applies, and the rows stay in listing order.
    rows.push_back({*pid, text->substr(open + 1, close - open - 1), *stat});
  }
  closedir(d);
  return rows;
}

namespace {

constexpr std::string_view kCommandHarnesses[] = {"agy", "codex", "gemini", "opencode", "cursor-agent"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool harness_word(std::string_view piece) {
  return std::find(std::begin(kCommandHarnesses), std::end(kCommandHarnesses), piece) != std::end(kCommandHarnesses);
}

}  // namespace

std::optional<std::string> harness_of_command(std::string_view command) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string_view> w;
  // At most two words are collected: the program, and the script when the program is an
  // interpreter, as in "node /usr/bin/codex". Later arguments cannot produce a match.
  for (std::size_t i = 0; i < command.size() && w.size() < 2;) {
    while (i < command.size() && blank(command[i])) ++i;
    std::size_t j = i;
    while (j < command.size() && !blank(command[j])) ++j;
    if (j > i) w.push_back(command.substr(i, j - i));
    i = j;
  }
  if (w.empty()) return std::nullopt;
  // The whole first word is searched, directories included, so "/opt/claude/run" counts. The
  // second word is not searched this way, so "vim claude.md" gives nothing.
  if (ascii_lower(w[0]).find("claude") != std::string::npos) return std::string("claude");
  for (auto word : w) {
    std::string piece = ascii_lower(word);
    // Directories are removed before the dot is looked at, so a dot in a directory name does no
    // harm. In "python3 /opt/tools.codex" the second word becomes "tools.codex", then "codex",
    // which matches; "codex.js" would end as "js" and does not.
    if (auto slash = piece.rfind('/'); slash != std::string::npos) piece = piece.substr(slash + 1);
    if (harness_word(piece)) return piece;
    if (auto dot = piece.rfind('.'); dot != std::string::npos) piece = piece.substr(dot + 1);
    if (harness_word(piece)) return piece;
  }
  return std::nullopt;
}

std::vector<ProcessRow> ancestor_rows(std::uint32_t start, std::size_t max_rows) {
  std::vector<ProcessRow> rows;
  std::uint32_t cur = start;
  // The row limit also ends a walk whose parent links form a loop, since the rows are read one
  // after another while processes come and go.
  while (rows.size() < max_rows && valid_pid(cur)) {
    auto row = read_row(cur);
    if (!row) break;
    std::uint32_t parent = row->ppid;
    rows.push_back(std::move(*row));
    // Pid 1 has parent 0, which ends a full walk: starting at 500 with parent 1 gives the rows 500
    // and 1.
    if (parent == 0 || parent == cur) break;
    cur = parent;
  }
  return rows;
}

namespace {

// Deep enough for any real tree; the bound ends a walk through a table read
// while processes came and went, where parent links can form a loop.
constexpr int kMaxAncestry = 64;

// Needs only pid and ppid from a row, so one walk serves both public overloads. With 10 under 1,
// 20 under 10, 30 under 20 and root 10, row 30 looks at 20, then 10, and matches; row 10 looks at
// 1 and stops. The result is 20 and 30.
template <class Row>
std::vector<std::uint32_t> descendants_of(const std::vector<Row>& rows, std::uint32_t root) {
  std::unordered_map<std::uint32_t, std::uint32_t> parent;
  parent.reserve(rows.size());
  // The map is filled completely before any walk because a child may stand before its parent in
  // the table.
  for (const auto& r : rows) parent[r.pid] = r.ppid;
  std::vector<std::uint32_t> out;
  for (const auto& r : rows) {
    std::uint32_t cur = r.ppid;
    for (int looked = 0; looked < kMaxAncestry; ++looked) {
      // This comparison has to precede the stop at 0 and 1 below; otherwise a root of 1 would
      // never collect anything.
      if (cur == root) {
        out.push_back(r.pid);
        break;
      }
      auto it = parent.find(cur);
      if (it == parent.end() || cur == 0 || cur == 1) break;
      cur = it->second;
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint32_t> descendants(const std::vector<ProcessRow>& rows, std::uint32_t root) {
  return descendants_of(rows, root);
}

std::vector<std::uint32_t> descendants(const std::vector<ProcRow>& rows, std::uint32_t root) {
  return descendants_of(rows, root);
}

}  // namespace jiv::census
