/*
 * Turns one JSON request about a stopped lead into either a question, a mail and a marker, or a
 * refusal that gives its cause. run_door takes the request from stdin, decode_request checks it
 * into an EscalationRequest, render composes the texts and to_json prints them as one line. Errors
 * leave by two routes: an undecodable request goes to the error stream with exit code 2, while a
 * request that decodes but states no single subject is still an answer, printed with ok false and
 * exit code 0. The only outside state render consults is the agent registry, and a failed lookup
 * there merely shortens the marker.
 */
#include "lead/termination/escalation.h"

#include <algorithm>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/json_text/sax_core.h"
#include "base/json_text/strict.h"
#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/decode.h"

namespace jiv::lead_escalation {
namespace {

using json_text::Json;

constexpr std::string_view kReadingPrefix = "reading:";
// Both scoped prefixes begin with kReadingPrefix, so is_reading_id accepts these ids too. What
// follows the last colon is a scope list joined by "+": "reading:undelivered:a+b" carries the
// scopes a and b.
constexpr std::string_view kUndelivered = "reading:undelivered:";
constexpr std::string_view kDeliveryUnreadable = "reading:delivery-unreadable:";
constexpr std::size_t kListedRows = 20;
constexpr std::string_view kUsage = "usage: jiv-agents lead-escalation-text (one JSON request on stdin)";
constexpr std::string_view kDoor = "jiv-agents lead-escalation-text: ";

// The request's members in declaration order: the array form is positional over them.
constexpr std::string_view kFields[] = {"stalled", "key",     "reason",     "live",
                                        "unknown_reason", "verdict", "scope", "session_id"};
// Counts from the front of kFields, so the required members must stay first there. The positions
// also pick the cases in assign, so a reordering has to be made in both places.
constexpr std::size_t kRequired = 3;

bool known_field(std::string_view key) { return std::find(std::begin(kFields), std::end(kFields), key) != std::end(kFields); }

// A member of the request given twice is refused; members of other names are
// ignored whole, repeats and all, as is whatever nests inside them.
class RequestPolicy : public json_text::SaxPolicy {
 public:
  // Set just before key() returns false, so read_value may use it only when the read stopped as
  // refused.
  std::string repeated;

