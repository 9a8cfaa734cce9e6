// The reserve form of the spawn-gate verb: one slot of a capped provider lane
// held for a named worker, never the lane's last free slot.
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/text/text.h"
#include "claims/store/claims.h"
#include "claims/store/holder_identity.h"
#include "spawn/gate/lanes.h"
#include "spawn/gate/spawn_gate_verb.h"

namespace jiv::spawn_gate_verb {

namespace {

constexpr const char* kUsage =
    "usage: jiv-agents spawn-gate reserve <name> --provider <p> [--ttl 10m] --reason \"<why>\" [--node <id>]\n";
// Printed by the help, after a missing name and inside the lane cap refusal. Its "15 minutes" is
// kCeilingMs in words, so the two must change together, and the reserve tests compare against
// their own copy of the text.
constexpr const char* kNote =
    "A reservation is held for a NAME: spawn with --name <that name> to redeem it. A reservation expires within 15 "
    "minutes, whatever happened to the session that made it. Slot order is otherwise first-come; read `jiv agents "
    "gate-status` for the lane.";
// 10 minutes, the value the usage line shows for --ttl.
constexpr std::int64_t kDefaultTtlMs = 600000;
// 15 minutes. A longer --ttl is refused, not shortened to this.
constexpr std::int64_t kCeilingMs = 900000;

// Optional fields keep "not given" apart from "given but empty". The parser does not check which
// ones are required; run_reserve does that, so that each missing one gets its own message.
struct ReserveArgs {
  std::optional<std::string> name, provider, reason, ttl, node;
};

void eput(const std::string& s) { std::fputs(s.c_str(), stderr); }

// The words after "reserve"; none (after its message) on a usage error.
std::optional<ReserveArgs> parse_reserve(std::span<const std::string> words) {
  ReserveArgs a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Points at the field that the flag fills, or is null when the word is not a known flag. A
    // flag given twice overwrites its earlier value, so the last one counts.
    std::optional<std::string>* slot = w == "--provider" ? &a.provider
                                       : w == "--reason" ? &a.reason
                                       : w == "--ttl"    ? &a.ttl
                                       : w == "--node"   ? &a.node
                                                         : nullptr;
    if (slot) {
      if (i + 1 >= words.size()) {
        eput(fmt::format("spawn-gate: {} needs a value\n", w));
        return std::nullopt;
      }
      const std::string& v = words[i + 1];
      // A value that starts with two dashes is taken as a sign of a forgotten value: in "--reason
      // --node n" the reason must not swallow "--node". A single dash passes, so "--ttl -5m" gets
      // through here and is refused later as a TTL.
      if (v.rfind("--", 0) == 0) {
        eput(fmt::format("spawn-gate: {} needs a value, got the flag {}\n", w, text::debug_quoted(v)));
        return std::nullopt;
      }
      *slot = v;
      // Steps over the value, which would otherwise be read again as the worker name.
      ++i;
    } else if (w.size() >= 2 && w.rfind("--", 0) == 0) {
      // The form with an equals sign also ends here, since "--provider=zai" is compared as a whole
      // word and matches no flag.
      eput(fmt::format("spawn-gate: unknown reserve flag {}\n", text::debug_quoted(w)));
      return std::nullopt;
    } else if (a.name) {
      eput(fmt::format("spawn-gate: reserve takes ONE name; got {} too\n", text::debug_quoted(w)));
      return std::nullopt;
    } else {
      a.name = w;
    }
  }
  return a;
}

}  // namespace

