// `jiv-agents announce send|read|status`: one announcement published from
// stdin, the standing ones a session reads at a boundary, and where one arrived.

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/text/text.h"
#include "board/scope/scope.h"
#include "home/paths/paths.h"
#include "mail/announce/announce.h"
#include "mail/announce_read/announce_read.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::announce_read {

using json_text::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSendUsage =
    "usage: jiv-agents announce send --scope <all|leads|<team>|project:<p>> [--subject S] [--expires 24h] "
    "[--urgent] --from <sender> --sender-kind <operator|agent> [--from-session <id>] [--json|-J]  (body on stdin)";

// Returns 2, so a caller can print the error with the usage text and leave `run_send` in one
// statement.
int send_usage_error(const std::string& error) {
  std::fprintf(stderr, "announce send: %s\n%s\n", error.c_str(), kSendUsage);
  return 2;
}

// The flags are parsed and checked before stdin is touched, so a wrong command line fails at once
// instead of waiting for a body. Status 2 covers bad arguments and a bad body, while a failed send
// returns the code its error carries.
int run_send(Words args, const announce::AnnouncePaths& paths) {
  announce::SendArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // Null after the chain below means `--from-session`: the other accepted words have set the
    // pointer or gone on to the next argument, and an unknown word has returned.
    std::string* into = nullptr;
    if (w == "--scope")
      into = &a.scope;
    else if (w == "--subject")
      into = &a.subject;
    else if (w == "--expires")
      into = &a.expires;
    else if (w == "--from")
      into = &a.from;
    else if (w == "--sender-kind")
      into = &a.sender_kind;
    else if (w == "--urgent") {
      a.urgent = true;
      continue;
    } else if (w == "--json" || w == "-J") {
      a.json = true;
      continue;
    } else if (w != "--from-session") {
      return send_usage_error("unknown announce send flag " + text::debug_quoted(w));
    }
    if (i + 1 >= args.size()) return send_usage_error(w + " needs a value");
    // The next word is taken as the value whatever it looks like, and a repeated flag keeps its
    // last value.
    const std::string& value = args[++i];
    if (into)
      *into = value;
    else
      a.from_session = value;
  }
  if (a.scope.empty()) return send_usage_error("--scope is required (all | leads | <team> | project:<p>)");
  if (a.from.empty()) return send_usage_error("--from is required");
  if (a.sender_kind != "operator" && a.sender_kind != "agent")
    return send_usage_error("--sender-kind must be operator or agent");

  std::string body;
  if (!safe_read::append_all(0, safe_read::kStdinName, safe_read::kRequestCap, body) || !text::valid_utf8(body)) {
    std::fprintf(stderr, "announce send: could not read the body from stdin\n");
    return 2;
  }
  // `trimmed` is a view into `body`, so `body` has to stay unchanged until the send below is done.
  const std::string_view trimmed = text::trim(body, text::Blanks::Unicode);
  if (trimmed.empty()) {
    std::fprintf(stderr, "announce send: empty body\n");
    return 2;
  }
  // The `error_code` form keeps an unreadable working directory from throwing; an empty path is
  // then passed to the lookup.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // Stays empty when the lookup yields no map, and the send goes ahead without one.
  std::optional<announce::TeamMap> teams;
  if (auto map = org_board::scope::project_map(ec ? fs::path() : cwd)) teams = std::move(*map);
  auto sent = announce::send_announcement(a, trimmed, paths, teams);
  if (!sent) {
    std::fprintf(stderr, "%s\n", sent.error().message().c_str());
    return sent.error().code;
  }
  if (a.json) {
    Json out = Json::object();
    out["id"] = sent->id;
    out["scope"] = sent->scope;
    out["audience"] = sent->audience;
    out["superseded"] = sent->superseded;
    std::printf("%s\n", json_text::compact_dumps(out, false).c_str());
  } else {
    std::printf("announce %s scope=%s audience=%zu\n", sent->id.c_str(), sent->scope.c_str(), sent->audience);
  }
  return 0;
}

