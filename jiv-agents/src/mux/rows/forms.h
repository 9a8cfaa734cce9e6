#pragma once
// The command lines that attach to a live agent session or resume a stored one,
// as the harness contract declares them per harness, rendered for one id.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::agents_config {
class ConfigValue;
}

namespace jiv::agents_view {

/// Which form of a harness row is meant.
enum class FormKind { Attach, Resume };
/// Which placeholder a form's tokens carry.
enum class AttachIdKind { ShortId, SessionId };
/// How a portal can show an agent that has no pane, strongest first.
enum class PortalReach { Drive, Follow, Locate };

/// "interactive_attach" or "interactive_resume".
std::string_view form_key(FormKind kind);

/// One parsed form: the argv template (program first, never empty), the argv of a
/// command that must run first (possibly empty), and the placeholder it carries.
struct AttachForm {
  std::vector<std::string> tokens;
  std::vector<std::string> pre_exec;
  AttachIdKind id_kind = AttachIdKind::SessionId;

  /// The argv for `id`: every whole placeholder token replaced, wrapped as
  /// `sh -c "<pre_exec>; exec <argv>"` when a command must run first. None for an
  /// id that is not `safe_attach_id`: registry ids reach argv, and one that begins
  /// with "-" would become an option of the harness.
  std::optional<std::vector<std::string>> render(std::string_view id) const;

  bool operator==(const AttachForm&) const = default;
};

/// True for `[A-Za-z0-9][A-Za-z0-9._:-]{0,127}`, the only ids a form is rendered for.
bool safe_attach_id(std::string_view id);

/// The form table of one kind, or none: marked "unsupported", tokens missing, not
/// all texts, empty, carrying both placeholders or none, or a short id in a resume form.
std::optional<AttachForm> parse_form(FormKind kind, const agents_config::ConfigValue& form);

/// Every word single-quoted (a quote inside written '\''), joined by one space.
std::string shell_join(const std::vector<std::string>& argv);

/// `pi --session-id ID --provider P --model M`, P and M from `JIV_PI_PROVIDER` and
/// `JIV_PI_MODEL` when set to valid UTF-8 that is not empty; none for an unsafe id.
std::optional<std::vector<std::string>> pi_attach_argv(std::string_view id);

/// Drive with an attach id, Follow for exactly "codex" or "claude", else Locate.
PortalReach thread_reach(const std::optional<std::string>& harness, const std::optional<std::string>& attach_id);

}  // namespace jiv::agents_view
