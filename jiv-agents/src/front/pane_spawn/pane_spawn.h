#pragma once
// A pane spawn served inside jiv when no front end is installed: the harness's
// interactive command line from the packaged contract, placed in a mux session
// as a worker pane, its registry row bound to that pane before the seed prompt
// is typed into it, and the receipt the mux launcher reads.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::front::pane_spawn {

using json_text::Json;

/// The words of `jiv agents spawn` that only a pane spawn reads, taken out of the
/// rest: the mux session, and the prompt file (`-` is standard input) turned
/// into `--message` so the composition and the request see the seed.
struct PaneWords {
  std::vector<std::string> words;          ///< what remains, with `--message` for a prompt file
  std::optional<std::string> mux_session;  ///< `--mux-session S`
  std::optional<std::string> minted_name;  ///< the name given to a launch that named none
};

/// Reads a prompt file; `-` names standard input.
using ReadPrompt = std::function<Result<std::string, std::string>(const std::string& path)>;

/// Takes `--mux-session` and `--prompt-file` (both also as `--flag=value`) out of
/// the words before a fence ("--" or "--argv"); a prompt file beside a message
/// or a second prompt file is refused, as is a flag with no value. A launch in
/// that form (the mux launcher's) that names no agent is given a minted name.
Result<PaneWords, std::string> take_pane_words(std::span<const std::string> words, const ReadPrompt& read);

/// True when the words name no agent (no positional before a fence and no `--name`).
bool lacks_name(std::span<const std::string> words);

/// A name for a pane agent spawned without one: the harness, the first words of
/// the prompt, and four random hex digits (a registry name of at most 64 bytes).
std::string mint_name(const std::string& harness, const std::optional<std::string>& prompt);

/// The mux session a pane spawn goes to: the flag, else the calling pane's
/// server (`JIV_SERVER`, else `JIV_SESSION`), else "main".
std::string choose_session(const std::optional<std::string>& flag, const std::optional<std::string>& env_server);

/// What the harness is started with in its pane.
struct HarnessLine {
  std::vector<std::string> argv;
  std::optional<std::string> session_id;  ///< the id the command line hands the harness, when its form takes one
};

/// The command line of the harness's interactive create form in the packaged
/// contract, with a session id filled when the form takes one, the composed
/// model, effort and permission mode added as that harness spells them, and the
/// lane's pre-command composed last. A harness with no terminal form is refused.
Result<HarnessLine, std::string> harness_line(const std::string& harness, const std::string& session_id,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::string>& effort,
                                              const std::optional<std::string>& permission_mode);

/// Records one mail line on the bus.
using RecordMail = std::function<Result<void, std::string>(const Json& line)>;

/// The seed as it is typed: a prompt already in a mail form as it is; else a
/// message from the spawn's sender (`--from-name`, else the system's spawn arm)
/// to the new agent, recorded through `record` and framed under its header, so
/// that mail's payload rules take it as the mail it is.
Result<std::string, std::string> seed_body(const std::optional<std::string>& from_name, const std::string& name,
                                           const std::string& prompt, const RecordMail& record);

/// The receipt line: name, short id, pane id and the seed's outcome ("submitted",
/// the delivery's failure word, or null when there was no seed).
std::string receipt_line(const std::string& name, const std::string& short_id, uint64_t pane_id,
                         const std::optional<std::string>& seed);

/// The programs the road runs as children.
struct Programs {
  std::string jiv;         ///< this program, for the mux verbs
  std::string jiv_agents;  ///< for the seed's delivery
};

/// Runs the pane spawn of a composed request's params; returns the exit code.
/// Every refusal is one line on stderr and leaves no row, pane or claim behind.
int run(const Json& params, const std::optional<std::string>& mux_session, const Programs& programs);

}  // namespace jiv::front::pane_spawn
