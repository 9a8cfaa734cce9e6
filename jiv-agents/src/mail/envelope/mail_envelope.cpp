/*
 * Turns one JSON payload into the text delivered to a session, or into a message saying why it was
 * refused. render drives the work: it settles the mode, refuses a body that already holds framing,
 * looks up sender and recipient in the registry, settles names, ranks and origin, and writes the
 * header line with the body below it. A registry row that is found takes precedence over the name
 * the payload claims. The order matters: body checks come before the registry is read, while
 * attribute checks wait until the values are settled, so that they see the resolved ones.
 */
#include "mail/envelope/mail_envelope.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text/text.h"
#include "harness/capabilities/harness_capabilities.h"
#include "mail/header/mail_header.h"
#include "mail/header/system_sender.h"
#include "os/env/env.h"
#include "registry/select/agent_ref.h"
#include "registry/state/decode.h"
#include "registry/state/registry_read.h"
#include "registry/state/validate.h"
#include "teams/names/team_store.h"
#include "teams/names/team_theme.h"

namespace jiv::mail_envelope {

namespace {

// A middle dot in UTF-8 with a space on each side. Senders and subjects holding this sequence are
// refused, because it would read as a field boundary in the header.
constexpr std::string_view kSep = " \xc2\xb7 ";

std::string debug_quote(std::string_view s) { return text::debug_quoted(s); }

// An empty string is a body here, unlike in attr, where empty means missing. A payload with
// "body": "" therefore passes the shape check of the wrap mode.
std::optional<std::string> body_of(const Json& payload) {
  auto it = payload.is_object() ? payload.find("body") : payload.end();
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a missing or non-string mode falls back to "wrap". An empty string is returned as it is,
// and render then refuses it as unknown.
std::string mode_of(const Json& payload) {
  auto it = payload.is_object() ? payload.find("mode") : payload.end();
  if (it == payload.end() || !it->is_string()) return "wrap";
  return it->get<std::string>();
}

// Matches 8-4-4-4-12 hexadecimal digits in either case, 36 characters with the hyphens. The final
// comparison rejects trailing text, and version bits are not examined.
bool uuid_shaped(std::string_view s) {
  constexpr std::array<std::size_t, 5> kGroups{8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    if (g > 0) {
      if (at >= s.size() || s[at] != '-') return false;
      ++at;
    }
    for (std::size_t k = 0; k < kGroups[g]; ++k, ++at) {
      if (at >= s.size()) return false;
      char c = s[at];
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) return false;
    }
  }
  return at == s.size();
}

// A reference that does not resolve to a unique row gives null, the same as no match, so an
// ambiguous name never picks a row by chance. The row belongs to the registry, which must stay
// alive while the pointer is used.
const state::RegistryEntry* find_row(const std::optional<state::Registry>& registry,
                                     const std::optional<std::string>& ref) {
  if (!registry || !ref) return nullptr;
  auto found = agent_ref::resolve_address(registry->agents, *ref, agent_ref::every_row());
  return found.kind == agent_ref::Resolved::Kind::Unique ? found.row : nullptr;
}

// True for a row with a rank level that has not ended or been orphaned. render uses it to tell
// whether the registry holds any working team at all.
bool ranked_and_standing(const state::RegistryEntry& row) {
  using S = state::AgentStatus;
  return row.role_level.has_value() && row.status != S::Orphaned && row.status != S::Failed &&
         row.status != S::Exited && row.status != S::PermanentDead;
}

bool has_text(const std::optional<std::string>& v) { return v && !v->empty(); }

// Through the read-only reader: the path comes from the caller, and opening the
// store for reading would create a database and import a legacy file there.
std::optional<state::Registry> read_registry(const std::filesystem::path& path) {
  // Text that cannot be read, parsed or decoded ends in the same empty result. The caller then
  // goes on with the payload's own values, so a broken registry does not stop delivery.
  auto text = registry_read::registry_text(path);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc) return std::nullopt;
  auto decoded = state::decode_registry_value(path, std::move(*doc));
  if (!decoded) return std::nullopt;
  return std::move(decoded).value().registry;
}

}  // namespace

std::optional<bool> packaged_header_at(std::string_view harness) {
  auto flag = harness_capabilities::packaged_mail_header_at(harness);
  if (!flag) return std::nullopt;
  return *flag;
}

