/*
 * Turns a resolved target into the settings of one drain, runs `jiv` children with them and
 * interprets what they print. drain_config_for comes first, as its result carries the program,
 * directory and time limits that run_jiv needs. Node checks go through read_node, which runs a
 * child and parses its output, while parse_receipt works on text the caller already has. Nothing
 * is kept between calls except the failure counts inside a CircuitBreaker, which the caller owns.
 */
#include "daemon/active_backlog/drive.h"

#include <nlohmann/json.hpp>

#include "backlog/gates/done_evidence.h"
#include "base/text/text.h"
#include "loops/runtime/dispatch.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "os/env/env.h"

namespace jiv::active_backlog::drive {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The scope wins when both are set. An empty mission counts as absent, so a target with neither
// has no key and gets no drain configuration.
std::optional<std::string> mission_key(const ResolvedTarget& target) {
  if (!target.scope.empty()) return target.scope;
  if (target.mission && !target.mission->empty()) return *target.mission;
  return std::nullopt;
}

std::optional<DrainConfig> drain_config_for(const ResolvedTarget& target, const std::string& jiv_program,
                                            std::optional<std::pair<std::size_t, std::size_t>> position) {
  auto key = mission_key(target);
  if (!key) return std::nullopt;
  // The three child time limits are not taken from the target; they keep the defaults of
  // DrainConfig.
  DrainConfig c;
  c.position = position;
  c.cwd = target.cwd;
  c.jiv_program = jiv_program;
  // Without a mission the key can only have come from the scope, so the scope serves as the label.
  c.mission_label = target.mission ? *target.mission : *key;
  c.project = target.project;
  c.scope = target.scope;
  // Rung 2 territories hold epics; every other rung names projects whose loose nodes drain.
  for (const auto& m : target.members) c.members.push_back({m, target.rung == 2});
  c.interval_seconds = target.interval_seconds;
  c.failure_limit = target.failure_limit;
  c.leadless = target.leadless;
  return c;
}

// A limit of 0 is stored as 1, so the first failure already trips the breaker.
CircuitBreaker CircuitBreaker::with_limit(std::uint32_t failure_limit) {
  CircuitBreaker b;
  b.limit = failure_limit == 0 ? 1 : failure_limit;
  return b;
}

bool CircuitBreaker::record_failure(const std::string& node_id) {
  // A node not seen before starts at 0. With a limit of 3 the third call returns true, and so do
  // later ones, since nothing here lowers the count.
  auto& n = failures[node_id];
  ++n;
  return n >= limit;
}

loop_runtime::Journal journal_for(const fs::path& dir) {
  loop_runtime::Journal j;
  j.project = loop_runtime::project_journal_path(dir);
  auto home = env::nonempty("HOME");
  // A HOME that is unset, empty or not valid UTF-8 is treated the same: no mirror path is built
  // from it.
  if (home && text::valid_utf8(*home))
    j.global = fs::path(*home) / ".jiv" / "events.jsonl";
  else
    j.global = j.project;  // no mirror: appends and scans see the project journal alone
  return j;
}

Result<bounded_cmd::Output, bounded_cmd::Error> run_jiv(const DrainConfig& config, std::vector<std::string> args,
                                                        std::uint64_t timeout_secs,
                                                        const std::vector<std::pair<std::string, std::string>>& extra_env) {
  return loop_dispatch::retry_etxtbsy([&]() {
    // The command is built anew for each attempt because the call below consumes it. For the same
    // reason args is copied and not moved; a second attempt would otherwise start without
    // arguments.
    auto cmd = loop_dispatch::jiv_cmd(config.jiv_program);
    cmd.args = args;
    cmd.cwd = fs::path(config.cwd);
    // Applied after jiv_cmd has prepared the command, so a pair given here replaces a variable of
    // the same name.
    for (const auto& [k, v] : extra_env) cmd.env[k] = v;
    return bounded_cmd::output_with_timeout_result(std::move(cmd), timeout_secs);
  });
}

std::vector<std::pair<std::string, std::string>> spawn_provenance_env(const DrainConfig& config,
                                                                      const std::string& arm) {
  if (config.project.empty() && config.scope.empty()) return {};
  // The ordered JSON type keeps members in the order they are assigned, so reordering these lines
  // changes the emitted text.
  ojson origin = ojson::object();
  origin["kind"] = "non_session";
  ojson source = ojson::object();
  source["kind"] = "daemon";
  source["exe"] = "jiv-agents-daemon";
  source["arm"] = arm;
  source["cause"] = "ab";
  origin["source"] = std::move(source);
  ojson owner = ojson::object();
  // A scope makes the owner a role even when a mission label exists; the label is used only when
  // the scope is empty.
  if (!config.scope.empty()) {
    owner["kind"] = "role";
    owner["project"] = config.project;
    owner["scope"] = config.scope;
  } else {
    owner["kind"] = "mission";
    owner["project"] = config.project;
    owner["mission"] = config.mission_label;
  }
  // Bytes that are not valid UTF-8 are replaced, because the default handler would throw from
  // dump.
  const auto compact = [](const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); };
  return {{"JIV_SPAWN_ORIGIN", compact(origin)}, {"JIV_SPAWN_OWNER", compact(owner)}};
}

