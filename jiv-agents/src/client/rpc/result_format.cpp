/*
 * Turns the outcome of a daemon exchange into standard output text, standard error messages and an
 * exit code. The failure cases are settled first; a success is then formatted by verb, falls back
 * to indented JSON when the verb has no text, and finally has its exit code worked out from the
 * raw result rather than from the printed text. Small readers treat a member of the wrong type
 * like an absent one, so an unexpected answer gives a default instead of an exception.
 */
#include "client/rpc/result_format.h"

#include <cstdio>

#include "base/text/visible.h"
#include "client/rpc/client_render.h"
#include "client/rpc/usage.h"
#include "gc/rm_receipt/rm_receipt.h"
#include "registry/rename/receipt.h"

namespace jiv::result_format {

namespace {

// Returns a pointer into `v`, valid only while `v` lives unchanged. It is null for an absent key
// or a value that is no object, but a member holding JSON null gives a real pointer, which callers
// must tell apart.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The fallback covers an absent or non-string member; an empty string that is present is returned
// as it is.
std::string text(const Json& v, const char* key, const std::string& fallback = "") {
  const Json* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : fallback;
}

bool is_true(const Json& v, const char* key) {
  const Json* m = member(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

// Not the opposite of is_true: for an absent, null or non-boolean member both return false. The
// exit codes rely on this, so that only an explicit false counts as a failure.
bool is_false(const Json& v, const char* key) {
  const Json* m = member(v, key);
  return m && m->is_boolean() && !m->get<bool>();
}

std::optional<uint64_t> count(const Json& v, const char* key) {
  const Json* m = member(v, key);
  if (m && m->is_number_unsigned()) return m->get<uint64_t>();
  if (m && m->is_number_integer() && m->get<int64_t>() >= 0) return static_cast<uint64_t>(m->get<int64_t>());
  return std::nullopt;
}

// Writes by length, so a percent sign or a zero byte in the text goes out unchanged.
void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Error texts carry names and paths from stored rows; they may span lines.
std::string visible_message(const std::string& s) { return text::visible_controls(s, text::LineFeeds::Keep); }

// Joins the daemon's agents with sessions found on the client side. The discovery uses the filters
// the daemon reports as applied, so both halves of the list answer the same question.
std::string render_list(const Json& result, const request::OutputSwitches& sw) {
  Json filters = Json::object();
  if (const Json* f = member(result, "filters_applied")) {
    filters = *f;
  } else {
    // Keeps the four filter keys in the JSON output; as nulls they also make the discovery below
    // run unfiltered.
    for (const char* k : {"cwd", "provider", "status", "progress"}) filters[k] = nullptr;
  }
  std::vector<Json> discovered;
  // Without this switch the search is skipped altogether and the renderers get an empty list.
  if (sw.show_discovered) {
    auto opt = [&](const char* k) -> std::optional<std::string> {
      const Json* m = member(filters, k);
      if (m && m->is_string()) return m->get<std::string>();
      return std::nullopt;
    };
    discovered = client_render::fetch_discovered_sessions(opt("cwd"), opt("provider"), opt("status"), opt("progress"));
  }
  Json agents = member(result, "agents") ? *member(result, "agents") : Json(nullptr);
  Json retired = member(result, "retired_sessions") ? *member(result, "retired_sessions") : Json(nullptr);
  // Output that is not a terminal gets JSON even without --json, so scripts never have to read the
  // table.
  bool json_mode = sw.json || !sw.stdout_is_tty;
  if (json_mode) {
    Json omitted = member(result, "fields_omitted") ? *member(result, "fields_omitted") : Json(nullptr);
    // Stays empty when the daemon sent no such member, which keeps that apart from a member sent
    // as null.
    std::optional<Json> codex;
    if (const Json* c = member(result, "codex_loaded")) codex = *c;
    return client_render::render_list_json(agents, filters, omitted, discovered, count(result, "truth_probe_asked"),
                                           count(result, "truth_probe_answered"), codex, retired);
  }
  // The table always gets an array, empty if agents is absent or malformed; the JSON form above
  // passes the value on as it came.
  return client_render::render_list_table(agents.is_array() ? agents : Json::array(), discovered,
                                          count(result, "truth_probe_asked"), count(result, "truth_probe_answered"),
                                          retired);
}

}  // namespace

// Each verb has its own branch, and no value at the end tells handle_outcome to print the result
// as JSON. Only reconcile puts a line break at the end of its own text.
std::optional<std::string> format_success(const std::string& verb, const std::string& name, const Json& result,
                                          const request::OutputSwitches& sw) {
  if (verb == "ask") {
    if (is_true(result, "created")) return text::visible_controls(text(result, "short_id"));
    const Json* reply = member(result, "reply");
    // Any reply that is not null ends the matter, and so does any status but in_flight. A reply
    // that is not a string, or is missing, prints as empty text. The reply is the agent's own text
    // and is returned without escaping.
    if ((reply && !reply->is_null()) || text(result, "status") != "in_flight")
      return reply && reply->is_string() ? reply->get<std::string>() : std::string();
    return "in flight: turn " + text::visible_controls(text(result, "turn_id", "?")) +
           " is still driving; the reply surfaces via agent_ask_done";
  }
  if (verb == "stop") {
    std::optional<std::string> interrupt;
    // An absent interrupt reads as "no-turn", so `interrupt` is set only when the daemon reported
    // something else.
    if (auto i = text(result, "interrupt", "no-turn"); i != "no-turn") interrupt = i;
    // No lane reached the agent: nothing was stopped, and nothing is said to be.
    if (const Json* op = member(result, "no_op"); op && op->is_boolean() && op->get<bool>())
      return text::visible_controls("nothing stopped: " + name + " has no stop lane (harness " +
                                    text(result, "provider", "?") + ")");
    // Needs an explicit false; a result without the member goes on to the stopped line. When set,
    // `interrupt` holds the reason here, but a turn name in the line below.
    if (is_false(result, "stopped"))
      return text::visible_controls("stop refused: " + name + " is still running (" +
                                    interrupt.value_or("the interrupt never settled") + ")");
    const Json* sid = member(result, "short_id");
    std::string s =
        sid && sid->is_string() ? "stopped: " + name + " (" + sid->get<std::string>() + ")" : "stopped: " + name;
    if (interrupt) s += " (turn " + *interrupt + ")";
    // Escaping comes after the line is put together, so the name, the id, the turn and the suffix
    // are all covered at once.
    return text::visible_controls(s + rm_receipt::stop_receipt_suffix(result));
  }
  if (verb == "spawn") {
    Json j = Json::object();
    j["name"] = name;
    j["short_id"] = text(result, "short_id");
    j["harness"] = text(result, "harness");
    j["status"] = text(result, "status", "live");
    const Json* hsid = member(result, "harness_session_id");
    // A harness_session_id that is present decides alone: if it is empty or not a string,
    // session_id is not tried and both keys are left out.
    const Json* chosen = hsid ? hsid : member(result, "session_id");
    if (chosen && chosen->is_string() && !chosen->get<std::string>().empty()) {
      j["session_id"] = *chosen;
      if (hsid) j["harness_session_id"] = *chosen;
    }
    return json_text::compact_dumps(j);
  }
  if (verb == "reconcile") {
    if (sw.json || !sw.stdout_is_tty) {
      Json j = Json::object();
      for (const char* k : {"scanned", "orphaned", "recovered", "skipped", "errors"}) {
        const Json* m = member(result, k);
        // All five keys are written every time, so a reader of the JSON can count on them.
        j[k] = m ? *m : Json(nullptr);
      }
      return json_text::compact_dumps(j) + "\n";
    }
    auto len = [&](const char* k) {
      const Json* m = member(result, k);
      return m && m->is_array() ? m->size() : 0;
    };
    return "scanned: " + std::to_string(count(result, "scanned").value_or(0)) +
           "  orphaned: " + std::to_string(len("orphaned")) + "  recovered: " + std::to_string(len("recovered")) +
           "  skipped: " + std::to_string(len("skipped")) + "  errors: " + std::to_string(len("errors")) + "\n";
  }
  if (verb == "list") return render_list(result, sw);
  if (verb == "rename") return text::visible_controls(rename::receipt(name, result));
  // The resume note of a removal spans lines on purpose.
  if (verb == "rm") return text::visible_controls(rm_receipt::receipt(name, result), text::LineFeeds::Keep);
  return std::nullopt;
}

// Exit codes: 1 when the exchange itself failed, a mapped code for a daemon error, 18 for a stop
// that left the agent running, 21 for a removal that may have left something behind, otherwise 0.
// Messages go to standard error, so standard output holds only the answer.
int handle_outcome(const std::string& verb, const std::string& name,
                   const Result<protocol::Response, client::ClientError>& outcome, const request::OutputSwitches& sw) {
  if (!outcome) {
    std::fprintf(stderr, "jiv-agents: %s\n", visible_message(outcome.error().message()).c_str());
    return 1;
  }
  const auto& resp = *outcome;
  if (resp.error) {
    std::fprintf(stderr, "jiv-agents: %s\n", visible_message(resp.error->message()).c_str());
    return usage::exit_code_for(resp.error->code);
  }
  // Relies on a response without an error carrying a result; there is no check before the
  // dereference.
  const Json& result = *resp.result;
  if (auto t = format_success(verb, name, result, sw)) {
    // An ask reply goes out exactly as received, with no line break added. The id of a newly
    // created agent is an ordinary line and gets one.
    if (verb == "ask" && !is_true(result, "created"))
      out(*t);
    else
      out(*t + "\n");
  } else {
    out(json_text::indented_dumps(result, 2) + "\n");
  }
  if (verb == "stop" && is_false(result, "stopped")) return 18;
  int code = 0;
  if (verb == "rm" && is_false(result, "harness_removed")) {
    std::string reason = text(result, "harness_reason");
    // A row that was already gone is no failure: "index row already absent" keeps 0, while "busy"
    // or an empty reason gives 21.
    if (reason.find("already absent") == std::string::npos) code = 21;
  }
  // A forced removal drops the row even when its pane's process could not be
  // proven stopped; that process then runs on unlisted, so the removal says where.
  // Only a pane the mux already knew to be gone leaves nothing behind (a pane
  // stop's notes may say its pane was absent while its process lived on).
  if (verb == "rm" && is_false(result, "pane_removed")) {
    std::string reason = text(result, "pane_reason");
    // Compares the whole text, unlike the search above, because a longer reason may contain
    // "already absent" and still report a live process.
    if (reason != "mux pane already absent") {
      std::string session = text(result, "pane_session", "unknown");
      // Session main and id 3 give "main:3"; when neither was recorded the place reads
      // "unknown:unknown".
      auto id = count(result, "pane_id");
      std::string pane = session + ":" + (id ? std::to_string(*id) : std::string("unknown"));
      std::fprintf(stderr,
                   "jiv-agents: agent %s was removed from the registry, but its process may still run in mux pane "
                   "%s: %s\n",
                   visible_message(name).c_str(), visible_message(pane).c_str(), visible_message(reason).c_str());
      // The same code as for a surviving harness row, so a removal that fails in both ways still
      // exits with 21.
      code = 21;
    }
  }
  return code;
}

}  // namespace jiv::result_format
