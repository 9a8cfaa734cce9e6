#pragma once
// The process census: what the kernel says about the processes of this machine.
// Every read of /proc/<pid>/stat goes through here, so that every start time the
// system records or compares rests on one reading of the same clock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::census {

/// The fields of one /proc/<pid>/stat line the system uses.
struct StatLine {
  char state = '?';               ///< 'R', 'S', 'Z' ...
  std::uint32_t ppid = 0;         ///< parent process id
  std::int32_t pgrp = 0;          ///< process group id
  std::int32_t tty_pgrp = -1;     ///< the foreground process group of its terminal; -1 without one
  std::uint64_t start_ticks = 0;  ///< start time in clock ticks after boot
  std::uint64_t cpu_ticks = 0;    ///< user plus system time, in clock ticks
  std::uint64_t rss_pages = 0;    ///< resident set, in pages (0 when the line stops short of it)
};

/// Parses the text of a stat file; nothing when it is not one.
std::optional<StatLine> parse_stat(std::string_view text);

/// The program this process runs, as the kernel names it (/proc/self/exe): the
/// one place that asks. `ec` is set, and the path empty, when it cannot be read.
std::filesystem::path own_executable(std::error_code& ec);
/// The program another process runs (/proc/<pid>/exe), as `own_executable`
/// reads it for this one; empty, with `ec` set, when it cannot be read.
std::filesystem::path executable_of(std::uint32_t pid, std::error_code& ec);

/// The argument words a process was started with (/proc/<pid>/cmdline, split at
/// its NUL bytes), up to `cap` bytes of them, the program word first; nothing
/// for a pid outside 1 .. 2^31-1, a process that is gone or one whose words
/// cannot be read. A process without words (a kernel thread) has none.
std::optional<std::vector<std::string>> argv_of(std::int64_t pid, std::size_t cap = 1 << 20);

/// `argv_of` this process, read through /proc/self even where no pid would do.
std::vector<std::string> own_argv();

/// The stat line of a process; nothing for a pid outside 1 .. 2^31-1 or a process that is gone.
std::optional<StatLine> read_stat(std::int64_t pid);

/// The kernel's boot time in seconds since the Unix epoch (`btime` of
/// /proc/stat), asked once per process; nothing when it cannot be read.
std::optional<std::uint64_t> boot_time_secs();

/// Start time of a live process in microseconds since the Unix epoch (boot time
/// plus its start ticks), or nothing when it cannot be read.
std::optional<std::uint64_t> start_time_micros(std::int64_t pid);

/// True when the process exists only as a zombie (exited, not yet reaped); false
/// otherwise, also when it cannot be read.
bool pid_is_zombie(std::int64_t pid);

/// One process of the machine.
struct ProcessRow {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string command;  ///< arguments joined by blanks; "[name]" for a process without any
  StatLine stat{};      ///< the stat line the row was read from
  /// The kernel's short name (`comm_string`) when the arguments could not be
  /// read; empty when they were.
  std::string short_name{};
};

/// The kernel's short name of a process from its name field: the bytes up to the
/// first NUL, at most 16, as UTF-8 with invalid bytes replaced.
std::string comm_string(std::string_view field);

/// The census's run state of a kernel state letter: R running, T and t stopped,
/// D uninterruptible (U), Z and X gone (Z), every other letter sleeping (S).
char census_state(char kernel_state);

/// The value of `name` in the environment the process was started with (the kernel's
/// copy), the first occurrence winning; nothing when the process has no argument
/// words, the variable is not there or the area cannot be read. Entries that are not
/// UTF-8 are passed over.
std::optional<std::string> environ_var(std::int64_t pid, std::string_view name);

/// The ids of every process /proc lists, in the order it lists them; nothing
/// when /proc cannot be listed.
std::optional<std::vector<std::uint32_t>> list_pids();

/// Clock ticks (the unit of `StatLine::cpu_ticks`) in nanoseconds, saturating.
std::uint64_t ticks_to_ns(std::uint64_t ticks);
/// The same for `hz` ticks a second (none counts as 100).
std::uint64_t ticks_to_ns(std::uint64_t ticks, std::uint64_t hz);

/// Every process that could be read, in ascending pid order; empty when /proc cannot be listed.
std::vector<ProcessRow> process_table();
/// The same, counting the listed processes whose rows could not be read.
std::vector<ProcessRow> process_table(std::size_t* unreadable);

/// One process as its stat line names it: the kernel's command name (the file
/// name the program was started by, cut to 15 bytes) with the stat fields.
struct NamedStat {
  std::uint32_t pid = 0;
  std::string name;
  StatLine stat{};
};

/// Every process whose stat line could be read, reading nothing else (the counts
/// that walk the whole machine); nothing when /proc cannot be listed.
std::optional<std::vector<NamedStat>> stat_table();

/// One process as the process-table report shows it.
struct ProcRow {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  char state = '?';
  std::uint64_t elapsed_secs = 0;
  double cpu_percent = 0;  ///< processor time over the process's lifetime
  std::uint64_t rss_kib = 0;
  std::string command{};
};

/// The pids of the rows that descend from `root`, in table order, the root
/// itself left out: a row's chain of parents (the later row winning a repeated
/// pid) is followed from its parent, at most 64 pids, until it meets the root;
/// it ends without a match at a pid the table lacks, at 0 or 1 (once compared
/// with the root, so root 1 gathers every adopted tree) and at the bound.
std::vector<std::uint32_t> descendants(const std::vector<ProcessRow>& rows, std::uint32_t root);
/// The same over the process-table report's rows.
std::vector<std::uint32_t> descendants(const std::vector<ProcRow>& rows, std::uint32_t root);

/// The harness a command line runs: "claude" when its first word contains it, else
/// the first or second word (last path part, or its last dotted part) when it is a
/// harness word ("agy", "codex", "gemini", "opencode", "cursor-agent").
std::optional<std::string> harness_of_command(std::string_view command);

/// The process `start` and its ancestors, nearest first, at most `max_rows`: what a
/// walk up the parent links needs, without reading every other process.
std::vector<ProcessRow> ancestor_rows(std::uint32_t start, std::size_t max_rows);

}  // namespace jiv::census
