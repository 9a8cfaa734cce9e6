/*
 * Remembers recent writes by request id and counts the traffic through the write gate, all inside
 * the StoreState. A write is entered by record_write_started and completed by record_write_done;
 * handle_write_status reports it as in flight between the two, as done with its stored reply
 * afterwards, and as unknown once the entry has aged out or been pushed out. These three prune old
 * entries first, under ledger_mu. The counters are kept apart from the ledger, under gate_mu.
 */
#include "graph/keeper_serve/write_ledger.h"

#include <algorithm>

namespace jiv::graph_keeper {

namespace {

// The limit is compared with UINT64_MAX - b, which cannot wrap, before anything is added.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A copy of a reply member with its rows left out, and of its `outcome` too
// when `depth` allows: a stored reply keeps no copy of the store's rows, and
// the rows are never copied only to be dropped.
Json without_entries(const Json& holder, int depth) {
  if (!holder.is_object()) return holder;
  // The extra place is for the entries_elided mark.
  Json out = object_with_room(holder.size() + 1);
  bool elided = false;
  for (const auto& [k, v] : holder.items()) {
    // Only an array is elided; an entries member of another type is copied as it is.
    if (k == "entries" && v.is_array()) {
      out[k] = nullptr;
      elided = true;
    } else if (depth > 0 && k == "outcome") {
      out[k] = without_entries(v, depth - 1);
    } else {
      out[k] = v;
    }
  }
  if (elided) out["entries_elided"] = true;
  return out;
}

Json stored_reply(const Json& reply) {
  if (!reply.is_object()) return reply;
  Json out = object_with_room(reply.size());
  // Depth 1 reaches result.entries and result.outcome.entries and nothing deeper. Other members,
  // such as an error, are copied whole.
  for (const auto& [k, v] : reply.items()) out[k] = k == "result" ? without_entries(v, 1) : v;
  return out;
}

}  // namespace

// Takes no lock itself, so the caller must hold ledger_mu.
void prune_write_ledger(std::deque<WriteLedgerEntry>& ledger, Mono now) {
  std::erase_if(ledger, [&](const WriteLedgerEntry& e) { return now - e.touched_at > kLedgerKeep; });
}

void record_write_started(StoreState& st, std::string_view request_id) {
  Mono now = st.mono();
  std::lock_guard lock(st.ledger_mu);
  prune_write_ledger(st.write_ledger, now);
  // Removing and appending keeps the ledger in order of start, so the cap drops the write that
  // started first, even if it finished lately.
  std::erase_if(st.write_ledger, [&](const WriteLedgerEntry& e) { return e.request_id == request_id; });
  st.write_ledger.push_back({std::string(request_id), std::nullopt, now});
  while (st.write_ledger.size() > kLedgerCap) st.write_ledger.pop_front();
}

void record_write_done(StoreState& st, std::string_view request_id, const Json& reply) {
  // The copy is made before the lock is taken, so a large reply does not hold up other ledger
  // calls.
  Json stored = stored_reply(reply);
  Mono now = st.mono();
  std::lock_guard lock(st.ledger_mu);
  prune_write_ledger(st.write_ledger, now);
  auto it = std::find_if(st.write_ledger.begin(), st.write_ledger.end(),
                         [&](const WriteLedgerEntry& e) { return e.request_id == request_id; });
  // The entry was pruned or pushed out while the write ran; its reply is dropped.
  if (it == st.write_ledger.end()) return;
  it->touched_at = now;
  it->reply = std::move(stored);
}

Out<Json> handle_write_status(StoreState& st, const Json& params) {
  const Json* id = params.is_object() && params.contains("request_id") ? &params["request_id"] : nullptr;
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
    return Err(Fail::invalid("write_status needs request_id"));
  const auto& want = id->get_ref<const std::string&>();
  Mono now = st.mono();
  std::lock_guard lock(st.ledger_mu);
  prune_write_ledger(st.write_ledger, now);
  Json out = Json::object();
  auto it = std::find_if(st.write_ledger.begin(), st.write_ledger.end(),
                         [&](const WriteLedgerEntry& e) { return e.request_id == want; });
  if (it == st.write_ledger.end()) {
    out["state"] = "unknown";
  } else if (!it->reply) {
    out["state"] = "in_flight";
  } else {
    out["state"] = "done";
    out["reply"] = *it->reply;
  }
  return out;
}

void record_gate(StoreState& st, std::chrono::nanoseconds lock_wait, std::uint64_t bytes, std::uint64_t attempt) {
  // A write of no bytes, such as a conflict, leaves the last write time alone. This lock ends with
  // the block, so it is not held together with gate_mu.
  if (bytes > 0) {
    std::lock_guard lock(st.last_write_mu);
    st.last_write_at = st.mono();
  }
  std::lock_guard lock(st.gate_mu);
  auto ns = static_cast<unsigned __int128>(lock_wait.count() < 0 ? 0 : lock_wait.count());
  // Division drops the fraction: 1.9 ms counts as 1 ms.
  unsigned __int128 ms128 = ns / 1'000'000;
  std::uint64_t ms = ms128 > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms128);
  // The search stops at the last bucket, which takes whatever exceeds the bounds before it.
  std::size_t bucket = 0;
  while (bucket + 1 < kWaitMsBounds.size() && kWaitMsBounds[bucket] < ms) ++bucket;
  st.gate.wait_ms_counts[bucket] += 1;
  st.gate.mutation_count += 1;
  st.gate.bytes_written = saturating_add(st.gate.bytes_written, bytes);
  if (attempt >= 2) st.gate.retry_count = saturating_add(st.gate.retry_count, 1);
}

GateMetrics gate_snapshot(StoreState& st) {
  std::lock_guard lock(st.gate_mu);
  return st.gate;
}

}  // namespace jiv::graph_keeper
