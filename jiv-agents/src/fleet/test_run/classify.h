#pragma once
// Which test runs load the machine with a whole suite, the lanes their waiters
// queue in, and the one-line events a run reports on stderr.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::test_run {

/// One waiter lane: lower indexes go first.
struct Lane {
  int index;
  std::string_view label;      ///< the name reports use
  std::string_view queue_dir;  ///< the name of its queue directory under a claim
};

/// The five lanes in index order: priority, repair, prepush, normal (queue "queue"), full.
const std::vector<Lane>& lanes();

/// The lanes a waiter in `lane` yields to: every lane with a lower index.
std::vector<int> yields_to(int lane);

/// True when the argv is a cargo test run that selects the whole suite: no test
/// name filter and no target-kind selection, before or after the harness "--".
bool cargo_test_selects_whole_suite(const std::vector<std::string>& argv);

/// True when the argv selects a whole suite: a bare cargo test, pytest on a
/// directory or with no selection, a plain python script, or any other program.
/// Relative pytest selections are looked up from the current directory.
bool selects_whole_suite(const std::vector<std::string>& argv);

/// True for a program cargo built as a test binary: a path component "deps", or
/// "rustdoctest" anywhere in the text.
bool is_test_program(std::string_view program);

/// True inside the child of a whole-suite run (JIV_TEST_FULL is exactly "1").
bool full_suite_lane();

/// The suite claim's lease for a run with `timeout_secs`: the budget in ms, kept
/// between one minute and one day.
std::int64_t suite_claim_ttl_ms(std::uint64_t timeout_secs);

/// The run slot keys "test:cargo-run:0" up to "test:cargo-run:{n-1}".
std::vector<std::string> cargo_slot_keys(std::uint32_t n);

/// How many compile slots agents may use, 0 to 3: a readable `override_text`
/// (a decimal count, an optional leading "+", capped at 3), else by the one-minute
/// load (3 under 30, 2 to 60, 1 to 150, 0 above), else 1.
std::uint32_t build_slot_cap(std::optional<std::string_view> override_text, std::optional<double> load_1m);
/// The same, with the override of the operator switch JIV_TEST_BUILD_SLOTS.
std::uint32_t build_slot_cap(std::optional<double> load_1m);

/// The last SIGINT or SIGTERM a run received; 0 for none.
extern std::atomic<std::int32_t> RECEIVED_SIGNAL;

/// The signal handler: records the signal and does nothing else.
extern "C" void record_signal(int sig);

using Fields = std::vector<std::pair<std::string, std::string>>;

/// The event line "test_run: {type} run={run} ts={unix secs}" and " key=value" per
/// field, unquoted; a line break inside a value is written as a blank so that one
/// event stays one line.
std::string event_line(std::string_view run_id, std::string_view type, const Fields& fields, std::int64_t unix_secs);

/// Writes the event line for now on stderr, ignoring write errors.
void emit(std::string_view run_id, std::string_view type, const Fields& fields);

}  // namespace jiv::test_run
