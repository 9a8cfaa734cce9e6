/*
 * Writes decision spans and mail origin rows to the event journals, and links an answer to the
 * approval request it answers. `run_mail_record` drives it: it classifies one mail in the agents
 * home's journal, then adds an ask span or a route span to the project's journal. The link is
 * `ask_key`, a digest of sender, recipient and body, stored with the ask span and computed again
 * from the bus message when a reply arrives. Nothing is held in memory between runs, so an ask
 * span must already be in the journal for a later route span to get its parent.
 */
#include "plans/decision_trace/decision_trace.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "mail/control_drain/mail_control_drain.h"
#include "os/safe_read/safe_read.h"
#include "plans/law_match/law_match.h"
#include "journal/event_store/append.h"
#include "os/entropy/entropy.h"
#include "registry/identity/identity.h"
#include "teams/territory/territory.h"

namespace jiv::decision_trace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The "s-" prefix is more than decoration: `resolve_ask_span` tells a span id from a message id by
// it. The bytes 0a 00 00 01 give "s-0a000001".
std::string span_id_of(const unsigned char (&bytes)[4]) { return "s-" + text::hex_lower(bytes, 4); }

std::string new_span_id() {
  unsigned char bytes[4] = {};
  if (entropy::fill(bytes, sizeof bytes) != 0) {
    // Without system entropy the id is made from the low 32 bits of the clock, mixed with the
    // process id so that two processes reading the same nanosecond still differ. A clock at or
    // before the epoch contributes 0.
    const auto ns = time_text::now_epoch_nanos();
    const std::uint32_t mixed =
        (ns > 0 ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns)) : 0u) ^ static_cast<std::uint32_t>(::getpid());
    // The lowest byte goes first, so the id does not depend on the machine's byte order:
    // 0x12345678 becomes "s-78563412".
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(mixed >> (8 * i));
  }
  return span_id_of(bytes);
}

// Optional fields that are unset are left out, not written as null, so a reader has to test for
// the key.
Json trace_json(const Trace& t) {
  Json trace = Json::object();
  trace["trace_id"] = t.trace_id;
  trace["span_id"] = t.span_id;
  if (t.parent_span_id) trace["parent_span_id"] = *t.parent_span_id;
  if (t.actor_session) trace["actor_session"] = *t.actor_session;
  trace["actor_kind"] = t.actor_kind;
  trace["comms"] = t.comms;
  if (t.recipient_session) trace["recipient_session"] = *t.recipient_session;
  if (t.recipient_kind) trace["recipient_kind"] = *t.recipient_kind;
  return trace;
}

// A reference that begins with "s-" is returned as it is, without a look in the journal. Anything
// else is taken as a bus message id, whose content gives the key to search by.
std::optional<std::string> resolve_ask_span(const fs::path& journal, std::string_view reference) {
  if (reference.substr(0, 2) == "s-") return std::string(reference);
  auto msg = read_bus_message(reference);
  if (!msg) return std::nullopt;
  return find_ask_span_id(journal, ask_key(msg->from, msg->to, msg->body));
}

// The result is the error text: an empty optional means the span was written. That is the reverse
// of the find functions here, where empty means nothing was found.
std::optional<std::string> emit_span_to(const fs::path& journal, std::string_view span_kind, const Trace& t,
                                        const Json& attrs) {
  Json data = Json::object();
  data["span_kind"] = std::string(span_kind);
  data["trace"] = trace_json(t);
  // Attributes land beside `span_kind` and `trace`, which is where `find_ask_span_id` looks for
  // `ask_key`. They are copied last, so an attribute of the same name would replace either of
  // those two. Attributes that are not an object are ignored.
  if (attrs.is_object())
    for (auto it = attrs.begin(); it != attrs.end(); ++it) data[it.key()] = it.value();
  Json ev = Json::object();
  ev["ts"] = time_text::now_rfc3339_ms();
  ev["type"] = "decision_span";
  ev["source"] = "target";
  ev["data"] = std::move(data);
  std::string line;
  try {
    // Invalid UTF-8 is replaced instead of throwing, so a handle with broken bytes does not cost
    // the span. The indent of -1 keeps the envelope on one line.
    line = ev.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::string("decision_span trace: ") + e.what();
  }
  auto r = event_store::append_envelope(journal, line);
  if (!r) return r.error().message();
  return std::nullopt;
}

