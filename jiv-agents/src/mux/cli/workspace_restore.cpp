// The workspace restore verb's client half: its words, the protocol gate of an
// exact-session restore, one round trip, and the printing of the rows. All the
// deciding happens in the server.

#include "mux/cli/workspace_restore.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "mux/cli/server_axis.h"
#include "mux/rows/side_files.h"
#include "mux/session/session.h"
#include "mux/wire/messages.h"

namespace jiv::mux_cli::restore {

namespace {

// Begins each refusal and failure line; `prefixed` adds it to usage texts and `fail` to the later
// errors.
constexpr const char* kPrefix = "jiv mux workspace restore: ";
// The first server protocol that answers an exact-session restore.
constexpr uint32_t kExactSessionProtocol = 109;

std::string prefixed(const std::string& text) { return kPrefix + text; }

// A missing key or a value of another type gives the fallback instead of an exception. Callers
// pass `ordered_json` rows, which convert to a temporary for the call, so the result has to be a
// copy.
std::string str_or(const nlohmann::json& row, const char* key, const std::string& fallback = "") {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : fallback;
}
// A negative, fractional or missing number gives an empty string, while 0 gives "0".
std::string num_or_empty(const nlohmann::json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_number_unsigned() ? std::to_string(it->get<uint64_t>()) : std::string();
}

}  // namespace

// Reads left to right and stops at the first bad word. A repeated option keeps its last value.
std::variant<RestoreArgs, Usage> parse_restore_args(std::span<const std::string> words) {
  RestoreArgs a;
  // Captures `a` by reference, so a refusal carries the warnings gathered up to that point:
  // `--session x --frob` gives both the deprecation and the refusal.
  const auto usage = [&a](std::string text) { return Usage{prefixed(text), a.warnings}; };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!text::valid_utf8(w)) return usage("non-UTF-8 argument");
    // Looks at presence and encoding alone. In `--server --json` the second word becomes the
    // server name, and a value that is not UTF-8 is reported as a missing one.
    const bool has_value = i + 1 < words.size() && text::valid_utf8(words[i + 1]);
    if (w == "-J" || w == "--json") {
      a.json = true;
    } else if (w == "--dry-run") {
      a.dry_run = true;
    } else if (w == "--server" || w == "--session") {
      if (w == "--session")
        a.warnings.push_back("warning: --session is deprecated; use --server instead. The alias will be removed in a "
                             "future release.");
      if (!has_value) return usage(w + " needs a value");
      a.server = words[++i];
    } else if (w == "--member-session") {
      // `has_value` is tested first, which keeps `words[i + 1]` in range. Trimming serves the
      // blank check alone; the id is stored as typed.
      if (!has_value || text::trim(words[i + 1]).empty()) return usage("--member-session needs a full session id");
      a.member_session = words[++i];
    } else if (w == "--harness") {
      if (!has_value) return usage("--harness needs a value");
      a.harness = words[++i];
    } else {
      return usage("unknown argument " + text::debug_quoted(w));
    }
  }
  // Checked after the loop, so it judges the last `--harness` given, and an unknown word anywhere
  // is reported ahead of a blank harness.
  if (a.harness && text::trim(*a.harness).empty())
    return usage("--harness needs a non-empty value, got " + text::debug_quoted(*a.harness));
  return a;
}