// Argument errors return 2. Once the arguments are accepted the status is 0, even when rendering
// fails, so callers see that failure on stderr and not in the exit status.
int run_read(Words args, const announce::AnnouncePaths& paths) {
  std::string session;
  Boundary boundary = Boundary::prompt;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--session-id") {
      // A missing value leaves `session` empty, which the check after the loop reports.
      session = i + 1 < args.size() ? args[++i] : std::string();
    } else if (w == "--harness") {
      // The value is stepped over and not used. When the flag comes last, the index merely runs
      // past the end and the loop stops.
      ++i;
    } else if (w == "--boundary") {
      // Any word but the four boundaries, or none, reads as a prompt.
      const std::string b = i + 1 < args.size() ? args[++i] : std::string();
      boundary = b == "start" ? Boundary::start
                 : b == "loop" ? Boundary::loop
                 : b == "compact" ? Boundary::compact
                                  : Boundary::prompt;
    } else {
      std::fprintf(stderr, "announce read: unknown flag %s\n", text::debug_quoted(w).c_str());
      return 2;
    }
  }
  if (session.empty()) {
    std::fprintf(stderr, "announce read: --session-id is required\n");
    return 2;
  }
  // There are three outcomes: an error goes to stderr, a text to stdout, and success without a
  // text prints nothing.
  auto text = read_render(paths, session, boundary);
  if (!text)
    std::fprintf(stderr, "announce read: %s\n", text.error().c_str());
  else if (*text)
    std::printf("%s\n", (*text)->c_str());
  return 0;
}

int run_status(Words args, const announce::AnnouncePaths& paths) {
  std::optional<std::string> id;
  bool json = false;
  // The first word without a leading dash becomes the id, and so does an empty word. A second such
  // word falls through to the error branch.
  for (const auto& w : args) {
    if (w == "--json" || w == "-J") {
      json = true;
    } else if (!id && (w.empty() || w[0] != '-')) {
      id = w;
    } else {
      std::fprintf(stderr, "announce status: unknown flag %s\n", text::debug_quoted(w).c_str());
      return 2;
    }
  }
  if (!id) {
    std::fprintf(stderr, "usage: jiv-agents announce status <id> [--json|-J]\n");
    return 2;
  }
  const auto bus = announce::read_bus_segments(paths.bus);
  // Points into `bus`, which must outlive it and stay unmodified until the receipt is built. The
  // first matching line wins.
  const Json* announcement = nullptr;
  for (const auto& line : bus)
    if (line.is_object() && line.value("kind", Json()) == "announce" && line.value("id", Json()) == *id) {
      announcement = &line;
      break;
    }
  // Status 1 tells an id that was not found from a usage error, which returns 2.
  if (!announcement) {
    std::fprintf(stderr, "announce status: no announcement %s on the retained bus\n", text::debug_quoted(*id).c_str());
    return 1;
  }
  const auto home = env::var("HOME");
  const Json receipt = announce::announce_receipt(bus, *announcement, *id, paths, home ? fs::path(*home) : fs::path());
  if (json) {
    std::printf("%s\n", json_text::compact_dumps(receipt, false).c_str());
    return 0;
  }
  // A key absent from the receipt prints as `null`, the same as a JSON null. The temporary strings
  // live until the `printf` call below ends, so their `c_str()` pointers hold.
  auto count = [&](const char* key) {
    auto it = receipt.find(key);
    return it == receipt.end() ? std::string("null") : json_text::compact_dumps(*it, false);
  };
  std::printf("audience %s, landed %s, pending %s, woken %s, unverified %s, late %s\n", count("audience").c_str(),
              count("landed").c_str(), count("pending").c_str(), count("woken").c_str(), count("unverified").c_str(),
              count("late").c_str());
  return 0;
}

}  // namespace

int run_announce(Words args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: jiv-agents announce <send|read|status> ...  (one announcement, one bus line)\n");
    return 2;
  }
  const auto paths = announce::AnnouncePaths::at(paths::AgentsHome::from_env().path());
  // Needs at least one argument, which the check above ensures; the subcommands see only the words
  // after their own name.
  const Words rest = args.subspan(1);
  if (args[0] == "send") return run_send(rest, paths);
  if (args[0] == "read") return run_read(rest, paths);
  if (args[0] == "status") return run_status(rest, paths);
  std::fprintf(stderr, "announce: unknown subcommand %s (send | read | status)\n", text::debug_quoted(args[0]).c_str());
  return 2;
}

}  // namespace jiv::announce_read
