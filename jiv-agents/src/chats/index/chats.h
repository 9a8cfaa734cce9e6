#pragma once
// The chat index seen from the mail bus: where it lives, the recording of one bus
// line, and the sender a message id was recorded with. The index itself does not
// keep rows yet, so recording keeps nothing and the sender is read from the bus.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::chats {

/// `chats` in the state root (the agents home's parent, the home itself without one).
std::filesystem::path chats_dir();

/// Indexes one bus line into the chat index at `dir`: the id it recorded, or the
/// index's refusal. Nothing is kept yet, so it records nothing and never refuses.
Result<std::optional<std::string>, std::string> record(const std::filesystem::path& dir, const json_text::Json& line);

/// The `from` of the bus line whose `id` is `msg_id`; none when no line carries it
/// or its sender is not a string.
std::optional<std::string> message_sender(std::string_view msg_id);

}  // namespace jiv::chats