// A first pass parses, counts and sorts the rows into two lists; a second prints them. Members
// therefore come before portals whatever order the server sent, each list keeping its own order.
Printed render_restore(const std::vector<std::string>& rows, const RestoreArgs& args, const std::string& session) {
  // A row with a non-null `portal` goes to `portals`; one without the key, or with null, goes to
  // `members`.
  nlohmann::ordered_json members = nlohmann::ordered_json::array(), portals = nlohmann::ordered_json::array();
  uint64_t resumed = 0, focused = 0, refused = 0, planned = 0;
  for (const auto& text : rows) {
    // Parsing without exceptions turns bad text into a discarded value, so such a row is dropped
    // and not counted.
    auto row = nlohmann::ordered_json::parse(text, nullptr, false);
    if (row.is_discarded() || !row.is_object()) continue;
    const std::string outcome = row.value("outcome", std::string());
    // Each comparison adds 0 or 1, and the totals cover members and portals together.
    resumed += outcome == "resumed";
    focused += outcome == "focused";
    refused += outcome == "refused";
    planned += outcome == "planned";
    (row.contains("portal") && !row["portal"].is_null() ? portals : members).push_back(std::move(row));
  }
  Printed p;
  if (args.json) {
    // Keys are printed in the order assigned here, so moving a line changes the output.
    nlohmann::ordered_json j;
    j["session"] = session;
    j["dry_run"] = args.dry_run;
    // A filter that was not given is written as null, so the key is present either way.
    j["harness"] = args.harness ? nlohmann::ordered_json(*args.harness) : nlohmann::ordered_json(nullptr);
    j["member_session"] =
        args.member_session ? nlohmann::ordered_json(*args.member_session) : nlohmann::ordered_json(nullptr);
    j["resumed"] = resumed;
    j["focused"] = focused;
    j["refused"] = refused;
    j["planned"] = planned;
    j["members"] = std::move(members);
    j["portals"] = std::move(portals);
    // Indent -1 keeps the object on one line, and the `replace` handler substitutes invalid UTF-8
    // where the default would throw.
    p.out = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    return p;
  }
  // Each part brings its own separator and is empty when absent, so the lines below can append it
  // blindly: harness `h` and notice `n` give ` (h)` and ` - n`.
  const auto suffixes = [](const nlohmann::json& row) {
    const auto h = row.find("harness");
    const std::string harness = h != row.end() && h->is_string() ? " (" + h->get<std::string>() + ")" : "";
    const auto n = row.find("notice");
    const std::string notice = n != row.end() && n->is_string() ? " - " + n->get<std::string>() : "";
    return std::pair{harness, notice};
  };
  for (const auto& row : members) {
    const auto [harness, notice] = suffixes(row);
    const std::string outcome = str_or(row, "outcome"), member = str_or(row, "member");
    const std::string pane = num_or_empty(row, "pane"), squad = num_or_empty(row, "squad");
    // Whatever is not one of the three named outcomes is printed as a refusal, with a stock reason
    // if the row has none.
    if (outcome == "resumed")
      p.out += "resumed " + member + harness + " pane " + pane + " workspace " + squad + notice + "\n";
    else if (outcome == "focused")
      p.out += "focused " + member + " pane " + pane + " workspace " + squad + "\n";
    else if (outcome == "planned")
      p.out += "planned " + member + harness + "\n";
    else
      p.out += "refused " + member + ": " + str_or(row, "reason", "no reason given") + "\n";
  }
  for (const auto& row : portals) {
    const auto [harness, notice] = suffixes(row);
    const std::string outcome = str_or(row, "outcome"), member = str_or(row, "member");
    const std::string seat = num_or_empty(row, "portal"), pane = num_or_empty(row, "pane");
    if (outcome == "resumed")
      p.out += "resumed portal " + seat + " " + member + " pane " + pane + notice + "\n";
    else if (outcome == "focused")
      p.out += "focused portal " + seat + " " + member + " pane " + pane + "\n";
    else if (outcome == "planned")
      p.out += "planned portal " + seat + " " + member + "\n";
    else
      p.out += "refused portal " + seat + " " + member + ": " + str_or(row, "reason", "no reason given") + "\n";
  }
  // One resumed member and one refused portal end as `restore: 1 resumed, 0 focused, 1 refused, 0
  // planned`.
  p.out += "restore: " + std::to_string(resumed) + " resumed, " + std::to_string(focused) + " focused, " +
           std::to_string(refused) + " refused, " + std::to_string(planned) + " planned" +
           (args.dry_run ? " (dry run: nothing started)" : "") + "\n";
  return p;
}

// Parses, finds the socket, checks the protocol if needed, sends one request and prints the rows.
// Exit 2 is a usage refusal, 20 a missing reply, 1 any other failure handled here.
int workspace_restore(std::span<const std::string> words, const std::optional<std::string>& default_session) {
  auto parsed = parse_restore_args(words);
  const auto warn = [](const std::vector<std::string>& warnings) {
    for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
  };
  if (auto* u = std::get_if<Usage>(&parsed)) {
    warn(u->warnings);
    // Printed without `fail`, because the usage text already has the prefix.
    std::fprintf(stderr, "%s\n", u->text.c_str());
    return 2;
  }
  const RestoreArgs& a = std::get<RestoreArgs>(parsed);
  warn(a.warnings);
  const auto fail = [](const std::string& text, int code) {
    std::fprintf(stderr, "%s%s\n", kPrefix, text.c_str());
    return code;
  };
  const std::string session = resolve_session(a.server, default_session);
  auto socket = mux_session::socket_path(session);
  if (!socket) return fail(socket.error(), 1);
  // An unreadable version counts as too old: none or 108 stops here before anything is sent, 109
  // goes on. Other restores skip the check.
  if (a.member_session) {
    const auto version = mux_rows::read_wire_version(*socket);
    if (!version || *version < kExactSessionProtocol)
      return fail("exact-session restore needs server protocol 109 or newer; no restore sent", 1);
  }
  // Must precede the round trip: by default, writing to a socket whose peer has closed would kill
  // the process before it could report the error.
  ignore_sigpipe();
  proto::ControlVerb verb;
  verb.variant = proto::ControlVariant::WorkspaceRestore;
  const auto opt = [](const std::optional<std::string>& v) { return v ? proto::Value(*v) : proto::Value(); };
  // The fields have no names here, so their order matters; an unset option is sent as an empty
  // value. The server name is left out, having served to choose the socket.
  verb.fields = {a.dry_run, opt(a.harness), opt(a.member_session)};
  auto reply = control_roundtrip_with_timeouts(*socket, session, verb, standard_timeouts());
  if (!reply) return fail(reply.error().text, reply.error().kind == ControlError::Kind::NoReply ? 20 : 1);
  if (reply->variant == proto::ServerVariant::Err) return fail(err_msg(*reply), 1);
  if (reply->variant != proto::ServerVariant::WorkspaceRestored) {
    // Shows the whole reply if it can be encoded, otherwise just its variant's name.
    const auto body = proto::encode_msg(*reply);
    return fail("unexpected reply: " + (body ? *body : std::string(proto::variant_name(reply->variant))), 1);
  }
  // Items that are not raw JSON are passed over, and a reply without a `rows` list prints as zero
  // counts.
  std::vector<std::string> rows;
  if (const proto::Value* v = reply->get("rows"))
    if (const auto* list = std::get_if<proto::List>(&v->data))
      for (const auto& item : list->items)
        if (const auto* raw = std::get_if<proto::RawJson>(&item.data)) rows.push_back(raw->text);
  const Printed p = render_restore(rows, a, session);
  std::fwrite(p.out.data(), 1, p.out.size(), stdout);
  // Refused rows do not change the exit code; a caller has to read the counts.
  return 0;
}

}  // namespace jiv::mux_cli::restore
