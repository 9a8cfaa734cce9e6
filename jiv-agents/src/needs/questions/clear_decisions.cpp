/*
 * Turns an operator's or agent's answer to a question row into the `operator_decision` envelope,
 * and decides on the way whether the answer grants a merge. make_decision first settles node,
 * subject and authority, then fills the data in a fixed key order, and last looks up the node in
 * the graph when an agent decided. A grant needs three things together: a subject that parses as a
 * head grant, authority left with the operator, and an answer that merge_answer_grants accepts.
 * Nothing is written to a journal here; the caller gets the envelope or an error text.
 */
#include "needs/questions/clear_decisions.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/store/graph_db.h"
#include "merge/authority/authority.h"
#include "os/entropy/entropy.h"
#include "plans/decision_trace/decision_trace.h"

namespace jiv::clear_decisions {

namespace {

// The row's data object, or the row itself when it has none.
const Json& data_of(const Json& row) {
  // The returned reference points into `row`, so the row must outlive it.
  const Json* d = member(row, "data");
  return d && d->is_object() ? *d : row;
}

// Only A to Z change; the bytes of non-ASCII letters pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trimmed, trailing marks taken off one by one, lower-cased.
std::string answer_form(std::string_view answer) {
  // Blanks go first so that the marks stand at the end: "MERGE IT!" becomes "merge it" and "y?!"
  // becomes "y".
  std::string_view t = text::trim(answer, text::Blanks::Unicode);
  while (!t.empty() && std::string_view(".!?;,:").find(t.back()) != std::string_view::npos) t.remove_suffix(1);
  return ascii_lower(t);
}

// These are compared with the start of an option's text, see approving_option.
constexpr std::array<std::string_view, 9> kApprovalPhrases = {"yes",     "y",        "merge",   "approve", "approved",
                                                              "lgtm",    "ship it",  "go ahead", "do it"};
// These must equal the whole answer, so longer forms such as "merge it now" need entries of their
// own, and "yes, but wait" matches none.
constexpr std::array<std::string_view, 13> kDirectApprovals = {
    "y",        "yes",      "lgtm",      "merge",        "do it", "approve", "ship it", "merge it", "approved",
    "go ahead", "merge now", "merge it now", "merge authorized for this head"};

// After the phrase the text must end or go on with a blank or a comma. "Ship it, then watch CI"
// approves; "merged" does not, and neither does "merge.", since marks are not taken off here.
bool approving_option(std::string_view option) {
  std::string t = ascii_lower(text::trim(option, text::Blanks::Unicode));
  for (auto phrase : kApprovalPhrases) {
    if (t == phrase) return true;
    if (t.size() > phrase.size() && std::string_view(t).starts_with(phrase) &&
        (t[phrase.size()] == ' ' || t[phrase.size()] == ','))
      return true;
  }
  return false;
}

// The recommended option's number: a positive whole number written as one.
std::optional<std::uint64_t> recommended_number(const Json& d) {
  // Each step may be missing, so the chain passes null along. The JSON library keeps a parsed
  // non-negative whole number as unsigned, so -1 and 2.0 are both turned down below.
  const Json* ctx = member(d, "context");
  const Json* rec = ctx ? member(*ctx, "recommendation") : nullptr;
  const Json* n = rec ? member(*rec, "option") : nullptr;
  if (!n || !n->is_number_unsigned()) return std::nullopt;
  auto v = n->get<std::uint64_t>();
  if (v == 0) return std::nullopt;
  return v;
}

// An option with its own `n` is matched by that number; one without, or a plain string, by its
// place counted from 1. The first match ends the search even when it has no text.
std::optional<std::string> recommended_text(const Json& d, std::uint64_t n) {
  const Json* options = member(d, "options");
  if (!options || !options->is_array()) return std::nullopt;
  std::uint64_t j = 0;
  for (const auto& opt : *options) {
    ++j;
    const Json* num = member(opt, "n");
    // The sign is tested before the cast, as a negative number would turn into a huge unsigned
    // one.
    bool picked = num ? (num->is_number_integer() && !num->is_number_float() && num->get<std::int64_t>() >= 0 &&
                         static_cast<std::uint64_t>(num->get<std::int64_t>()) == n)
                      : j == n;
    if (!picked) continue;
    if (opt.is_string()) return opt.get<std::string>();
    if (auto t = text_member(opt, "text")) return t;
    return std::nullopt;
  }
  return std::nullopt;
}

// A missing authority matches nothing here, whereas operator_authority reads a missing one as the
// operator. The two are not interchangeable.
bool is_authority(const Json& provenance, std::string_view want) {
  auto a = text_member(provenance, "authority_source");
  return a && *a == want;
}

// The id is "d-" and eight hex digits from four random bytes. Without random bytes the process
// ends instead of recording an id.
std::string decision_id() {
  unsigned char b[4];
  if (entropy::fill(b, sizeof b) != 0) {
    std::fputs("OS CSPRNG unavailable\n", stderr);
    std::abort();
  }
  return "d-" + text::hex_lower(b, sizeof b);
}

// A new key goes to the end of an ordered object; one already there keeps its value and place.
void set_at_end_if_absent(Json& data, const char* key, std::string_view value) {
  if (!data.contains(key)) data[key] = std::string(value);
}

}  // namespace

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer aims into `obj` and is valid only while that object lives unchanged.
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::string cut_chars(std::string_view s, std::size_t cap) {
  return std::string(text::first_code_points(s, cap));
}

std::string question_text(const Json& row) {
  const Json* d = member(row, "data");
  // The data's key wins by being present, whatever its type: a data `question` of 3 gives "" and
  // does not fall back to the row's own text.
  const Json* q = d && d->is_object() && d->contains("question") ? member(*d, "question") : member(row, "question");
  return q && q->is_string() ? q->get<std::string>() : std::string();
}

// Unlike data_of, this has no fallback to the row itself: a subject beside `type` does not count.
std::optional<std::string> merge_grant_subject(const Json& row) {
  const Json* d = member(row, "data");
  if (!d || !d->is_object()) return std::nullopt;
  auto subject = text_member(*d, "subject");
  if (!subject || !merge_grant::parse_head_grant_subject(*subject)) return std::nullopt;
  return subject;
}

bool operator_authority(const Json& provenance) {
  const Json* a = member(provenance, "authority_source");
  if (!a || !a->is_string()) return true;
  const auto& s = a->get_ref<const std::string&>();
  return s.empty() || s == "operator";
}

// A direct approval needs no recommendation. Otherwise the answer must pick the recommended
// option, by its text or by its number, and that option must itself approve.
bool merge_answer_grants(const Json& row, std::string_view answer) {
  std::string direct = answer_form(answer);
  for (auto word : kDirectApprovals)
    if (direct == word) return true;
  const Json& d = data_of(row);
  auto n = recommended_number(d);
  if (!n) return false;
  auto option = recommended_text(d, *n);
  if (!option || !approving_option(*option)) return false;
  const std::string& a = direct;
  if (a.empty()) return false;
  // approving_option has passed, so `t` holds at least an approval phrase and the prefix test
  // below is never against an empty string.
  std::string t = answer_form(*option);
  if (a == t || std::string_view(a).starts_with(t)) return true;
  std::string digits = std::to_string(*n);
  if (a == digits) return true;
  // The number may be followed by more words only after a mark or blank: for option 2, "2) now"
  // picks it, while "20" and "2x" do not.
  return a.size() > digits.size() && std::string_view(a).starts_with(digits) &&
         std::string_view(".): ").find(a[digits.size()]) != std::string_view::npos;
}

Result<Json, std::string> make_decision(const Json& provenance, std::size_t cap, const std::filesystem::path& graph,
                                        std::string_view question_id, const Json& row, std::string_view answer) {
  const Json& d = data_of(row);
  std::optional<std::string> node;
  // A blank node counts as none; any other is kept as written, without trimming.
  if (auto n = text_member(d, "node"); n && !text::trim(*n, text::Blanks::Unicode).empty()) node = *n;
  auto grant_subject = merge_grant_subject(row);
  // Kept apart from `granted`: an operator who turns the merge down still gets a decision under
  // the grant subject, but in the words of the answer.
  bool operator_grant = grant_subject && operator_authority(provenance);
  bool granted = operator_grant && merge_answer_grants(row, answer);

  std::string id = decision_id();
  // A grant is recorded in one fixed phrase, whatever words approved it; the answer itself is kept
  // as the rationale further down.
  std::string decision_text = granted ? std::string(merge_grant::kHeadGrantPhrase) : std::string(answer);
  std::string subject = operator_grant ? *grant_subject
                        : node         ? *node
                                       : "question:" + std::string(question_id);

  decision_trace::Trace trace;
  trace.trace_id = node ? *node : "none";
  trace.span_id = id;
  trace.parent_span_id = std::string(question_id);
  // Only an authority that is spelt out counts here. An operator grant with no authority_source is
  // therefore traced as "worker", though its data says "operator".
  trace.actor_kind = is_authority(provenance, "operator") ? "user" : is_authority(provenance, "role") ? "lead" : "worker";
  if (auto by = text_member(provenance, "decided_by"); by && trace.actor_kind != "user") trace.actor_session = by;
  trace.comms = "question";
  trace.recipient_kind = "user";

  Json data = Json::object();
  data["decision_id"] = id;
  data["trace"] = decision_trace::trace_json(trace);
  data["decision"] = decision_text;
  data["subject"] = subject;
  data["question_id"] = std::string(question_id);
  data["question"] = cut_chars(question_text(row), cap);
  auto asker = text_member(d, "asker");
  auto session = text_member(d, "session_id");
  if (asker && !asker->empty())
    data["asked_by"] = *asker;
  else if (session && !session->empty())
    data["asked_by"] = *session;
  if (auto ts = text_member(row, "ts"); ts && !ts->empty()) data["asked_at"] = *ts;
  // Null members are skipped, so the defaults for an operator grant can still fill those keys.
  for (const char* key : {"decided_by", "attested_by", "relayed_by", "origin", "authority_source"})
    if (const Json* v = member(provenance, key); v && !v->is_null()) data[key] = *v;

  if (operator_grant) {
    set_at_end_if_absent(data, "authority_source", "operator");
    // This overwrites a copied value but leaves the key where it stood, so the name given in the
    // provenance does not survive an operator grant.
    data["decided_by"] = "operator";
    set_at_end_if_absent(data, "attested_by", "question-board");
    if (granted) data["rationale"] = std::string(answer);
  }

  bool agent_authority = is_authority(provenance, "team") || is_authority(provenance, "agent") ||
                         is_authority(provenance, "beastmode");
  // The graph is opened only for these authorities and only with a node. A store that cannot be
  // read fails the whole decision; a node that is merely not found just leaves out expiry_ref.
  if (agent_authority && node) {
    auto conn = backlog::open(graph);
    if (!conn) return Err(conn.error().message());
    auto exists = conn->query_int("SELECT EXISTS(SELECT 1 FROM nodes WHERE id = ?1)", *node);
    if (!exists) return Err(exists.error().message());
    if (*exists && **exists) data["expiry_ref"] = Json{{"kind", "node"}, {"node_id", *node}};
  }

  Json envelope = Json::object();
  envelope["ts"] = time_text::rfc3339_shortest(time_text::now());
  envelope["type"] = "operator_decision";
  envelope["source"] = "target";
  envelope["data"] = std::move(data);
  return envelope;
}

}  // namespace jiv::clear_decisions
