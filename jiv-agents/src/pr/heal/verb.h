#pragma once
// The `pr-heal` verb: its modes (playbook, status, detached launch, the apply
// pass over one or several roots, the read-only sweep, one pull request) and
// the detached background pass that only one launcher starts at a time.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "pr/heal/args.h"

namespace jiv::heal {

/// The verb: the words after "pr-heal"; the exit status.
int run_heal(std::span<const std::string> words, Io io);
int run_heal(std::span<const std::string> words);

/// The read-only sweep: every open pull request reported; the folded status.
int run_all(const Args& a, Io io);

/// One root's share of the time left: `left` divided by the roots not yet
/// handled, this one included, truncated.
std::chrono::nanoseconds root_share(std::chrono::nanoseconds left, std::size_t roots_left);

/// The apply pass over every root in order, sharing one time budget.
int run_roots_apply(const Args& a, bool dry_run, Io io);

/// Starts `argv` in a new session with its standard streams on the null device;
/// the child's pid, without waiting for it.
Result<int, std::string> spawn_detached(const std::vector<std::string>& argv);

/// The detached child's arguments: the verb's words without any "--detach".
std::vector<std::string> detached_child_args(std::span<const std::string> words);

/// The --detach launch: refused while dispatch is paused or a live heal pass is
/// recorded; otherwise `exe` started as "{exe} pr-heal {words without --detach}"
/// and its pid file written. Every outcome is an arm row; the status is 0.
int run_detached(const Args& a, std::span<const std::string> words, const std::string& exe, Io io);

}  // namespace jiv::heal
