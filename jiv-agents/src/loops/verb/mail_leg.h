#pragma once
// The mail leg of a fleet-wide pause: the pausing session's incoming mail is
// held while the loops are stopped and released when they resume. The hold
// itself is the mail subsystem's; this side only runs its commands and reads
// their exit status and a few fragments of their text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::loops_verb {

/// How one finished mail command ended.
struct MailCommandResult {
  enum class Kind { Done, NoIdentity, Failed };
  Kind kind = Kind::Failed;
  std::string text;  ///< Done: trimmed stdout; NoIdentity: trimmed stderr; Failed: the reason, at most 200 characters
};

/// The outcome of the mail leg of a pause or a resume.
struct MailLeg {
  std::string state;                   ///< "armed", "kept", "skipped", "failed" (and "lifted", "left" on resume)
  std::string detail;                  ///< the command's text, or why nothing ran
  bool armed = false;                  ///< true only when this call armed a hold
  std::optional<std::string> session;  ///< the session whose hold was armed
};

/// How long a mail command may run before its process group is killed.
inline constexpr std::uint64_t kMailCommandSecs = 10;

/// `jiv` beside the running program when it is a regular file, else the bare name.
std::string jiv_cli_binary();

/// Runs `cmd` under the mail commands' bound and classifies its end.
MailCommandResult run_mail_command(bounded_cmd::Command cmd);

/// `agents mail hold {extra}` through the hold program.
MailCommandResult run_mail_hold(const std::vector<std::string>& extra);

/// `mail-hold --session {id} --off`: lifts that session's hold.
MailCommandResult run_mail_hold_for(const std::string& session_id);

/// True for a UUID-shaped id, or one of at least 4 characters beginning "ses_".
bool is_full_session_id(const std::string& id);

/// The caller's full harness session id: JIV_SESSION_ID when it is one, else
/// what `jiv whoami --json` reports; otherwise why none was found.
Result<std::string, std::string> current_mail_session_id();

/// Arms the caller's hold for `minutes`.
MailLeg arm_mail(std::uint64_t minutes, const std::string& session_id);

/// Before a pause of `ttl_ms`: arms the hold when none is in force, keeps one
/// that another arrangement holds, and extends one an earlier pause of the
/// same session armed.
MailLeg mail_before_pause(std::uint64_t ttl_ms, const std::string& session_id,
                          const std::optional<std::string>& earlier_session_id);

/// The detail of a NoIdentity result: the text cut to 200 characters, or the
/// plain reason when the command gave none.
std::string no_identity_detail(const std::string& text);

}  // namespace jiv::loops_verb
