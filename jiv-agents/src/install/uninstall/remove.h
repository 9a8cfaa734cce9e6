#pragma once
// The `uninstall` verb: the listing, the confirmations, the removal of each found
// item with one line of outcome, the optional purge of the state directory, and
// the report of what is still present, whose exit status says whether the
// machine is clean.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "install/uninstall/discover.h"

namespace jiv::uninstall {

/// The verb's three flags.
struct Opts {
  bool yes = false, dry_run = false, purge = false;
};

/// How long a stopped daemon is waited for: `probes` polls, `pause` apart.
struct DaemonWait {
  int probes = 50;
  std::chrono::milliseconds pause{100};
};

/// Runs the verb; the process's exit code.
int run_uninstall(const Opts& opts);

/// Prints `prompt`, reads one line from stdin and gives it trimmed (empty at end of input).
std::string ask(const std::string& prompt);

/// Whether an answer to the removal prompt confirms it ("y", "Y" or "yes").
bool confirms(std::string_view answer);

/// Performs one item's action: its success or failure message.
Result<std::string, std::string> perform(const Action& a, const DaemonWait& wait = {});

/// The lines of what is still present of the product.
std::vector<std::string> leftovers();

}  // namespace jiv::uninstall