// Checks the words, then the TTL, then the lane, and takes the claim last, so a refusal before
// that point leaves nothing in the store. Returns 0 when reserved or for help, 1 when another
// holder has the name, and 2 for usage errors, a refused TTL or lane, and store failures.
int run_reserve(std::span<const std::string> words) {
  if (!words.empty() && (words[0] == "-h" || words[0] == "--help")) {
    std::printf("%s%s\n", kUsage, kNote);
    return 0;
  }
  auto args = parse_reserve(words);
  if (!args) return 2;
  if (!args->name) {
    eput("spawn-gate: reserve needs a worker name and --provider\n");
    // The message goes to stderr and the note to stdout, and the tests check the two streams
    // apart.
    std::printf("%s\n", kNote);
    return 2;
  }
  if (!args->provider) {
    eput("spawn-gate: reserve needs --provider\n");
    return 2;
  }
  if (!args->reason) {
    eput("spawn-gate: reserve needs --reason (why this lane slot is held)\n");
    return 2;
  }
  std::int64_t ttl_ms = kDefaultTtlMs;
  if (args->ttl) {
    auto parsed = claims::parse_ttl_ms(*args->ttl);
    // Zero and negative lengths get the same message as text that does not parse.
    if (!parsed || *parsed <= 0) {
      eput(fmt::format("spawn-gate: unparsable --ttl {}; want 10m, 90s, 600\n", text::debug_quoted(*args->ttl)));
      return 2;
    }
    // The ceiling itself is allowed: 15m is 900000 ms and passes, while 901s is 901000 ms and is
    // refused.
    if (*parsed > kCeilingMs) {
      eput(fmt::format(
          "spawn-gate: refusing --ttl {}: {}ms is over the {}s reservation ceiling. Only TTL expiry frees a claim, pid "
          "death does not; a four-hour reservation with a dead holder is what wedged the zai lane once.\n",
          *args->ttl, *parsed, kCeilingMs / 1000));
      return 2;
    }
    ttl_ms = *parsed;
  }
  const std::string& name = *args->name;
  const std::string& provider = *args->provider;

  std::error_code ec;
  // The error_code form does not throw when the working directory cannot be read. The cap lookup
  // then goes on from ".".
  auto cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  // A lane without a cap skips the whole check, since it has no last slot to protect.
  if (auto cap = spawn_gate_lanes::provider_lanes_cap(cwd, provider)) {
    std::vector<std::string> dropped;
    auto count = spawn_gate_lanes::provider_live_slot_claims(provider, {}, std::nullopt, dropped);
    // A lane that cannot be counted is refused: without the count, the free slot could not be
    // guaranteed.
    if (!count) {
      eput(fmt::format("spawn-gate: reserve could not read the lane: {}\n", count.error()));
      return 2;
    }
    // One slot of every capped lane stays winnable first-come.
    if (count->count + 1 >= *cap) {
      // With a cap of 3, a count of 0 or 1 leaves room (1 + 1 = 2), but a count of 2 gives 3 and
      // is refused. A lane with a cap of 1 can therefore never be reserved, as 0 + 1 already
      // reaches it.
      eput(fmt::format(
          "spawn-gate: refusing reserve {} on lane {}: {} reservation(s) plus this one would reach the lane cap {}, "
          "and at least one slot on every capped lane stays winnable first-come. {}\n",
          name, provider, count->count, *cap, kNote));
      return 2;
    }
  }

  auto id = claims::resolve_identity();
  // The holder names the session when there is one and otherwise this process. The prefix keeps it
  // from being empty, which matters because it also becomes reserved_by.
  std::string holder = id.session_id && !id.session_id->empty() ? "target-session:" + *id.session_id
                                                                 : "reserve:" + std::to_string(::getpid());
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["model_provider"] = provider;
  // This member is what marks the claim as a reservation. release_redeemed_reservation leaves a
  // claim alone when it is missing, empty or not a string, and prints it with reserved_reason when
  // the spawn arrives.
  meta["reserved_by"] = holder;
  meta["reserved_reason"] = *args->reason;
  if (args->node) meta["node"] = *args->node;

  const std::string key = "worker:" + name;
  claims::AcquireOpts opts;
  opts.ttl_ms = ttl_ms;
  opts.reason = *args->reason;
  opts.metadata = std::move(meta);
  // This process exits soon after printing its answer, so the claim outlives its pid and rests on
  // the TTL.
  opts.pid = static_cast<std::int32_t>(::getpid());
  opts.root = claims_root::global_claims_root();
  // The claim is the reservation's, not the asking session's.
  opts.identity = claims::Identity{};
  auto outcome = claims::acquire_with_session_witness(key, holder, opts, nullptr);
  // The name is taken, which is an answer about the worker and not a failure, hence the separate
  // exit code 1.
  if (auto* h = std::get_if<claims::HeldByOther>(&outcome.value)) {
    eput(fmt::format(
        "spawn-gate: refusing reserve {}: {} is already held by {}; a live worker's own claim is never a reservation\n",
        name, key, h->holder));
    return 1;
  }
  if (auto* e = std::get_if<claims::AcquireOutcome::Error>(&outcome.value)) {
    eput(fmt::format("spawn-gate: reserve failed: {}\n", e->message));
    return 2;
  }
  // The two branches above have returned, so the acquired alternative is expected here; std::get
  // throws on any other.
  const auto& rec = std::get<claims::AcquireOutcome::Acquired>(outcome.value).record;
  json_text::Json out = json_text::Json::object();
  out["status"] = "reserved";
  out["key"] = key;
  out["provider"] = provider;
  out["holder"] = holder;
  // A record without an expiry is reported as null, so the member is present either way.
  out["expires_at"] = rec.expires_at ? json_text::Json(*rec.expires_at) : json_text::Json(nullptr);
  out["redeem"] = "the spawn carried --name " + name + " redeems it at admission";
  std::printf("%s\n", json_text::compact_dumps(out, false).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::spawn_gate_verb
