#pragma once
// The argument list of `resume`: one agent name, the flags of a plain re-entry,
// and the conversion flags that send the words to the daemon's convert door.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::resume_args {

/// One parsed `resume` command line.
struct ResumeArgs {
  std::string name;
  std::optional<std::string> message;
  std::optional<std::string> cwd;
  std::optional<std::string> account;
  std::optional<std::string> substrate;
  std::optional<std::string> from_name;
  bool print_command = false;
  bool message_already_queued = false;
  bool cross_project = false;
  bool dry_run = false;
  bool allow_new_id = false;
};

/// The record, or the exit code of a refusal already printed on stderr.
using Parsed = std::variant<ResumeArgs, int>;

/// Parses the words after the verb; a refusal prints its lines and gives 2.
Parsed parse_resume_args(std::span<const std::string> words);

/// The parse, then a replacement directory that must exist (else 13).
Parsed parse_and_validate(std::span<const std::string> words);

/// True when a word names a substrate (`--substrate` or `--substrate=...`); no parse.
bool requests_conversion(std::span<const std::string> words);

/// The record of a conversion (`--substrate thread`), or the message the convert
/// door answers with.
std::variant<ResumeArgs, std::string> parse_conversion_args(std::span<const std::string> words);

/// The words of a plain re-entry for a conversion request whose row has neither
/// pane nor thread, or nothing when the convert door is to decide.
std::optional<std::vector<std::string>> reentry_argv_for_unpaned_conversion(std::span<const std::string> words,
                                                                            const paths::AgentsHome& home);

}  // namespace jiv::resume_args