// The order of the tests decides: the source "daemon" wins over any handle, and an empty handle
// means the user before the registry is read at all.
std::string actor_kind_in(const fs::path& agents_home, std::string_view handle, std::string_view source) {
  if (source == "daemon") return "sweep";
  if (handle.empty()) return "user";
  // An unreadable registry has no teams: the actor is a worker.
  auto teams = territory::live_teams(agents_home / "registry.json");
  if (!teams) return "worker";
  const std::string want = identity::canonical_handle(handle);
  // A team is matched by its name or by its harness session id, both in canonical form. Empty ids
  // are skipped so that they cannot match.
  for (const auto& team : *teams)
    for (const std::optional<std::string>& id : {std::optional<std::string>(team.name), team.harness_session_id})
      if (id && !id->empty() && identity::canonical_handle(*id) == want) return "lead";
  return "worker";
}

std::string actor_kind_from_authority(const std::optional<std::string>& authority) {
  if (authority == std::optional<std::string>("operator")) return "user";
  if (authority == std::optional<std::string>("role")) return "lead";
  return "worker";
}

// The NUL after each party keeps the parts distinct: without it "ab" to "c" and "a" to "bc" would
// feed the same bytes. A missing party counts as an empty one. Keys are stored in the journal, so
// a change to this recipe would cut new lookups off from the ask spans already written.
std::string ask_key(const std::optional<std::string>& sender, const std::optional<std::string>& recipient,
                    std::string_view body) {
  std::string fed = sender.value_or("");
  fed += '\0';
  fed += recipient.value_or("");
  fed += '\0';
  fed += body;
  return digest::hex(digest::sha256(fed)).substr(0, 12);
}

// A journal that cannot be read gives the same empty answer as one without a match. Lines that do
// not parse or lack the expected shape are skipped.
std::optional<std::string> find_ask_span_id(const fs::path& journal, std::string_view key) {
  auto text = event_store::journal_text_checked(journal, event_store::EventQuery::of_types({"decision_span"}));
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    Json ev = Json::parse(line, nullptr, false);
    if (ev.is_discarded() || !ev.is_object()) continue;
    auto data = ev.find("data");
    if (data == ev.end() || !data->is_object()) continue;
    auto k = data->find("ask_key");
    if (k == data->end() || !k->is_string() || *k != key) continue;
    // The first match decides, whatever it holds.
    auto trace = data->find("trace");
    if (trace == data->end() || !trace->is_object()) return std::nullopt;
    auto span = trace->find("span_id");
    if (span == trace->end() || !span->is_string()) return std::nullopt;
    return span->get<std::string>();
  }
  return std::nullopt;
}

std::optional<BusMessage> read_bus_message(std::string_view id) {
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return std::nullopt;
  // The bus log is located from the directory above the agents home, so "/x/agents" leads to "/x";
  // a home without a parent part is used itself.
  const fs::path base = home->path().has_parent_path() ? home->path().parent_path() : home->path();
  for (const Json& msg : mail_control_drain::read_bus_segments(mail_control_drain::bus_log_path(base))) {
    if (!msg.is_object()) continue;
    auto mid = msg.find("id");
    if (mid == msg.end() || !mid->is_string() || *mid != id) continue;
    // The pointer refers into `msg` and holds only within this pass of the loop; the fields are
    // copied into the `BusMessage` before it ends.
    auto text = [&](const char* key) -> const std::string* {
      auto it = msg.find(key);
      return it != msg.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string *from = text("from"), *to = text("to"), *body = text("body");
    if (!from || !to || !body) return std::nullopt;
    return BusMessage{*from, *to, *body};
  }
  return std::nullopt;
}

// Only the first line that is not blank decides, after its leading white space: "\n  Approval: x"
// is a request, "Hi\nApproval: x" is not.
bool is_approval_request(std::string_view body) {
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (line.empty()) continue;
    return line.starts_with("Approval:");
  }
  return false;
}

