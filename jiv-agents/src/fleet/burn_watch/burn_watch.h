#pragma once
// Waking a session with a text: the mail first, and a resume when the mail was
// not delivered. Every outside command runs in its own process group under a
// time-out sized for what it does.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::burn_watch {

/// What a command left; a death by signal, a time-out or a command that could
/// not be run is status 1 (the last two with the runner's text as `err`).
struct CommandResult {
  std::string out;
  std::string err;
  int status = 1;
};

/// Runs `argv` (the program first) in `cwd` ("." when empty), without a shell:
/// 180 s when the third word is "resume", 110 s for "mail" "send", else 30 s.
/// The output is decoded leniently.
CommandResult run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

using CommandRunner = std::function<CommandResult(const std::vector<std::string>&, const std::filesystem::path&)>;

/// How a wake went: whether the session got the text, and the leg that carried
/// it ("mail", "durable" or "resume").
struct Wake {
  bool delivered = false;
  std::string leg;
};

/// Mails `text` to `target` as `sender` through `jiv agents mail send`; a mail
/// the bus only queued ("durable") stands when `accept_queued`, else the
/// session is resumed with the text, told the mail is already queued.
Wake wake_with_text(std::string_view target, std::string_view text, bool accept_queued, std::string_view sender,
                    const CommandRunner& run);

}  // namespace jiv::burn_watch
