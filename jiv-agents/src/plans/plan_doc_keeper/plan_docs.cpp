/*
 * Answers plan-document requests: `dispatch_op` picks a handler by `op`, and the handler checks
 * its parameters, runs the stamping, wave, projection or reconcile code and shapes a JSON answer.
 * Failures take two forms. A bad request or an unreadable store is returned as an error, while a
 * command that ran and failed is a normal answer with a non-zero `exit`. The `argv` operation
 * turns a command line into the same parameters and goes through `dispatch_op` a second time.
 * Waves and projection both read the node rows held by the shared store state.
 */
#include "plans/plan_doc_keeper/plan_docs.h"

#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "plans/plan_doc/status.h"
#include "plans/plan_doc_keeper/reconcile.h"
#include "plans/plan_stamp/plan_project.h"
#include "plans/plan_stamp/plan_stamp.h"

namespace jiv::plan_doc::keeper {

namespace fs = std::filesystem;
using graph_keeper::Fail;
using graph_keeper::Out;
using json_text::Json;

namespace {

// The pointer leads into `params`, so it must not outlive it. Parameters that are not an object
// act like an object without the key, which spares the handlers a shape check.
const Json* member(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// Only a JSON `true` counts; the number 1 or the text "true" reads as false.
bool opt_bool(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A non-negative JSON integer, taken as the 32-bit count it stands for.
std::optional<std::uint32_t> opt_count(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (!v) return std::nullopt;
  // The library keeps parsed non-negative integers as unsigned but those built from a C++ int as
  // signed, so both forms are accepted. Negative, fractional and non-numeric values count as
  // absent.
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Elements that are not strings are skipped without an error: ["a", 7, "b"] gives a and b.
std::vector<std::string> strings_of(const Json* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const Json& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

fs::path plan_path_of(const Json& params, const std::string& plan_path) {
  // Joining with an absolute `plan_path` yields that path alone, so `cwd` matters for relative
  // paths only.
  if (auto cwd = opt_str(params, "cwd")) return fs::path(*cwd) / plan_path;
  return plan_path;
}

std::optional<fs::path> events_of(graph_keeper::StoreState& st, const Json& params) {
  // The request's own journal path wins over the keeper's.
  if (auto e = opt_str(params, "events_path")) return fs::path(*e);
  return st.events;
}

std::optional<project::NodeFields> key_spec(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (!v) return std::nullopt;
  // Without a string `id` the whole spec is ignored; with an id but no `keys` it is passed on with
  // an empty key list.
  auto id = opt_str(*v, "id");
  if (!id) return std::nullopt;
  return project::NodeFields{*id, strings_of(member(*v, "keys"))};
}

Out<Json> op_stamp(graph_keeper::StoreState& st, const Json& params) {
  auto plan = opt_str(params, "plan_path");
  if (!plan) return Err(Fail::invalid("plan_docs stamp needs plan_path"));
  std::optional<std::uint64_t> expected;
  // Stays unset, rather than 0, when no usable count is given, so the command can tell the two
  // apart.
  if (auto n = opt_count(params, "expected_url_count")) expected = *n;
  auto r = stamp::cmd_stamp(plan_path_of(params, *plan), opt_str(params, "session_id").value_or(""),
                            strings_of(member(params, "urls")), expected, opt_bool(params, "dry_run"),
                            events_of(st, params));
  return op_result(r.code, r.output);
}

Out<Json> op_graduate(graph_keeper::StoreState& st, const Json& params) {
  auto plan = opt_str(params, "plan_path");
  if (!plan) return Err(Fail::invalid("plan_docs graduate needs plan_path"));
  auto r = stamp::cmd_graduate(plan_path_of(params, *plan), opt_bool(params, "dry_run"), events_of(st, params));
  return op_result(r.code, r.output);
}

Out<Json> op_set_expected(const Json& params) {
  auto plan = opt_str(params, "plan_path");
  if (!plan) return Err(Fail::invalid("plan_docs set_expected needs plan_path"));
  // A missing or unusable count becomes 0, which the command refuses with exit 2, so it needs no
  // check here.
  auto r = stamp::cmd_set_expected(plan_path_of(params, *plan), opt_count(params, "count").value_or(0),
                                   opt_bool(params, "dry_run"));
  Json out = Json::object();
  out["exit"] = r.code;
  out["message"] = r.output;
  // Exit 3 is the answer for a plan that does not exist. This operation reports a `status` word in
  // place of the `warnings` list, which is why it does not use `op_result`.
  out["status"] = r.code == 0 ? "ok" : r.code == 3 ? "skipped" : "failed";
  return out;
}

Out<Json> op_waves(graph_keeper::StoreState& st, const Json& params) {
  auto epic = opt_str(params, "epic_id");
  if (!epic) return Err(Fail::invalid("plan_docs waves needs epic_id"));
  auto rows = graph_keeper::cached_entries(st, false);
  if (!rows) return Err(rows.error());
  // An epic id without children is no error: the map is empty and `max_wave` is -1.
  auto waves = rollup::compute_waves(*epic, **rows);
  Json by_id = Json::object();
  for (const auto& [id, wave] : waves.wave) by_id[id] = wave;
  Json out = Json::object();
  out["wave_by_id"] = std::move(by_id);
  out["max_wave"] = waves.highest;
  return out;
}

// Tells `op_project` whether a root is needed at all. It looks at the whole graph, not just the
// requested ids, and an empty path does not count as relative.
bool has_relative_plan_path(const graph_store::Rows& rows) {
  for (const Json& e : rows) {
    if (!e.is_object()) continue;
    auto p = e.find("plan_path");
    if (p != e.end() && p->is_string() && !p->get_ref<const std::string&>().empty() &&
        !fs::path(p->get<std::string>()).is_absolute())
      return true;
  }
  return false;
}

Out<Json> op_project(graph_keeper::StoreState& st, const Json& params) {
  const Json* ids_value = member(params, "ids");
  if (!ids_value || !ids_value->is_array()) return Err(Fail::invalid("plan_docs project needs ids"));
  std::vector<std::string> ids = strings_of(ids_value);
  Json out = Json::object();
  // Returns before the store is read, so a request with nothing to project succeeds even when the
  // graph cannot be loaded.
  if (ids.empty()) {
    out["rewritten"] = 0;
    out["warnings"] = Json::array();
    return out;
  }
  auto rows = graph_keeper::cached_entries(st, false);
  if (!rows) return Err(rows.error());
  // An explicit `root` is taken as given. Otherwise `cwd` is turned into its repository root, or
  // used itself when none is found, but this lookup is made only if some row has a relative path.
  // With neither, the root stays unset.
  std::optional<fs::path> root;
  if (auto r = opt_str(params, "root")) {
    root = fs::path(*r);
  } else if (auto cwd = opt_str(params, "cwd"); cwd && has_relative_plan_path(**rows)) {
    auto repo = paths::canonical_repo_root(*cwd);
    root = fs::path(text::utf8_lossy((repo ? *repo : fs::path(*cwd)).string()));
  }
  auto projection = project::project_graph_nodes(**rows, ids, root, key_spec(params, "mirror_keys_for"),
                                                  opt_str(params, "force_status_off_terminal_for"),
                                                  key_spec(params, "clear_keys_for"));
  out["rewritten"] = projection.rewritten;
  out["warnings"] = projection.warnings;
  return out;
}

// One ASCII-digit number with an optional single "+", that fits 64 bits.
std::optional<std::uint64_t> unsigned_arg(std::string_view v) {
  // "+7" gives 7, while "", "-1", "++1" and "7x" give nothing.
  return text::parse_decimal<std::uint64_t>(v, text::DecimalForm{.plus = true});
}

// Declared ahead because `op_argv` and `dispatch_op` call each other.
Out<Json> dispatch_op(graph_keeper::StoreState& st, const Json& params);

Out<Json> op_argv(graph_keeper::StoreState& st, const Json& params) {
  auto mapped = argv_params(params);
  // A command line that cannot be mapped is answered like a failed command, with exit 2 and the
  // text, not as a request error.
  if (!mapped) return op_result(2, mapped.error());
  // `argv_params` sets `op` to stamp, graduate or set_expected, never to argv, so the recursion is
  // one level deep.
  auto answer = dispatch_op(st, *mapped);
  if (!answer) return answer;
  std::int64_t exit = 0;
  if (const Json* e = member(*answer, "exit")) {
    if (e->is_number_integer() && !e->is_number_unsigned()) exit = e->get<std::int64_t>();
    else if (e->is_number_unsigned() && e->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
      exit = static_cast<std::int64_t>(e->get<std::uint64_t>());
  }
  // Rebuilding the answer gives each verb the same three keys; the `status` of set_expected is
  // dropped and `warnings` is added.
  return op_result(static_cast<std::int32_t>(exit), opt_str(*answer, "message").value_or(""));
}

Out<Json> dispatch_op(graph_keeper::StoreState& st, const Json& params) {
  // A missing `op` and one that is not a string both become "" and end in the unknown-op error.
  // Names are matched with case.
  const std::string op = opt_str(params, "op").value_or("");
  if (op == "argv") return op_argv(st, params);
  if (op == "stamp") return op_stamp(st, params);
  if (op == "waves") return op_waves(st, params);
  if (op == "project") return op_project(st, params);
  if (op == "graduate") return op_graduate(st, params);
  if (op == "set_expected") return op_set_expected(params);
  if (op == "reconcile_status") return reconcile::handle_reconcile_status_op(st, params);
  return Err(Fail::invalid("unknown plan_docs op " + text::debug_quoted(op)));
}

}  // namespace

std::optional<std::string> opt_str(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

Json op_result(std::int32_t exit, std::string_view message) {
  Json out = Json::object();
  out["exit"] = exit;
  out["message"] = std::string(message);
  Json warnings = Json::array();
  // A failure without a message adds no warning, so the list never holds an empty string.
  if (exit != 0 && !message.empty()) warnings.push_back(std::string(message));
  out["warnings"] = std::move(warnings);
  return out;
}

Result<Json, std::string> argv_params(const Json& params) {
  const std::string verb = opt_str(params, "verb").value_or("");
  std::vector<std::string> args = strings_of(member(params, "args"));
  Json out = Json::object();
  // Copied whatever their type; the handlers read them through `opt_str`, which ignores a value
  // that is not a string.
  for (std::string_view key : {"cwd", "events_path"})
    if (const Json* v = member(params, key)) out[std::string(key)] = *v;
  Json urls = Json::array();
  bool have_plan = false;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& flag = args[i];
    if (flag == "--dry-run") {
      out["dry_run"] = true;
      i += 1;
      continue;
    }
    // This comes before the flag's name is looked at, so an unknown flag in last place is reported
    // as needing a value. The next argument is taken as the value even if it starts with "--".
    if (i + 1 >= args.size()) return Err(fmt::format("error: {} needs a value", flag));
    const std::string& value = args[i + 1];
    // Returns the error text, or nothing once the number is stored under `key`.
    auto number = [&](const char* key) -> std::optional<std::string> {
      auto n = unsigned_arg(value);
      if (!n) return fmt::format("error: {} needs an integer, got {}", flag, text::debug_quoted(value));
      out[key] = *n;
      return std::nullopt;
    };
    if (flag == "--url") {
      urls.push_back(value);
    } else if (flag == "--count") {
      if (auto e = number("count")) return Err(*e);
    } else if (flag == "--expected-url-count") {
      if (auto e = number("expected_url_count")) return Err(*e);
    } else if (flag == "--plan-path") {
      // A repeated flag overwrites the earlier value, unlike `--url`, which collects.
      out["plan_path"] = value;
      have_plan = true;
    } else if (flag == "--session-id") {
      out["session_id"] = value;
    } else {
      return Err(fmt::format("error: unknown {} flag {}", verb, text::debug_quoted(flag)));
    }
    i += 2;
  }
  // Checked before the verb, so an unknown verb without a plan path gets this message.
  if (!have_plan) return Err(fmt::format("error: {} needs --plan-path", verb));
  std::string op;
  if (verb == "stamp") op = "stamp";
  else if (verb == "graduate") op = "graduate";
  else if (verb == "set-expected") op = "set_expected";
  else return Err(fmt::format("error: unknown plan verb {}", text::debug_quoted(verb)));
  out["op"] = op;
  out["urls"] = std::move(urls);
  return out;
}

Out<Json> handle_plan_docs(graph_keeper::StoreState& st, const Json& params) { return dispatch_op(st, params); }

}  // namespace jiv::plan_doc::keeper
