/*
 * Decides whether a session working on a delivery plan may stop. The plan's front matter is
 * screened first, and only an active delivery plan starts the external evaluator. Its JSON
 * response is read strictly and reduced to a completion: passed with its revisions and verdict
 * node, or undeterminable with a message. The gate then matches a passed completion to the
 * session's node and promise, and journals the verdict before it allows the stop. Failures on the
 * way block the session, unless the backstop is set, which lets it end for lack of progress.
 */
#include "gates/delivery/delivery.h"

#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "base/json_text/strict.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "gates/delivery_receipt/delivery_receipt.h"
#include "graph/model/yaml_json.h"
#include "home/paths/paths.h"
#include "loopcheck/output/output.h"
#include "loopcheck/reads/bounded_run.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::delivery_completion {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

std::string joined(const std::vector<std::string>& xs) {
  std::string out;
  // The separator depends on what has been gathered so far, so {"a", "b"} gives "a; b" with none
  // at either end.
  for (const auto& x : xs) out += (out.empty() ? "" : "; ") + x;
  return out;
}

// A plan front matter any checkout can carry is read only this far.
constexpr std::size_t kFrontMatterCap = 64 * 1024;

// Anchors and aliases let a few bytes of YAML stand for a huge value; a plan
// that uses them is refused rather than expanded.
class AnchorSpotter : public YAML::EventHandler {
 public:
  // Once set it stays set, so one anchor or alias in the document is enough.
  bool found = false;
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t a) override { note(a); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { found = true; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t a, const std::string&) override { note(a); }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t a, YAML::EmitterStyle::value) override {
    note(a);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t a, YAML::EmitterStyle::value) override {
    note(a);
  }
  void OnMapEnd() override {}

 private:
  // yaml-cpp passes NullAnchor for a node without an anchor. An anchor counts even if no alias
  // refers to it.
  void note(YAML::anchor_t a) { found = found || a != YAML::NullAnchor; }
};

/// The front matter as JSON, or the reason it is malformed.
Result<Json, std::string> front_matter_value(const std::string& fm) {
  // Checked before any parsing, so the cost of the parser is bounded by the cap.
  if (fm.size() > kFrontMatterCap) return Err(std::string("front matter is larger than 64 KiB"));
  try {
    std::istringstream in(fm);
    YAML::Parser parser(in);
    AnchorSpotter spotter;
    // This pass only receives events and builds no values. An alias arrives as a single event, not
    // as its content, so it is found before the conversion below could expand it.
    parser.HandleNextDocument(spotter);
    if (spotter.found) return Err(std::string("anchors and aliases are not accepted"));
  } catch (const YAML::Exception& e) {
    return Err(std::string(e.what()));
  }
  auto v = backlog::model::yaml_to_json(fm);
  if (!v) return Err(std::string("a mapping key is not a scalar"));
  return std::move(*v);
}

// The pointer refers into `o` and is valid only while that object lives and is not changed. A
// missing key gives null, while a key holding JSON null gives a pointer to that null.
const Json* member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