  // One open level means the key belongs to the outermost object. A second top-level "key" stops
  // the read, while a repeated "x", or a repeat inside the value of "x", passes.
  bool key(std::span<const json_text::OpenLevel> levels, std::string_view k, bool again) override {
    if (!again || levels.size() != 1 || !known_field(k)) return true;
    repeated = k;
    return false;
  }
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The request's one JSON value, or the reader's message with its place.
Result<json_text::StrictParsed, std::string> read_value(std::string_view text) {
  // Declared outside the sax_read call because the duplicate-field message below still needs the
  // name the policy recorded.
  RequestPolicy policy;
  json_text::SaxRead read = json_text::sax_read(text, policy, false);
  const auto at = [&](std::string why, std::size_t pos) { return why + json_text::position_suffix(text, pos); };
  if (read.stop) {
    const json_text::SaxStop& s = *read.stop;
    switch (s.kind) {
      case json_text::SaxStop::Kind::syntax:
        return Err(at(json_text::library_error_text(s.library_text), s.library_pos));
      case json_text::SaxStop::Kind::too_deep: return Err(at("recursion limit exceeded", s.pos));
      case json_text::SaxStop::Kind::refused: return Err(at("duplicate field `" + policy.repeated + "`", s.pos));
    }
  }
  // Must come before the trailing scan, which relies on read.end marking the end of a finished
  // value.
  if (!read.complete) return Err(at("EOF while parsing a value", text.size()));
  // The request is an object or an array, so its value ends at its bracket.
  for (std::size_t j = read.end; j < text.size(); ++j)
    if (!json_space(text[j])) return Err(at("trailing characters", j + 1));
  // The end offset travels with the value so that decode_request can give a position to faults it
  // finds only after parsing.
  return json_text::StrictParsed{std::move(read.value), read.end};
}

std::string invalid(const Json& v, std::string_view expected) {
  return "invalid type: " + json_text::found_word(v) + ", expected " + std::string(expected);
}

// Assigns member `i` of the request from `v`; the reader's message when the type is wrong.
Result<void, std::string> assign(EscalationRequest& r, std::size_t i, const Json& v) {
  // Strict about null: key and reason must be strings, so a null there is a type fault and not an
  // absent value.
  const auto text = [&](std::string& out) -> Result<void, std::string> {
    if (!v.is_string()) return Err(invalid(v, "a string"));
    out = v.get<std::string>();
    return {};
  };
  // Null clears the member, which makes an explicit null and a left-out member the same to render.
  const auto optional_text = [&](std::optional<std::string>& out) -> Result<void, std::string> {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!v.is_string()) return Err(invalid(v, "a string"));
    out = v.get<std::string>();
    return {};
  };
  switch (i) {
    case 0: {
      if (!v.is_array()) return Err(invalid(v, "a sequence"));
      // Cleared first so the result holds just this array's entries. A non-string entry leaves the
      // list half filled, which does no harm because decode_request drops the whole request on an
      // error.
      r.stalled.clear();
      r.stalled.reserve(v.size());
      for (const Json& e : v) {
        if (!e.is_string()) return Err(invalid(e, "a string"));
        r.stalled.push_back(e.get<std::string>());
      }
      return {};
    }
    case 1: return text(r.key);
    case 2: return text(r.reason);
    case 3:
      if (v.is_null()) {
        r.live.reset();
        return {};
      }
      if (!v.is_boolean()) return Err(invalid(v, "a boolean"));
      r.live = v.get<bool>();
      return {};
    case 4: return optional_text(r.unknown_reason);
    case 5: return optional_text(r.verdict);
    case 6: return optional_text(r.scope);
    // Index 7, session_id. Both callers keep the index below the size of kFields, so nothing else
    // lands here.
    default: return optional_text(r.session_id);
  }
}

std::string joined(const std::vector<std::string>& items) { return text::join(items, ", "); }

// Builds a new string because the replacement may be longer than one character, as in "a+b" to "a,
// b"; the reserved size is then only a starting point.
std::string replaced(std::string_view s, char from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (c == from)
      out += to;
    else
      out += c;
  }
  return out;
}

EscalationAnswer refusal(std::string cause) {
  EscalationAnswer a;
  a.ok = false;
  a.message = "lead escalation refused: " + std::move(cause);
  return a;
}

// Takes its own copy, since sorting must not disturb the caller's list. The sort has to precede
// unique, which drops adjacent equals only. Order is by bytes, so n-2, n-10, n-2 becomes "n-10,
// n-2" with a count of 2.
std::string rows_subject(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  const std::size_t n = rows.size();
  std::string list;
  // Exactly 20 distinct rows are all listed without a tail; 25 give the first 20 and ", and 5
  // more".
  if (n > kListedRows) {
    list = joined(std::vector<std::string>(rows.begin(), rows.begin() + kListedRows)) + ", and " +
           std::to_string(n - kListedRows) + " more";
  } else {
    list = joined(rows);
  }
  return std::to_string(n) + " board row(s) nothing is clearing: " + list;
}

// Matches the two scoped forms by prefix and the rest by the whole id. An id with no phrase here
// gives nullopt, which render turns into a refusal, so a new reading needs a branch here before it
// can be escalated.
std::optional<std::string> reading_subject(std::string_view id) {
  if (id.starts_with(kUndelivered))
    return "a quiet board: no row is actionable, but scope " + replaced(id.substr(kUndelivered.size()), '+', ", ") +
           " still has undelivered nodes";
  if (id.starts_with(kDeliveryUnreadable))
    return "a quiet board whose delivery count for scope " + replaced(id.substr(kDeliveryUnreadable.size()), '+', ", ") +
           " it could not read";
  if (id == "reading:board-unreadable") return "a board it could not read";
  if (id == "reading:sources-unreadable") return "a quiet board with queues it could not read";
  if (id == "reading:questions-unreadable") return "a clean board whose operator-question queue it could not read";
  return std::nullopt;
}

// Where the hand-off hint sends the successor: the given scope, else the one an
// undelivered reading carries (its "+" back to the "," `--promote` takes).
std::string hand_off_target(const EscalationRequest& r) {
  // An empty scope counts as not given and falls through to the reading.
  if (r.scope && !r.scope->empty()) return *r.scope;
  for (const auto& e : r.stalled)
    if (std::string_view(e).starts_with(kUndelivered))
      return replaced(std::string_view(e).substr(kUndelivered.size()), '+', ",");
  // Left as a literal placeholder in the printed command, for the reader to fill in.
  return "<scope>";
}

// Each non-empty clause starts with a space and ends with a full stop, because render appends it
// directly to the decision sentence.
std::string verdict_clause(const EscalationRequest& r) {
  if (!r.verdict) return {};
  const std::string& v = *r.verdict;
  const auto space = v.find(' ');
  // Without a space, find yields npos and substr takes the whole verdict, so a one-word verdict is
  // its own first word.
  const std::string_view first = std::string_view(v).substr(0, space);
  // The first word is dropped and the rest becomes the cause: "unreadable journal gone" gives "
  // verdict unreadable: journal gone."
  if (first == "unreadable")
    return " verdict unreadable: " + (space == std::string::npos ? std::string("read failed") : v.substr(space + 1)) +
           ".";
  // Compares the whole first word, so "stalled (x)" gets the hand-off hint and "stalledness" does
  // not.
  if (first == "stalled" || first == "unknown" || first == "degraded")
    return " Verdict " + v + ". To hand this team to a fresh-context successor, run jiv agents spawn --promote " +
           hand_off_target(r) + " --hand-off.";
  return " Verdict " + v + ".";
}

}  // namespace