namespace {

std::string type_error(const char* key, const char* expected, const char* owner) {
  return std::string("invalid type for `") + key + "`, expected " + expected + " in " + owner;
}

// A text member that may be null (read as empty) or absent (the default).
Result<std::string, std::string> text_member(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Err(type_error(key, "a string", "struct AdvanceChild"));
  return it->get<std::string>();
}

// The first member of the wrong type ends the parse with its error; unknown keys are ignored. A
// null or absent substrate stays unset, which keeps it distinct from an empty text.
Result<AdvanceChild, std::string> parse_child(const ojson& v) {
  if (!v.is_object()) return Err(std::string("invalid type: expected struct AdvanceChild"));
  AdvanceChild c;
  JIV_ASSIGN_OR_RETURN(c.node_id, text_member(v, "node_id"));
  JIV_ASSIGN_OR_RETURN(c.decision, text_member(v, "decision"));
  JIV_ASSIGN_OR_RETURN(c.reason, text_member(v, "reason"));
  JIV_ASSIGN_OR_RETURN(c.detail, text_member(v, "detail"));
  if (auto it = v.find("substrate"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Err(type_error("substrate", "a string", "struct AdvanceChild"));
    c.substrate = it->get<std::string>();
  }
  return c;
}

// The six receipt values in order, each possibly missing (the array form may stop early).
Result<AdvanceReceipt, std::string> receipt_of(const ojson* deactivated, const ojson* all_done, const ojson* children,
                                               const ojson* error, const ojson* held, const ojson* requests) {
  constexpr const char* kOwner = "struct AdvanceEpicReceipt";
  AdvanceReceipt r;
  // A missing value leaves the default in place, but an explicit null is an error, unlike for the
  // text members and "error", where null is accepted.
  const auto boolean = [&](const ojson* v, const char* key, bool& out) -> Result<void, std::string> {
    if (v == nullptr) return {};
    if (!v->is_boolean()) return Err(type_error(key, "a boolean", kOwner));
    out = v->get<bool>();
    return {};
  };
  JIV_TRY(boolean(deactivated, "deactivated", r.deactivated));
  JIV_TRY(boolean(all_done, "all_done", r.all_done));
  if (children != nullptr) {
    if (!children->is_array()) return Err(type_error("children", "a sequence", kOwner));
    // One malformed child fails the whole receipt, so a caller never gets a partial list.
    for (const auto& c : *children) {
      JIV_ASSIGN_OR_RETURN(auto child, parse_child(c));
      r.children.push_back(std::move(child));
    }
  }
  if (error != nullptr && !error->is_null()) {
    if (!error->is_string()) return Err(type_error("error", "a string", kOwner));
    r.error = error->get<std::string>();
  }
  JIV_TRY(boolean(held, "held", r.held));
  if (requests != nullptr) {
    // The parser marks only non-negative integers as unsigned, so 3 is accepted while -1 and 2.0
    // are refused.
    if (!requests->is_number_unsigned()) return Err(type_error("requests", "u64", kOwner));
    r.requests = requests->get<std::uint64_t>();
  }
  return r;
}

// A failed run, an unsuccessful exit and output that is not JSON all give nothing, so callers
// cannot tell these cases apart.
std::optional<ojson> read_node(const DrainConfig& config, const std::string& node_id) {
  auto ran = run_jiv(config, {"backlog", "get", node_id}, config.read_timeout_seconds);
  if (!ran || !ran->success()) return std::nullopt;
  auto j = ojson::parse(ran->out, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A value that is absent, not a text, or only whitespace counts as blank, so a null timestamp is
// no mark.
bool blank_text(const ojson& node, const char* key) {
  auto it = node.find(key);
  return it == node.end() || !it->is_string() || text::trim(it->get<std::string>()).empty();
}

}  // namespace

Result<AdvanceReceipt, std::string> parse_receipt(const std::string& text) {
  auto j = ojson::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // The first parse reports failure without a reason. Parsing again with exceptions enabled
    // recovers the message, at a cost paid only for bad input.
    try {
      [[maybe_unused]] auto j2 = ojson::parse(text);
    } catch (const ojson::exception& e) {
      return Err(std::string(e.what()));
    }
    return Err(std::string("not JSON"));
  }
  if (j.is_object()) {
    // An absent key becomes a null pointer, the same sign the array form uses for a missing
    // position, so receipt_of handles both shapes.
    const auto at = [&](const char* k) -> const ojson* {
      auto it = j.find(k);
      return it == j.end() ? nullptr : &*it;
    };
    return receipt_of(at("deactivated"), at("all_done"), at("children"), at("error"), at("held"), at("requests"));
  }
  // Positions follow the parameter order of receipt_of: [false, true] sets all_done and leaves the
  // other four at their defaults. An empty array gives a receipt of defaults, and a seventh
  // element is an error.
  if (j.is_array()) {
    if (j.size() > 6) return Err(std::string("invalid length ") + std::to_string(j.size()) + ", expected struct AdvanceEpicReceipt with 6 elements");
    const auto at = [&](std::size_t i) -> const ojson* { return i < j.size() ? &j[i] : nullptr; };
    return receipt_of(at(0), at(1), at(2), at(3), at(4), at(5));
  }
  return Err(std::string("invalid type: expected struct AdvanceEpicReceipt"));
}

bool sync_child_completed(const DrainConfig& config, const std::string& node_id) {
  // A node that cannot be read back is taken as done: a broken read must never fail the node.
  auto node = read_node(config, node_id);
  if (!node) return true;
  // Valid JSON that is not an object holds no node to inspect, so it is treated like a failed
  // read.
  if (!node->is_object()) return true;
  // Either timestamp settles the question; the PR reference is looked for only when both are
  // blank.
  if (!blank_text(*node, "completed_at") || !blank_text(*node, "deferred_at")) return true;
  return backlog::done_evidence::has_pr_ref(graph_store::Json(*node));
}

// Each call starts a `jiv` child and blocks until it ends or read_timeout_seconds runs out.
bool node_has_pr_ref(const DrainConfig& config, const std::string& node_id) {
  auto node = read_node(config, node_id);
  if (!node) return true;
  return backlog::done_evidence::has_pr_ref(graph_store::Json(*node));
}

ojson drive_tick_data(std::uint64_t acted, const std::optional<std::string>& skip_reason, const std::string& detail,
                      std::uint64_t interval_s) {
  // An interval of 0 is recorded as 1, so the row never carries a zero interval.
  return tick_ledger::tick_data("active_backlog", "daemon", acted, skip_reason, detail, interval_s == 0 ? 1 : interval_s);
}

}  // namespace jiv::active_backlog::drive
