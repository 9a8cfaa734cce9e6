#pragma once
// The `mail-remote` verb: `send`, `peek` and `status` for a target written
// name@host. A target on this machine takes the local verb with every word; a
// send to another machine becomes a row of the shared store's mail table when a
// store is configured (a line of the local outbox while it is unreachable, for
// this machine's daemon to move into the table), and otherwise runs that
// machine's `jiv` over ssh. A peek never uses the store.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "os/file_lock/file_lock.h"

namespace jiv::store_remote {
struct Remote;
}

namespace jiv::mail_remote {

using Words = std::span<const std::string>;

/// A refusal of the verb, as the one line it prints.
struct Refusal {
  std::string text;
  std::string message() const { return text; }
};

/// A target split at its one "@", both sides as written.
struct Target {
  std::string name;
  std::string host;
  bool operator==(const Target&) const = default;
};

/// The words after a send's target.
struct SendTail {
  std::vector<std::string> positional;   ///< the words that are not this verb's flags, in order
  std::optional<std::string> from_name;  ///< the last --from-name's value
  bool from_self = false;                ///< --from-self
  bool raw = false;                      ///< --raw
};

/// One message on its way to the shared store or the outbox.
struct Outgoing {
  std::string sender_id;  ///< "{user}@{this host}/{mail name}"
  std::string this_host;  ///< this machine's normalised host name
  std::string to_name;    ///< the target name as written
  std::string to_host;    ///< the target host as written
  std::string payload;    ///< the message
  bool raw = false;
};

/// `jiv-agents mail-remote <send|peek|status> <name>@<host> [args...]`: the exit code.
int run(Words args);

/// The name and host of a target with exactly one "@" and both sides non-empty.
/// A host beginning with "-" is refused too: ssh would read it as an option.
Result<Target, Refusal> split_target(std::string_view word);

/// Reads --raw, --from-self and --from-name VALUE; every other word is positional.
Result<SendTail, Refusal> parse_send_tail(Words words);

/// The sender's mail name for the store road, with JIV_AGENT_SELF as this process has it.
Result<std::string, Refusal> resolve_from_name(const SendTail& tail);

/// The sender's mail name: the trimmed ambient identity with --from-self (which
/// wins over --from-name), else --from-name, else the operating-system user.
Result<std::string, Refusal> resolve_from_name_with(const std::optional<std::string>& agent_self, const SendTail& tail);

/// USER, else LOGNAME (each when set and valid UTF-8, even empty), else "unknown".
std::string os_user();

/// "{user}@{host}/{mail name}", the host normalised.
std::string sender_id(std::string_view user, std::string_view host, std::string_view mail_name);

/// Inserts the message as a row of the shared store's mail table and reports the
/// row; a store found unreachable queues it in the outbox instead. The exit code.
int send_via_store(const store_remote::Remote& remote, const Outgoing& message);

/// Appends the message to the outbox under a new id and reports it, or reports
/// the store's error with the write's. The exit code.
int queue_and_report(const Outgoing& message, std::string_view store_error);

/// The outbox line of the message under `msg_id`: one compact JSON object, keys
/// in the daemon's order, ended by its newline.
std::string outbox_line(std::string_view msg_id, const Outgoing& message);

/// The outbox of an agents home, and the lock every writer of it holds: the
/// verb's append and the daemon's read-and-rewrite, so no appended line is lost
/// to a rewrite.
std::filesystem::path outbox_path(const std::filesystem::path& agents_home);
/// How long an append waits for the daemon's rewrite to finish.
inline constexpr std::chrono::milliseconds kOutboxLockWait{std::chrono::seconds(60)};
Result<file_lock::FileLock, file_lock::LockError> lock_outbox(const std::filesystem::path& agents_home,
                                                              std::chrono::milliseconds wait);

/// Appends one line (ended by its newline) to the home's outbox under its lock.
Result<void, std::string> append_outbox_in(const std::filesystem::path& agents_home, const std::string& line);

/// The command line that delivers a message into local mail: the `jiv`
/// program, "agents mail send", the name, "--raw" for a raw message,
/// "--from-name" with the sender, and the payload last.
std::vector<std::string> local_send_argv(const std::string& to_name, const std::string& payload, bool raw,
                                         const std::string& sender_id);

/// Runs ssh to `host` with `words` for that machine's `jiv`; the exit code.
int relay(std::string_view host, const std::vector<std::string>& words);

/// ssh's arguments (after the program): the host as written, "--", a login shell's `exec jiv "$@"`
/// and each word single-quoted for the remote shell.
std::vector<std::string> ssh_argv(std::string_view host, const std::vector<std::string>& words);

/// Runs the program (first word) with the caller's streams; its exit code, 1
/// after a signal, 1 with the forward line when it cannot start.
int run_pass_through(const std::vector<std::string>& argv);

}  // namespace jiv::mail_remote
