/*
 * Turns the words of one command line into a single RetireSession request and prints the server's
 * receipt. `retire_session` parses in two passes: the first lifts out the output and server flags
 * wherever they stand, the second reads the selector pairs from what is left, with the session
 * name first. Usage errors return before the socket is used. The reply then goes through the small
 * field readers, which turn absent fields into zeros and empty lists, and ends as one JSON line or
 * one text line on standard output, while errors go to standard error.
 */
#include "mux/cli/retire_session.h"

#include <cstdio>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "mux/cli/server_axis.h"
#include "mux/session/session.h"
#include "mux/wire/messages.h"

namespace jiv::mux_cli::retire_session {

namespace {

constexpr const char* kPrefix = "jiv mux retire-session: ";
constexpr const char* kUsage = "usage: jiv mux retire-session <session> --harness <name> --session-id <id> [--json]\n";

// Hands the exit code back so that a caller can print and leave in one `return`.
int fail(const std::string& text, int code) {
  std::fprintf(stderr, "%s%s\n", kPrefix, text.c_str());
  return code;
}

// A missing key or a value that is no list gives an empty vector, and items that are not strings
// are dropped, so the receipt can be printed whatever the field holds.
std::vector<std::string> texts(const proto::ServerMsg& m, const char* key) {
  std::vector<std::string> out;
  if (const proto::Value* v = m.get(key))
    if (const auto* list = std::get_if<proto::List>(&v->data))
      for (const auto& item : list->items)
        if (const auto* s = std::get_if<std::string>(&item.data)) out.push_back(*s);
  return out;
}

// Zero stands both for a real zero and for a field that is absent or of another type.
uint64_t count(const proto::ServerMsg& m, const char* key) {
  const proto::Value* v = m.get(key);
  const auto* n = v ? std::get_if<uint64_t>(&v->data) : nullptr;
  return n ? *n : 0;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

int retire_session(std::span<const std::string> words) {
  std::optional<std::string> server;
  bool json = false;
  std::vector<std::string> rest;
  // `--server S` may stand before, between or after the selector pairs. The words kept in `rest`
  // hold their order, which the second pass relies on. When the flag is repeated, the last value
  // wins.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json" || w == "-J") {
      json = true;
    } else if (w == "--server" || w == "--session") {
      if (w == "--session")
        std::fprintf(stderr, "warning: --session is deprecated; use --server instead. The alias will be removed in a "
                             "future release.\n");
      if (i + 1 >= words.size()) return fail(w + " needs a value", 2);
      server = words[++i];
    } else {
      rest.push_back(w);
    }
  }
  // The name has to be the first word left over. It is trimmed, so a name of blanks counts as
  // missing.
  const std::string name = rest.empty() ? std::string() : std::string(text::trim(rest[0]));
  if (name.empty()) {
    std::fprintf(stderr, "%sneeds a session name\n%s", kPrefix, kUsage);
    return 2;
  }
  std::optional<std::string> harness, session_id;
  for (size_t i = 1; i < rest.size(); ++i) {
    const std::string& w = rest[i];
    // The word is checked before its value is looked for, so a stray last word is reported as
    // unexpected and not as lacking a value.
    if (w != "--harness" && w != "--session-id") return fail("unexpected argument " + text::debug_quoted(w), 2);
    if (i + 1 >= rest.size()) return fail(w + " needs a value", 2);
    (w == "--harness" ? harness : session_id) = rest[++i];
  }
  if (!harness) return fail("--harness is required", 2);
  if (!session_id) return fail("--session-id is required", 2);
  // A given server replaces the name as the target: `elsewhere --server main` asks `main`. The
  // positional name is still required.
  const std::string session = server ? *server : name;
  auto socket = mux_session::socket_path(session);
  if (!socket) return fail(socket.error(), 2);
  // Without this, writing to a server that has closed its end would kill the process by signal
  // before an error could be printed.
  ignore_sigpipe();
  proto::ControlVerb verb;
  verb.variant = proto::ControlVariant::RetireSession;
  // The fields carry no names here, so their order matters: harness first, then session id.
  verb.fields = {*harness, *session_id};
  mux_session::Timeouts timeouts;
  timeouts.read_poll = std::chrono::milliseconds(10000);
  timeouts.deadline = std::chrono::milliseconds(30000);
  auto reply = control_roundtrip_with_timeouts(*socket, session, verb, timeouts);
  // Silence gets its own code, 20, so a script can tell it from a failed connection or a refusal,
  // which give 1.
  if (!reply) return fail(reply.error().text, reply.error().kind == ControlError::Kind::NoReply ? 20 : 1);
  if (reply->variant == proto::ServerVariant::Err) return fail(err_msg(*reply), 1);
  if (reply->variant != proto::ServerVariant::SessionRetired) return fail("unexpected reply shape (build skew?)", 1);
  const uint64_t retired = count(*reply, "retired"), closed = count(*reply, "panes_closed"),
                 skipped = count(*reply, "skipped_typing");
  const auto closed_panes = texts(*reply, "closed_panes"), tabs_removed = texts(*reply, "tabs_removed");
  std::string out;
  if (json) {
    // The ordered type keeps the keys as inserted, so their order in the output is fixed by the
    // lines below.
    nlohmann::ordered_json j;
    j["session"] = session;
    j["retired"] = retired;
    j["panes_closed"] = closed;
    j["closed_panes"] = closed_panes;
    j["tabs_removed"] = tabs_removed;
    j["skipped_typing"] = skipped;
    out = j.dump() + "\n";
  } else {
    out = "retire-session " + session + ": retired " + std::to_string(retired) + " member(s), closed " +
          std::to_string(closed) + " pane(s)";
    // Each optional part appears when it has something to tell. With nothing closed, removed or
    // held, the line ends after the two counts.
    if (!closed_panes.empty()) out += ": " + joined(closed_panes);
    if (!tabs_removed.empty()) out += "; removed empty tab(s): " + joined(tabs_removed);
    if (skipped > 0) out += "; held " + std::to_string(skipped) + " pane(s) typed into this minute";
    out += "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace jiv::mux_cli::retire_session