/// Whether the plan is an active delivery plan: none when it is, the outcome otherwise.
std::optional<DeliveryCompletion> activation(const fs::path& plan) {
  using U = DeliveryCompletion;
  auto read = safe_read::read_regular(plan, 4 * safe_read::kMiB);
  if (!read) return U::undeterminable("delivery plan could not be read: " + read.error().reason);
  if (!text::valid_utf8(*read)) return U::undeterminable("delivery plan could not be read: stream did not contain valid UTF-8");
  const std::string& t = *read;
  // A file that does not open with "---" has no front matter, so it is no delivery plan and not an
  // error.
  if (t.size() < 3 || t.compare(0, 3, "---") != 0) return U{};
  // The search starts right behind the opening dashes, so an empty block such as "---\n---" closes
  // at 3. In "---\ncompletion: delivery\n---" the close is at 24, and the 21 characters from 3 are
  // parsed.
  const std::size_t close = t.find("\n---", 3);
  if (close == std::string::npos) return U::undeterminable("delivery plan frontmatter is unterminated");
  auto fm = front_matter_value(t.substr(3, close - 3));
  if (!fm) return U::undeterminable("delivery plan frontmatter is malformed: " + fm.error());
  const Json& doc = *fm;
  if (!doc.is_object()) return U::undeterminable("delivery plan frontmatter is not a mapping");
  const Json* completion = member(doc, "completion");
  // Plans with another completion leave here, before the checks below, so a malformed
  // `company_work` in them is no error.
  if (!completion || *completion != "delivery") return U{};
  const Json* work = member(doc, "company_work");
  if (!work) return U{};
  if (!work->is_object()) return U::undeterminable("delivery plan company_work is not a mapping");
  const Json* order = member(*work, "work_order");
  // A work order that is present must be well formed, even if the plan turns out inactive later. A
  // missing one is not an error; the last check treats the plan as inactive.
  if (order) {
    if (!order->is_object()) return U::undeterminable("delivery plan company_work.work_order is not a mapping");
    const Json* node = member(*order, "node_id");
    const Json* attempt = member(*order, "attempt_id");
    if (!node || !attempt) return U::undeterminable("delivery plan work_order is missing node_id or attempt_id");
    if (!node->is_string()) return U::undeterminable("delivery plan work_order.node_id is not a string");
    if (!attempt->is_string()) return U::undeterminable("delivery plan work_order.attempt_id is not a string");
    if (blank(node->get_ref<const std::string&>()) || blank(attempt->get_ref<const std::string&>()))
      return U::undeterminable("delivery plan work_order node_id or attempt_id is empty");
  }
  const Json* deliverables = member(*work, "deliverables");
  if (!deliverables) return U{};
  if (!deliverables->is_array()) return U::undeterminable("delivery plan company_work.deliverables is not a list");
  // Becomes true with the first non-empty id list, but the loop goes on so that a malformed entry
  // in a later deliverable is still reported.
  bool requires_evidence = false;
  for (const Json& d : *deliverables) {
    if (!d.is_object()) return U::undeterminable("delivery plan deliverable is not a mapping");
    const Json* ids = member(d, "required_evidence_ids");
    if (!ids) continue;
    if (!ids->is_array()) return U::undeterminable("delivery plan required_evidence_ids is not a list");
    for (const Json& id : *ids) {
      if (!id.is_string()) return U::undeterminable("delivery plan required evidence id is not a string");
      if (blank(id.get_ref<const std::string&>())) return U::undeterminable("delivery plan required evidence id is empty");
    }
    // An empty list is valid and simply asks for nothing: lists [] and ["e1"] together require
    // evidence, [] alone does not.
    requires_evidence = requires_evidence || !ids->empty();
  }
  // Active means a work order and at least one required evidence id. Anything less returns the
  // default outcome, and the evaluator is not started.
  if (!order || deliverables->empty() || !requires_evidence) return U{};
  return std::nullopt;
}

// The decision and intent come from the caller, everything else from the gate's inputs or fixed
// values, so allow and block records share one shape.
void fire_record(const GateInputs& in, std::string_view decision, std::string_view intent,
                        const std::optional<std::string>& fact_revision, const Emit& emit) {
  Json d = Json::object();
  d["session_id"] = in.session_id;
  d["decision"] = std::string(decision);
  d["intent"] = std::string(intent);
  d["intent_source"] = in.intent_source;
  d["fingerprint"] = in.fingerprint;
  d["fires"] = in.fires;
  // Left out altogether, not written as null, when there is no passed delivery to take it from.
  if (fact_revision) d["fact_revision"] = *fact_revision;
  d["consecutive_unchanged"] = in.unchanged;
  d["streak_window_secs"] = in.window_secs;
  d["pr_state"] = in.pr_state;
  d["ci"] = in.ci;
  d["reviewed"] = false;
  d["review_skipped"] = true;
  d["fp_read_failed"] = false;
  emit("loop_check", d);
}

std::string answer(std::string_view decision, std::optional<run_outcome::TerminationReason> reason,
                   std::string_view message, const GateInputs& in) {
  return loopcheck::completion_output::allow_output(decision, reason, message, in.fires, in.fingerprint);
}

}  // namespace

