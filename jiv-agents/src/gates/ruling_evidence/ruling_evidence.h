#pragma once
// Whether a ruling that asserts facts about code carries the reads that measure
// them, and whether the decisions it cites exist. A claim is a file citation (a
// path, a colon and a line) or a count of code ("no callers", "3 call sites"); a
// ruling with claims and no read is refused as unmeasured, and a ruling's own
// reads must run and must not all come back empty. A cited file must be one
// the repository tracks, with the cited line in it, and a cited decision id one
// this machine's decision store knows.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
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
using ShellRunner =
    std::function<Result<ShellOutput, std::string>(std::string_view command, const std::filesystem::path& dir)>;

/// Why a note or ruling was refused: "citation" (a citation failed) or
/// "unmeasured" (a claim no read that ran backs), with the message shown to its author.
struct GateRefusal {
  std::string kind;
  std::string text;
  std::string message() const { return text; }
};

/// Runs a text's read commands in `root`, in order, into read rows (cmd, exit,
/// out_head, ts, head_sha); refused ("unmeasured") past five reads, when one
/// does not run, or when every reading is a zero.
Result<std::vector<json_text::Json>, GateRefusal> run_reads(const std::vector<std::string>& reads,
                                                            const std::filesystem::path& root,
                                                            const ShellRunner& runner);

/// The claims about code in a text, citations first, then negative counts,
/// then counts, each text once.
std::vector<std::string> find_code_claims(std::string_view text);

/// The failures of a text's file citations against the files tracked under
/// `root` (git's list, else a walk of at most 1000 entries); git runs only when
/// the text cites a file.
std::vector<std::string> check_citations(std::string_view text, const std::filesystem::path& root);

/// How a walk of the files under a root ended.
enum class Walk { done, exhausted, failed };

/// Appends the root-relative paths of the files under `dir` to `out`, every
/// entry taking one from `budget`; nested repositories, ".git" and "target"
/// are not entered.
Walk walk_files(const std::filesystem::path& root, const std::filesystem::path& dir, std::vector<std::string>& out,
                std::size_t& budget);

/// The decision ids (lower-case) this machine's decision store knows (the
/// graph's decisions and the decisions journal), or why it cannot be read.
Result<std::vector<std::string>, std::string> known_decision_ids();

/// Whether a text cites a decision id ("d-" and eight hex digits, a word of its own).
bool cites_decision_id(std::string_view text);

/// The decision ids a text cites that `known` lacks, each once, in order of first appearance.
std::vector<std::string> unknown_decision_ids(std::string_view text, const std::vector<std::string>& known);

/// The failure text of one cited id no ruling carries.
std::string unknown_decision_text(std::string_view id);

/// The failures of a text's cited ids that `known` lacks.
std::vector<std::string> check_decision_citations_against(std::string_view text, const std::vector<std::string>& known);

/// The one failure of a citation check whose decision store could not be read.
std::string unreadable_store_text(std::string_view error);

/// The failures of a text's decision-id citations against the known ids; the
/// store is read only when the text cites an id.
std::vector<std::string> check_decision_citations(std::string_view text);

/// A note that passed: the rows of its reads when they ran, and the claims no
/// read measured when it carried none.
struct NotePass {
  std::optional<std::vector<json_text::Json>> rows;
  std::optional<std::vector<std::string>> claims;
};

/// Passes a note (its unmeasured claims listed), or refuses it for a citation
/// that fails or reads that do not measure.
Result<NotePass, GateRefusal> note_evidence(std::string_view text, const std::vector<std::string>& reads,
                                            const std::filesystem::path& root, const ShellRunner& runner);

/// The answer of a refusal: ok false, kind, message.
json_text::Json gate_answer(const GateRefusal& refusal);

/// The answer of a note lane: the refusal, or ok, rows and claims (null when none).
json_text::Json gate_answer(const Result<NotePass, GateRefusal>& lane);

/// The answer of a ruling lane: the refusal, or ok and rows (null when no read ran).
json_text::Json gate_answer(const Result<std::vector<json_text::Json>, GateRefusal>& lane);

/// The evidence-gate door: one JSON request on stdin (lane, text, reads, root,
/// timeout), one JSON answer on stdout with status 0; 2 with one stderr line
/// for arguments, unreadable input, a bad request or an unknown lane.
int run_evidence_gate(std::span<const std::string> args);

/// Passes a ruling with the rows of its reads (none without claims or reads), or refuses it.
Result<std::vector<json_text::Json>, GateRefusal> check_ruling_evidence(std::string_view ruling,
                                                                        const std::vector<std::string>& reads,
                                                                        const std::filesystem::path& root,
                                                                        const ShellRunner& runner);

}  // namespace jiv::evidence
