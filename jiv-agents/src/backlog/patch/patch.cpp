// The patch verb: its arguments, the optimistic write with its attempts, and
// the receipt.
#include "backlog/patch/patch.h"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/text/lower.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_path.h"

namespace jiv::backlog::patch {

namespace {

namespace fs = std::filesystem;
using graph_store::StoreError;

// Counts the first try too, so a run that loses all three sleeps twice, for about 100 ms in total.
constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kBetweenAttempts{50};
// Handed to each attempt afresh, so a lock that stays held can keep the verb for about 3 x 10 s
// plus the two pauses.
constexpr std::chrono::seconds kLockWait{10};

struct Parsed {
  PatchRequest request;
  std::optional<std::string> graph;
  bool json = false;
};

// The flags that take the next word whatever it looks like, and may carry it after "=".
bool takes_value(std::string_view flag) {
  return flag == "--set" || flag == "--graph" || flag == "--leave" || flag == "--status" || flag == "--node";
}

// Works in two passes: the first splits the "=" forms into two words, the second walks the flat
// list, so both spellings of a flag meet the same code. It does not look at the graph; whether a
// field, status word or node exists is left to plan().
Result<Parsed, std::string> parse_args(const std::vector<std::string>& raw) {
  std::vector<std::string> args;
  for (const std::string& a : raw) {
    // Splits at the first "=" and just for value flags: "--set=title=a=b" becomes "--set" and
    // "title=a=b", while "--json=1" stays whole and ends as an unknown flag.
    const std::size_t eq = a.find('=');
    if (eq != std::string::npos && takes_value(std::string_view(a).substr(0, eq))) {
      args.push_back(a.substr(0, eq));
      args.push_back(a.substr(eq + 1));
    } else {
      args.push_back(a);
    }
  }
  Parsed p;
  bool have_node = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a == "--set") {
      if (!has_next) return Err(std::string("--set needs field=value"));
      const std::string& pair = args[++i];
      // The first "=" ends the field name, so the value may hold more of them or be empty:
      // "title=" asks for an empty title.
      const std::size_t eq = pair.find('=');
      if (eq == std::string::npos) return Err(fmt::format("--set needs field=value, got '{}'", pair));
      p.request.sets.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (a == "--status") {
      if (!has_next) return Err(std::string("--status needs a word"));
      // A repeated --status, --leave or --graph keeps its last value, whereas repeated --set pairs
      // add up in order.
      p.request.status = args[++i];
    } else if (a == "--leave") {
      if (!has_next) return Err(std::string("--leave needs deferred or superseded"));
      p.request.leave = args[++i];
    } else if (a == "--node") {
      if (!has_next) return Err(std::string("--node needs an id"));
      p.request.node = args[++i];
      have_node = true;
    } else if (a == "--graph") {
      if (!has_next) return Err(std::string("--graph needs a path"));
      p.graph = args[++i];
    } else if (a == "--json" || a == "-J") {
      p.json = true;
    } else if (!a.empty() && a[0] == '-') {
      return Err(fmt::format("unknown flag {}", a));
    } else if (have_node) {
      // Order matters here: a bare word after --node is refused, but a --node after a bare word
      // replaces it.
      return Err(fmt::format("unexpected argument {}", a));
    } else {
      p.request.node = a;
      have_node = true;
    }
  }
  if (!have_node) return Err(std::string("needs a node (--node <id-or-slug>)"));
  return p;
}

// Text prints bare and the rest as compact JSON, so a cleared key reads null and a rank reads 2.5.
std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : json_text::compact_dumps(v, false); }

void print_line(FILE* to, std::string_view text) {
  // A closed output is not the verb's failure: the write has landed.
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
}

}  // namespace

// The keys go in by hand in the order they are to be printed, which the tests check. The notes are
// left out on purpose, since run_update sends them to standard error.
Json receipt_json(const PatchReceipt& r) {
  Json changes = Json::array();
  for (const Change& c : r.changes) {
    Json o = Json::object();
    o["id"] = c.id;
    o["field"] = c.field;
    o["old"] = c.old_value;
    o["new"] = c.new_value;
    changes.push_back(std::move(o));
  }
  Json out = Json::object();
  out["node"] = r.node;
  out["changes"] = std::move(changes);
  out["status"] = Json::object({{"from", r.status.from}, {"to", r.status.to}});
  out["version"] = r.version;
  out["unchanged"] = r.unchanged;
  return out;
}