// The evidence revision is kept where the evaluator gave one, so delivery_fingerprint can still
// tell one undeterminable state from another.
DeliveryCompletion DeliveryCompletion::undeterminable(std::string message, std::optional<std::string> evidence) {
  DeliveryCompletion c;
  c.kind = Kind::undeterminable;
  c.message = std::move(message);
  c.evidence_revision = std::move(evidence);
  return c;
}

// Checks go from the whole to the parts: strict JSON, an object, no unknown field, no missing
// field, then the types. The first problem found is the one reported, and no partly filled
// response is returned.
Result<Response, std::string> read_response(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(parsed.error().message());
  const Json& v = parsed->value;
  if (!v.is_object()) return Err("invalid type: " + json_text::found_word(v) + ", expected struct Response");
  static constexpr const char* kKeys[] = {"version", "status", "fact_revision", "evidence_revision", "verdict",
                                          "diagnostics"};
  for (auto it = v.begin(); it != v.end(); ++it)
    if (std::none_of(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return it.key() == k; }))
      return Err("unknown field `" + it.key() +
                 "`, expected one of `version`, `status`, `fact_revision`, `evidence_revision`, `verdict`, "
                 "`diagnostics`");
  // `evidence_revision` is the one optional field. A null counts as present here, which
  // `fact_revision` and `verdict` need, as they are null in responses that are not evaluated.
  for (const char* k : {"version", "status", "fact_revision", "verdict", "diagnostics"})
    if (!v.contains(k)) return Err("missing field `" + std::string(k) + "`");
  auto wrong = [](const Json& x, const char* expected) {
    return "invalid type: " + json_text::found_word(x) + ", expected " + expected;
  };
  Response r;
  for (const char* k : {"version", "status"}) {
    if (!v.at(k).is_string()) return Err(wrong(v.at(k), "a string"));
    (std::strcmp(k, "version") == 0 ? r.version : r.status) = v.at(k).get<std::string>();
  }
  // Kept as raw JSON because a null is legal at this point; parse_evaluated is what insists on a
  // string.
  r.fact_revision = v.at("fact_revision");
  // An explicit null is treated the same as a missing field.
  if (const Json* e = member(v, "evidence_revision"); e && !e->is_null()) {
    if (!e->is_string()) return Err(wrong(*e, "a string"));
    r.evidence_revision = e->get<std::string>();
  }
  r.verdict = v.at("verdict");
  const Json& diags = v.at("diagnostics");
  if (!diags.is_array()) return Err(wrong(diags, "a sequence"));
  for (const Json& d : diags) {
    if (!d.is_string()) return Err(wrong(d, "a string"));
    r.diagnostics.push_back(d.get<std::string>());
  }
  return r;
}

// Expects a response whose version and status the caller has already checked. The checks run
// before the verdict is looked at, and each one that fails ends in an undeterminable completion.
DeliveryCompletion parse_evaluated(const Response& r) {
  using U = DeliveryCompletion;
  // Even one diagnostic refuses the response, whatever its verdict says.
  if (!r.diagnostics.empty())
    return U::undeterminable("evaluated response diagnostics: " + joined(r.diagnostics), r.evidence_revision);
  if (!r.fact_revision.is_string()) return U::undeterminable("evaluated response has no fact revision", r.evidence_revision);
  const std::string fact = r.fact_revision.get<std::string>();
  // The fact revision must be known to be a real one before the verdict is checked against it
  // below.
  if (blank(fact)) return U::undeterminable("evaluated response has blank fact revision", r.evidence_revision);
  if (!r.evidence_revision) return U::undeterminable("evaluated response has no evidence revision");
  if (blank(*r.evidence_revision)) return U::undeterminable("evaluated response has blank evidence revision");
  // The verdict was read from text that repeats no key (the answer's reader refuses that).
  const Json& verdict = r.verdict;
  if (!strict_passed_verdict(verdict, fact)) {
    const auto why = verdict_rejection_diagnostics(verdict);
    return U::undeterminable("delivery verdict is nonpassing or incomplete" + (why.empty() ? "" : ": " + joined(why)),
                             r.evidence_revision);
  }
  DeliveryCompletion c;
  c.kind = DeliveryCompletion::Kind::passed;
  c.fact_revision = fact;
  c.evidence_revision = r.evidence_revision;
  // at() throws on a missing key and get on another type, so this read has to stay behind the
  // strict verdict check.
  c.verdict_node = verdict.at("work_order_node_id").get<std::string>();
  c.verdict = r.verdict;
  return c;
}