namespace {

void say_err(const std::string& line) { std::fprintf(stderr, "mail-record: %s\n", line.c_str()); }

}  // namespace

// Returns 2 for wrong arguments only. Once these are accepted the result is 0 whatever fails, and
// failures to read the body or write a row are just reported on stderr.
int run_mail_record(std::span<const std::string> args) {
  std::map<std::string, std::string> opt;
  static const std::set<std::string> kOptions = {"--node", "--lane", "--origin", "--sender", "--reply-to",
                                                 "--target-session"};
  // Arguments are taken in pairs of option and value; a repeated option keeps its last value.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (!kOptions.contains(args[i])) {
      say_err("unknown argument " + args[i]);
      return 2;
    }
    if (i + 1 >= args.size()) {
      say_err(args[i] + " needs a value");
      return 2;
    }
    opt[args[i]] = args[i + 1];
  }
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = opt.find(key);
    return it == opt.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const auto origin = get("--origin"), lane = get("--lane");
  if (!origin) {
    say_err("--origin is required");
    return 2;
  }
  if (!lane) {
    say_err("--lane is required");
    return 2;
  }
  const auto sender = get("--sender"), target = get("--target-session"), reply_to = get("--reply-to"),
             node = get("--node");
  auto body = safe_read::read_request("body read failed");
  if (!body) {
    std::fprintf(stderr, "mail-record: body read failed\n");
    return 0;
  }

  const auto home = paths::AgentsHome::from_env();
  Json row = Json::object();
  row["ts"] = time_text::now_rfc3339_ms();
  row["type"] = "mail_origin_classified";
  row["source"] = "daemon";
  Json data = Json::object();
  data["origin"] = *origin;
  data["lane"] = *lane;
  data["presumed_human"] = *origin == "operator";
  if (sender) data["sender"] = *sender;
  if (target) data["target_session"] = *target;
  row["data"] = std::move(data);
  // A failed origin row does not stop the spans below, which go to a different journal.
  if (auto r = event_store::append_envelope(home.events_jsonl(), json_text::compact_dumps(row, false)); !r)
    say_err("origin row skipped: " + r.error().message());

  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  const fs::path project = law_match::project_events_journal().value_or(cwd / ".jiv" / "events.jsonl");
  const std::string trace_id = node.value_or("none");
  // Mail from these two origins counts as "sweep" whoever the sender is, and never opens an ask
  // span.
  const bool sweep = *origin == "recovery" || *origin == "scheduler";
  const std::string kind = sweep ? "sweep" : actor_kind_in(home.path(), sender.value_or(""), "mail");

  if (is_approval_request(*body) && !sweep) {
    const std::string key = ask_key(sender, target, *body);
    // The same request recorded again has the same key, so it does not get a second ask span.
    if (!find_ask_span_id(project, key)) {
      Trace t{trace_id, new_span_id(), std::nullopt, sender, kind, "mail", target, std::nullopt};
      Json extra = Json::object();
      extra["ask_key"] = key;
      if (auto failed = emit_span_to(project, "ask", t, extra))
        say_err("ask span skipped: " + *failed);
      else
        std::printf("mail-record: ask span %s\n", t.span_id.c_str());
    }
  }
  if (reply_to)
    if (auto asked = read_bus_message(*reply_to); asked && is_approval_request(asked->body)) {
      // The parent stays empty when no ask span is found, and the route span is written all the
      // same. The recipient is the sender of the original request, as the answer goes back to
      // them.
      Trace t{trace_id, new_span_id(), find_ask_span_id(project, ask_key(asked->from, asked->to, asked->body)),
              sender, kind, "mail", asked->from, std::nullopt};
      Json extra = Json::object();
      extra["route"] = "self";
      extra["class"] = "none";
      extra["msg_id"] = *reply_to;
      if (auto failed = emit_span_to(project, "route", t, extra)) say_err("route span skipped: " + *failed);
    }
  return 0;
}

}  // namespace jiv::decision_trace
