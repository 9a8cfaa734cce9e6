#include "claims/verbs/release.h"

#include <ostream>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "claims/lanes/claim_lanes_cli.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/read_at_path.h"
#include "claims/verbs/do_rows.h"
#include "claims/verbs/session_witness.h"

namespace jiv::claim_cli::release {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Args = std::span<const std::string>;

namespace {

constexpr std::string_view kPrefix = "jiv-agents: claim: ";

int refuse(std::ostream& err, std::string_view line) {
  err << line << "\n";
  return 2;
}

bool is_node_key(std::string_view key) { return key.size() >= 5 && key.substr(0, 5) == "node:"; }

std::optional<fs::path> root_of(const LeafArgs& a, std::string_view key) {
  if (a.root) return a.root;
  return claims_root::claims_root_for(key);
}

struct Parsed {
  LeafArgs args;
  int refusal = 0;  ///< non-zero: the exit status of a refused argument list
};

Parsed parse(Args args, std::ostream& err) {
  Parsed p;
  LeafArgs& a = p.args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--holder" || arg == "--reason" || arg == "-R" || arg == "--lane" || arg == "--root") {
      // A value flag takes the next word whatever it looks like, so a holder may begin with "-".
      if (i + 1 == args.size()) {
        p.refusal = refuse(err, std::string(kPrefix) + (arg == "-R" ? "--reason" : arg) + " requires a value");
        return p;
      }
      const std::string& v = args[++i];
      if (arg == "--holder")
        a.holder = v;
      else if (arg == "--lane")
        a.lane = v;
      else if (arg == "--root")
        a.root = fs::path(v);
      else
        a.reason = v;
    } else if (arg == "--force" || arg == "-F") {
      a.force = true;
    } else if (arg == "--strict") {
      a.strict = true;
    } else if (arg == "--stamp-do") {
      a.stamp_do = true;
    } else if (arg == "--rollback-do") {
      a.rollback_do = true;
    } else if (arg == "--json" || arg == "-J") {
      a.json = true;
    } else if (arg == "--with-claim") {
      a.with_claim = true;
    } else if (arg == "--holding-recovery-lock") {
      // Accepted from callers that hold the recovery lock; it changes nothing here.
    } else if (arg.size() > 1 && arg[0] == '-') {
      p.refusal = refuse(err, std::string(kPrefix) + "unknown flag " + arg);
      return p;
    } else if (a.key) {
      p.refusal = refuse(err, std::string(kPrefix) + "unexpected extra argument " + arg);
      return p;
    } else {
      a.key = arg;
    }
  }
  return p;
}

// Another claims directory that knows the key, named as the operator would reach it.
struct OtherRoot {
  fs::path path;
  std::optional<fs::path> root;  ///< none: the default root
};

bool holds_claim(const fs::path& dir, const fs::path& candidate) {
  auto db = claim_store::database_path_from_directory(dir);
  std::error_code ec;
  if (db && fs::exists(*db, ec)) {
    auto rec = claim_store::read_at_path(candidate);
    if (rec && rec->has_value()) return true;
  }
  return fs::is_regular_file(candidate, ec);
}

// Where else the key's claim may stand when the consulted store had none: the
// machine-wide directory and the default one, each once.
std::vector<OtherRoot> other_roots(std::string_view key) {
  std::vector<std::pair<fs::path, std::optional<fs::path>>> dirs;
  if (auto g = claims_root::global_claims_root()) dirs.emplace_back(*g / ".jiv" / "claims", *g);
  // The directory a repository key finds without a root.
  if (auto d = claims_root::claims_dir("", std::nullopt)) dirs.emplace_back(*d, std::nullopt);
  std::vector<fs::path> seen;
  std::vector<OtherRoot> hits;
  const std::string file = claims::encode_key(key) + ".lock";
  for (const auto& [dir, label] : dirs) {
    fs::path candidate = dir / file;
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == candidate;
    if (dup || !holds_claim(dir, candidate)) continue;
    seen.push_back(candidate);
    hits.push_back({candidate, label});
  }
  return hits;
}

template <class F>
int on_standard_streams(F run) {
  int rc = run(std_streams::out(), std_streams::err());
  std_streams::out().flush();
  return rc;
}

}  // namespace

std::string receipt(std::string_view key, const std::optional<claims::ClaimRecord>& released, bool with_claim) {
  Json o = Json::object();
  if (!with_claim) {
    o["key"] = std::string(key);
    o["released"] = released.has_value();
  } else if (released) {
    o["outcome"] = "released";
    o["released"] = true;
    o["key"] = std::string(key);
    o["claim"] = claims::to_json(*released);
  } else {
    o["outcome"] = "not_released";
    o["released"] = false;
    o["key"] = std::string(key);
  }
  return json_text::compact_dumps(o, false);
}

