#pragma once
// Waking a session with a text: the mail first, and a resume when the mail was
// not delivered. Every outside command runs in its own process group under a
// time limit sized for what it does.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::burn_watch {

/// What a command left: its standard output (`out`), its exit code (`status`;
/// 1 for a death by signal or a run that failed) and its standard error
/// (`err`), or the bounded read's diagnostic line when the run failed.
struct CommandResult {
  std::string out;
  std::string err;
  int status = 1;
};

/// The limit a command runs under: 180 s when the third word is "resume",
/// 110 s for "mail" "send", else 30 s.
std::chrono::seconds time_limit(const std::vector<std::string>& argv);

/// Runs `argv` (the program first) in `cwd` ("." when empty), without a shell,
/// under its time_limit; the outputs are decoded leniently. Never fails.
CommandResult run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd);
/// run_command under `limit` instead of the one its words choose.
CommandResult run_command_within(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                                 std::chrono::nanoseconds limit);

using CommandRunner = std::function<CommandResult(const std::vector<std::string>&, const std::filesystem::path&)>;

/// How a wake went: whether the session got the text, the way it went out
/// (`leg`: "mail", "durable" or "resume"), and, when the resume did not carry
/// it, why (the resume's diagnostic, or the refusal of an agent name).
struct Wake {
  bool delivered = false;
  std::string leg;
  std::string detail;
};

/// Mails `text` to `agent` as `sender` through `jiv agents mail send`; a mail
/// the bus only queued ("durable") waits there when the agent is `busy`, else
/// the session is resumed with the text, told the mail is already queued.
Wake wake_with_text(std::string_view agent, std::string_view text, bool busy, std::string_view sender,
                    const CommandRunner& run);

}  // namespace jiv::burn_watch
