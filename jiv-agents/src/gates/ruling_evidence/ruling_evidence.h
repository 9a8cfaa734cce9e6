#pragma once
// Whether a ruling that asserts facts about code carries the reads that measure
// them, and whether the decisions it cites exist. A claim is a file citation (a
// path, a colon and a line) or a count of code ("no callers", "3 call sites"); a
// ruling with claims and no read is refused as unmeasured, and a ruling's own
// reads must run and must not all come back empty. A cited file must be one
// the repository tracks, with the cited line in it, and a cited decision id one
// this machine's decision store knows.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::evidence {

/// What a read printed on standard output and the code it exited with (-1 for a signal).
struct ShellOutput {
  std::string out;
  int exit = 0;
  double elapsed_secs = 0;
};

/// Runs `sh -c command` in `dir`, killed after `limit_secs` whole seconds:
/// "timeout" then, "os error {}" when it cannot start. Output that is not
/// UTF-8 reads as empty; standard error is dropped.
Result<ShellOutput, std::string> shell_run(std::string_view command, const std::filesystem::path& dir,
                                           unsigned limit_secs);

/// Runs one read command in a directory.
using ShellRunner = std::function<Result<ShellOutput, std::string>(std::string_view command,
                                                                   const std::filesystem::path& dir)>;

/// Why a ruling was refused: "citation", "unmeasured" or "reads", with the message shown to its author.
struct GateRefusal {
  std::string kind;
  std::string text;
  std::string message() const { return text; }
};

/// The claims about code in a text, citations first, then negative counts,
/// then counts, each text once.
std::vector<std::string> find_code_claims(std::string_view text);

/// The failures of a text's file citations against the files tracked under
/// `root` (git's list, else a walk of at most 1000 entries); git runs only when
/// the text cites a file.
std::vector<std::string> check_citations(std::string_view text, const std::filesystem::path& root);

/// The decision ids (lower-case) this machine's decision store knows, or why it cannot be read.
Result<std::vector<std::string>, std::string> known_decision_ids();

/// Whether a text cites a decision id ("d-" and eight hex digits, a word of its own).
bool cites_decision_id(std::string_view text);

/// The decision ids a text cites that `known` lacks, each once, in order of first appearance.
std::vector<std::string> unknown_decision_ids(std::string_view text, const std::vector<std::string>& known);

/// The failure text of one cited id no ruling carries.
std::string unknown_decision_text(std::string_view id);

/// The failures of a text's decision-id citations against the known ids; the
/// store is read only when the text cites an id.
std::vector<std::string> check_decision_citations(std::string_view text);

/// Passes a ruling with the rows of its reads (none without claims), or refuses it.
Result<std::vector<json_text::Json>, GateRefusal> check_ruling_evidence(std::string_view ruling,
                                                                        const std::vector<std::string>& reads,
                                                                        const std::filesystem::path& root,
                                                                        const ShellRunner& runner);

}  // namespace jiv::evidence
