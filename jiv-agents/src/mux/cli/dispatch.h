#pragma once
// The scriptable pane verbs' client side: one parsed pane command becomes one
// control verb, one round trip and one rendered reply. Sends are wrapped in the
// mail envelope by a renderer child unless raw, raw ones are capped, and every
// send that is more than control keys leaves its audit row.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "mux/cli/pane_args.h"

namespace jiv::mux_agents::review_invocation {
struct ReviewCommand;
}

namespace jiv::mux_cli {

/// The most a raw send may type: more is prose, which belongs in an envelope.
inline constexpr std::size_t kRawPayloadCap = 8192;

/// How long the envelope renderer may take before the send is refused.
inline constexpr std::chrono::seconds kRendererDeadline{45};

/// Sends `cmd` to the server `session` at `socket` and prints the reply; the exit code.
int dispatch(const std::string& session, const std::filesystem::path& socket, bool json, PaneCmd cmd);

/// The envelope the renderer child wraps `payload` in, or the refusal (without
/// the "jiv mux pane send: " prefix).
Result<std::string, std::string> prepare_pane_bytes(std::string_view session, uint64_t pane,
                                                    const std::optional<std::string>& style_exception,
                                                    std::string_view payload,
                                                    std::chrono::milliseconds deadline = kRendererDeadline);

/// Why one exchange of a submit failed: a refusal keeps its server code when it
/// is one a caller acts on (14 identity mismatch, 16 do-not-disturb); no reply
/// means the bytes may have been typed.
struct SubmitError {
  enum class Kind { failed, refused, no_reply } kind = Kind::failed;
  uint64_t code = 0;
  std::string text;
  const std::string& message() const { return text; }
};

/// Types `bytes` into `pane` (guarded by its idle test when asked, pinned to the
/// expected identity when one is given), one exchange.
Result<void, SubmitError> send_pane_bytes(const std::filesystem::path& socket, std::string_view session, uint64_t pane,
                                          std::string_view bytes, bool guarded,
                                          const std::optional<std::string>& expected);

/// The pane's visible screen as text, one exchange.
Result<std::string, SubmitError> pane_text(const std::filesystem::path& socket, std::string_view session, uint64_t pane);

/// Types `bytes`, presses Enter and watches the screen change; the exit code
/// (0 submitted, 22 delivered but unconfirmed, 23/25 refused, 20 no reply, 1 failed).
int submit_pane(const std::filesystem::path& socket, std::string_view session, uint64_t pane, std::string_view bytes,
                bool guarded, const std::optional<std::string>& expected_identity, bool json);

/// Puts the review command a raw send typed on record once the send has its
/// exit code: whether a submit was asked, and the receipt that code gives it.
void record_review(std::string_view session, const mux_agents::review_invocation::ReviewCommand& review, bool submit,
                   int code);

/// The working directory a run is started in: an absolute one as given, a
/// relative one under `current`, else `current` itself; as given (or empty)
/// when the current directory is unknown.
std::string run_cwd(const std::optional<std::string>& cwd, const std::optional<std::filesystem::path>& current);

}  // namespace jiv::mux_cli