Result<EscalationRequest, std::string> decode_request(std::string_view text) {
  // A scalar request is refused by its type below; only a container is read by the request's own rules.
  const std::string_view lead = text.substr(std::min(text.find_first_not_of(" \t\n\r"), text.size()));
  // Blank input leaves lead empty, since the min above turns npos into the text's size; it then
  // takes the scalar path, where parse_strict judges it.
  const bool container = lead.starts_with('{') || lead.starts_with('[');
  // The empty error is only an initial value; each of the three branches below replaces it.
  Result<json_text::StrictParsed, std::string> parsed = Err(std::string());
  if (container) {
    parsed = read_value(text);
  } else if (auto scalar = json_text::parse_strict(text)) {
    parsed = std::move(*scalar);
  } else {
    parsed = Err(scalar.error().message());
  }
  if (!parsed) return Err(parsed.error());
  const Json& v = parsed->value;
  // A fault in the decoded value is placed at the end of the request's value.
  const auto at_end = [&](std::string why) { return why + json_text::position_suffix(text, parsed->end); };
  EscalationRequest r;
  if (v.is_object()) {
    // Records that a member was present, whatever its value: an empty "reason" satisfies the check
    // below.
    bool seen[std::size(kFields)] = {};
    for (auto it = v.begin(); it != v.end(); ++it) {
      const auto f = std::find(std::begin(kFields), std::end(kFields), it.key());
      // Skipped without looking at the value, so an unknown member may hold any type.
      if (f == std::end(kFields)) continue;
      const auto i = static_cast<std::size_t>(f - std::begin(kFields));
      seen[i] = true;
      if (auto ok = assign(r, i, *it); !ok) return Err(at_end(ok.error()));
    }
    // Runs after all assignments, so a wrong type in a known member is reported ahead of a missing
    // one. Among missing members the first in declaration order is named.
    for (std::size_t i = 0; i < kRequired; ++i)
      if (!seen[i]) return Err(at_end("missing field `" + std::string(kFields[i]) + "`"));
    return r;
  }
  if (v.is_array()) {
    // Positions from kRequired on may be left off the end: three to eight elements decode, while
    // two give "invalid length 2".
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
      if (i >= v.size()) {
        if (i < kRequired)
          return Err(at_end("invalid length " + std::to_string(i) + ", expected struct EscalationRequest with " +
                            std::to_string(std::size(kFields)) + " elements"));
        break;
      }
      if (auto ok = assign(r, i, v[i]); !ok) return Err(at_end(ok.error()));
    }
    // Reached only once the first eight elements have been assigned, so a type fault among them is
    // reported before the excess length.
    if (v.size() > std::size(kFields))
      return Err(at_end("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array"));
    return r;
  }
  // Scalars end up here, as objects and arrays have returned above.
  return Err(at_end(invalid(v, "struct EscalationRequest")));
}

std::string EscalationAnswer::to_json() const {
  Json j = Json::object();
  j["ok"] = ok;
  if (question) j["question"] = *question;
  if (mail) j["mail"] = *mail;
  if (message) j["message"] = *message;
  if (marker) j["marker"] = *marker;
  return json_text::compact_dumps(j, false);
}

// The colon is part of the test: "reading" is a board row, "reading:" is a reading id, though one
// render refuses as unknown.
bool is_reading_id(std::string_view entry) { return entry.starts_with(kReadingPrefix); }

