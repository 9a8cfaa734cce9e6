#pragma once
// Running the selected producers of a group, all at once, each on its own
// thread and within its time-out, and the bounded wait for a child program
// that the harness-native observer shares.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "session/context_hooks/config.h"

namespace jiv::context_hooks {

/// What one producer run gave.
struct ProducerOut {
  std::string status = "unreadable";  ///< "observed" when it ran and answered
  std::string text;                   ///< the context text; empty unless observed
  std::string system_message;         ///< the message for the user; empty unless observed
  std::optional<std::string> error;   ///< why it is unreadable; absent when observed
};

/// What a bounded wait left.
struct BoundedOutcome {
  std::string out;  ///< standard output (at most bounded_cmd::kKeepCap bytes)
  std::string err;  ///< standard error, when it was piped
  /// The exit status, or 128 plus the signal that ended the child, or 1 for any
  /// other ending; absent after a time-out.
  std::optional<int> code;
  bool timed_out = false;
  bool out_capped = false;  ///< standard output passed the keep cap
};

/// A time-out that a clock deadline can hold: at most a day, so an operator's
/// huge figure never overflows one.
std::chrono::nanoseconds bounded_timeout(std::chrono::duration<double> timeout);

/// Starts `cmd` in a process group of its own and waits for it up to `timeout`,
/// feeding `input` when given; the whole group is killed at the time-out. The
/// error is a start that failed.
Result<BoundedOutcome, bounded_cmd::Error> wait_bounded(bounded_cmd::Command cmd, std::optional<std::string_view> input,
                                                        std::chrono::duration<double> timeout);

/// Runs one producer with the payload on its standard input and JIV_SESSION_ROLE
/// set; every fault is an unreadable result, never an error.
ProducerOut run_producer(const Producer& producer, std::string_view payload, std::chrono::duration<double> timeout,
                         const std::filesystem::path& plugin_root, std::string_view role_word);

/// The slot a producer's thread fills once and the run takes after the join.
struct ResultSlot {
  std::mutex mutex;
  std::optional<ProducerOut> value;
};

}  // namespace jiv::context_hooks
