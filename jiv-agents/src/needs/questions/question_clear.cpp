/*
 * Closes operator questions, either with an answer that is recorded as a decision or without one
 * as a withdrawal. A JSON request from stdin becomes a ClearRequest, run_clear works out who is
 * calling, and Clear takes the ids one by one, adding to shared counters and one ClearAnswer that
 * is printed as JSON. For an answered question the writes go in a fixed order: the decision in the
 * graph, its two mirrors, the close in the project journal, and last the close in the index. Since
 * the index is what marks a question closed, a clear that stops halfway can be run again and picks
 * up what was already written.
 */
#include "needs/questions/question_clear.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/holder_identity.h"
#include "graph/api/decision_writes.h"
#include "graph/store/graph_db.h"
#include "graph/tables/decisions.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/schema.h"
#include "merge/admission/admission.h"
#include "merge/authority/authority.h"
#include "needs/decide/decider.h"
#include "needs/questions/clear_decisions.h"
#include "needs/questions/open_rows.h"
#include "needs/questions/question_lock.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/identity.h"
#include "registry/identity/session_ambient.h"
#include "registry/self/self_identity.h"
#include "spawn/gate/provider_cap.h"
#include "teams/territory/territory.h"

namespace jiv::question_clear {

namespace fs = std::filesystem;
using clear_decisions::cut_chars;
using clear_decisions::member;
using clear_decisions::text_member;

namespace {

// Names the expected shape in the error texts of values_of and parse_request.
constexpr const char* kExpected = "struct ClearRequest";
// The order is part of the request format: an array request is matched to these keys by position,
// and parse_request addresses them by index, with 0 to 4 for the plain fields and 5 to 9 for the
// five paths.
constexpr std::array<const char*, 10> kKeys = {"ids",          "answer",         "cap",   "provenance", "closed_by",
                                               "journal_path", "index_path",     "decisions_path", "graph",
                                               "repo_root"};

// The integer test comes before the general number test, because is_number also holds for integers
// and would call them floating point.
std::string type_word(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
  if (v.is_number()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_string()) return "string " + json_text::quote(v.get<std::string>(), false);
  if (v.is_array()) return "sequence";
  return "map";
}

// A null `cap`, for example, gives "invalid type: null, expected usize".
std::string invalid(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_word(v), expected);
}

// Null is an error here, unlike in read_optional_text, because each of the paths is required.
Result<std::string, std::string> read_path(const Json& v) {
  if (!v.is_string()) return Err(invalid(v, "path string"));
  return v.get<std::string>();
}

// Null and an absent key both end up as no value; parse_request does not call this when the key is
// absent.
Result<std::optional<std::string>, std::string> read_optional_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return Err(invalid(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

// The ten values by key: an object's members, or an array's elements in order.
Result<std::array<const Json*, 10>, std::string> values_of(const Json& doc) {
  // Entries start as null pointers, and a missing object key leaves its entry null so that
  // parse_request can tell a missing field from a JSON null. The pointers borrow from `doc`, which
  // must outlive them.
  std::array<const Json*, 10> v{};
  if (doc.is_array()) {
    // An array must have exactly ten elements, since a shorter one could not say which field it
    // leaves out. An object may omit keys here, and its unknown keys are ignored.
    if (doc.size() != kKeys.size())
      return Err(fmt::format("invalid length {}, expected {} with 10 elements", doc.size(), kExpected));
    for (size_t i = 0; i < kKeys.size(); ++i) v[i] = &doc[i];
    return v;
  }
  if (!doc.is_object()) return Err(invalid(doc, kExpected));
  for (size_t i = 0; i < kKeys.size(); ++i) v[i] = member(doc, kKeys[i]);
  return v;
}

// These are the authorities under which an agent acts; a missing authority or `operator` is not
// among them.
bool agent_authority(const Json& provenance) {
  auto a = text_member(provenance, "authority_source");
  return a && (*a == "team" || *a == "beastmode" || *a == "agent");
}

bool exact_authority(const Json& provenance, std::string_view want) {
  auto a = text_member(provenance, "authority_source");
  return a && *a == want;
}

// The session a provenance says decided, for the authorities an agent acts under.
std::optional<std::string> named_decider(const Json& provenance) {
  // No result means there is no name to compare with the caller, so may_close goes on to its other
  // checks.
  if (!agent_authority(provenance)) return std::nullopt;
  auto by = text_member(provenance, "decided_by");
  if (!by || by->empty()) return std::nullopt;
  return by;
}

// A caller without a handle matches no name, so a provenance that names an agent decider is
// refused even for the operator. The decider may be written as the handle itself or in a form that
// canonical_handle turns into it.
bool names_caller(std::string_view decider, const std::optional<std::string>& handle) {
  if (!handle) return false;
  return decider == *handle || identity::canonical_handle(decider) == *handle;
}

// Looks only in the row's `data`, with no fallback to the top level. A missing value becomes empty
// text, which may_close reports as a question asked by the user.
std::string row_text(const Json& row, const char* key) {
  const Json* d = member(row, "data");
  auto v = d ? text_member(*d, key) : std::nullopt;
  return v ? *v : std::string();
}

// Keeps a missing value apart from an empty one, so that callers can leave the key out of the
// report.
std::optional<std::string> row_optional(const Json& row, const char* key) {
  const Json* d = member(row, "data");
  return d ? text_member(*d, key) : std::nullopt;
}

// Turns an exception from serializing into an error value, so a clear can report which step
// stopped it.
Result<std::string, std::string> line_of(const Json& envelope) {
  try {
    return json_text::compact_dumps(envelope, false);
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

// Splits a journal text into trimmed, non-blank lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The results are views into `text`, so the caller must keep that text alive while using them.
  std::vector<std::string_view> out;
  size_t start = 0;
  // The bound includes the end: for "a\n" the second pass starts at 2, finds an empty rest with no
  // newline and breaks. Blank pieces are dropped, so "a\n\nb" gives two lines.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    line = text::trim(line);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// A registry that cannot be read counts as leading no team, which takes away the right to answer
// rather than granting it.
bool leads_live_team(const std::string& handle) {
  auto teams = territory::live_teams(paths::AgentsHome::from_env().registry_json());
  if (!teams) return false;
  for (const auto& team : *teams)
    if (team.harness_session_id && identity::canonical_handle(*team.harness_session_id) == handle) return true;
  return false;
}

// `resumed` is a part of `closed`, not a separate outcome: an answer that picks up an earlier
// decision raises both.
struct Counters {
  size_t closed = 0, resumed = 0, already = 0, unknown = 0, refused = 0;
};

// Used both when the agent did not ask the question and when it did but lacks team authority or a
// live team to lead.
std::string refused_answer_line(std::string_view id, std::string_view handle) {
  return fmt::format(
      "outstanding: refused: {0} asks the user, and this session is agent {1}. Nothing was closed; the question stays "
      "open. The user answers it on the question board (jiv-agents state path questions) or at their own terminal: "
      "jiv inbox outstanding clear {0} --answer \"<answer>\". A team answers only a question it asked, with "
      "--authority team.",
      id, handle);
}

}  // namespace

// Fields are checked in the order of kKeys and the first bad one ends the parse. No key sets the
// caller, so for a parsed request run_clear works it out from the process.
Result<ClearRequest, std::string> parse_request(std::string_view text) {
  std::string parse_error;
  auto doc = json_text::parse(text, &parse_error);
  if (!doc) return Err(fmt::format("{} (expected {})", parse_error, kExpected));
  auto values = values_of(*doc);
  if (!values) return Err(std::move(values).error());
  const auto& v = *values;
  // Only an absent key fails here; a JSON null passes and is rejected by the type check that
  // follows.
  auto required = [&](size_t i) -> Result<const Json*, std::string> {
    if (!v[i]) return Err(fmt::format("missing field `{}`", kKeys[i]));
    return v[i];
  };
  ClearRequest r;
  JIV_ASSIGN_OR_RETURN(const Json* ids, required(0));
  if (!ids->is_array()) return Err(invalid(*ids, "a sequence"));
  for (const auto& id : *ids) {
    if (!id.is_string()) return Err(invalid(id, "a string"));
    r.ids.push_back(id.get<std::string>());
  }
  if (v[1]) {
    JIV_ASSIGN_OR_RETURN(r.answer, read_optional_text(*v[1]));
  }
  if (v[2]) {
    // Accepts whole numbers from zero up. Both -1 and 1.5 are refused, and so is null, though null
    // is accepted for `answer` and `closed_by`.
    if (!v[2]->is_number_unsigned() && !(v[2]->is_number_integer() && v[2]->get<std::int64_t>() >= 0))
      return Err(invalid(*v[2], "usize"));
    r.cap = v[2]->get<std::size_t>();
  }
  // Taken as it stands, whatever its type; the authority checks read its members later.
  if (v[3]) r.provenance = *v[3];
  if (v[4]) {
    JIV_ASSIGN_OR_RETURN(r.closed_by, read_optional_text(*v[4]));
  }
  // Must stay in the order of kKeys from index 5 on, since entry i of the request fills paths[i -
  // 5]: index 7, `decisions_path`, goes to paths[2].
  fs::path* paths[] = {&r.journal_path, &r.index_path, &r.decisions_path, &r.graph, &r.repo_root};
  for (size_t i = 5; i < kKeys.size(); ++i) {
    JIV_ASSIGN_OR_RETURN(const Json* p, required(i));
    JIV_ASSIGN_OR_RETURN(std::string path, read_path(*p));
    *paths[i - 5] = path;
  }
  return r;
}

Json answer_json(const ClearAnswer& a) {
  Json out = Json::object();
  out["exit_code"] = a.exit_code;
  out["lines"] = a.lines;
  out["closed"] = a.closed;
  out["deliveries"] = a.deliveries;
  return out;
}

// There are three outcomes: an agent with a handle, who may also be a lead; the operator, outside
// every session; and a process with no handle that is still inside a session. The last is neither,
// and may_close refuses it.
Caller resolve_caller() {
  Caller c;
  c.handle = identity::ambient_agent_handle();
  if (c.handle) {
    c.is_lead = leads_live_team(*c.handle);
  } else {
    c.is_operator = decide_door::outside_every_session();
  }
  return c;
}

// Returns the close already in the project journal if there is one, else builds a new one. Without
// that search, a rerun after a failed index write would make a second close with a later
// timestamp.
std::pair<Json, std::string> close_event(const ClearRequest& request, std::string_view question_id,
                                         const std::optional<std::string>& answer) {
  std::string text = event_store::journal_text(request.journal_path, {"operator_question_closed"});
  for (auto line : lines_of(text)) {
    auto row = json_text::parse(line);
    if (!row) continue;
    const Json* data = member(*row, "data");
    auto qid = data ? text_member(*data, "question_id") : std::nullopt;
    // The line is copied because `line` only views `text`, which ends with this call.
    if (qid && *qid == question_id) return {std::move(*row), std::string(line)};
  }
  Json data = Json::object();
  data["question_id"] = std::string(question_id);
  // A close without an answer has no `answer` key at all, which is how a withdrawal differs from
  // an empty answer.
  if (answer) data["answer"] = cut_chars(*answer, request.cap);
  if (request.closed_by) data["closed_by"] = *request.closed_by;
  Json env = Json::object();
  env["ts"] = time_text::rfc3339_shortest(time_text::now());
  env["type"] = "operator_question_closed";
  env["source"] = "target";
  env["data"] = std::move(data);
  auto line = line_of(env);
  return {std::move(env), line ? *line : std::string()};
}

// Keeps three results apart: an error when the journal lookup fails, no value when the line has no
// stored id, and the id itself.
Result<std::optional<std::string>, std::string> stored_event_id(const fs::path& journal, std::string_view line) {
  auto id = event_store::stored_event_id(journal, line);
  if (!id) return Err(id.error().message());
  return std::move(*id);
}

namespace {

// Looks up the stored form of the line and its id before appending. A line that already has an id
// is appended under that same id, and `fresh_id` serves only a line without one, so a repeated
// append does not bring in a new id.
Result<void, std::string> idempotent_append(const fs::path& journal, std::string_view line, std::string fresh_id) {
  auto raw = event_store::raw_stored_line(journal, line);
  if (!raw) return Err(raw.error().message());
  auto stored = stored_event_id(journal, *raw);
  if (!stored) return Err(std::move(stored).error());
  std::string id = *stored ? **stored : std::move(fresh_id);
  if (auto r = event_store::append_envelope(journal, *raw, id); !r) return Err(r.error().message());
  return {};
}

}  // namespace

// The id follows from the question alone, so q-00000001 gives close:q-00000001 on every run.
Result<void, std::string> append_close(const fs::path& journal, std::string_view line, std::string_view question_id) {
  return idempotent_append(journal, line, "close:" + std::string(question_id));
}

// The decision's own id serves as the event id, so the project journal and the decision index
// carry the same one unless a stored id is found.
Result<void, std::string> append_decision_mirror(const fs::path& journal, std::string_view line,
                                                 std::string_view decision_id) {
  return idempotent_append(journal, line, std::string(decision_id));
}

// Returns the first matching row together with its line as written, so that a resumed clear
// mirrors that text instead of serializing the row again.
std::optional<std::pair<Json, std::string>> find_decision(const fs::path& journal, std::string_view decision_id) {
  std::string text = event_store::journal_text(journal, {"operator_decision"});
  for (auto line : lines_of(text)) {
    auto row = json_text::parse(line);
    if (!row || text_member(*row, "type") != std::optional<std::string>("operator_decision")) continue;
    const Json* data = member(*row, "data");
    auto id = data ? text_member(*data, "decision_id") : std::nullopt;
    if (id && *id == decision_id) return std::make_pair(std::move(*row), std::string(line));
  }
  return std::nullopt;
}

namespace {

// One clear in progress: the request, the caller, the counters and the answer.
class Clear {
 public:
  // The request and the runner are held by reference and must outlive this object. The answer is
  // shortened once here, so the evidence check, the comparison with a live decision and the
  // recorded text all see the same words.
  Clear(const ClearRequest& request, Caller caller, const evidence::ShellRunner& runner)
      : req_(request), caller_(std::move(caller)), runner_(runner) {
    if (req_.answer) answer_text_ = cut_chars(*req_.answer, req_.cap);
  }

  // The summary line is added even when a failed write ended the loop early, so the counts show
  // how far the clear got.
  ClearAnswer run() {
    rows_ = question_rows::question_rows(req_.index_path);
    closed_.insert(rows_.closed.begin(), rows_.closed.end());
    for (const auto& id : req_.ids)
      if (!one(id)) break;
    out_.lines.push_back(fmt::format("outstanding: closed {} (resumed {}), already closed {}, unknown {}, refused {}",
                                     n_.closed, n_.resumed, n_.already, n_.unknown, n_.refused));
    // Code 1 from a stopped clear is kept. Otherwise a refusal outranks an unknown id: one closed,
    // one refused and one unknown gives 3. Ids that were already closed do not change the code.
    if (out_.exit_code == 0) out_.exit_code = n_.refused > 0 ? 3 : n_.unknown > 0 ? 4 : 0;
    return std::move(out_);
  }

 private:
  void line(std::string l) { out_.lines.push_back(std::move(l)); }
  // For failures that end the whole clear: the false it returns travels through one() and breaks
  // the loop in run(), so later ids are not tried.
  bool stop(std::string l) {
    out_.exit_code = 1;
    line(std::move(l));
    return false;
  }
  // Returns true because a refusal concerns one question only and the remaining ids still get
  // their turn.
  bool refuse(std::string l) {
    ++n_.refused;
    line(std::move(l));
    return true;
  }

  // The pointer goes into rows_ and is lost when rows_ is read again, so it must not be kept
  // beyond the handling of one id.
  const Json* row_of(const std::string& id) const {
    for (const auto& [qid, row] : rows_.rows)
      if (qid == id) return &row;
    return nullptr;
  }

  // Steps a to e for one id; false when a write failed and the clear stops.
  bool one(const std::string& id) {
    // A quick check before taking the lock. It also catches an id listed twice in one request,
    // whose second mention counts as already closed.
    if (closed_.count(id)) {
      ++n_.already;
      line(fmt::format("outstanding: {} was already closed; nothing written", id));
      return true;
    }
    // One clear of a question at a time: a second one waits here, then finds
    // the question closed by the first instead of recording a second decision.
    auto held = question_lock::hold(req_.index_path, question_lock::question_key(id));
    if (!held)
      return stop(fmt::format("outstanding: nothing was written for {} (another clear of it holds its lock: {}); "
                              "rerun the same clear to finish",
                              id, held.error().message()));
    // The rows read in run() may predate a clear that held the lock a moment ago, so they are read
    // again under it. `held` stays in scope until this method returns, which keeps the writes
    // below under the same lock.
    rows_ = question_rows::question_rows(req_.index_path);
    if (rows_.closed.count(id)) {
      closed_.insert(id);
      ++n_.already;
      line(fmt::format("outstanding: {} was already closed; nothing written", id));
      return true;
    }
    const Json* row = row_of(id);
    if (!row) {
      ++n_.unknown;
      line(fmt::format("outstanding: {} is not a question id this machine knows", id));
      return true;
    }
    // may_close has already counted and reported the refusal, so the loop just moves on.
    if (!may_close(id, *row)) return true;
    // The choice rests on whether an answer was given, not on its text: an empty string still goes
    // the way of an answer.
    return req_.answer ? answer(id, *row) : withdraw(id, *row);
  }

  // Step c: the caller's own handle decides, never a name the request carries.
  bool may_close(const std::string& id, const Json& row) {
    const auto& h = caller_.handle;
    // This check comes first, so it binds the operator as well as agents: a provenance may not
    // claim another session's decision, whoever runs the clear.
    if (auto decider = named_decider(req_.provenance); decider && !names_caller(*decider, h)) {
      refuse(fmt::format("outstanding: refused: {} names decided_by {}, and this session is {}. A clear acts only "
                         "as the session that runs it; nothing was closed and the question stays open.",
                         id, *decider, h ? "agent " + *h : std::string("the user's")));
      return false;
    }
    // With no handle, only a process outside every session passes, and it may close any question,
    // with or without an answer.
    if (!h) {
      if (caller_.is_operator) return true;
      refuse(fmt::format("outstanding: refused: {} cannot be closed from here: this process runs inside an agent "
                         "session (or carries its identity) whose handle does not resolve, and only the user, "
                         "outside every agent session, acts as the operator. Nothing was closed; the user answers it "
                         "on the question board (jiv-agents state path questions).",
                         id));
      return false;
    }
    // From here on the caller is an agent, and it may touch only a question it asked itself.
    std::string asker = row_text(row, "asker");
    if (asker != *h) {
      if (req_.answer)
        refuse(refused_answer_line(id, *h));
      else
        refuse(fmt::format("outstanding: refused: {} was asked by {}, and this session is agent {}. Only the asker "
                           "withdraws a question. Nothing was closed; the user answers it on the question board "
                           "(jiv-agents state path questions).",
                           id, asker.empty() ? "the user" : asker, *h));
      return false;
    }
    // Withdrawing needs no more than being the asker. Answering also needs the exact authority
    // `team` and a live team led by this session, so an asker with authority `agent` can withdraw
    // its question but not answer it.
    if (req_.answer && !(exact_authority(req_.provenance, "team") && caller_.is_lead)) {
      refuse(refused_answer_line(id, *h));
      return false;
    }
    return true;
  }

  // Lets answer() tell the operator, who may override an agent's decision, from an agent, who may
  // not.
  bool operator_acts() const { return !caller_.handle && caller_.is_operator; }

  // Call this only after the index close has landed. Adding the id to closed_ makes a later
  // mention in the same request count as already closed.
  void mark_closed(const std::string& id, const Json& row, Json closed) {
    if (auto node = row_optional(row, "node")) closed["node"] = *node;
    out_.closed.push_back(std::move(closed));
    ++n_.closed;
    closed_.insert(id);
  }

  // The project journal is written before the index. If the index write fails, the question still
  // reads as open, and a rerun finds the journal's close through close_event and appends that same
  // row to the index.
  bool withdraw(const std::string& id, const Json& row) {
    auto [env, close_line] = close_event(req_, id, std::nullopt);
    if (auto r = append_close(req_.journal_path, close_line, id); !r)
      return stop(fmt::format("outstanding: nothing was written for {} (close failed: {})", id, r.error()));
    if (auto r = provider_cap::append_questions_row(req_.index_path, env); !r)
      return stop(fmt::format(
          "outstanding: the project close for {} is recorded; the index close did not land ({}); rerun the same "
          "clear to finish",
          id, r.error()));
    line(fmt::format("outstanding: closed {} (no answer, withdrawn)", id));
    mark_closed(id, row, Json{{"qid", id}});
    return true;
  }

  // Whether a live decision is the one this clear would record for this row
  // and answer: the answer itself, or, for an operator's merge grant, the grant
  // phrase with the answer as its rationale.
  bool same_decision(const Json& live, const Json& row) const {
    auto text = text_member(live, "decision");
    if (text && *text == answer_text_) return true;
    bool grant = clear_decisions::merge_grant_subject(row) && clear_decisions::operator_authority(req_.provenance) &&
                 clear_decisions::merge_answer_grants(row, answer_text_);
    // A grant is stored as a fixed phrase whatever words the operator used, so the decision text
    // alone cannot tell two granting answers apart; the rationale holds the actual answer.
    return grant && text && merge_grant::is_head_grant_decision(*text) &&
           text_member(live, "rationale") == std::optional<std::string>(answer_text_);
  }

  // An error means the graph could not be read; an empty value means the question has no live
  // decision. answer() stops on the first and records a new decision on the second.
  Result<std::optional<backlog::decisions::LiveAnswer>, std::string> live_decision(const std::string& id) const {
    auto conn = backlog::open(req_.graph);
    if (!conn) return Err(conn.error().message());
    return backlog::decisions::live_answer(*conn, id);
  }

  // Each write depends on the one before it, and the index close comes last. After a failure past
  // the decision record, a rerun finds the live decision, matches it with same_decision and
  // carries on from there, provided the same answer is given.
  bool answer(const std::string& id, const Json& row) {
    // e1: the live decision of the question.
    auto live = live_decision(id);
    if (!live)
      return stop(fmt::format("outstanding: nothing was written for {} (could not read decisions: {})", id,
                              live.error()));

    Json envelope;
    std::string env_line;
    // Stays false for a new decision, including one that overrides an agent's. It decides whether
    // the evidence check, the record and the admission step run.
    bool resumed = false;
    std::string did;
    if (*live) {
      std::string parse_error;
      auto data = json_text::parse((*live)->data, &parse_error);
      if (!data)
        return stop(fmt::format("outstanding: nothing was written for {} (could not read decisions: {})", id,
                                parse_error));
      auto d = text_member(*data, "decision_id");
      did = d ? *d : std::string();
      bool matches = same_decision(*data, row);
      // The cases in order: the operator facing a different decision made under agent authority
      // records a new one; a matching decision is resumed; anything else is refused. So the
      // operator cannot replace an earlier operator decision this way, only retract it first.
      if (operator_acts() && !matches && agent_authority(*data)) {
        // The operator overrides an agent's decision: a new one is recorded.
      } else if (matches) {
        resumed = true;
        // The written envelope is preferred, from the project journal and then from the decision
        // index, so that both mirrors receive the same line.
        if (auto found = find_decision(req_.journal_path, did)) {
          std::tie(envelope, env_line) = std::move(*found);
        } else if (auto in_index = find_decision(req_.decisions_path, did)) {
          std::tie(envelope, env_line) = std::move(*in_index);
        } else {
          // Neither mirror has the decision, as when a clear stopped right after the record, so
          // the envelope is rebuilt from the graph. It takes the decision's creation time, not the
          // current time.
          envelope = Json::object();
          envelope["ts"] = (*live)->created_at;
          envelope["type"] = "operator_decision";
          envelope["source"] = (*live)->source ? *(*live)->source : std::string("target");
          envelope["data"] = *data;
          auto l = line_of(envelope);
          if (!l)
            return stop(fmt::format(
                "outstanding: decision {} is recorded; its journal mirror failed ({}); rerun the same clear to finish",
                did, l.error()));
          env_line = *l;
        }
      } else {
        return refuse(fmt::format(
            "outstanding: {} already has decision {} with a different answer; close it with no --answer, or retract "
            "{} first",
            id, did, did));
      }
    }

    if (!resumed) {
      // e3: an answer that asserts code facts carries its evidence.
      if (!exact_authority(req_.provenance, "operator")) {
        // Authorities other than `operator` must pass this check. It runs before anything is
        // written, so a refusal leaves no decision behind and the clear goes on to the next id.
        auto checked = evidence::check_ruling_evidence(answer_text_, {}, req_.repo_root, runner_);
        if (!checked)
          return refuse(fmt::format("outstanding: refused: {}. Nothing was closed; this question stays open.",
                                    checked.error().text));
      }
      // e4: the new decision.
      auto made = clear_decisions::make_decision(req_.provenance, req_.cap, req_.graph, id, row, answer_text_);
      if (!made) return stop(fmt::format("outstanding: nothing was written for {} ({})", id, made.error()));
      envelope = std::move(*made);
      // Relies on make_decision setting `decision_id` to a string; get would throw on anything
      // else.
      did = envelope["data"]["decision_id"].get<std::string>();
      // The graph comes first because live_decision reads it on a rerun. Until this succeeds the
      // messages say nothing was written; after it they name the recorded decision.
      if (auto r = backlog::api::decision_record(req_.graph, envelope); !r)
        return stop(fmt::format("outstanding: nothing was written for {} (decision record failed: {})", id,
                                r.error().message()));
      auto l = line_of(envelope);
      if (!l)
        return stop(fmt::format(
            "outstanding: decision {} is recorded; its journal mirror failed ({}); rerun the same clear to finish", did,
            l.error()));
      env_line = *l;
    }

    // e5: the mirrors.
    if (auto r = append_decision_mirror(req_.journal_path, env_line, did); !r)
      return stop(fmt::format(
          "outstanding: decision {} is recorded; its project journal mirror failed ({}); rerun the same clear to "
          "finish",
          did, r.error()));
    // The second mirror uses the same line and id as the first, and find_decision can fall back to
    // it when the project journal lacks the row.
    if (auto r = append_decision_mirror(req_.decisions_path, env_line, did); !r)
      return stop(fmt::format(
          "outstanding: decision {} is recorded; its decision index mirror failed ({}); rerun the same clear to "
          "finish",
          did, r.error()));
    // An operator's hold on a pull request recorded here is made effective at
    // once, as the decide door does: its armed auto-merge is switched off.
    if (!resumed) {
      // A resumed decision skips this step, which belongs to the run that recorded it.
      const Json& data = envelope["data"];
      auto text = [&](const char* key) {
        auto it = data.find(key);
        return it != data.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
      };
      // The message goes to stderr because stdout carries the JSON answer. It does not stop the
      // clear; the close below is still written.
      if (auto said = pr_admission::after_record(text("subject").value_or(""), text("decision").value_or(""),
                                                 text("authority_source")))
        std::fprintf(stderr, "%s\n", said->c_str());
    }
    // e6: the close.
    auto [close_env, close_line] = close_event(req_, id, answer_text_);
    // If a close for this question is already in the journal, `close_line` is that stored line, so
    // this append repeats it rather than adding a different one.
    if (auto r = append_close(req_.journal_path, close_line, id); !r)
      return stop(fmt::format(
          "outstanding: decision {} is recorded; the close did not land ({}); rerun the same clear to finish", did,
          r.error()));
    // Only this write makes the question read as closed to later clears, so it must stay after all
    // the others.
    if (auto r = provider_cap::append_questions_row(req_.index_path, close_env); !r)
      return stop(fmt::format(
          "outstanding: decision {} and project close are recorded; the index close did not land ({}); rerun the "
          "same clear to finish",
          did, r.error()));
    // e7, e8: the report.
    line(fmt::format("outstanding: closed {} (decision {} {})", id, did, resumed ? "resumed" : "recorded"));
    // Added only for a row that can carry a merge grant and a provenance with operator authority.
    // An answer that does not grant is still recorded, and the second line tells the operator
    // which phrase would have.
    if (auto subject = clear_decisions::merge_grant_subject(row);
        subject && clear_decisions::operator_authority(req_.provenance)) {
      if (clear_decisions::merge_answer_grants(row, answer_text_))
        line(fmt::format("outstanding: operator merge grant recorded at {} (binds this head only)", *subject));
      else
        line(fmt::format("outstanding: law recorded at {} grants nothing; the gate grants only \"{}\"", *subject,
                         merge_grant::kHeadGrantPhrase));
    }
    // e9: the records.
    if (resumed) ++n_.resumed;
    // The full envelope goes along with the ids, so whoever reads the answer has the decision
    // without looking it up.
    mark_closed(id, row, Json{{"qid", id}, {"decision_id", did}, {"decision_event", envelope}});
    // Only answered questions yield a delivery, with what is needed to pass the answer to its
    // asker; a withdrawal adds none.
    Json delivery = Json::object();
    delivery["qid"] = id;
    delivery["question"] = clear_decisions::question_text(row);
    delivery["asker"] = row_text(row, "asker");
    if (auto s = row_optional(row, "session_id")) delivery["session_id"] = *s;
    delivery["decision_id"] = did;
    out_.deliveries.push_back(std::move(delivery));
    return true;
  }

  const ClearRequest& req_;
  Caller caller_;
  const evidence::ShellRunner& runner_;
  // Empty both for no answer and for an empty one, so the choice between them must look at
  // req_.answer.
  std::string answer_text_;
  // Replaced by a fresh read for each id that reaches the lock, while closed_ only grows during
  // the run.
  question_rows::QuestionRows rows_;
  std::unordered_set<std::string> closed_;
  Counters n_;
  ClearAnswer out_;
};

}  // namespace

// A caller set in the request is used as given; otherwise the process's own session decides.
ClearAnswer run_clear(const ClearRequest& request, const evidence::ShellRunner& runner) {
  Caller caller = request.caller ? *request.caller : resolve_caller();
  return Clear(request, std::move(caller), runner).run();
}

ClearAnswer run_clear(const ClearRequest& request) {
  evidence::ShellRunner runner = [](std::string_view cmd, const fs::path& dir) {
    return evidence::shell_run(cmd, dir, 20);
  };
  return run_clear(request, runner);
}

// The process returns 2 for unreadable or malformed input and 1 when the answer cannot be
// serialized. A clear that was refused or stopped still returns 0 here, with its own result in the
// `exit_code` member of the printed JSON.
int run_question_clear() {
  auto input = safe_read::read_request("could not read stdin");
  if (!input) {
    std::cerr << "jiv-agents question-clear: could not read stdin\n";
    return 2;
  }
  auto request = parse_request(*input);
  if (!request) {
    std::cerr << "jiv-agents question-clear: bad request: " << request.error() << "\n";
    return 2;
  }
  auto answer = run_clear(*request);
  std::string text;
  try {
    // The answer is serialized in full before printing, so stdout gets a whole line or nothing. By
    // now the clear's writes have been made, and a failure here does not undo them.
    text = json_text::compact_dumps(answer_json(answer), false);
  } catch (const std::exception& e) {
    std::cerr << "jiv-agents question-clear: could not serialize answer: " << e.what() << "\n";
    return 1;
  }
  std::cout << text << "\n" << std::flush;
  return 0;
}

}  // namespace jiv::question_clear
