#pragma once
// Carries out one key event in the attached client: it changes the view, sends
// one message to the server, or starts one of the client's own operations, and
// says whether the rest of the batch goes on.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "mux/input/keys.h"
#include "mux/wire/messages.h"

namespace jiv::client {

class View;

/// What the caller does after an event.
enum class DispatchFlow { Continue, StopBatch, Detach };

/// What dispatch reaches outside the view.
struct DispatchIo {
  /// Writes one message to the server; the wire error's text on failure.
  std::function<Result<void, std::string>(const proto::ClientMsg&)> send;
  /// Rings the terminal bell (errors ignored).
  std::function<void()> bell;
  /// Queues a background write of a configuration setting.
  std::function<void(std::string key, std::string value)> write_setting;
  /// Hands a notice from a background task to the attach loop (any thread);
  /// none drops the text.
  std::function<void(std::string text)> post_notice;
  /// The jiv-agents program the client's background tasks run.
  std::string agents_bin = "jiv-agents";
  /// The account the connections overlay chose for spawns; none without one.
  std::function<std::optional<std::string>()> spawn_account = nullptr;
  /// Fills the shown composer with a prompt, a project directory and a node;
  /// the composer's refusal (it still holds a draft), if any.
  std::function<std::optional<std::string>(std::string prompt, std::optional<std::string> project,
                                           std::optional<std::string> node)>
      fill_composer = nullptr;
};

namespace sideline {
/// Opens the new-agent composer: StopBatch when it is open afterwards, Continue
/// (with the "terminal too short" notice) on a terminal of fewer than 12 rows.
DispatchFlow show_composer(View& v);
}  // namespace sideline

/// Sends one command; on a write failure, "{what} send failed: {error}".
std::optional<std::string> send_command(DispatchIo& io, const proto::Command& c, std::string_view what);

/// Sends one message; on a write failure, "{what} send failed: {error}".
std::optional<std::string> send_message(DispatchIo& io, const proto::ClientMsg& m, std::string_view what);

/// Sends the pane area's size as a `Resize`; on a write failure, "{what} send failed: {error}".
std::optional<std::string> send_resize(const View& v, DispatchIo& io, std::string_view what);

/// The first wire version whose servers know the directional splits.
inline constexpr uint32_t kDirectionalSplits = 96;


/// The directional-split refusal shown when the server is too old for them.
std::string split_skew_notice();

/// Carries out one event (none is an unbound chord): the flow, or the text the attach ends with.
Result<DispatchFlow, std::string> dispatch_event(View& view, DispatchIo& io, const keys::MaybeEvent& event);

}  // namespace jiv::client