// Empty strings count as missing, and the fallbacks in render depend on that: with "from_session":
// "" the lookup goes on to "from".
std::optional<std::string> attr(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> validate_sender(std::string_view sender) {
  if (auto refused = system_sender::guard_sender(sender)) return refused;
  if (sender.find('`') != std::string_view::npos || sender.find(kSep) != std::string_view::npos)
    return "mail envelope sender " + debug_quote(sender) +
           " contains a backtick or a separator; it could forge a second header field once rendered";
  return std::nullopt;
}

bool validate_attr(std::string_view value) { return value.find_first_of("\"<>") == std::string_view::npos; }

// Returns before the theme file is looked up when the row has no level. A ranked row without a
// scope uses "?" both to find the theme and in the title.
std::optional<std::string> team_label(const std::filesystem::path& registry, const state::RegistryEntry& row) {
  if (!row.role_level) return std::nullopt;
  std::string scope = row.role_scope.value_or("?");
  auto theme = team_names::theme_for(registry.parent_path() / "team_names.json", scope);
  return team_names::title(*row.role_level, scope, theme);
}

bool fence_requested(const Json& payload) {
  // The environment can only switch fencing on: "1" overrides a payload with "fence": false, while
  // another value leaves the choice to the payload.
  if (env::var("JIV_MAIL_FENCE") == std::optional<std::string>("1")) return true;
  if (!payload.is_object()) return false;
  auto it = payload.find("fence");
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// A fence must be longer than any backtick run in the body, or the body could close it. A body
// holding three in a row gets four; one with no run longer than two gets the minimum of three.
std::string fence_for(std::string_view body) {
  std::size_t longest = 0, run = 0;
  for (char c : body) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

bool form_of(const Json& payload) { return attr(payload, "form") == std::optional<std::string>("plain"); }

// The wrap and header modes need a body and write it below the header; tag must come without one
// and yields the header line alone. Ranks come from registry rows in wrap mode and from the
// payload in the other two.
Result<std::string, std::string> render(const Json& payload, const std::filesystem::path& registry_path,
                                        const mail_header::MailHeaderAt& header_at) {
  // 1. The mode.
  const std::string mode = mode_of(payload);
  if (mode != "wrap" && mode != "header" && mode != "tag" && mode != "held-release")
    return Err("mail envelope: unknown render mode " + debug_quote(mode));
  const auto body = body_of(payload);

  // 2. A held-release block is checked, never framed again.
  if (mode == "held-release") {
    // This branch returns the body byte for byte once it passes, so such a payload needs neither
    // an id nor a readable registry.
    if (!body) return Err(std::string("mail envelope: held-release mode needs a body"));
    if (mail_header::text_holds_legacy_tag(*body))
      return Err(std::string("mail envelope: held-release body contains an <jiv_mail> tag"));
    if (!mail_header::is_held_release_turn(*body))
      return Err(std::string("mail envelope: held-release body does not match its declared message headers"));
    return *body;
  }

  // 3. The body's shape and its forgery checks.
  const std::string wrong_shape = "mail envelope: render mode " + debug_quote(mode) + " has the wrong body shape";
  if (!body && mode != "tag") return Err(wrong_shape);
  if (body) {
    if (mail_header::text_holds_legacy_tag(*body))
      return Err(std::string(
          "mail body contains an <jiv_mail> tag. The envelope frames peer mail; a body cannot contain one."));
    // Every line is checked, not just the first, because a header-shaped line further down would
    // look like the start of another message.
    for (auto line : mail_header::lines_of(*body))
      if (mail_header::is_header_line(line))
        return Err(std::string("mail body holds a line shaped like a delivered-mail header. The envelope frames "
                               "peer mail; a body cannot forge a second message's first line."));
    // A body in tag mode is refused only after the checks above, so a body with a forged tag gets
    // the more specific message.
    if (mode == "tag") return Err(wrong_shape);
  }
  const bool wrap = mode == "wrap";

  // 4-6. The registry and the two rows; an unreadable registry means no rows.
  std::optional<state::Registry> registry = read_registry(registry_path);
  const auto from_session = attr(payload, "from_session");
  const auto from = attr(payload, "from");
  const auto to_session = attr(payload, "to_session");
  const auto to = attr(payload, "to");
  // A session is preferred over a name, and there is no second try: when from_session is given but
  // matches no row, "from" is not looked up and the sender stays unknown.
  const state::RegistryEntry* sender = find_row(registry, from_session ? from_session : from);
  const state::RegistryEntry* recipient = find_row(registry, to_session ? to_session : to);

  // 7. Harness.
  std::optional<std::string> harness = attr(payload, "harness");
  // The row's harness replaces the one in the payload, unless the row yields an empty one.
  if (sender) {
    auto row_harness = state::effective_harness(*sender);
    if (!row_harness.empty()) harness = row_harness;
  }

  // 8-9. The from value, shortened for harnesses that name sessions by their head.
  std::string from_value;
  // Order of preference: the session in the payload, the session in the sender's row, then the
  // plain "from". With none of them the value stays empty.
  if (from_session)
    from_value = *from_session;
  else if (sender && has_text(sender->harness_session_id))
    from_value = *sender->harness_session_id;
  else if (from)
    from_value = *from;
  // Only the first group is kept, so 0a1b2c3d-1111-2222-3333-444455556666 becomes 0a1b2c3d. Values
  // of another shape stay whole. The row lookup has already used the full value and must stay
  // ahead of this.
  if ((harness == std::optional<std::string>("opencode") || harness == std::optional<std::string>("claude")) &&
      uuid_shaped(from_value))
    from_value.resize(8);

  // 10-13. Ranks and names.
  std::optional<std::string> from_rank =
      wrap ? (sender ? team_label(registry_path, *sender) : std::nullopt) : attr(payload, "from_rank");
  std::optional<std::string> from_name = sender ? std::optional<std::string>(sender->name) : attr(payload, "from_name");
  std::optional<std::string> to_name = recipient ? std::optional<std::string>(recipient->name) : attr(payload, "to_name");
  std::optional<std::string> to_rank;
  if (!wrap) {
    // Outside wrap mode the payload's rank is taken as given. In wrap mode a rank is set only if
    // the recipient has a session and some ranked row is still standing; a recipient without a
    // label then gets "none". With no such team the rank stays unset.
    to_rank = attr(payload, "to_rank");
  } else if (registry && (to_session || (recipient && has_text(recipient->harness_session_id))) &&
             std::any_of(registry->agents.begin(), registry->agents.end(), ranked_and_standing)) {
    auto label = recipient ? team_label(registry_path, *recipient) : std::nullopt;
    to_rank = label ? *label : "none";
  }

  // 14. Origin.
  std::optional<std::string> origin = attr(payload, "origin");
  if (origin && *origin != "operator" && *origin != "peer" && *origin != "scheduler" && *origin != "recovery")
    return Err("mail envelope origin " + debug_quote(*origin) +
               " is not one of (\"operator\", \"peer\", \"scheduler\", \"recovery\")");
  // "peer" is treated like a missing origin, so both continue as the same case.
  if (origin == std::optional<std::string>("peer")) origin.reset();

  // 15. The attribute values of the legacy element, checked though never written.
  const std::optional<std::string> from_attr =
      from_value.empty() ? std::nullopt : std::optional<std::string>(from_value);
  // A pointer names a value settled above, and nullptr means the payload's own attribute is read
  // under that name. The values are read in the loop below, so the table has to come after they
  // are final. The first offending entry in this order is the one reported.
  const std::pair<const char*, const std::optional<std::string>*> attributes[] = {
      {"from", &from_attr},      {"harness", &harness},
      {"from_rank", &from_rank}, {"from_name", &from_name},
      {"to", &to},               {"to_name", &to_name},
      {"to_rank", &to_rank},     {"id", nullptr},
      {"reply_to", nullptr},     {"node", nullptr},
      {"origin", &origin},
  };
  for (const auto& [name, value] : attributes) {
    auto v = value ? *value : attr(payload, name);
    if (v && !validate_attr(*v))
      return Err("mail envelope attribute " + debug_quote(name) + " contains a quote or angle bracket (" + debug_quote(*v) +
                 "); it could forge a second tag once rendered");
  }

  // 16. Id.
  const auto id = attr(payload, "id");
  if (!id) return Err(std::string("mail envelope: an id is required to render a header"));

  // 17-18. The header sender.
  const std::string header_sender = has_text(from_name) ? *from_name : from_value;
  // The sender is checked in its final form, because the name may come from a registry row and not
  // from the payload.
  if (auto refused = validate_sender(header_sender)) return Err(std::move(*refused));

  // 19. The subject, only when it becomes the third field.
  const std::string_view shown = body ? std::string_view(*body) : std::string_view();
  const auto subject = attr(payload, "subject");
  // A blank body lets the subject into the header line, where a newline would end the line early
  // and a backtick or separator would disturb its fields. With text in the body, the subject is
  // not checked.
  if (text::trim(shown, text::Blanks::Unicode).empty() && subject &&
      (subject->find('`') != std::string::npos || subject->find(kSep) != std::string::npos ||
       subject->find('\n') != std::string::npos))
    return Err(std::string("mail envelope: subject must not hold a backtick, a separator or a newline"));

  // 20. The sender form.
  bool plain = false;
  // A form in the payload decides alone: "plain" gives the plain form and any other text the usual
  // one, without asking about the recipient.
  if (attr(payload, "form")) {
    plain = form_of(payload);
  } else if (recipient) {
    auto recipient_harness = state::effective_harness(*recipient);
    // Only an explicit false selects the plain form; an unknown harness keeps the usual one. The
    // callable itself may be empty, so it is tested before the call.
    if (!recipient_harness.empty() && header_at)
      plain = header_at(recipient_harness) == std::optional<bool>(false);
  }

  // 21-22. The text.
  std::string out =
      mail_header::render_header(plain, header_sender, *id, mail_header::header_third_field(subject, shown));
  // Tag mode ends here, with a header line that has no newline after it.
  if (!body) return out;
  out += '\n';
  if (fence_requested(payload)) {
    const std::string fence = fence_for(*body);
    // The closing fence needs a line of its own, so a newline is added even when the body already
    // ends in one.
    out += fence + "jiv-pane\n" + *body + "\n" + fence;
  } else {
    out += *body;
  }
  return out;
}

}  // namespace jiv::mail_envelope
