// `jiv mux thread`: the arguments checked and turned into one ThreadPane with
// its placement, sent in one round trip; the server's notice says where the
// thread landed. Nothing is sent when an argument is refused.

#include <cstdio>

#include "base/text/text.h"
#include "front/cli_args/cli_args.h"
#include "mux/cli/pane_args.h"
#include "mux/cli/parsers.h"
#include "mux/cli/server_axis.h"
#include "mux/cli/thread_verb.h"
#include "mux/cli/verbs.h"
#include "mux/session/claim.h"
#include "mux/session/session.h"
#include "mux/wire/messages.h"
#include "os/env/env.h"

namespace jiv::mux_cli::thread_verb {

namespace {

// Opens each stderr line that this verb prints through refuse, so a script can tell who spoke.
constexpr const char* kPrefix = "jiv mux thread: ";

// The default code 2 marks a bad argument, found before any connection is made. Later failures
// pass their own code: 24 for no server, 20 for no reply, 1 for a refusal or an odd answer.
int refuse(const std::string& text, int code = 2) {
  std::fprintf(stderr, "%s%s\n", kPrefix, text.c_str());
  return code;
}

// The parser's refusal as one line: its first, without the "error: " it opens with.
std::string first_line(const std::string& text) {
  // With no newline, find gives npos and substr keeps the whole text.
  std::string line = text.substr(0, text.find('\n'));
  if (line.starts_with("error: ")) line.erase(0, 7);
  return line;
}

}  // namespace

// Strips blanks and then each leading percent sign, so "  %%12 " becomes "12". It does not check
// that digits remain; parse_pane_number does that.
std::string pane_from_current(std::string_view text) {
  std::string_view rest = text::trim(text);
  while (!rest.empty() && rest.front() == '%') rest.remove_prefix(1);
  return std::string(rest);
}

std::optional<uint64_t> parse_pane_number(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with("+")) digits.remove_prefix(1);
  // Checking for digits first refuses "-3", "1x" and a lone "+" before parse_decimal sees them,
  // which leaves only the range for it to judge.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return text::parse_decimal<uint64_t>(digits);
}

std::string trim_name(std::string_view name) { return std::string(text::trim(name)); }

// The order of the checks decides which refusal is printed when several arguments are wrong:
// portal, workspace, split, tab, at, from, anchor, then name.
int thread(std::span<const std::string> words, const std::optional<std::string>& env) {
  auto taken = front::cli_args::MuxCommon::take(words);
  if (!taken) return refuse(taken.error());
  auto args = front::cli_args::ThreadArgs::try_parse_from(taken->rest);
  if (!args) return refuse(first_line(args.error()));
  const auto& a = *args;
  proto::PanePlacement placement;
  std::optional<uint8_t> portal;
  if (a.portal) {
    // A seat is a number a script can keep; anything near one is refused rather than guessed.
    const auto n = parse_pane_number(*a.portal);
    // Only the exact word "new" matches, so "New" is refused. The 255 limit is tested before the
    // cast to uint8_t, which would turn 256 into seat 0.
    if (*a.portal == "new")
      placement.portal_new = true;
    else if (n && *n <= 255)
      portal = static_cast<uint8_t>(*n);
    else
      return refuse("--portal takes an index 0-255 or new");
  }
  if (a.workspace) {
    // Trimming is only for the blank test; the name is sent as typed, so " w " keeps its spaces.
    if (text::trim(*a.workspace).empty()) return refuse("--workspace/-s needs a nonblank workspace name");
    placement.target.v = proto::PaneTarget::SquadName{*a.workspace};
  }
  if (a.split) {
    auto dir = parse_dir(*a.split, "split/-x");
    if (!dir) return refuse(dir.error());
    placement.split = *dir;
  }
  if (a.tab) {
    auto tab = parse_tab_sel(*a.tab);
    if (!tab) return refuse(tab.error());
    placement.tab = *tab;
  }
  if (a.at) {
    if (*a.at == "current") return refuse("--at takes a pane id; there is no calling pane to resolve `current` from");
    auto at = parse_u64(*a.at, "--at");
    if (!at) return refuse(at.error());
    placement.at = *at;
  }
  if (a.from) {
    if (*a.from == "current") {
      // The pane number is in the caller's environment, so it is resolved here and sent as `at`.
      // Any other --from value is sent as text for the server to resolve.
      const auto pane = env::var("JIV_PANE");
      const auto n = pane && text::valid_utf8(*pane) ? parse_pane_number(pane_from_current(*pane)) : std::nullopt;
      if (!n) return refuse("--from current needs a numeric JIV_PANE (run it inside a mux pane)");
      placement.at = *n;
    } else {
      placement.from = *a.from;
    }
  }
  // An error here is a refusal, while a value may still be empty, meaning no anchor to add. With
  // --split right and JIV_PANE=5 the result is 5, which becomes `at`.
  auto anchor =
      anchor_or_refuse(placement.split.has_value(), placement.at.has_value(), placement.from, pane_from_env());
  if (!anchor) return refuse(anchor.error());
  if (*anchor) placement.at = **anchor;
  const std::string name = a.name ? trim_name(*a.name) : std::string();
  if (name.empty()) return refuse("needs an agent name or attach id");
  const auto& common = taken->common;
  std::optional<std::string> flag = common.server ? common.server : common.session;
  // --server wins over --session, and an empty flag counts as none, so resolve_session falls back
  // to `env`.
  if (flag && flag->empty()) flag.reset();
  const std::string server = resolve_session(flag, env);
  auto socket = mux_session::socket_path(server);
  if (!socket) return refuse(socket.error());
  auto fd = mux_session::connect_unix_timeout(*socket, std::chrono::seconds(2));
  if (!fd) return refuse("no live mux server (" + fd.error().text + ")", 24);
  proto::ControlVerb verb;
  verb.variant = proto::ControlVariant::ThreadPane;
  // The fields go by position: name, portal, placement. A missing portal is sent as null; a
  // request for a new seat travels inside the placement instead.
  verb.fields = {name, portal ? proto::Value(uint64_t{*portal}) : proto::Value(), proto::Record(placement)};
  auto reply = send_control(*fd, verb, standard_timeouts(), server);
  if (!reply) return refuse(reply.error().text, reply.error().kind == ControlError::Kind::NoReply ? 20 : 1);
  if (reply->variant == proto::ServerVariant::Notice) {
    std::printf("%s\n", std::get<std::string>(reply->fields.at(0).data).c_str());
    return 0;
  }
  if (reply->variant == proto::ServerVariant::Err) {
    const proto::Value* msg = reply->get("msg");
    const auto* text = msg ? std::get_if<std::string>(&msg->data) : nullptr;
    return refuse(text ? *text : std::string(), 1);
  }
  // If the reply cannot be encoded back to text, its variant name is shown instead.
  const auto body = proto::encode_msg(*reply);
  return refuse("unexpected reply: " + (body ? *body : std::string(proto::variant_name(reply->variant))), 1);
}

}  // namespace jiv::mux_cli::thread_verb
