#pragma once
// Whether every installed component runs the revision an update meant to
// deliver: the `component-verdict` verb that `jiv doctor update` reads.

#include <chrono>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::component_update {

/// The verb's parsed command line.
struct ProbeArgs {
  std::string bindir;
  std::string expected;
  std::optional<std::string> agents_dir;
  std::optional<std::string> mux_dir;
  std::optional<std::string> python_expected;
  std::optional<std::string> python_rev;  ///< "-" reads as not given
  std::optional<std::string> python_error;
  std::optional<std::string> python_evidence;
  bool attempted = false;
  bool include_mux = false;
};

/// The parsed arguments, or the usage error text.
struct Parsed {
  std::optional<ProbeArgs> args;
  std::string error;
};
Parsed parse_args(std::span<const std::string> words);

/// What is known about one component before it is classified.
struct ComponentProbe {
  std::string component;
  std::optional<std::string> expected_override;
  std::optional<std::string> executable;
  std::optional<std::string> observed;
  std::optional<std::string> probe_error;
  std::optional<std::string> evidence;
  std::optional<std::string> repaired_after;
  bool attempted = false;
  bool newer_descendant = false;
};

struct VerdictRequest {
  std::string expected;
  std::vector<ComponentProbe> probes;
  std::optional<std::string> agents_dir;
  std::optional<std::string> mux_dir;
};

enum class Status { fresh, updated, stale, missing, failed, unknown };

/// "fresh", "updated", "stale", "missing", "failed" or "unknown".
std::string status_word(Status s);

struct ComponentVerdict {
  std::string component;
  Status status = Status::unknown;
  std::string expected_rev;
  std::optional<std::string> observed_rev;
  std::optional<std::string> executable;
  std::optional<std::string> repair;
  std::optional<std::string> detail;
  std::optional<std::string> line;

  json_text::Json to_json() const;
};

struct VerdictReport {
  std::vector<ComponentVerdict> components;
  /// At least one verdict, and every one fresh or updated.
  bool converged() const;
  json_text::Json to_json() const;
};

/// The verdict of one probe under the request.
ComponentVerdict classify(const ComponentProbe& probe, const VerdictRequest& request);

/// "component {name}: {status} ({observed part}, expected {rev})[; {detail}][; repair: {repair}]".
std::string render_line(const ComponentVerdict& v);

/// The text unchanged when it is non-empty and made only of ASCII letters, digits
/// and / . _ -; otherwise single-quoted with each inner quote written '\''.
std::string shell_quote(std::string_view text);

/// Whether `observed` descends from `expected` in the checkout at `dir`, as
/// `git merge-base --is-ancestor` answers; none when git cannot tell.
std::optional<bool> is_newer_descendant(const std::string& dir, const std::string& expected,
                                        const std::string& observed);

/// The probes of the installed programs in `args.bindir`, each bounded by `timeout`.
std::vector<ComponentProbe> build_probes(const ProbeArgs& args, std::chrono::milliseconds timeout);

/// Sets the newer-descendant flag of each probe git accepts, asking once per pair.
void mark_newer_descendants(std::vector<ComponentProbe>& probes, const ProbeArgs& args);

/// The time-out of one program's probe.
inline constexpr std::chrono::milliseconds kProbeTimeout = std::chrono::seconds(20);

/// The verb over `words` (after the verb word): 0 with the answer printed, 2 for usage.
int run_component_verdict(std::span<const std::string> words, std::ostream& out, std::ostream& err,
                          std::chrono::milliseconds timeout = kProbeTimeout);
int run_component_verdict(std::span<const std::string> words);

}  // namespace jiv::component_update
