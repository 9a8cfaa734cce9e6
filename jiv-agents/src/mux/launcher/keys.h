#pragma once
// Opening and closing the composer (the draft waits in the stash), pre-filling
// it from another view, the focus ring over its chips, and its keys: prompt
// editing, flag pills, the chips' pickers, shell lines and launching.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "mux/launcher/bang.h"
#include "mux/launcher/launcher.h"
#include "mux/launcher/submit.h"

namespace jiv::client::agent_launcher {

/// Opens the composer: the stashed one, else a fresh one for the candidate
/// directories; asks for a fresh catalog when the one held is not enough.
void open(LauncherApp& app, const std::vector<std::string>& candidates);
/// Closes it; the draft goes to the stash.
void close(LauncherApp& app);
/// Opens it with `prompt`; the refusal to show when it still holds a draft.
std::optional<std::string> open_with(LauncherApp& app, const std::vector<std::string>& candidates, std::string prompt,
                                     std::optional<std::string> project, std::optional<std::string> node);

/// The focus ring: Placement, Project, [Branch, Worktree], Prompt, Mode, Harness, Model, [Effort].
std::vector<Focus> tab_order(const Launcher& l, const CatalogSlot& slot);
Focus next_focus(Focus f, const Launcher& l, const CatalogSlot& slot);
Focus prev_focus(Focus f, const Launcher& l, const CatalogSlot& slot);

/// What the keys reach outside the composer.
struct KeysIo {
  SubmitIo submit;
  bang::ShellIo shell;
  uint16_t rows = 0, cols = 0;              ///< the screen the pickers hang in
  std::vector<proto::BacklogCard> cards;    ///< what "@" offers
  std::vector<std::optional<uint8_t>> seats;  ///< the portal seats the agents hold
};

/// Handles the keys of one terminal read; the error text when a launch could not be sent.
Result<void, std::string> launcher_keys(LauncherApp& app, std::string_view bytes, const KeysIo& io);

}  // namespace jiv::client::agent_launcher
