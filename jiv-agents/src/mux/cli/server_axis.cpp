/*
 * Picks the name of the server a verb addresses, connects to its socket within a limit and turns
 * the outcome into printed text and an exit code. run_on_existing_server chains the steps:
 * resolve_session, connect_named, send_control, then print_reply. env_server records a name taken
 * from JIV_SESSION in legacy_env_value, and resolve_session reads that record to decide on the
 * warning, so env_server has to run first for the warning to appear.
 */
#include "mux/cli/server_axis.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/text/text.h"
#include "base/version/version.h"
#include "mux/cli/render.h"
#include "mux/session/claim.h"
#include "mux/session/session.h"
#include "mux/wire/typed.h"
#include "mux/wire/version_check.h"
#include "os/env/env.h"

namespace jiv::mux_cli {

namespace {


// How long a connect to a server may wait: a server that stops accepting leaves
// its backlog full, and a connect then waits until it is accepted.
constexpr std::chrono::seconds kConnectLimit{2};

// The name read from the legacy variable, kept so that a verb which ends up
// addressing it can say the variable is deprecated; set once per process.
std::once_flag legacy_value_once, legacy_noted_once;
std::optional<std::string> legacy_env_value;

// An empty value or one that is not valid UTF-8 counts as unset, so env_server moves on to the
// next variable instead of failing.
std::optional<std::string> usable_var(const char* name) {
  auto v = env::var(name);
  if (!v || v->empty() || !text::valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> env_server() {
  if (auto v = usable_var("JIV_SERVER")) return v;
  if (auto v = usable_var("JIV_SESSION")) {
    std::call_once(legacy_value_once, [&] { legacy_env_value = *v; });
    return v;
  }
  return std::nullopt;
}

std::string resolve_session(const std::optional<std::string>& flag, const std::optional<std::string>& env) {
  if (flag) return *flag;
  if (env && !env->empty()) {
    // The caller passes only a name, not where it came from, so the source is recognised by value:
    // with "alpha" remembered, "beta" passes without a warning.
    if (legacy_env_value && *legacy_env_value == *env)
      std::call_once(legacy_noted_once, [] {
        std::fprintf(stderr,
                     "warning: JIV_SESSION is deprecated; use JIV_SERVER instead. The alias will be removed in a "
                     "future release.\n");
      });
    return *env;
  }
  return "main";
}

Result<Connected, ConnectRefusal> connect_named(std::string_view server, std::string_view unreachable_prefix,
                                                std::string_view what) {
  auto socket = mux_session::socket_path(server);
  // A name that yields no socket path is refused before any connect is tried.
  if (!socket) return Err(ConnectRefusal{socket.error(), 2});
  auto fd = mux_session::connect_unix_timeout(*socket, kConnectLimit);
  if (!fd)
    return Err(ConnectRefusal{
        std::string(unreachable_prefix) + text::debug_quoted(server) + std::string(what) + ": " + fd.error().text, 1});
  return Connected{*fd};
}

int run_on_existing_server(const std::optional<std::string>& flag, const std::optional<std::string>& env, bool json,
                           const proto::ControlVerb& verb) {
  const std::string server = resolve_session(flag, env);
  auto conn = connect_named(server);
  if (!conn) {
    std::fprintf(stderr, "jiv mux: %s\n", conn.error().text.c_str());
    return conn.error().code;
  }
  auto reply = send_control(conn->fd, verb, standard_timeouts(), server);
  if (!reply) {
    std::fprintf(stderr, "jiv mux: %s\n", reply.error().text.c_str());
    // Code 20 sets a verb that may have run apart from a plain failure, so a script knows not to
    // retry blindly.
    return reply.error().kind == ControlError::Kind::NoReply ? 20 : 1;
  }
  return print_reply(*reply, RenderOptions{json, false, std::nullopt});
}

Result<proto::ControlVerb, std::string> verb_from_json(const std::string& json) {
  auto verb = proto::decode_body<proto::ControlVerb>(json);
  if (!verb) return Err(verb.error().message());
  return std::move(*verb);
}

std::string err_msg(const proto::ServerMsg& m) {
  const auto* v = m.get("msg");
  // A msg of another type gives a null pointer here and so reads as absent.
  const auto* s = v ? std::get_if<std::string>(&v->data) : nullptr;
  return s ? *s : std::string();
}

uint64_t err_code(const proto::ServerMsg& m) {
  const auto* v = m.get("code");
  // Only a value held as uint64_t counts; a number stored as another type gives 0.
  const auto* n = v ? std::get_if<uint64_t>(&v->data) : nullptr;
  return n ? *n : 0;
}

}  // namespace jiv::mux_cli
