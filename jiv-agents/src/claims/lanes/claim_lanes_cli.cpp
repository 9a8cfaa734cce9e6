/*
 * Turns the words of a lane command into one call on the lane-slot functions, and the result into
 * one line of text or JSON plus an exit status. The work is done by the overloads that take two
 * streams; the one-argument overloads run the same bodies on the process streams through
 * with_stdout. Words are parsed in full before the slots are looked at, so a refused command line
 * changes nothing. The operations share no state here: what one leaves for the next is in the
 * claim store.
 */
#include "claims/lanes/claim_lanes_cli.h"

#include <cstdint>
#include <ostream>
#include <optional>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "claims/lanes/lanes.h"

namespace jiv::claim_lanes_cli {

namespace lanes = claims::lanes;
using Json = nlohmann::ordered_json;
using Args = std::span<const std::string>;

const char* const kUsage =
    "usage: jiv-agents claim lane-acquire --lane ID --max-lanes N [--ttl 1h] [--domain D] [--json]\n"
    "       jiv-agents claim lane-release --lane ID [--json]\n"
    "       jiv-agents claim lane-count [--json]\n";

namespace {

constexpr std::string_view kBadTtl = "validation error: --ttl must parse (e.g. 1h, 30m)\n";

int usage(std::ostream& err) {
  err << kUsage;
  return 2;
}

bool is_json_flag(std::string_view a) { return a == "--json" || a == "-J"; }

// The whole text must be a decimal number that fits Int. For a 64-bit unsigned cap "+2" gives 2,
// while "-1", "2x" and 18446744073709551616 give nullopt.
template <class Int>
std::optional<Int> count_arg(std::string_view v) {
  return text::parse_decimal<Int>(v, {.plus = true});
}

// A store that cannot be read or written is said to be one: shown as a full cap or
// as no lanes at all, it would send a caller off to wait, or to start work, for nothing.
int transient(std::ostream& err, const lanes::LaneError& e) {
  err << "transient error: " << e.message() << "\n";
  return 3;
}

// Flushes before handing back the status, so the answer is out even if the caller ends the process
// right after.
template <class F>
int with_stdout(F run) {
  int rc = run(std_streams::out(), std_streams::err());
  std_streams::out().flush();
  return rc;
}

}  // namespace

int run_lane_acquire(Args args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> lane, domain;
  std::optional<std::uint64_t> cap;
  std::optional<std::int64_t> ttl;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (is_json_flag(a)) {
      json = true;
      continue;
    }
    bool last = i + 1 == args.size();
    if (a == "--ttl") {
      // A missing value gets the same line as a bad one here, not the usage text the other options
      // give.
      if (last) {
        err << kBadTtl;
        return 2;
      }
      ttl = claims::parse_ttl_ms(args[++i]);
      if (!ttl) {
        err << kBadTtl;
        return 2;
      }
    } else if (a == "--lane" || a == "--domain" || a == "--max-lanes") {
      if (last) return usage(err);
      // The next word is the value whatever it looks like: `--lane --json` names a lane "--json"
      // and leaves JSON off. A repeated option overwrites the earlier one.
      const std::string& v = args[++i];
      if (a == "--lane") {
        lane = v;
      } else if (a == "--domain") {
        domain = v;
      } else {
        cap = count_arg<std::uint64_t>(v);
        if (!cap) return usage(err);
      }
    } else {
      return usage(err);
    }
  }
  // Checked before the cap, so with both missing only the usage text is printed.
  if (!lane) return usage(err);
  if (!cap) {
    err << "lane-acquire requires --max-lanes\n";
    return usage(err);
  }
  std::optional<Json> metadata;
  if (domain) metadata = Json{{"domain", *domain}};
  // An absent TTL is passed on as absent; acquire_lane_slot fills in the default.
  auto got = lanes::acquire_lane_slot(*cap, *lane, ttl, std::nullopt, metadata, std::nullopt);
  if (!got) {
    // A text can parse and still be refused: "--ttl 30" becomes 30000 ms, which is below the
    // store's range, and ends as a validation error with status 2.
    if (got.error().kind == lanes::LaneError::Kind::Store) return transient(err, got.error());
    err << "validation error: " << got.error().message() << "\n";
    return 2;
  }
  // The call worked but yielded no record: the lane held no slot and each one below the cap is
  // held by another.
  if (!*got) {
    err << "lane cap full (max_lanes=" << *cap << ")\n";
    return 1;
  }
  const claims::ClaimRecord& rec = **got;
  if (json) {
    Json o = Json::object();
    o["key"] = rec.key;
    o["holder"] = rec.holder;
    o["lane_id"] = *lane;
    // Read from the record that came back, not from the argument; without a domain the key is
    // still printed, as null.
    o["domain"] = rec.metadata.is_object() && rec.metadata.contains("domain") ? rec.metadata["domain"] : Json(nullptr);
    out << json_text::compact_dumps(o, false) << "\n";
  } else {
    out << "acquired lane slot " << rec.key << " for lane " << *lane << "\n";
  }
  return 0;
}

