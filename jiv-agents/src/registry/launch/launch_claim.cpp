/*
 * Ties a newly reported child session to the launch that started it. claim_and_stamp first looks
 * for a record already claimed under the session id, then lets claim pick a fitting file from the
 * pending directory and rename it into the claimed one, and finally has stamp_node write the
 * launching session into the graph node, if the record names one. The shared state is on disk, so
 * the rename and a second look during the graph write settle races between processes.
 */
#include "registry/launch/launch_claim.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "graph/model/settings.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "os/env/env.h"
#include "registry/launch/launch_recognition.h"

namespace jiv::launch_record {

namespace fs = std::filesystem;

namespace {

// A launch is claimable from 5 s before its time (clocks of two processes) to 10 min after.
constexpr int64_t kClaimSkewMs = 5'000;
constexpr int64_t kClaimAgeMs = 600'000;

// The id becomes a file name in the claimed directory, where an empty one would give ".json" and a
// slash would point into another directory.
bool usable_session(const std::string& id) { return !id.empty() && id.find('/') == std::string::npos; }

// A missing key, null, another type and an empty string all count as no value.
std::optional<std::string> nonempty_text(const graph_store::Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  auto s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::string active_backend_name() { return backlog::settings::tracker_backend(); }

std::optional<Record> claimed_edge(const fs::path& agents_home, const std::string& session_id) {
  if (!usable_session(session_id)) return std::nullopt;
  return read_record(claimed_dir(agents_home) / (session_id + ".json"));
}

std::optional<Record> claim(const fs::path& agents_home, const ChildSession& child) {
  // A child that reports again gets its first record back and does not use up a second pending
  // launch.
  if (auto done = claimed_edge(agents_home, child.session_id)) return done;
  if (!usable_session(child.session_id)) return std::nullopt;
  const std::string dir = canonical(child.cwd);
  std::error_code ec;
  fs::directory_iterator it(pending_dir(agents_home), ec);
  if (ec) return std::nullopt;
  struct Candidate {
    fs::path path;
    Record record;
  };
  std::vector<Candidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto r = read_record(it->path());
    if (!r) continue;
    if (r->launch.harness != child.harness || r->launch.cwd != dir) continue;
    // Both ends are included: with now_ms at 1,000,000, launch times from 400,000 to 1,005,000
    // fit.
    if (r->launched_at_ms > child.now_ms + kClaimSkewMs || child.now_ms - r->launched_at_ms > kClaimAgeMs) continue;
    // A named launch is only ever its named child's.
    if (r->launch.name && (!child.name || *child.name != *r->launch.name)) continue;
    candidates.push_back({it->path(), std::move(*r)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.record.launched_at_ms < b.record.launched_at_ms;
  });
  std::vector<Candidate*> chosen;
  for (auto& c : candidates)
    if (c.record.launch.name) chosen.push_back(&c);
  // Named matches win over unnamed ones, and the oldest is tried first. Unnamed launches are used
  // only when exactly one fits, since a guess between two could tie the child to the wrong
  // launcher.
  if (chosen.empty()) {
    if (candidates.empty()) return std::nullopt;
    if (candidates.size() > 1) {
      std::fprintf(stderr, "launch record: %zu candidates match %s session %s in %s; none claimed\n", candidates.size(),
                   child.harness.c_str(), child.session_id.c_str(), dir.c_str());
      return std::nullopt;
    }
    chosen.push_back(&candidates.front());
  }
  fs::create_directories(claimed_dir(agents_home), ec);
  if (ec) return std::nullopt;
  const fs::path dest = claimed_dir(agents_home) / (child.session_id + ".json");
  for (auto* c : chosen) {
    // The rename is the claim: of two children after one file, one wins.
    fs::rename(c->path, dest, ec);
    // A failed rename, for example because another process took the file first, moves on to the
    // next named match, if there is one.
    if (ec) continue;
    // The file already carries the child's name, so the rewrite adds just who claimed it and when.
    Record r = c->record;
    r.child_session = child.session_id;
    r.claimed_at_ms = child.now_ms;
    (void)write_atomic(dest, r);
    return r;
  }
  return std::nullopt;
}

Result<StampOutcome, std::string> stamp_node(const fs::path& graph_path, const std::string& node,
                                             const std::string& session, const std::optional<std::string>& harness,
                                             const std::optional<std::string>& cwd) {
  using K = StampOutcome::Kind;
  {
    // The enclosing block ends this read connection before the write below opens the graph by its
    // path.
    auto conn = backlog::open(graph_path);
    if (!conn) return Err(conn.error().message());
    auto has = conn->prepare("SELECT 1 FROM nodes WHERE id = ?1");
    if (!has) return Err(has.error().message());
    has->bind(1, node);
    auto row = has->step();
    if (!row) return Err(row.error().message());
    if (!*row) return StampOutcome{K::NotInGraph, {}};
    auto prov = conn->prepare("SELECT spawned_by_session FROM node_provenance WHERE node_id = ?1");
    if (!prov) return Err(prov.error().message());
    prov->bind(1, node);
    auto p = prov->step();
    if (!p) return Err(p.error().message());
    // A provenance row with a null or empty session still counts as unstamped, the same rule
    // nonempty_text applies below.
    if (*p && !prov->is_null(0) && !prov->col_text(0).empty())
      return StampOutcome{K::AlreadyStamped, prov->col_text(0)};
  }
  StampOutcome outcome;
  // The callback's result tells whether a row changed; what happened to the node leaves through
  // the captured outcome.
  auto changed = backlog::mutate_single_row(
      graph_path, "launch_edge_stamp", [&](backlog::Rows& rows) -> Result<bool, backlog::DbError> {
        for (auto& row : rows) {
          auto id = row.find("id");
          if (id == row.end() || !id->is_string() || id->get<std::string>() != node) continue;
          // A stamp made by someone else after the pre-check survives.
          if (auto by = nonempty_text(row, "spawned_by_session")) {
            outcome = {K::AlreadyStamped, *by};
            return false;
          }
          row["spawned_by_session"] = session;
          // All three fields are set together, with null for an unknown value, so no older harness
          // or directory stays beside the new session.
          row["spawned_by_harness"] = harness ? graph_store::Json(*harness) : graph_store::Json(nullptr);
          row["spawned_by_cwd"] = cwd ? graph_store::Json(*cwd) : graph_store::Json(nullptr);
          outcome = {K::Stamped, {}};
          return true;
        }
        outcome = {K::NotInGraph, {}};
        return false;
      });
  if (!changed) return Err(changed.error().message());
  return outcome;
}

std::optional<Record> claim_and_stamp(const fs::path& agents_home, const fs::path& graph_path,
                                      const ChildSession& child) {
  if (auto done = claimed_edge(agents_home, child.session_id)) return done;
  auto r = claim(agents_home, child);
  if (!r || !r->launch.node) return r;
  if (active_backend_name() != "graph") return r;
  auto stamped = stamp_node(graph_path, *r->launch.node, r->launcher_session, r->launcher_harness, r->launcher_cwd);
  // A stamp that fails is only logged: the claim stands and the caller still gets the record.
  if (!stamped)
    std::fprintf(stderr, "launch record: edge on %s not written: %s\n", r->launch.node->c_str(),
                 stamped.error().c_str());
  else if (stamped->kind == StampOutcome::Kind::NotInGraph)
    std::fprintf(stderr, "launch record: node %s is not in the graph; no edge written\n", r->launch.node->c_str());
  return r;
}

}  // namespace jiv::launch_record