// Puts the evidence revision into the first part of the fingerprint, so new evidence changes it.
// With revision "r1", "abc|x|y|z" becomes "abc@delivery:r1|x|y|z", and "abc" becomes
// "abc@delivery:r1|none|none|none". Without a revision the word is "unavailable"; a base that
// belongs to no delivery is returned unchanged.
std::string delivery_fingerprint(const DeliveryCompletion& c, std::string_view base) {
  if (!c.is_delivery()) return std::string(base);
  const std::string revision = c.evidence_revision.value_or("unavailable");
  const std::size_t bar = base.find('|');
  const std::string_view head = base.substr(0, bar);
  const std::string tail = bar == std::string_view::npos ? "none|none|none" : std::string(base.substr(bar + 1));
  return std::string(head) + "@delivery:" + revision + "|" + tail;
}

DeliveryCompletion evaluate_manifest(const fs::path& cwd, const std::optional<std::string>& plan_path,
                                     const fs::path& events) {
  // A session without a plan gets the default completion, and no file is read.
  if (!plan_path) return {};
  const fs::path plan(*plan_path);
  return evaluate(loopcheck::loopcheck_jiv_bin(), cwd, plan.is_absolute() ? plan : cwd / plan, events);
}

DeliveryCompletion evaluate(const std::string& program, const fs::path& cwd, const fs::path& plan_path,
                            const fs::path& events, std::chrono::seconds timeout) {
  using U = DeliveryCompletion;
  // Settled from the file alone: the child process starts only when the plan is active, and a
  // malformed plan is reported without it.
  if (auto outcome = activation(plan_path)) return *outcome;
  bounded_cmd::Command cmd(program, {"do", "delivery", "evaluate", "--json", "--plan-path", plan_path.string(),
                                     "--events", events.string()});
  cmd.cwd = cwd;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), static_cast<std::uint64_t>(timeout.count()));
  if (!run) {
    const auto& e = run.error();
    // An operating system error number is turned into its text; with 0 there is none, and the
    // runner's own text is used.
    return U::undeterminable("delivery evaluator could not start: " +
                             (e.os_error ? std::string(std::strerror(e.os_error)) : e.text));
  }
  // Tested before the exit status, so a child killed at the limit is reported as a timeout and not
  // as a failed exit.
  if (run->timed_out)
    return U::undeterminable("delivery evaluator timed out after " + std::to_string(timeout.count()) + "s (killed)");
  if (!run->success()) {
    const auto code = run->exit_code();
    // The child may write any bytes to stderr, so they are made valid UTF-8 before they go into
    // the message. Exit code 2 with "boom" reads "delivery evaluator exited Some(2): boom";
    // without an exit code the word is "None".
    const std::string err = text::utf8_lossy(run->err);
    return U::undeterminable("delivery evaluator exited " +
                             (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")) + ": " +
                             std::string(text::trim(err, text::Blanks::Unicode)));
  }
  auto response = read_response(run->out);
  if (!response) return U::undeterminable("malformed delivery evaluator response: " + response.error());
  const Response& r = *response;
  // Checked before the status, whose words are only defined for this version.
  if (r.version != "delivery-evaluate-response.v1") return U::undeterminable("unknown delivery evaluator response version");
  // The two states that carry no result must have both fields null. If either is filled, the
  // response contradicts itself and ends in the last return.
  const bool both_null = r.fact_revision.is_null() && r.verdict.is_null();
  if (r.status == "evaluated") return parse_evaluated(r);
  if (r.status == "undeterminable" && both_null) return U::undeterminable(joined(r.diagnostics), r.evidence_revision);
  // The plan was already found active above, so an "inactive" here is a disagreement. Reporting it
  // as undeterminable keeps the gate from treating the session as one without a delivery.
  if (r.status == "inactive" && both_null)
    return U::undeterminable("active delivery plan evaluator returned inactive", r.evidence_revision);
  return U::undeterminable("invalid delivery evaluator response state", r.evidence_revision);
}

