#pragma once
// What every stand-in program shares: where it logs what it was asked, how it
// reads its knobs, and where it keeps state between calls. A test points a
// stand-in at a directory with JIV_FAKE_DIR; the stand-in appends one JSON line
// per call to <dir>/calls.jsonl (argv, cwd, the environment keys the test asked
// for with JIV_FAKE_LOG_ENV, and stdin when it read any), so a test can assert
// on what was sent as well as on what came back.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::fakes {

/// The exit status of a stand-in asked to log or keep state with no directory named.
inline constexpr int kNoFakeDirExit = 70;

/// The directory the test named for the stand-in's logs, knobs and state
/// (JIV_FAKE_DIR, else JIV_TEST_FAKE_DIR), or nothing. JIV_TEST_FAKE_LOG_ENV
/// stands in for JIV_FAKE_LOG_ENV the same way.
std::optional<std::filesystem::path> named_fake_dir();

/// named_fake_dir(); with none named, the stand-in says so on stderr and exits
/// kNoFakeDirExit: it never writes where no test asked it to.
std::filesystem::path fake_dir();

/// A knob: the environment variable `name`, else the file <fake_dir>/knobs/<name>
/// (trimmed), else nothing (as with no directory named). Files let a test change a
/// knob for a process that is already running (a supervisor, a server).
std::optional<std::string> knob(const std::string& name);

/// A knob read as a whole number of milliseconds; `fallback` when unset or unreadable.
long knob_ms(const std::string& name, long fallback);

/// Appends the call record to <fake_dir>/calls.jsonl in one O_APPEND write; with no
/// directory named, refuses as fake_dir() does.
/// `program` names the stand-in; `stdin_text` is what it read from stdin, if anything.
void log_call(const std::string& program, const std::vector<std::string>& argv,
              const std::optional<std::string>& stdin_text = std::nullopt);

/// Reads the whole of stdin.
std::string read_stdin();

/// Sleeps for `ms` milliseconds (a "slow" knob).
void sleep_ms(long ms);

/// Applies the failure knobs every stand-in honours, named <PREFIX>_DELAY_MS
/// (sleep first), <PREFIX>_CRASH (abort: a crash), <PREFIX>_EXIT (exit with
/// that status after printing <PREFIX>_STDOUT / <PREFIX>_STDERR if set) and
/// <PREFIX>_GARBAGE (print that text instead of a real answer, exit 0).
/// Returns the exit status when a knob ended the call, nothing otherwise.
std::optional<int> apply_failure_knobs(const std::string& prefix);

}  // namespace jiv::fakes
