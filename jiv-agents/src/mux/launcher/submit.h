#pragma once
// Launching: the checks a draft passes before its request leaves (each refusal
// one sentence), the wire gates of the connected server, the one `AgentLaunch`
// write, and the server's answers applied to the composer and the last receipt.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "history/model_catalog/reach.h"
#include "mux/launcher/launcher.h"
#include "mux/records/launch.h"
#include "mux/records/records.h"

namespace jiv::client::agent_launcher {

/// What a submit reaches outside the composer.
struct SubmitIo {
  /// Writes the whole `AgentLaunch` frame to the server.
  std::function<Result<void, std::string>(const proto::AgentLaunchRequest&)> send;
  std::string session;  ///< the session whose ".ver" file gates the request
  model_catalog::KeyPresent key_present = nullptr;
};

/// Checks and sends the open launcher's draft; the notice to show when the write failed.
std::optional<std::string> submit(LauncherApp& app, const SubmitIo& io);

/// Applies one answer; the pane to focus when it is a launch that names one.
std::optional<uint64_t> apply_launch_update(LauncherApp& app, const proto::AgentLaunchUpdate& answer);

}  // namespace jiv::client::agent_launcher