std::string render_text(const PatchReceipt& r) {
  if (r.unchanged) return r.node + " unchanged";
  std::vector<std::string> lines;
  for (const Change& c : r.changes)
    lines.push_back(fmt::format("{} {}: {} -> {}", c.id, c.field, shown(c.old_value), shown(c.new_value)));
  // A patch that leaves the status alone gets no status line, though the JSON receipt still
  // carries the equal pair.
  if (r.status.from != r.status.to) lines.push_back(fmt::format("{} status: {} -> {}", r.node, r.status.from, r.status.to));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

Result<PatchReceipt, Refusal> apply_with_timeout(const fs::path& graph_path, const PatchRequest& request,
                                                 std::chrono::nanoseconds lock_wait) {
  return apply_with_timeout(graph_path, request, lock_wait,
                            Pacing{[](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, nullptr});
}

// Each pass reads, plans and writes from scratch. It ends with a receipt, with a refusal that
// another try would not cure, or with the last attempt's busy or conflict refusal.
Result<PatchReceipt, Refusal> apply_with_timeout(const fs::path& graph_path, const PatchRequest& request,
                                                 std::chrono::nanoseconds lock_wait, const Pacing& pacing) {
  for (int attempt = 1;; ++attempt) {
    // The version must be read before the rows. If a rival writes between the two reads, the rows
    // are newer than the version and the write is turned down and tried again; in the other order
    // old rows could be written under a new version.
    auto version = backlog::version(graph_path);
    if (!version) return Err(Refusal{StoreError::sqlite(version.error()).message(), 1});
    auto rows = graph_store::read_rows(graph_path);
    if (!rows) return Err(Refusal{"graph read failed: " + rows.error().message(), 1});
    // A refused plan leaves at once with its own code and is not tried again. The rows can be
    // moved in because the next attempt reads its own.
    JIV_ASSIGN_OR_RETURN(Plan p, plan(std::move(*rows), request));
    // Nothing to change means no write and no lock, so this succeeds even while another holder has
    // the graph.
    if (p.changes.empty())
      return PatchReceipt{p.node, {}, {p.status_before, p.status_before}, std::move(*version), true, {}};
    if (pacing.before_write) pacing.before_write(attempt);
    graph_store::MutateRequest req;
    req.plan_rungs = p.plan_rungs;
    req.rows = std::move(p.rows);
    // Ties the write to the rows this plan was made from; a store that has moved on answers with
    // VersionConflict.
    req.expected_version = *version;
    auto written = graph_store::locked_mutate_with_hook(graph_path, std::move(req), lock_wait, nullptr);
    if (written) {
      // The status after the write comes from the rows the store returns, not from the plan, and
      // stays empty if no row there gives one.
      std::string to;
      for (const Json& row : written->rows) {
        auto id = row.find("id");
        if (id == row.end() || !id->is_string() || !text::ascii_iequals(id->get_ref<const std::string&>(), p.node))
          continue;
        if (auto st = row.find("status"); st != row.end() && st->is_string()) to = st->get<std::string>();
        break;
      }
      return PatchReceipt{p.node,           std::move(p.changes), {p.status_before, std::move(to)},
                          written->version, false,                std::move(p.notes)};
    }
    const StoreError& e = written.error();
    // A busy lock and a moved version may pass with time, so these two are retried; other store
    // errors return now with code 1.
    const bool busy = e.kind == StoreError::Kind::LockBusy;
    if (!busy && e.kind != StoreError::Kind::VersionConflict)
      return Err(Refusal{"graph write failed: " + e.message(), 1});
    // Tested before the pause, so the last failure is reported without a useless sleep.
    if (attempt == kAttempts)
      return Err(Refusal{busy ? fmt::format("refused: {} the graph lock stayed busy across {} attempts", p.node, kAttempts)
                              : fmt::format("refused: {} graph changed under the write after {} attempts", p.node,
                                            kAttempts),
                         2});
    if (pacing.sleep) pacing.sleep(kBetweenAttempts);
  }
}

// Exit codes: 0 for a patch that landed or changed nothing, 1 for bad usage or a store failure, 2
// for a refused request or for attempts that ran out.
int run_update(const std::vector<std::string>& args) {
  auto parsed = parse_args(args);
  if (!parsed) {
    print_line(stderr, "jiv-agents backlog update: " + parsed.error());
    return 1;
  }
  const fs::path graph = parsed->graph ? fs::path(*parsed->graph) : graph_store::default_graph_path();
  auto receipt = apply_with_timeout(graph, parsed->request, kLockWait);
  if (!receipt) {
    print_line(stderr, receipt.error().message);
    return receipt.error().code;
  }
  // Notes go to standard error so that standard output holds just the receipt and --json output
  // can be parsed whole.
  for (const std::string& note : receipt->notes) print_line(stderr, note);
  print_line(stdout, parsed->json ? json_text::compact_dumps(receipt_json(*receipt), false) : render_text(*receipt));
  return 0;
}

}  // namespace jiv::backlog::patch
