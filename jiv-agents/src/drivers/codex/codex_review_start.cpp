/*
 * Runs one review-start command from its words to its exit code. Checked arguments lead to an
 * invocation id for the session, then to one of two routes: the daemon's callback for a thread it
 * hosts, or a direct socket exchange with the app-server. Both routes return the same result type,
 * so the journaling and the printed JSON line do not depend on the route taken. The pending record
 * has to be read before it is written back, because reading removes the file and writing refuses
 * to replace one. Usage errors return before the record, the routes and the journals are touched.
 */
#include "drivers/codex/codex_review_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/codex/internal/app_server_wait.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "journal/events/events_limits.h"
#include "os/env/env.h"
#include "registry/state/decode.h"

namespace jiv::codex_inject {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDeliveryUsage =
    "review-start: --delivery must be inline or detached (detached forks a thread that inherits the session's "
    "ORIGINAL cwd, not the current one - verify the review thread's cwd before trusting its findings)";
// Covers connecting and waiting for the reply together on the direct route; the daemon route is
// not given this bound.
constexpr std::chrono::seconds kDirectRouteLimit{10};

// A 64-bit value needs at most 16 hex digits and a terminator, so the buffer cannot be too small.
// There are no leading zeros: 255 gives "ff" and 0 gives "0".
std::string hex_digits(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Compares against fixed ASCII characters, so the result does not depend on the locale and no byte
// of a multi-byte UTF-8 character counts as blank.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view ltrim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// Splits on runs of blanks, so leading, trailing and doubled blanks yield no empty words: " high
// --x " gives "high" and "--x".
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (is_blank(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The first `n` characters (UTF-8 sequences) of `s`.
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    // Steps over one lead byte, then over its continuation bytes (binary 10xxxxxx), so a cut
    // cannot split a character. The two bytes of "é" count as one.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

std::string review_invocation_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number;
  // it is taken as 0 instead. The process id keeps apart ids made by two processes at the same
  // instant.
  const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "ri-" + hex_digits(static_cast<uint64_t>(nanos)) + "-" + std::to_string(::getpid());
}

std::optional<fs::path> review_invocation_sidecar(const std::string& session) {
  // The session text names a file: it must be one plain path component, so a
  // record can never land outside the records directory.
  if (session.empty() || session == "." || session == ".." || session.find('/') != std::string::npos ||
      session.find('\0') != std::string::npos)
    return std::nullopt;
  fs::path base;
  // JIV_HOME names the base directory itself, while the agents home lies one level below it, hence
  // the parent in the other branch.
  if (auto home = env::var("JIV_HOME")) {
    base = *home;
  } else {
    auto agents = paths::AgentsHome::from_env().path();
    if (!agents.has_parent_path()) return std::nullopt;
    base = agents.parent_path();
  }
  return base / "review-invocations" / (session + ".json");
}

// Every failure gives an empty result, which the caller answers with a fresh id, so a damaged
// record cannot stop a review.
std::optional<std::string> read_pending_review_invocation(const std::string& session) {
  auto path = review_invocation_sidecar(session);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string body = buf.str();
  if (!text::valid_utf8(body)) return std::nullopt;
  std::error_code ec;
  // Removed before the JSON is looked at, so a record that turns out to be unusable is gone too
  // and the exclusive create in write_pending_review_invocation can succeed afterwards.
  fs::remove(*path, ec);
  // With exceptions switched off, a parse failure returns a discarded value, which is not an
  // object and is caught by the next check.
  auto doc = Json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("invocation_id");
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

void write_pending_review_invocation(const std::string& session, const std::string& id) {
  auto path = review_invocation_sidecar(session);
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return;
  // O_EXCL makes the existence check and the creation one step, so of two processes racing for the
  // same session just one creates the file and the other leaves it alone.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return;
  Json rec = Json::object();
  rec["invocation_id"] = id;
  rec["target_session_id"] = session;
  const std::string body = json_text::compact_dumps(rec);
  size_t off = 0;
  // A write may take fewer bytes than it was offered, so the loop goes on from the offset reached.
  while (off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Derives the verb, level and flags from the payload text alone. "/review high --x" splits at the
// first blank into the verb "/review" and the arguments "high --x", which give level "high",
// source "explicit" and flags ["--x"].
Json review_invocation_event_data(const std::string& session, const ReviewAudit& audit, const std::string& id,
                                  bool confirmed, const std::string& receipt) {
  const std::string payload(text::trim(audit.payload.value_or("/review")));
  std::string first, rest;
  size_t cut = 0;
  while (cut < payload.size() && !is_blank(payload[cut])) ++cut;
  first = payload.substr(0, cut);
  rest = std::string(ltrim(std::string_view(payload).substr(cut)));
  // A first word without a slash is still cut off the arguments but does not become the verb:
  // "review high" yields verb "/review" and arguments "high".
  const std::string verb = !first.empty() && first[0] == '/' ? first : "/review";
  auto arg_words = words(rest);
  std::string level = "unset", source = "fallback";
  // Just the first argument is tried as a level. With "--x high" the level stays "unset" and the
  // source "fallback", although "--x" is still collected as a flag.
  if (!arg_words.empty()) {
    const auto& w = arg_words[0];
    if (w == "low" || w == "medium" || w == "high" || w == "xhigh" || w == "max") {
      level = w;
      source = "explicit";
    } else if (w == "ultra") {
      level = "ultra";
      source = "ultra_forced";
    }
  }
  Json flags = Json::array();
  for (const auto& w : arg_words)
    if (w.starts_with("--")) flags.push_back(w);
  const std::string origin = audit.origin.value_or("");
  // Maps the audit origin to the initiator's role; a missing origin has become an empty string and
  // ends up as "unknown".
  const char* initiator = origin == "peer"                            ? "lead"
                          : origin == "scheduler" || origin == "recovery" ? "daemon"
                          : origin == "operator"                          ? "operator"
                                                                          : "unknown";
  Json d = Json::object();
  d["invocation_id"] = id;
  // The stage is "sent" for failed attempts as well; submit_confirmed and the receipt carry the
  // outcome.
  d["stage"] = "sent";
  d["verb"] = verb;
  d["args_raw"] = rest;
  d["level"] = level;
  d["level_source"] = source;
  d["flags"] = flags;
  d["transport"] = "codex_rpc";
  d["initiator"] = initiator;
  d["target_session_id"] = session;
  d["submit_required"] = false;
  d["submit_key"] = "none";
  d["submit_confirmed"] = confirmed;
  // The limit counts characters, so a receipt with non-ASCII text may take more than 240 bytes.
  d["receipt"] = first_chars(receipt, 240);
  if (audit.sender && !audit.sender->empty()) d["initiator_session_id"] = *audit.sender;
  return d;
}

// Picks the journal in order of precedence: JIV_EVENTS_PATH, then the audit's target directory,
// then the current directory, with "." when that cannot be determined. The emitter's result is
// dropped so that a journal failure does not change the outcome of the review.
void emit_review_invocation_event(const std::string& session, const ReviewAudit& audit, const std::string& id,
                                  bool confirmed, const std::string& receipt) {
  fs::path journal;
  if (auto p = env::nonempty("JIV_EVENTS_PATH")) {
    journal = *p;
  } else {
    fs::path cwd;
    if (audit.target_cwd) {
      cwd = *audit.target_cwd;
    } else {
      std::error_code ec;
      cwd = fs::current_path(ec);
      if (ec) cwd = ".";
    }
    journal = paths::events_path(cwd);
  }
  (void)events::EventEmitter(journal, "daemon")
      .emit_fields("review_invocation", review_invocation_event_data(session, audit, id, confirmed, receipt));
}

size_t review_start_audit_payload_len(const Json& fields) {
  // The replace handler matters: by default dump throws on invalid UTF-8, and these fields hold
  // text taken from the command line.
  return fields.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

// Builds the complete map first and shortens strings only if its JSON text exceeds the limit. A
// missing reason means the review was confirmed.
Json review_start_audit_fields_with_origin_and_self(const std::string& session, const std::string& target,
                                                    bool detached, const ReviewAudit& audit,
                                                    const std::optional<std::string>& reason, uint64_t limit) {
  Json d = Json::object();
  d["target_session"] = session;
  const std::string payload =
      audit.payload ? *audit.payload : "review/start " + target + " delivery=" + (detached ? "detached" : "inline");
  d["payload"] = payload;
  d["harness"] = "codex";
  d["lane"] = "codex-review-start";
  d["confirmed"] = !reason.has_value();
  auto pw = words(payload);
  // The default payload begins with "review/start", not a slash, so its verb is null; a payload of
  // "/review high" gives "/review".
  d["verb"] = !payload.empty() && payload[0] == '/' && !pw.empty() ? Json(pw[0]) : Json(nullptr);
  d["self_send"] = audit.self_send;
  if (audit.sender) d["sender"] = *audit.sender;
  if (audit.target_cwd) d["target_cwd"] = *audit.target_cwd;
  if (audit.origin) d["origin"] = *audit.origin;
  if (reason) d["reason"] = *reason;
  if (review_start_audit_payload_len(d) <= limit) return d;
  // The order decides what is sacrificed first: the reason goes before the fields that identify
  // the attempt. The loop stops at the first field whose shortening is enough, leaving later ones
  // whole.
  for (const char* key : {"reason", "target_cwd", "sender", "origin", "payload", "target_session"}) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) continue;
    const std::string full = it->get<std::string>();
    // The marker is added before measuring, so its own bytes count towards the limit.
    d[std::string(key) + "_truncated"] = true;
    // Character boundaries of the value, its full length last.
    std::vector<size_t> cuts;
    for (size_t i = 0; i < full.size(); ++i)
      if ((static_cast<unsigned char>(full[i]) & 0xC0) != 0x80) cuts.push_back(i);
    cuts.push_back(full.size());
    size_t lo = 0, hi = cuts.size() - 1;
    bool any = false;
    size_t best = 0;
    // The longest prefix that fits; each probe measures the whole map.
    while (lo <= hi) {
      // Rounds up, so the middle is 0 only when hi is 0. With three characters of which one fits,
      // cuts 0 to 3 are probed at 2 (too long, hi becomes 1) and then at 1 (fits), which ends the
      // search with best at 1.
      size_t mid = lo + (hi - lo + 1) / 2;
      d[key] = full.substr(0, cuts[mid]);
      if (review_start_audit_payload_len(d) <= limit) {
        any = true;
        best = mid;
        lo = mid + 1;
      } else {
        // Not even the empty prefix fits; lowering hi from 0 would wrap round, as it is unsigned.
        if (mid == 0) break;
        hi = mid - 1;
      }
    }
    // The last probe may have been a failing one, so the best prefix is put back. If none fitted,
    // the value becomes empty and the next key is shortened too.
    d[key] = any ? full.substr(0, cuts[best]) : std::string();
    if (review_start_audit_payload_len(d) <= limit) break;
  }
  return d;
}

Result<ReviewResult, ReviewStartError> review_start_round_trip(const fs::path& socket, const std::string& thread_id,
                                                               const ReviewTarget& target, bool detached,
                                                               Clock::duration limit) {
  // One absolute deadline is shared by both waits, so a slow connect leaves less time for the
  // reply. The steady clock is unaffected by changes to the system time.
  const auto deadline = Clock::now() + limit;
  auto conn = internal::connect_within(socket, deadline);
  if (!conn) {
    // The bound ran out before the connection was made.
    if (conn.error() == ReviewStartError::reason("timeout")) return Err(ReviewStartError::reason("io-error"));
    return Err(conn.error());
  }
  // The request carries id 1, and the wait that follows matches the reply by that same id.
  if (!conn->send_text(review_start_request_json(thread_id, target, detached)))
    return Err(ReviewStartError::reason("io-error"));
  // The request may have reached the app-server: every failure from here is unconfirmed.
  auto reply = internal::wait_for_id(*conn, Json(1), deadline);
  auto* text = std::get_if<std::string>(&reply);
  if (!text) return Err(ReviewStartError::reason("not-confirmed"));
  return parse_review_start_response(*text);
}

namespace {

// The optionals keep a missing option apart from an empty one: a missing target gets the
// "required" message, an empty one the "could not parse" message.
struct ReviewArgs {
  std::optional<std::string> session, target;
  bool detached = false;
  ReviewAudit audit;
};

// The route: the daemon when the session is a Codex thread it hosts.
bool hosted_thread(const std::string& session) {
  auto reg = state::load_registry(paths::AgentsHome::from_env().registry_json());
  if (!reg) return false;
  const auto* row = reg->find_name_or_full_session_id(session);
  if (!row) return false;
  // The legacy provider is consulted only when the row has no harness or an empty one.
  const std::string harness =
      row->harness && !row->harness->empty() ? *row->harness : row->legacy_provider;
  return harness == "codex" && row->host_mode && *row->host_mode == "interactive";
}

// Passes on the session and target as they were typed; the parsed target is used by the direct
// route alone.
Result<ReviewResult, ReviewStartError> via_daemon(const ReviewArgs& a, const HostedReviewCall& hosted) {
  Json params = Json::object();
  params["thread_id"] = *a.session;
  params["target"] = *a.target;
  params["delivery"] = a.detached ? "detached" : "inline";
  auto r = hosted(params);
  if (!r) return Err(r.error());
  // Missing, non-string and empty values all count as absent, as does any key when the reply is
  // not an object.
  auto str = [&](const char* key) -> std::optional<std::string> {
    if (!r->is_object()) return std::nullopt;
    auto it = r->find(key);
    if (it == r->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  auto turn = str("turn_id");
  auto thread = str("review_thread_id");
  // Both ids are needed to call the review confirmed. A reply holding just turn_id is reported as
  // "not-confirmed".
  if (!turn || !thread) return Err(ReviewStartError::reason("not-confirmed"));
  return ReviewResult{*turn, *thread};
}

}  // namespace

// Returns 2 for a usage error, 1 when the review was attempted but not confirmed, and 0 when it
// was.
int run_review_start_to(std::span<const std::string> args, const HostedReviewCall& hosted, std::ostream& out_stream,
                        std::ostream& err) {
  ReviewArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    const bool last = i + 1 >= args.size();
    // An option with no word after it clears the value given earlier, so "--target commit:a
    // --target" ends in the "required" message.
    auto value = [&](std::optional<std::string>& slot) {
      if (last) {
        slot.reset();
      } else {
        slot = args[++i];
      }
    };
    // Accepted without effect, since the result is printed as JSON in any case.
    if (w == "-J" || w == "--json") continue;
    if (w == "--audit-self-send") {
      a.audit.self_send = true;
    } else if (w == "--session") {
      if (last) {
        err << "review-start: --session needs a value\n";
        a.session.reset();
        // Leaves the loop instead of returning, so the missing-session check below adds its
        // message and returns 2; the caller sees two lines.
        break;
      }
      a.session = args[++i];
    } else if (w == "--target") {
      value(a.target);
    } else if (w == "--delivery") {
      // Testing for the last word first keeps args[i + 1] within range.
      if (last || (args[i + 1] != "inline" && args[i + 1] != "detached")) {
        err << kDeliveryUsage << "\n";
        return 2;
      }
      a.detached = args[++i] == "detached";
    } else if (w == "--audit-payload") {
      value(a.audit.payload);
    } else if (w == "--audit-sender") {
      value(a.audit.sender);
    } else if (w == "--audit-origin") {
      value(a.audit.origin);
    } else if (w == "--audit-target-cwd") {
      value(a.audit.target_cwd);
    } else {
      err << "review-start: unknown flag: " << w << "\n";
      return 2;
    }
  }
  if (!a.session) {
    err << "review-start: --session is required (the codex threadId)\n";
    return 2;
  }
  if (!a.target) {
    err << "review-start: --target is required, one of: uncommittedChanges | baseBranch:<branch> | commit:<sha> | "
           "custom:<instructions>\n";
    return 2;
  }
  // Parsed before any record is touched, so a malformed target leaves no trace.
  auto target = parse_review_target(*a.target);
  if (!target) {
    err << "review-start: could not parse --target " << json_text::quote(*a.target, false)
        << " (expected uncommittedChanges | baseBranch:<branch> | commit:<sha> | custom:<text>)\n";
    return 2;
  }

  // Reuses the id left by an earlier attempt and stores it again straight away, so repeated
  // attempts on one session appear in the journal under one id.
  const std::string id = read_pending_review_invocation(*a.session).value_or(review_invocation_id());
  write_pending_review_invocation(*a.session, id);

  // The choice is final: a failure from the daemon is reported and not retried on the socket,
  // which could start the same review twice.
  auto outcome = hosted_thread(*a.session)
                     ? via_daemon(a, hosted)
                     : review_start_round_trip(codex_app_server_socket_path(), *a.session, *target, a.detached,
                                               kDirectRouteLimit);
  // Its absence stands for success in both events, so they cannot disagree about the outcome.
  std::optional<std::string> reason;
  if (!outcome) reason = outcome.error().message();
  const std::string receipt = reason ? "codex review/start failed: " + *reason : "review/start delivered";
  emit_review_invocation_event(*a.session, a.audit, id, !reason, receipt);
  (void)events::EventEmitter(paths::AgentsHome::from_env().events_jsonl(), "daemon")
      .emit_fields("agent_raw_inject",
                   review_start_audit_fields_with_origin_and_self(*a.session, *a.target, a.detached, a.audit, reason,
                                                                  events_limits::max_data_bytes()));

  Json out = Json::object();
  if (outcome) {
    out["delivered"] = true;
    out["turn_id"] = outcome->turn_id;
    out["review_thread_id"] = outcome->review_thread_id;
  } else {
    out["delivered"] = false;
    out["reason"] = *reason;
  }
  out_stream << json_text::compact_dumps(out) << "\n" << std::flush;
  return outcome ? 0 : 1;
}

int run_review_start(std::span<const std::string> args, const HostedReviewCall& hosted) {
  return run_review_start_to(args, hosted, std::cout, std::cerr);
}

}  // namespace jiv::codex_inject
