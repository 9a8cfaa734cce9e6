#pragma once
// The catalogue of setup steps, the options of one run and which steps it walks.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::setup_run {

/// Where a step's effect lives.
enum class StepLayer { global, project, contributor };

/// How a step treats the user: it may change something (confirmed first), only
/// reports, or checks what only a person can finish.
enum class StepKind { act, report, human };

/// The fixed text name of a layer: "global", "project" or "contributor".
std::string_view layer_name(StepLayer layer);

/// The fixed text name of a kind: "act", "report" or "human".
std::string_view kind_name(StepKind kind);

/// One catalogue entry; immutable static data.
struct Step {
  std::string_view id;        ///< kebab-case, unique; the step's name in options, prompts and reports
  std::string_view question;  ///< the one line `--list` shows
  std::string_view effect;    ///< what doing the step means
  StepLayer layer;
  StepKind kind;
};

/// The command line that installs the toolchain manager; setup only prints it.
extern const std::string_view kToolchainInstaller;

/// The twelve steps, in the order of every listing, selection and run.
const std::array<Step, 12>& catalogue();

/// Which layers a run covers.
enum class SetupScope { global, project, both };

/// The parsed options of one invocation.
struct Opts {
  std::vector<std::string> only;  ///< step ids; empty means no restriction
  bool yes = false;
  bool once = false;
  bool list = false;
  bool json = false;
  SetupScope scope = SetupScope::both;
};

/// The usage text every unknown flag names.
extern const std::string_view kUsage;

/// The words after "config setup run" when `args` (the program name left out)
/// starts with them and every word is valid UTF-8; nothing otherwise.
std::optional<std::vector<std::string>> classify(const std::vector<std::string>& args);

/// The options of `args`, or the one message of the first fault.
Result<Opts, std::string> parse_opts(const std::vector<std::string>& args);

/// The catalogue steps the run walks, in catalogue order, or the message naming
/// the first `--only` id the scope does not select.
Result<std::vector<const Step*>, std::string> select_steps(const Opts& opts, const std::filesystem::path& repo_root);

/// The whole catalogue as `--list` prints it: aligned columns, or a pretty JSON array.
std::string list_text(bool json);

/// Writes `list_text(json)` to standard output.
void print_list(bool json);

}  // namespace jiv::setup_run