int run_lane_release(Args args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> lane;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (is_json_flag(args[i])) {
      // A `--lane` without a value fails this test too and falls through to the usage text.
      json = true;
    } else if (args[i] == "--lane" && i + 1 < args.size()) {
      lane = args[++i];
    } else {
      return usage(err);
    }
  }
  if (!lane) return usage(err);
  if (auto ok = lanes::release_lane_slot(*lane, std::nullopt); !ok) {
    err << "Error: " << ok.error().message() << "\n";
    return 1;
  }
  if (json) {
    Json o = Json::object();
    o["lane_id"] = *lane;
    o["released"] = true;
    out << json_text::compact_dumps(o, false) << "\n";
  } else {
    out << "released lane " << *lane << "\n";
  }
  return 0;
}

int run_lane_count(Args args, std::ostream& out, std::ostream& err) {
  bool json = false;
  // Other words are ignored rather than refused, so `lane-count stray -J` still answers, in JSON.
  for (const auto& a : args) json = json || is_json_flag(a);
  auto n = lanes::active_lane_count(std::nullopt);
  if (!n) return transient(err, n.error());
  if (json) {
    Json o = Json::object();
    o["active_lanes"] = *n;
    out << json_text::compact_dumps(o, false) << "\n";
  } else {
    out << *n << "\n";
  }
  return 0;
}

int run_lane_reconcile(Args args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> lane;
  std::optional<std::uint32_t> pid;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // One test covers both an unknown word and an option without its value, since both options
    // here take one.
    if ((a != "--lane" && a != "--pid") || i + 1 == args.size()) return usage(err);
    const std::string& v = args[++i];
    if (a == "--lane") {
      lane = v;
    } else {
      auto given = text::parse_pid(v, {.plus = true});
      if (given) pid = static_cast<std::uint32_t>(*given);
      if (!pid) return usage(err);
    }
  }
  if (!lane) return usage(err);
  // Without --pid this returns no record before any slot is listed, and the command ends with
  // status 0.
  auto got = lanes::reconcile_lane_slot(*lane, pid, std::nullopt);
  if (!got) {
    err << "Error: " << got.error().message() << "\n";
    return 1;
  }
  if (!*got) {
    out << "no slot to reconcile for lane " << *lane << "\n";
    return 0;
  }
  out << "reconciled lane slot " << (*got)->key << " for lane " << *lane << "\n";
  return 0;
}

int run_lane_acquire(Args args) {
  return with_stdout([&](std::ostream& o, std::ostream& e) { return run_lane_acquire(args, o, e); });
}
int run_lane_release(Args args) {
  return with_stdout([&](std::ostream& o, std::ostream& e) { return run_lane_release(args, o, e); });
}
int run_lane_count(Args args) {
  return with_stdout([&](std::ostream& o, std::ostream& e) { return run_lane_count(args, o, e); });
}
int run_lane_reconcile(Args args) {
  return with_stdout([&](std::ostream& o, std::ostream& e) { return run_lane_reconcile(args, o, e); });
}

}  // namespace jiv::claim_lanes_cli
