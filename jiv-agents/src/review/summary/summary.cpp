/*
 * Reads review attestations out of an event journal and answers in one of three ways: a display
 * line for a branch head, the round a fix check belongs to, or a score for a list of items.
 * run_review_summary parses the words, picks the mode and loads the journal through read_events.
 * The display line and the item scores both build on attestation_rows, while declared_round passes
 * the raw text to the loop-check code. Only the evidence mode reports errors; the others stay
 * silent and return 0.
 */
#include "review/summary/summary.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/std_streams/std_streams.h"
#include "client/rpc/cli_args.h"
#include "graph/nodes/node_branch.h"
#include "loopcheck/coverage/local_attestation.h"
#include "loopcheck/engine/holds.h"
#include "os/safe_read/safe_read.h"
#include "plans/scratch/state_root.h"

namespace jiv::review_summary {

namespace {

using Json = nlohmann::ordered_json;

// One attestation in journal order, so the last row is the latest. round stays empty when the
// record holds no valid count, which differs from a round of 0. findings adds blocking and
// non-blocking ones.
struct AttestationRow {
  std::string branch;
  std::optional<std::uint64_t> round;
  std::string head;
  std::string verdict;
  std::uint64_t findings = 0;
};

// A count is a JSON integer written without fraction or exponent, not negative:
// the text "3", 3.0 and -1 are not counts.
std::optional<std::uint64_t> count_at(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  // The unsigned test must come first: is_number_integer is true for unsigned values too, and
  // reading one above the signed range as int64 would turn it negative. The signed branch serves
  // values built in code from a plain int, which the library stores as signed.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// A missing or non-text value becomes "", which as a verdict never equals "pass".
std::string text_at(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Lines that are not JSON objects, have another type, or lack a text branch are dropped without an
// error, so one damaged line does not hide the rest.
std::vector<AttestationRow> attestation_rows(std::string_view events) {
  std::vector<AttestationRow> rows;
  while (!events.empty()) {
    const std::size_t nl = events.find('\n');
    std::string_view line = events.substr(0, nl);
    // The last line may lack a newline. Then npos must not be used for arithmetic, and the whole
    // remainder is removed, which ends the loop. For "a\nb" the first pass removes two characters
    // and the second one.
    events.remove_prefix(nl == std::string_view::npos ? events.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // With exceptions turned off, bad text gives a discarded value instead of a throw.
    Json ev = Json::parse(line, nullptr, false);
    if (ev.is_discarded() || !ev.is_object()) continue;
    auto type = ev.find("type");
    if (type == ev.end() || !type->is_string() || *type != "review_attestation") continue;
    auto data = ev.find("data");
    if (data == ev.end() || !data->is_object()) continue;
    auto branch = data->find("branch");
    if (branch == data->end() || !branch->is_string()) continue;
    AttestationRow r;
    r.branch = branch->get<std::string>();
    r.round = count_at(*data, "review_round");
    r.head = text_at(*data, "head_sha");
    r.verdict = text_at(*data, "verdict");
    r.findings = count_at(*data, "findings_blocking").value_or(0) + count_at(*data, "findings_nonblocking").value_or(0);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Equal, or the shorter (of at least 7 characters) begins the other.
bool head_matches(std::string_view attested, std::string_view head) {
  if (attested == head) return true;
  std::string_view a = attested, b = head;
  // Either side may be the abbreviated one: "abcdef1" attested matches the head "abcdef1234" and
  // the reverse. Identical texts have already matched above, even below seven characters.
  if (a.size() > b.size()) std::swap(a, b);
  return a.size() >= 7 && b.starts_with(a);
}

std::optional<std::string> read_events(const std::optional<std::filesystem::path>& given, std::string* error) {
  const std::filesystem::path path = given ? *given : scratch::jiv_state_root() / "events.jsonl";
  auto lines = loopcheck::review_findings::event_lines_of(path, {});
  // On failure the reader's message goes to error if the caller passed one; a null pointer means
  // the caller stays silent.
  if (!lines) {
    if (error) *error = lines.error();
    return std::nullopt;
  }
  std::string text;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (i) text += '\n';
    text += (*lines)[i];
  }
  return text;
}

void print(const std::string& text) { std_streams::out() << text << '\n' << std::flush; }

}  // namespace

std::string error_json(std::string_view message) { return Json{{"error", std::string(message)}}.dump(); }

std::optional<std::string> summary_line(std::string_view events, std::string_view branch, std::string_view head) {
  std::vector<AttestationRow> rows;
  for (auto& r : attestation_rows(events))
    if (r.branch == branch) rows.push_back(std::move(r));
  if (rows.empty()) return std::nullopt;
  // Only the branch's latest attestation decides, so a pass followed by a fail gives no line, and
  // neither does an older head.
  const AttestationRow& last = rows.back();
  if (last.verdict != "pass" || !head_matches(last.head, head)) return std::nullopt;
  std::optional<std::uint64_t> rounds;
  std::set<std::string> heads;
  std::uint64_t findings = 0;
  for (const auto& r : rows) {
    // Takes the highest recorded round. Distinct heads are the fallback when no row has a round:
    // fail and fail at one head, then pass at another, gives 2.
    if (r.round) rounds = std::max(rounds.value_or(0), *r.round);
    heads.insert(r.head);
    findings += r.findings;
  }
  return "Reviewed at " + std::string(head) + ": " + std::to_string(rounds.value_or(heads.size())) + " rounds, " +
         std::to_string(findings) + " findings disposed.";
}

std::optional<std::uint64_t> declared_round(std::string_view flags, std::string_view events, std::string_view branch,
                                            std::string_view head) {
  const Json parsed = Json::parse(flags, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  bool verify = false;
  for (const auto& f : parsed) {
    // A non-text entry voids the whole list even after the flag was seen, so the loop does not
    // stop early.
    if (!f.is_string()) return std::nullopt;
    verify = verify || f == "--verify-fixes";
  }
  if (!verify) return std::nullopt;
  const std::int64_t since = loopcheck::coverage::rounds_since_last_pass(events, branch, head, nullptr);
  // The floor is applied while the number is still signed; a negative one cast first would become
  // huge.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(1, since));
}

// Groups the rows by the node ids found in each branch name, then gives each item one state. Items
// keep their order, and their node and pr_number are echoed, or null when absent.
Json evidence(const std::vector<Json>& items, std::string_view events) {
  std::map<std::string, std::vector<AttestationRow>> by_node;
  for (const auto& r : attestation_rows(events))
    for (const auto& id : node_branch::node_ids(r.branch)) by_node[id].push_back(r);
  Json out_items = Json::array();
  std::map<std::string, std::uint64_t> counts;
  for (const auto& item : items) {
    Json node, pr;
    if (item.is_object()) {
      if (auto it = item.find("node"); it != item.end()) node = *it;
      if (auto it = item.find("pr_number"); it != item.end()) pr = *it;
    }
    const bool pr_ok = pr.is_number_unsigned() || (pr.is_number_integer() && pr.get<std::int64_t>() >= 0);
    std::string state;
    Json precision;
    const std::vector<AttestationRow>* rows = nullptr;
    if (node.is_string())
      if (auto it = by_node.find(node.get<std::string>()); it != by_node.end()) rows = &it->second;
    // The order of these tests sets the label. A node that is not text is "no_node" whatever its
    // PR, and a valid node without a usable PR is "no_pr" even if it has attestations.
    if (!pr_ok) {
      state = node.is_string() ? "no_pr" : "no_node";
    } else if (!node.is_string()) {
      state = "no_node";
    } else if (!rows || rows->empty()) {
      state = "no_attestation";
    } else if (std::any_of(rows->begin(), rows->end(), [](const AttestationRow& r) { return r.findings > 0; })) {
      // One finding in any row is enough to score the node, while the precision comes from the
      // latest row alone, with every verdict but "pass" read as "fail".
      state = "scored";
      precision = rows->back().verdict == "pass" ? "pass" : "fail";
    } else {
      state = "clean";
    }
    ++counts[state];
    Json o;
    o["node"] = node;
    o["pr_number"] = pr;
    o["state"] = state;
    o["finding_precision"] = precision;
    out_items.push_back(std::move(o));
  }
  Json counts_json = Json::object();
  for (const auto& [k, v] : counts) counts_json[k] = v;
  // A state that never occurred has no entry, and at would throw for it, so it is read as 0 here.
  // In the counts object it is simply left out.
  auto c = [&](const char* k) { return counts.contains(k) ? counts.at(k) : 0; };
  const std::uint64_t missing = c("no_node") + c("no_pr") + c("no_attestation");
  const std::string line = "evidence: scored=" + std::to_string(c("scored")) + " clean=" + std::to_string(c("clean")) +
                           " missing=" + std::to_string(missing) + " (no_node=" + std::to_string(c("no_node")) +
                           " no_pr=" + std::to_string(c("no_pr")) +
                           " no_attestation=" + std::to_string(c("no_attestation")) + ")";
  Json out;
  out["items"] = std::move(out_items);
  out["counts"] = std::move(counts_json);
  out["evidence_line"] = line;
  return out;
}

int run_review_summary(std::span<const std::string> args) {
  // A parse failure, help included, is the verb's silence: its callers never
  // read a claim out of an empty answer.
  auto parsed = cli_args::ReviewSummaryArgs::try_parse_from(args);
  if (!parsed) return 0;
  const auto& a = *parsed;
  if (a.evidence) {
    // Standard input is read and checked before the journal, so its error is the one reported when
    // both are bad.
    auto input = safe_read::read_request("stdin unreadable");
    if (!input) {
      print(error_json("stdin unreadable"));
      return 2;
    }
    const Json items = Json::parse(*input, nullptr, false);
    if (items.is_discarded() || !items.is_array()) {
      print(error_json("stdin is not a JSON array"));
      return 2;
    }
    std::string error;
    auto events = read_events(a.events, &error);
    if (!events) {
      print(error_json("events ledger unreadable: " + error));
      return 2;
    }
    print(evidence(std::vector<Json>(items.begin(), items.end()), *events).dump());
    return 0;
  }
  if (a.declared_round) {
    // Lacking any of the three, this mode ends in silence and does not fall through to the display
    // line.
    if (!a.branch || !a.head || !a.flags) return 0;
    auto events = read_events(a.events, nullptr);
    if (!events) return 0;
    if (auto n = declared_round(*a.flags, *events, *a.branch, *a.head)) print(Json{{"declared_round", *n}}.dump());
    return 0;
  }
  auto events = read_events(a.events, nullptr);
  if (!events) return 0;
  if (a.branch && a.head)
    if (auto line = summary_line(*events, *a.branch, *a.head)) print(*line);
  return 0;
}

}  // namespace jiv::review_summary
