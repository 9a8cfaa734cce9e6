// Session migration: the fallback destinations of a capped lane, and the move
// of one member, which never stops the old session before its successor is
// proven to be there.

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "os/safe_read/safe_read.h"
#include "daemon/provider_cap/lanes.h"
#include "graph/model/yaml_json.h"
#include "registry/identity/session_origin.h"
#include "registry/self/origin_here.h"
#include "spawn/compose/spawn_overlay.h"
#include "spawn/gate/fallback_chain.h"

namespace jiv::provider_cap::lanes {

namespace {

// Drops the reason of a failed read, so a missing file and an unreadable one look alike to
// fallback_chain_of, which then goes on to the next candidate.
std::optional<std::string> read_settings_text(const fs::path& p) {
  auto r = safe_read::read_regular(p, safe_read::kConfigCap);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The chain of the first settings file that has one for `key` (or, failing
// that, for "default"); unreadable and malformed files are passed over.
std::optional<Json> fallback_chain_of(const std::vector<fs::path>& candidates, const std::string& key) {
  // The first file with a usable chain ends the search, and its "default" is tried before the next
  // file is opened. With key "M", an earlier file that has just a "default" chain therefore wins
  // over a later file that has an "M" chain. A value that is not an array counts as absent, but an
  // empty array is returned as it is and stops the search.
  for (const auto& path : candidates) {
    const auto raw = read_settings_text(path);
    if (!raw) continue;
    const auto doc = backlog::model::yaml_to_json(*raw);
    if (!doc || !doc->is_object()) continue;
    const auto agents = doc->find("agents");
    if (agents == doc->end() || !agents->is_object()) continue;
    const auto fallback = agents->find("fallback");
    if (fallback == agents->end() || !fallback->is_object()) continue;
    const auto chosen = fallback->find(key);
    if (chosen != fallback->end() && chosen->is_array()) return Json(*chosen);
    const auto dflt = fallback->find("default");
    if (dflt != fallback->end() && dflt->is_array()) return Json(*dflt);
  }
  return std::nullopt;
}

// Returns nothing, so that migrate_one can leave with `return failed(...)` and still write its
// closing row. The step is "unknown" whatever went wrong, and the reason tells the cases apart.
void failed(const fs::path& home, const CapLane& lane, const CapMember& m, std::int64_t now, const std::string& why) {
  journal(home, lane.lane, now, Json{{"step", "unknown"}, {"member", m.name}, {"reason", why}});
}

std::string handoff_text(const CapLane& lane, const CapMember& m, const std::string& dest) {
  std::string front;
  // The front matter needs both the transcript path and the session id. A record stored beside the
  // transcript is preferred, because the one built as a substitute names this machine as the
  // origin.
  if (m.transcript && m.session_id) {
    auto origin = session_origin::read_beside(*m.transcript, *m.session_id);
    const auto record =
        origin ? *origin : session_origin::for_this_machine(m.harness, *m.session_id, fs::path(*m.transcript));
    front = "---\n" + record.frontmatter() + "\n---\n\n";
  }
  return front + "# Cap handoff: " + lane.lane + " -> " + dest + "\n\n- member: " + m.name +
         "\n- node: " + m.node.value_or("no-node") + "\n- old transcript: " + m.transcript.value_or("unknown") +
         "\n- capped since: " + (lane.reset_epoch ? epoch_to_rfc3339(*lane.reset_epoch) : std::string("unknown")) +
         "\n- excerpt: " + m.excerpt.value_or("") + "\n";
}

}  // namespace

Result<std::vector<Destination>, std::string> destinations(const CapScan& scan, std::string_view size_class,
                                                           const std::vector<std::string>& exclude) {
  // Other classes share the default chain: "XL" and "" are both looked up as "default".
  const std::string key =
      (size_class == "L" || size_class == "M" || size_class == "S") ? std::string(size_class) : "default";
  const auto chain = fallback_chain_of(scan.settings_candidates, key);
  std::vector<Destination> out;
  // Having no chain is a success with an empty list, not an error. migrate_one later turns that
  // list into the reason "no-destination".
  if (!chain || chain->empty()) return out;
  Json excluded = Json::array();
  for (const auto& e : exclude) excluded.push_back(e);
  const Json request{{"links", *chain},
                     {"exclude", excluded},
                     {"state_path", text::utf8_lossy(scan.runtime_state_path.string())}};
  const Json answer = fallback_chain::resolve(request, spawn_overlay::mint_link);
  // An "error" in the answer refuses the request as a whole, even if some links could have been
  // used. Text is passed on as it stands, and other JSON is dumped so that the reason is not lost.
  if (auto err = answer.find("error"); err != answer.end())
    return Err(err->is_string() ? err->get<std::string>() : err->dump());
  const auto eligible = answer.find("eligible");
  if (eligible == answer.end() || !eligible->is_array()) return out;
  for (const auto& entry : *eligible) {
    if (!entry.is_object()) continue;
    const auto verdict = entry.find("verdict");
    const auto id = entry.find("id");
    if (verdict == entry.end() || !verdict->is_string() || id == entry.end() || !id->is_string()) continue;
    // Links with another verdict are skipped while the order of the answer is kept. This order
    // matters, because migrate_one takes the front entry.
    if (*verdict != "ok" && *verdict != "low") continue;
    // A link without flags still counts, with an empty list, and a flag that is not a string is
    // dropped on its own.
    std::vector<std::string> flags;
    if (auto f = entry.find("flags"); f != entry.end() && f->is_array())
      for (const auto& flag : *f)
        if (flag.is_string()) flags.push_back(flag.get<std::string>());
    out.emplace_back(id->get<std::string>(), std::move(flags));
  }
  return out;
}

void migrate_one(const fs::path& agents_home, const CapLane& lane, const CapMember& member,
                 const std::vector<Destination>& dests, std::int64_t now, const LeaveDeps& deps) {
  // Must come before dests.front(), which is undefined on an empty vector. Nothing has been
  // created or started at this point.
  if (dests.empty()) return failed(agents_home, lane, member, now, "no-destination");
  // The later destinations are not tried when this one fails: a failed spawn ends the move with a
  // row.
  const Destination& dest = dests.front();
  const fs::path dir = agents_home / "provider-cap";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failed(agents_home, lane, member, now, "handoff-doc-failed: " + ec.message());
  // The tokens make the lane and node fit for a file name: lane "anthropic:work", node "ab:1/2"
  // and now 1768046401 give "handoff-anthropic_work-ab_1_2-1768046401.md".
  const fs::path doc = dir / ("handoff-" + lane_file_token(lane.lane) + "-" +
                              lane_file_token(member.node.value_or("no-node")) + "-" + std::to_string(now) + ".md");
  {
    const std::string body = handoff_text(lane, member, dest.first);
    std::FILE* f = std::fopen(doc.c_str(), "wb");
    if (f == nullptr) return failed(agents_home, lane, member, now, std::string("handoff-doc-failed: ") + std::strerror(errno));
    const bool wrote = std::fwrite(body.data(), 1, body.size(), f) == body.size();
    const int write_errno = errno;
    // Buffered bytes may reach the file as late as fclose, so a failed close counts as a failed
    // write and no successor is started on a document that may be cut short.
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed)
      return failed(agents_home, lane, member, now, std::string("handoff-doc-failed: ") + std::strerror(write_errno));
  }
  journal(agents_home, lane.lane, now, Json{{"step", "handoff-doc"}, {"member", member.name}, {"path", doc.string()}});
  // The document has to be complete by now, since the successor is started with its path.
  auto successor = deps.spawn_successor(member, dest.second, doc);
  if (!successor) return failed(agents_home, lane, member, now, "spawn-failed: " + successor.error());
  journal(agents_home, lane.lane, now, Json{{"step", "spawn"}, {"member", member.name}, {"successor", *successor}});
  // An unproven successor may never have come up: the old session keeps its work.
  if (!deps.truth(*successor)) return failed(agents_home, lane, member, now, "successor-unconfirmed");
  // The return lane looks for this row, not for "stopped", when it works out who has moved. A
  // member whose stop fails below therefore still counts as moved and is not resumed later.
  journal(agents_home, lane.lane, now,
          Json{{"step", "spawn-confirmed"}, {"member", member.name}, {"successor", *successor}});
  if (auto stopped = deps.stop(member); !stopped)
    return failed(agents_home, lane, member, now, "stop-failed: " + stopped.error());
  journal(agents_home, lane.lane, now, Json{{"step", "stopped"}, {"member", member.name}});
}

}  // namespace jiv::provider_cap::lanes
