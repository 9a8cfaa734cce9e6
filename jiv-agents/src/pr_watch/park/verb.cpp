// The `pr-park` verb: list, unpark and sweep the watcher's parked PRs.

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/visible.h"
#include "pr_watch/park/internal/fields.h"
#include "pr_watch/park/park.h"

namespace jiv::pr_park {

namespace fs = std::filesystem;
using internal::active_park;
using internal::ascii_lower;
using internal::text_member;

namespace {

constexpr const char* kUsage = "usage: pr-park list [--json] | unpark <key>|--all-open | sweep [--cwd <dir>]\n";

// Uses the error_code form so that a working directory that no longer exists gives "." and not an
// exception.
fs::path current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? fs::path(".") : p;
}

void put(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

// Store keys and reasons are written by the tick from outside text: a list
// line shows their controls as escapes.
std::string shown(std::string_view s) { return text::visible_controls(s); }

// Any negative age prints as "?", whether the poll time is unknown (-1) or lies in the future (-2
// for two hours ahead). An empty status still leaves the space before the line end.
std::string list_line(const Row& r) {
  std::string age = r.age_hours < 0 ? std::string("?") : fmt::format("{}h", r.age_hours);
  std::string status = r.node_status.empty() ? std::string() : "status=" + shown(r.node_status);
  return fmt::format("{} [{}] {} ({}, {}) node={} {}\n", shown(r.key), r.bucket, shown(r.reason), age,
                     shown(r.reason_detail), shown(r.node), status);
}

}  // namespace

// Returns 0 on success, 1 when an operation fails or unpark has no target, and 2 when no
// subcommand is given.
int run_to(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  bool json = false;
  // Scanned separately because the loop below ignores this flag; it may stand before the
  // subcommand, as in "-J sweep".
  for (const auto& a : args) {
    if (a == "--" || a == "--argv") break;
    if (a == "--json" || a == "-J") json = true;
  }
  fs::path cwd = current_dir();
  Paths paths = Paths::from_home();

  std::string sub;
  std::optional<std::string> key;
  bool all_open = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only the first such word is the subcommand; a later one is taken as the key, so "unpark
    // list" looks for a key named "list".
    if (sub.empty() && (a == "list" || a == "sweep" || a == "unpark")) {
      sub = a;
      continue;
    }
    if (a == "--all-open") {
      all_open = true;
      continue;
    }
    if (a == "--cwd" || a == "--state" || a == "--delivery" || a == "--events" || a == "--err-log") {
      if (i + 1 >= args.size()) break;
      const std::string& v = args[++i];
      if (a == "--cwd") cwd = v;
      else if (a == "--state") paths.state = v;
      else if (a == "--delivery") paths.delivery = v;
      else if (a == "--events") paths.events = v;
      else paths.err_log = v;
      continue;
    }
    // The first bare word wins, and unknown options are dropped silently. The empty check must
    // come first, as it guards a[0].
    if (!key && (a.empty() || a[0] != '-')) key = a;
  }
  if (sub.empty()) {
    put(err, kUsage);
    return 2;
  }

  // Built after parsing, so that --cwd and the path options take effect.
  Ctx ctx = Ctx::live(cwd, paths);
  auto fail = [&](const std::string& e) {
    put(err, "pr-park: " + e + "\n");
    return 1;
  };

  if (sub == "list") {
    auto rows = list_rows(parked_rows(ctx.paths), ctx);
    if (json) {
      Json doc = Json::object();
      doc["rows"] = Json::array();
      for (const auto& r : rows) doc["rows"].push_back(row_json(r));
      put(out, json_text::compact_dumps(doc, false) + "\n");
    } else if (rows.empty()) {
      put(out, "parked: none\n");
    } else {
      for (const auto& r : rows) put(out, list_line(r));
    }
    return 0;
  }
  if (sub == "sweep") {
    auto counts = sweep(ctx);
    if (!counts) return fail(counts.error());
    if (json)
      put(out, fmt::format("{{\"unparked\":{},\"handled\":{},\"total\":{}}}\n", counts->unparked, counts->handled,
                           counts->total));
    else
      put(out, fmt::format("sweep: unparked {} handled {} of {}\n", counts->unparked, counts->handled, counts->total));
    return 0;
  }
  if (!key && !all_open) return fail("unpark needs a store key or --all-open");
  Predicate pick;
  // A key outranks --all-open when both are given.
  if (key) {
    auto split = split_key(*key);
    std::string wanted = split ? fmt::format("{}#{}", ascii_lower(split->first), split->second) : std::string();
    // Captures by value because split and wanted end with this block, while pick is called after
    // it. If split is empty, nothing matches.
    pick = [split, wanted](const std::string& k, const Json&, bool in_delivery) {
      return split && !in_delivery && ascii_lower(k) == wanted;
    };
  } else {
    std::string slug = ctx.slug;
    pick = [slug](const std::string& k, const Json&, bool in_delivery) {
      // Delivery entries count as finished, and the sweep marks them handled instead.
      if (in_delivery) return false;
      auto split = split_key(k);
      return split && ascii_lower(split->first) == slug;
    };
  }
  // The predicates need not test for an active park, since unpark_where does that before asking
  // them.
  auto n = unpark_where(ctx.paths, pick, "manual");
  if (!n) return fail(n.error());
  put(out, fmt::format("unparked {}\n", *n));
  return 0;
}

int run(std::span<const std::string> args) {
  int code = run_to(args, stdout, stderr);
  std::fflush(stdout);
  return code;
}

}  // namespace jiv::pr_park
