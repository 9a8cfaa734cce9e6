/*
 * Decides whether a native SendMessage may go ahead. `run` reads the payload, takes the trimmed
 * recipient and looks it up in the registry rows; whatever it cannot act on is allowed. For a
 * registered recipient the result of `outage` decides: a healthy mail system leads to a block with
 * the `refusal` text, a broken one to an allow that is journaled first. The verdict goes out
 * through the hook's emit calls, while the optional trace goes to standard error.
 */
#include "hooks/guards/send_message_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_path.h"
#include "hooks/core/outputs.h"
#include "hooks/core/payload.h"
#include "mail/chats/participants.h"
#include "mail/control_drain/mail_control_drain.h"
#include "os/env/env.h"
#include "registry/state/registry_store.h"

namespace jiv::send_message_guard {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kGuard = "send-message-guard";

// The reason is a view without a guaranteed terminator, hence the explicit length in the format.
int allow_at(bool trace, std::string_view reason) {
  if (trace) std::fprintf(stderr, "send-message-guard: allow at %.*s\n", int(reason.size()), reason.data());
  return hook::emit_allow();
}

// The `agents` rows of the legacy registry, or none on any trouble.
std::vector<Json> registry_rows(const paths::AgentsHome& home) {
  auto doc = registry_store::read(home.registry_json());
  if (!doc || !doc->is_object()) return {};
  auto agents = doc->find("agents");
  if (agents == doc->end() || !agents->is_array()) return {};
  return std::vector<Json>(agents->begin(), agents->end());
}

// Falls back to "." when the current directory cannot be read, for instance after it was deleted,
// so the journal lookup still gets a path.
fs::path working_dir() {
  std::error_code ec;
  fs::path d = fs::current_path(ec);
  return ec ? fs::path(".") : d;
}

fs::path project_journal(const fs::path& dir) {
  if (auto p = state_path::resolve("events", dir)) return *p;
  return paths::events_path(dir);
}

}  // namespace

// Stops at the first problem found. A missing registry file or a missing bus log is not an outage;
// only one that exists and cannot be used counts.
std::optional<std::string> outage() {
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return std::string("agents home unresolved");
  const fs::path legacy = home->registry_json();
  std::error_code ec;
  if (fs::exists(legacy, ec)) {
    auto doc = registry_store::read(legacy);
    if (!doc || !doc->is_object() || !doc->contains("agents")) return "registry unreadable: " + legacy.string();
  }
  fs::path base = home->path().parent_path();
  // A home without a separate parent, such as "/" or a bare relative name, gives no place to look
  // for the bus, so no outage is reported.
  if (base.empty() || base == home->path()) return std::nullopt;
  fs::path bus = mail_control_drain::bus_log_path(base);
  struct stat st{};
  if (::stat(bus.c_str(), &st) != 0) return std::nullopt;
  // Opening for append without O_CREAT and without writing tests the permission while leaving the
  // log unchanged.
  int fd = ::open(bus.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "bus log not writable: " + std::string(std::strerror(errno));
  ::close(fd);
  return std::nullopt;
}

std::string refusal(const std::string& to) {
  return "use jiv mail, not SendMessage: `" + to +
         "` is an jiv-registered session, and a native send never reaches the mail journal (feed, Messages tab, "
         "provenance all miss it). Send with: jiv agents mail send \"" +
         to + "\" \"<message>\" --subject \"<one line>\" (the receipt is a JSON {msg_id, subject, to, status} line). "
              "SendMessage is the outage fallback only, and jiv mail is healthy.";
}

int run() {
  const bool trace = env::is_set("JIV_GUARD_TRACE");
  Json p = hook::parse_payload(hook::read_stdin_payload().text);
  if (p.is_null()) return allow_at(trace, "payload-null");
  // Stays empty unless `tool_input` is an object with a text `to`, so a missing, numeric or blank
  // recipient ends in the same "no-target" allow.
  std::string to;
  if (p.is_object())
    if (auto in = p.find("tool_input"); in != p.end() && in->is_object())
      if (auto t = in->find("to"); t != in->end() && t->is_string()) to = std::string(text::trim(t->get<std::string>()));
  if (to.empty()) return allow_at(trace, "no-target");
  auto home = paths::AgentsHome::from_env_opt();
  std::vector<Json> rows = home ? registry_rows(*home) : std::vector<Json>{};
  if (rows.empty()) return allow_at(trace, "registry-empty");
  // Checked before the lookup, so a healthy refusal and a fallback read the same state.
  auto down = outage();
  if (!chats::registry_lookup(rows, to)) return allow_at(trace, "not-registered");
  const fs::path cwd = working_dir();
  // The fallback event is written before the guard decision, and readers of the journal can rely
  // on that order. The append's result is dropped, so a failed write does not hold the message
  // back.
  if (down) {
    std::string sid = p.is_object() ? hook::str_field(p, "session_id") : std::string();
    Json event = Json::object();
    event["ts"] = time_text::now_rfc3339_like();
    event["type"] = "sendmessage_fallback";
    // An absent session id is stored as null, not as an empty string.
    event["data"] = {{"to", to}, {"reason", *down}, {"session_id", sid.empty() ? Json() : Json(sid)}};
    event["source"] = "hook";
    (void)claims::append_event_line(project_journal(cwd), event);
    hook::emit_guard_decision(cwd, kGuard, "SendMessage", false);
    if (trace) std::fprintf(stderr, "send-message-guard: outage fallback (%s)\n", down->c_str());
    return hook::emit_allow();
  }
  hook::emit_guard_decision(cwd, kGuard, "SendMessage", true);
  return hook::emit_block(refusal(to));
}

}  // namespace jiv::send_message_guard
