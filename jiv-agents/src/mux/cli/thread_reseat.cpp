/*
 * Moves a live worker's pane into a portal seat and then clears the registry's reference to that
 * pane. The target is either a pane id, used with a chosen server, or an agent name, whose
 * registry row supplies both the session and the pane. The server is asked first and the registry
 * is changed only after it answers with a notice, so a refusal leaves the registry as it was.
 * Clearing goes through an external committer with revision checks when a table owns the registry,
 * and otherwise through a locked rewrite of the JSON file. The notice is printed only once both
 * halves are done.
 */
#include "mux/cli/thread_reseat.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "front/cli_args/cli_args.h"
#include "mux/cli/server_axis.h"
#include "mux/rows/registry_rows.h"
#include "mux/session/claim.h"
#include "mux/session/session.h"
#include "mux/wire/messages.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/state/registry_read.h"

namespace jiv::mux_cli::thread_reseat {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kPrefix = "jiv mux thread reseat: ";
constexpr const char* kUsage =
    "usage: jiv mux thread reseat <agent-name | pane-id> [--portal N] [--server S]\n"
    "  move a live pane-hosted worker into a portal seat, keeping its PTY.\n"
    "  trade: the row stops being a workspace member, so restore never rebuilds it,\n"
    "  and `jiv agents rm` removes the row without killing the pane child.\n";
// The committer is the system's own program; a run that takes this long is stuck.
constexpr uint64_t kCommitSeconds = 60;
// Counts whole read and write rounds, not single calls; each call to the committer has its own
// time limit.
constexpr int kCommitTries = 5;

int say(const std::string& text, int code) {
  std::fprintf(stderr, "%s%s\n", kPrefix, text.c_str());
  return code;
}

// An unsigned decimal with at most one leading "+"; none for anything else.
template <class T>
std::optional<T> unsigned_decimal(std::string_view s) {
  // from_chars does not accept a leading plus, so one is removed by hand. A second one, as in
  // "++7", still fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The error code catches values too large for T, such as 256 for a uint8_t, and the end check
  // catches trailing text, as in "7x".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing member and one that is not a string both read as empty, so callers need no type check
// of their own.
std::string text_member(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<uint64_t> pane_member(const Json& mux) {
  const auto it = mux.find("pane_id");
  if (it == mux.end() || !it->is_number_integer()) return std::nullopt;
  // The unsigned form is read first so that ids above INT64_MAX survive; reading them as int64_t
  // would make them negative. A negative id gives none.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const auto v = it->get<int64_t>();
  return v < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(v));
}

// Sets `mux` to null where `matches` says, keeping an existing member's place.
uint64_t null_refs(Json& agents, const std::function<bool(const Json&)>& matches) {
  // Counts matching rows, not changed ones: a matching row whose `mux` is already null is counted
  // again.
  uint64_t count = 0;
  for (auto& row : agents)
    if (row.is_object() && matches(row)) {
      row["mux"] = nullptr;
      ++count;
    }
  return count;
}

}  // namespace

// Reads the document with its revision, edits a copy of the agents and sends it back under that
// revision, starting over if someone else wrote in between. Returns the number of rows matched;
// when that is 0, nothing is written.
Result<uint64_t, std::string> clear_through_committer(const fs::path& registry,
                                                      const std::function<bool(const Json&)>& matches,
                                                      const Committer& commit) {
  const std::string path = text::utf8_lossy(registry.string());
  for (int attempt = 1;; ++attempt) {
    auto read = commit(Json{{"op", "read"}, {"path", path}});
    if (!read) return Err("read: " + read.error().message);
    const auto rev = read->find("revision");
    // The revision must be an integer within the signed 64-bit range. A reply that is not an
    // object also ends here, since find yields nothing on it, so the value() calls below, which
    // throw on other types, are not reached.
    if (rev == read->end() || !rev->is_number_integer() ||
        (rev->is_number_unsigned() && rev->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
      return Err(std::string("read: no revision"));
    const Json revision = *rev;
    Json document = read->value("document", Json());
    const Json schema = read->value("schema_version", Json());
    if (!document.is_object() || !document.contains("agents") || !document["agents"].is_array())
      return Err(std::string("no agents array"));
    Json agents = document["agents"];
    // The match runs again on each attempt's fresh document, so rows changed by another writer are
    // judged as they now stand.
    const uint64_t count = null_refs(agents, matches);
    if (count == 0) return count;
    // Unlike the read, this request carries no "op", and it sends the agents array alone rather
    // than the whole document.
    Json request;
    request["path"] = path;
    request["schema_version"] = schema;
    request["agents"] = std::move(agents);
    request["revision"] = revision;
    auto wrote = commit(request);
    if (wrote) return count;
    const auto& f = wrote.error();
    // Only two failures are worth another round: a revision conflict reported with exit code 3,
    // and a message saying the registry stayed busy. Any other would likely repeat, so it is
    // returned at once.
    const bool again = (f.code == 3 && f.message.find("revision_conflict") != std::string::npos) ||
                       f.message.find("stayed busy past") != std::string::npos;
    if (!again) return Err("write: " + f.message);
    // The pause grows with each attempt: 50 ms after the first, 100 ms after the second, and so
    // on. A new round rereads the document, because the old revision would conflict again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
    if (attempt + 1 > kCommitTries) return Err(std::string("write: the registry kept changing under the reseat"));
  }
}

namespace {

// Reads errno, so it must be called before any other call can overwrite it.
std::string os_error() { return std::strerror(errno); }

// Holds an exclusive lock over the whole read, edit and replace, so two writers that take the same
// lock cannot lose each other's changes.
Result<uint64_t, std::string> clear_in_file(const fs::path& registry, const std::function<bool(const Json&)>& matches) {
  const fs::path parent = registry.has_parent_path() ? registry.parent_path() : fs::path(".");
  const fs::path lock_dir = parent / "locks";
  std::error_code ec;
  fs::create_directories(lock_dir, ec);
  if (ec) return Err("lock dir: " + ec.message());
  // The lock is a file of its own because the rename below replaces the registry file; a lock on
  // the registry itself would stay with the old file while a newcomer locked the new one.
  const int fd = ::open((lock_dir / "_registry.lock").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err("lock open: " + os_error());
  // Blocks without a time limit until the current holder lets go. The error text is saved before
  // close, which may change errno.
  if (::flock(fd, LOCK_EX) != 0) {
    const std::string why = os_error();
    ::close(fd);
    return Err("lock: " + why);
  }
  // A lambda, so that each early return inside it still reaches the unlock and close below.
  auto edit = [&]() -> Result<uint64_t, std::string> {
    std::ifstream in(registry, std::ios::binary);
    if (!in) return Err("read: " + os_error());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json doc;
    try {
      doc = Json::parse(text);
    } catch (const Json::parse_error& e) {
      return Err(std::string("parse: ") + e.what());
    }
    if (!doc.is_object() || !doc.contains("agents") || !doc["agents"].is_array())
      return Err(std::string("no agents array"));
    // The file is rewritten even when no row matches, unlike the committer path, which stops at a
    // count of 0.
    const uint64_t count = null_refs(doc["agents"], matches);
    std::string bytes;
    try {
      bytes = doc.dump(2);
    } catch (const Json::exception& e) {
      return Err(std::string("encode: ") + e.what());
    }
    fs::path tmp = registry;
    // For registry.json this gives registry.json.tmp in the same directory. Staying there keeps
    // the rename within one filesystem, where it replaces the old file in one step and readers see
    // either the old or the new text.
    tmp.replace_extension("json.tmp");
    {
      // The inner block closes the stream before the rename, and the explicit flush lets a failed
      // write be reported while the old registry is still in place.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out || !(out << bytes) || !out.flush()) return Err("tmp write: " + os_error());
    }
    std::error_code rec;
    fs::rename(tmp, registry, rec);
    if (rec) return Err("rename: " + rec.message());
    return count;
  };
  auto out = edit();
  (void)::flock(fd, LOCK_UN);
  ::close(fd);
  return out;
}

// Shows only text and unsigned number fields; a field of another type is left out of the line.
std::string render_reply(const proto::ServerMsg& m) {
  std::string out = std::string(proto::variant_name(m.variant));
  for (const auto& f : m.fields)
    if (const auto* s = std::get_if<std::string>(&f.data))
      out += " " + text::debug_quoted(*s);
    else if (const auto* n = std::get_if<uint64_t>(&f.data))
      out += " " + std::to_string(*n);
  return out;
}

}  // namespace

// The meaning of `text` depends on the kind: the name asked for in the first two, the underlying
// cause in the others. Only RegistryFlipFailed uses `landing`, because only then has the pane
// already moved.
std::string ReseatFail::detail() const {
  switch (kind) {
    case Kind::UnknownRow:
      return "unknown row: no registry row answers " + text::debug_quoted(text);
    case Kind::NotPaneHosted:
      return "not_pane_hosted: " + text::debug_quoted(text) + " carries no mux ref; only a pane-hosted row can re-seat";
    case Kind::RegistryUnreadable:
      return "registry_unreadable: " + text;
    case Kind::MuxUnreachable:
      return "mux_unreachable: " + text;
    case Kind::ServerRefused:
      return "server_refused: " + text;
    case Kind::RegistryFlipFailed:
      return "registry_flip_failed: the pane moved (" + landing + ") but the ref was not cleared (" + text +
             "); re-run this verb, both halves are idempotent";
  }
  return text;
}

// The first row in file order whose name or harness session id equals the target wins. The result
// carries the row's name even when the session id matched, because the later clearing matches by
// name.
Result<ReseatTarget, ReseatFail> resolve_reseat_target(const std::string& target, const std::string& registry_text) {
  using K = ReseatFail::Kind;
  Json doc;
  try {
    doc = Json::parse(registry_text);
  } catch (const Json::parse_error& e) {
    return Err(ReseatFail{K::RegistryUnreadable, e.what(), {}, 1});
  }
  if (!doc.is_object() || !doc.contains("agents") || !doc["agents"].is_array())
    return Err(ReseatFail{K::RegistryUnreadable, "no agents array", {}, 1});
  // Points into `doc`, so it is valid only inside this function; the strings returned are copies.
  const Json* found = nullptr;
  for (const auto& row : doc["agents"]) {
    if (!row.is_object()) continue;
    if (text_member(row, "name") == target || text_member(row, "harness_session_id") == target) {
      found = &row;
      break;
    }
  }
  if (!found) return Err(ReseatFail{K::UnknownRow, target, {}, 16});
  const std::string name = text_member(*found, "name");
  const auto mux = found->find("mux");
  // A null `mux` is not an object, so a row already cleared by an earlier reseat ends here with
  // code 16 when asked for by name again.
  if (mux == found->end() || !mux->is_object()) return Err(ReseatFail{K::NotPaneHosted, name, {}, 16});
  const std::string session = text_member(*mux, "session");
  const auto pane = pane_member(*mux);
  // Both halves are needed: the session leads to the socket and the pane id says what to move.
  if (session.empty() || !pane) return Err(ReseatFail{K::NotPaneHosted, name, {}, 16});
  return ReseatTarget{name, session, *pane};
}

Committer registry_commit(std::string agents_program) {
  // The program name is moved into the lambda, which may be called long after this function
  // returns.
  return [program = std::move(agents_program)](const Json& request) -> Result<Json, CommitFailure> {
    auto run = bounded_cmd::output_with_timeout_stdin(bounded_cmd::Command(program, {"registry-commit"}),
                                                      kCommitSeconds, request.dump());
    if (!run) return Err(CommitFailure{-1, "registry-commit spawn: " + run.error().text});
    if (!run->success()) {
      const auto code = run->exit_code();
      // Code -1 marks a failure that is not the program's own exit code, such as a timeout, so it
      // cannot be mistaken for the 3 that signals a revision conflict.
      return Err(CommitFailure{code && !run->timed_out ? *code : -1,
                               std::string(text::trim(text::utf8_lossy(run->err), text::Blanks::Unicode))});
    }
    try {
      return Json::parse(run->out);
    } catch (const Json::parse_error& e) {
      return Err(CommitFailure{-1, std::string("registry-commit reply: ") + e.what()});
    }
  };
}

Result<uint64_t, std::string> clear_mux_refs(const fs::path& registry, const std::function<bool(const Json&)>& matches,
                                             const Committer& commit) {
  // Where a table owns the registry, changes go through the committer; otherwise the JSON file is
  // edited directly. Both paths return the number of rows matched.
  if (registry_read::table_owns(registry)) return clear_through_committer(registry, matches, commit);
  return clear_in_file(registry, matches);
}

// Arguments are checked and the target resolved before anything is sent, and the registry is
// touched last. `fallback_session` is used only for a pane id given without a nonempty server
// flag.
int reseat(std::span<const std::string> words, const std::optional<std::string>& fallback_session,
           const std::string& agents_program) {
  auto taken = front::cli_args::MuxCommon::take(words);
  if (!taken) return say(taken.error(), 2);
  const std::optional<std::string> server = taken->common.server ? taken->common.server : taken->common.session;
  std::optional<uint8_t> portal;
  std::vector<std::string> positional;
  const auto& rest = taken->rest;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& w = rest[i];
    if (w == "-h" || w == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::optional<std::string> value;
    if (w == "--portal") {
      if (i + 1 >= rest.size()) return say("--portal needs a value", 2);
      value = rest[++i];
    } else if (w.rfind("--portal=", 0) == 0) {
      value = w.substr(9);
    } else if (w.rfind("--", 0) == 0) {
      return say("unknown flag: " + w, 2);
    } else {
      positional.push_back(w);
      continue;
    }
    // Reached only when --portal gave a value. If the flag is repeated, the last one holds, though
    // each must be in range: "255" passes and "256" is refused.
    portal = unsigned_decimal<uint8_t>(*value);
    if (!portal) return say("--portal takes an index 0-255", 2);
  }
  if (positional.size() != 1) {
    std::fprintf(stderr, "%stakes exactly one agent name or pane id\n%s", kPrefix, kUsage);
    return 2;
  }
  const std::string& target = positional.front();
  // A target made of digits is taken as a pane id before the registry is consulted, so an agent
  // named "12" can be reached only through its harness session id.
  const auto pane_target = unsigned_decimal<uint64_t>(target);
  std::string session;
  uint64_t pane = 0;
  std::optional<ReseatTarget> row;
  const fs::path registry = agents_view::registry_path();
  if (pane_target) {
    session = resolve_session(server && !server->empty() ? server : std::nullopt, fallback_session);
    pane = *pane_target;
  } else {
    // Refused even when the flag is empty, since the row's own session decides which server is
    // asked.
    if (server)
      return say("--server names the server for a pane id; an agent name already carries its server", 2);
    auto text = registry_read::registry_text(registry);
    if (!text) return say(ReseatFail{ReseatFail::Kind::RegistryUnreadable, text.error().text, {}, 16}.detail(), 16);
    auto resolved = resolve_reseat_target(target, *text);
    if (!resolved) return say(resolved.error().detail(), resolved.error().code);
    row = *resolved;
    session = row->session;
    pane = row->pane_id;
  }
  auto socket = mux_session::socket_path(session);
  if (!socket) return say(socket.error(), 2);
  // Without this, writing to a peer that has gone away would end the process by signal instead of
  // giving an error to report.
  ignore_sigpipe();
  auto fd = mux_session::connect_unix_timeout(*socket, std::chrono::seconds(2));
  if (!fd) return say(ReseatFail{ReseatFail::Kind::MuxUnreachable, fd.error().text, {}, 24}.detail(), 24);
  proto::ControlVerb verb;
  verb.variant = proto::ControlVariant::ThreadReseat;
  // The fields go by position, the pane and then the seat; null means that no seat was asked for.
  verb.fields = {pane, portal ? proto::Value(uint64_t{*portal}) : proto::Value()};
  Timeouts timeouts;
  timeouts.read_poll = std::chrono::seconds(10);
  timeouts.deadline = std::chrono::seconds(30);
  auto reply = send_control(*fd, verb, timeouts, session);
  if (!reply) return say(reply.error().text, reply.error().kind == ControlError::Kind::NoReply ? 20 : 1);
  if (reply->variant == proto::ServerVariant::Err)
    return say(ReseatFail{ReseatFail::Kind::ServerRefused, err_msg(*reply), {}, 1}.detail(), 1);
  if (reply->variant != proto::ServerVariant::Notice) return say("unexpected reply: " + render_reply(*reply), 1);
  // Kept rather than printed at once: from here on the pane has moved, and a failure to clear the
  // registry must still say where it landed.
  const std::string landing = std::get<std::string>(reply->fields.at(0).data);
  std::function<bool(const Json&)> matches;
  if (row) {
    // By name, each row with that name is cleared, whatever pane it refers to.
    matches = [name = row->name](const Json& r) { return text_member(r, "name") == name; };
  } else {
    // For a pane id, session and pane must both match, so clearing pane 5 of one session leaves a
    // row for pane 5 of another alone. A row without a usable pane id does not match.
    matches = [session, pane](const Json& r) {
      const auto mux = r.find("mux");
      return mux != r.end() && mux->is_object() && mux->contains("session") && (*mux)["session"].is_string() &&
             (*mux)["session"].get<std::string>() == session && pane_member(*mux) == pane;
    };
  }
  // A count of 0 is still success: a pane that no registry row refers to can be moved, with
  // nothing to clear.
  auto cleared = clear_mux_refs(registry, matches, registry_commit(agents_program));
  if (!cleared) return say(ReseatFail{ReseatFail::Kind::RegistryFlipFailed, cleared.error(), landing, 1}.detail(), 1);
  std::printf("%s\n", landing.c_str());
  return 0;
}

}  // namespace jiv::mux_cli::thread_reseat