int run_keyed(const LeafArgs& a, std::string_view key, std::ostream& out, std::ostream& err) {
  auto root = root_of(a, key);
  if (a.strict) {
    auto [state, rec] = claims::status(key, root, claim_verbs::registry_evidence());
    if (state == claims::ClaimState::Corrupted) {
      err << "transient error: " << key
          << ": claim corrupted; cannot verify ownership (use `jiv agents claim release --force`)\n";
      return 3;
    }
    if (state != claims::ClaimState::Free && rec && !rec->holder.empty() && rec->holder != a.holder) {
      err << "holder mismatch: claim '" << key << "': holder mismatch (expected '" << a.holder << "', got '"
          << rec->holder << "')\n";
      return 4;
    }
  }
  Result<std::optional<claims::ClaimRecord>, std::string> released =
      key.empty() ? Result<std::optional<claims::ClaimRecord>, std::string>(
                        Err(std::string("key and holder must be non-empty")))
                  : claim_store::release(key, a.holder, root, std::nullopt);
  if (!released) {
    const std::string& e = released.error();
    if (e.find("recovery mutex") != std::string::npos) {
      err << "claim contended: " << e << "\n";
      return 3;
    }
    err << "validation error: " << e << "\n";
    return 2;
  }
  if (*released) {
    if (is_node_key(key)) {
      if (a.stamp_do)
        stamp_do_on_release(key, **released, a.holder, err);
      else if (a.rollback_do)
        rollback_do_on_release(key, **released, a.holder, err);
    }
    if (a.json)
      out << receipt(key, *released, a.with_claim) << "\n";
    else
      out << "released: " << key << "\n";
    return 0;
  }
  if (is_node_key(key) && (a.stamp_do || a.rollback_do)) {
    err << (a.stamp_do ? "do stamp skipped" : "do rollback skipped") << " for " << key
        << ": release was a no-op (nothing was unlinked, so "
        << (a.stamp_do ? "no do row was closed" : "no do row was dropped") << ")\n";
  }
  if (a.json)
    out << receipt(key, std::nullopt, a.with_claim) << "\n";
  else
    out << "no-op: " << key << " was not released (nothing was unlinked)\n";
  return 0;
}

int run_force(const LeafArgs& a, std::string_view key, std::ostream& out, std::ostream& err) {
  auto forced = claim_store::force_release(key, a.reason, root_of(a, key));
  if (!forced) {
    err << "validation error: " << forced.error() << "\n";
    return 2;
  }
  const Json& r = *forced;
  std::string path;
  if (auto it = r.find("path"); it != r.end() && it->is_string()) path = it->get<std::string>();
  auto arch = r.find("archived");
  const bool archived = arch != r.end() && arch->is_boolean() && arch->get<bool>();
  Json o = Json::object();
  o["key"] = std::string(key);
  o["reason"] = a.reason;
  o["path"] = path;
  o["archived"] = archived;
  o["force_released"] = archived;
  if (archived) {
    if (a.json)
      out << json_text::compact_dumps(o, false) << "\n";
    else
      out << "force-released: " << key << " (archived " << path << ")\n";
    return 0;
  }
  auto hits = other_roots(key);
  if (a.json) {
    Json list = Json::array();
    for (const auto& h : hits)
      list.push_back(Json{{"path", h.path.string()}, {"root", h.root ? h.root->string() : std::string("default")}});
    o["other_roots"] = std::move(list);
    out << json_text::compact_dumps(o, false) << "\n";
  } else {
    out << "nothing released: no claim file at " << path << "\n";
    for (const auto& h : hits)
      out << "a claim file for this key exists at " << h.path.string() << " ("
          << (h.root ? "--root " + h.root->string() : std::string("the default root (omit --root)")) << ")\n";
  }
  return 1;
}

int run(Args args, std::ostream& out, std::ostream& err) {
  Parsed p = parse(args, err);
  if (p.refusal) return p.refusal;
  const LeafArgs& a = p.args;
  if (a.lane) {
    if (a.key || a.force || a.strict || a.stamp_do || a.rollback_do || !a.holder.empty() || !a.reason.empty())
      return refuse(err,
                    "validation error: --lane takes only the lane id (no KEY, and none of "
                    "--force/--holder/--strict/--reason/--stamp-do/--rollback-do): a lane slot has no owner and no "
                    "do window");
    std::vector<std::string> lane_args = {"--lane", *a.lane};
    if (a.json) lane_args.emplace_back("--json");
    return claim_lanes_cli::run_lane_release(lane_args, out, err);
  }
  if (!a.key) return refuse(err, "validation error: KEY is required (or use --lane <id>)");
  if (!a.reason.empty() && !a.force)
    return refuse(err,
                  "validation error: --reason records the --force override and has no effect on an ordinary release");
  if (a.force) {
    if (a.strict || a.stamp_do || a.rollback_do)
      return refuse(err,
                    "validation error: --force is the administrative drop and takes none of "
                    "--strict/--stamp-do/--rollback-do (there is no owner to check and no do window to stamp)");
    if (!a.holder.empty())
      return refuse(
          err, "validation error: --force drops the claim regardless of owner, so --holder is meaningless with it");
    if (a.reason.empty())
      return refuse(err, "validation error: --force requires --reason (the override is recorded in the audit trail)");
    return run_force(a, *a.key, out, err);
  }
  if (a.holder.empty()) return refuse(err, "validation error: --holder is required (or use --force)");
  if (a.stamp_do && a.rollback_do)
    return refuse(err,
                  "validation error: --stamp-do and --rollback-do are mutually exclusive (one records a finished do "
                  "window, the other removes a row for work that never ran)");
  return run_keyed(a, *a.key, out, err);
}

int run(Args args) {
  return on_standard_streams([&](std::ostream& out, std::ostream& err) { return run(args, out, err); });
}

}  // namespace jiv::claim_cli::release
