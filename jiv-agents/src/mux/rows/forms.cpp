/*
 * Parses a harness's form table into an argv template and renders it for one id. parse_form
 * accepts a table only when exactly one kind of placeholder stands as a whole token, and records
 * which; render relies on that record to know what to replace, and checks the id before it reaches
 * a command line.
 */
#include "mux/rows/forms.h"

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "drivers/pi/pi.h"
#include "harness/capabilities/harness_capabilities.h"

namespace jiv::agents_view {

namespace {

constexpr std::string_view kShortId = "{short_id}";
constexpr std::string_view kSessionId = "{session_id}";

// Plain ASCII ranges, so neither the locale nor bytes above 0x7f can widen the set.
bool id_char(char c, bool first) {
  bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  if (first) return alnum;
  return alnum || c == '.' || c == '_' || c == ':' || c == '-';
}

}  // namespace

std::string_view form_key(FormKind kind) {
  return kind == FormKind::Attach ? "interactive_attach" : "interactive_resume";
}

bool safe_attach_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (size_t i = 0; i < id.size(); ++i)
    if (!id_char(id[i], i == 0)) return false;
  return true;
}

std::optional<AttachForm> parse_form(FormKind kind, const agents_config::ConfigValue& form) {
  // Only the text "unsupported" rules a form out; a missing kind or one of another type does not.
  if (const auto* k = form.get("kind"); k && k->as_string() && *k->as_string() == "unsupported") return std::nullopt;
  const auto* tokens = form.get("tokens");
  const auto* arr = tokens ? tokens->as_array() : nullptr;
  if (!arr || arr->empty()) return std::nullopt;
  AttachForm out;
  bool has_short = false, has_session = false;
  for (const auto& t : *arr) {
    const auto* s = t.as_string();
    // One token that is not text voids the form, since skipping it would shift the arguments after
    // it.
    if (!s) return std::nullopt;
    has_short = has_short || *s == kShortId;
    has_session = has_session || *s == kSessionId;
    out.tokens.push_back(*s);
  }
  if (has_short && has_session) return std::nullopt;
  if (has_session)
    out.id_kind = AttachIdKind::SessionId;
  else if (has_short && kind == FormKind::Attach)
    out.id_kind = AttachIdKind::ShortId;
  else
    return std::nullopt;
  if (const auto* pre = form.get("pre_exec"); pre && pre->as_array())
    for (const auto& p : *pre->as_array())
      if (const auto* s = p.as_string()) out.pre_exec.push_back(*s);
  return out;
}

std::optional<std::vector<std::string>> AttachForm::render(std::string_view id) const {
  if (!safe_attach_id(id)) return std::nullopt;
  std::string_view placeholder = id_kind == AttachIdKind::ShortId ? kShortId : kSessionId;
  std::vector<std::string> argv;
  argv.reserve(tokens.size());
  for (const auto& t : tokens) argv.push_back(t == placeholder ? std::string(id) : t);
  if (pre_exec.empty()) return argv;
  // The ";" lets the main command run even if the first one fails, and exec puts it in the shell's
  // place.
  return std::vector<std::string>{"sh", "-c", shell_join(pre_exec) + "; exec " + shell_join(argv)};
}

std::string shell_join(const std::vector<std::string>& argv) { return harness_capabilities::sh_join(argv); }

std::optional<std::vector<std::string>> pi_attach_argv(std::string_view id) {
  if (!safe_attach_id(id)) return std::nullopt;
  return pi::pi_attach_argv(id);
}

PortalReach thread_reach(const std::optional<std::string>& harness, const std::optional<std::string>& attach_id) {
  // An attach id counts by being present, even when empty, and outranks the harness name.
  if (attach_id) return PortalReach::Drive;
  if (harness && (*harness == "codex" || *harness == "claude")) return PortalReach::Follow;
  return PortalReach::Locate;
}

}  // namespace jiv::agents_view