std::optional<std::string> registry_role_scope(std::string_view session_id) {
  const auto home = paths::AgentsHome::from_env_opt();
  if (!home) return std::nullopt;
  // One read through the store's own transaction; the registry lock is not taken.
  auto registry = state::load_registry(home->registry_json());
  if (!registry) return std::nullopt;
  for (const auto& row : registry->agents) {
    if (!row.harness_session_id || !claims::same_session_id(*row.harness_session_id, session_id)) continue;
    // The first row with this session settles the answer: a blank scope ends the search and does
    // not move on to later rows.
    if (!row.role_scope || text::trim(*row.role_scope, text::Blanks::Unicode).empty()) return std::nullopt;
    // Returned as stored; the trim above serves only the blank test, so surrounding spaces reach
    // the marker.
    return *row.role_scope;
  }
  return std::nullopt;
}

EscalationAnswer render(const EscalationRequest& r) {
  std::vector<std::string> readings, rows;
  // Splits the set while keeping the request's order, which the refusal messages show.
  for (const auto& e : r.stalled) (is_reading_id(e) ? readings : rows).push_back(e);
  if (!readings.empty() && !rows.empty())
    return refusal("reading id(s) [" + joined(readings) + "] mixed with board row(s) [" + joined(rows) +
                   "]: one question states one reading of the board");
  std::string subject;
  const bool board = !rows.empty();
  if (board) {
    subject = rows_subject(rows);
  } else if (readings.empty()) {
    return refusal("the stalled set is empty; an escalation states the reading its producer passed, and an empty set "
                   "states none");
  } else if (readings.size() > 1) {
    // Readings are counted without removing duplicates, unlike rows, so the same reading given
    // twice is refused.
    return refusal("multiple readings [" + joined(readings) + "]: one question states one reading");
  } else if (auto s = reading_subject(readings.front())) {
    subject = std::move(*s);
  } else {
    return refusal("unknown reading id [" + readings.front() + "]");
  }

  std::string decision;
  // Unknown liveness takes the same wording as an exited lead; the suffix below is what tells the
  // two apart.
  if (r.live.value_or(false))
    decision = board ? "It is still leading and holding these rows, so decide whether to unblock them, defer them, or "
                       "tell it to stand down."
                     : "It is still leading, so decide whether to act on this reading or tell it to stand down.";
  else
    decision = board ? "It has exited, so nothing restarts it on its own - decide whether to unblock these rows, defer "
                       "them, or team a new lead."
                     : "It has exited, so nothing restarts it on its own - decide whether to act on this reading or "
                       "team a new lead.";
  // Tests whether live is present, not its value: with live false an unknown_reason is ignored.
  if (!r.live && r.unknown_reason) decision += " (liveness unreadable: " + *r.unknown_reason + ")";
  decision += verdict_clause(r);

  std::string marker = "lead-escalation";
  // A session without a registry row, or with a blank scope, keeps the plain marker and the
  // escalation still goes out.
  if (r.session_id)
    if (auto scope = registry_role_scope(*r.session_id)) marker += ":" + *scope;

  EscalationAnswer a;
  a.ok = true;
  // Has to be built before marker is moved into the answer below, since the bracket tag opens with
  // it.
  a.question = "[" + marker + ":" + r.key + "] The lead stopped on " + subject + ". Reason given: " + r.reason + ". " +
               decision;
  a.mail = "A team under yours stopped on " + subject + ". Reason given: " + r.reason +
           ". It presides over territory yours contains - check on it before this reaches the operator.";
  a.marker = std::move(marker);
  return a;
}

int run_door(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // Checked before the argument refusal, so help is given even among unexpected words, and before
  // stdin is touched.
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    out << kUsage << "\n";
    return 0;
  }
  if (!args.empty()) {
    err << kDoor << "unexpected arguments; the request rides stdin\n";
    return 2;
  }
  auto input = safe_read::read_request("read failed");
  // The encoding is checked before decoding, so invalid UTF-8 is reported as an unreadable stdin
  // and not as a bad request.
  if (!input || !text::valid_utf8(*input)) {
    err << kDoor << "could not read stdin\n";
    return 2;
  }
  auto request = decode_request(*input);
  if (!request) {
    err << kDoor << "bad request: " << request.error() << "\n";
    return 2;
  }
  // The answer's ok flag does not affect the exit code, so a caller has to look at the JSON to
  // notice a refusal.
  out << render(*request).to_json() << "\n";
  return 0;
}

}  // namespace jiv::lead_escalation