// Writes the verdict to both journals, but the result speaks only for the first; a failed write to
// the second is ignored. A verdict that is no object is not written at all and gives false.
bool emit_verdict(const fs::path& first, const fs::path& second, const std::string& session_id, const Json& verdict) {
  if (!verdict.is_object()) return false;
  // A copy, since the session id is set on it and the caller's verdict must stay as it was
  // evaluated.
  Json data = verdict;
  data["session_id"] = session_id;  // an existing key keeps its place
  Json event = Json::object();
  event["ts"] = time_text::rfc3339_seconds(time_text::now());
  event["type"] = "delivery_verdict_evaluated";
  event["source"] = "target";
  event["data"] = std::move(data);
  const bool recorded = append(first, event);
  // When both paths name the same journal the second write is skipped, otherwise the event would
  // appear there twice.
  if (!paths::components_equal(first, second)) (void)append(second, event);
  return recorded;
}

// Common end of the refusals that do not come from a failed journal write. It normally blocks;
// with the backstop set it allows the stop with NoProgress, so a session that cannot advance is
// not held for ever.
std::string nonpassing_output(const GateInputs& in, std::string_view reason, const Emit& emit) {
  using R = run_outcome::TerminationReason;
  if (in.backstop) {
    const std::string message = "generic delivery made no progress: " + std::string(reason);
    Json d = Json::object();
    d["session_id"] = in.session_id;
    d["reason"] = "NoProgress";
    d["message"] = message;
    // The termination event goes out before the loop record of the same decision.
    emit("termination", d);
    fire_record(in, "allow", "backstop", std::nullopt, emit);
    return answer("allow", R::NoProgress, message, in);
  }
  // The intent tells the two kinds of block apart: "promise" when the session claimed to be done,
  // "none" when it did not.
  fire_record(in, "block", in.promise ? "promise" : "none", std::nullopt, emit);
  return answer("block", std::nullopt, reason, in);
}

// No value means the gate has no say because the session has no delivery. Otherwise the checks run
// in a fixed order and the first that fails supplies the reason.
std::optional<std::string> gate_output(const DeliveryCompletion& c, const GateInputs& in, const Emit& emit) {
  using K = DeliveryCompletion::Kind;
  if (c.kind == K::not_delivery) return std::nullopt;
  if (c.kind == K::undeterminable) return nonpassing_output(in, "generic delivery undeterminable: " + c.message, emit);
  // Missing and blank ids are treated alike, since neither ties the verdict to a session.
  if (!in.manifest_session_id || blank(*in.manifest_session_id))
    return nonpassing_output(in, "generic delivery session has no session id binding", emit);
  if (!in.node) return nonpassing_output(in, "generic delivery session has no graph node binding", emit);
  // A passing verdict for another node proves nothing about this session. With verdict node "n1"
  // and session node "n2" the stop is refused, and both names are in the message. The check above
  // makes sure that there is a node to compare.
  if (*in.node != c.verdict_node)
    return nonpassing_output(
        in, "generic delivery verdict node " + c.verdict_node + " does not match session node " + *in.node, emit);
  // A passed delivery alone is not enough: the session must also have made its promise.
  if (!in.promise) {
    GateInputs unpromised = in;
    unpromised.promise = false;
    return nonpassing_output(unpromised, "generic delivery requires a promise", emit);
  }
  // Never let the session stop on a delivery it could not record: finalize finds
  // its receipt only in the journal.
  if (!emit_verdict(in.first_journal, in.second_journal, in.session_id, c.verdict))
    return loopcheck::completion_output::allow_output("block", std::nullopt,
                                                      "generic delivery verdict could not be durably recorded", in.fires,
                                                      in.fingerprint);
  // Reached only after the verdict is in the first journal, so an "allow" with intent "promise" is
  // not recorded ahead of the receipt it depends on.
  fire_record(in, "allow", "promise", c.fact_revision, emit);
  return answer("allow", run_outcome::TerminationReason::DoneDelivery,
                "generic delivery passed via jiv do delivery evaluate --json at " + c.fact_revision, in);
}

}  // namespace jiv::delivery_completion
