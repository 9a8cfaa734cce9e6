/*
 * Routes `jiv-agents claim <operation> ...` to the code that runs it and turns the outcome into an
 * exit status. run_claim looks the word up in a table of delegated commands first, then among the
 * small operations implemented here, and hands whatever remains to run_keyed, which also refuses
 * unknown words. Most local operations read their flags through read_flags, which calls back into
 * the operation to store each value. Results go to `out` as JSON, with a bare pid as the one
 * plain-text answer, and complaints go to `err`. Bad usage exits with 2; sweep uses 1 for a store
 * it cannot list, and release-stopped uses 3 for a release that failed or stayed incomplete.
 */
#include "claims/verbs/claim_verbs.h"

#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <ostream>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "claims/flight/flight_gate.h"
#include "claims/lanes/claim_lanes_cli.h"
#include "claims/queue/claim_queue.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/long_holds.h"
#include "claims/store/read_at_path.h"
#include "claims/store/release_stopped.h"
#include "claims/verbs/acquire.h"
#include "claims/verbs/claim_payloads.h"
#include "claims/verbs/reap.h"
#include "claims/verbs/refresh.h"
#include "claims/verbs/release.h"
#include "claims/verbs/session_witness.h"
#include "graph/share/backlog_share_sync.h"
#include "graph/store/share_access.h"
#include "journal/store_export/store_export.h"
#include "registry/identity/session_ambient.h"

namespace jiv::claim_verbs {

namespace fs = std::filesystem;
using claims::ClaimRecord;
using Json = nlohmann::ordered_json;
using Args = std::span<const std::string>;

namespace {

// Printed only when no word follows `claim`. An unknown word gets its own line from run_keyed
// instead.
constexpr std::string_view kOperationList =
    "jiv-agents: claim requires an operation: "
    "acquire|release|status|list|sweep|queue|session-pid|root|export|flight-acquire|flight-release|long-holds|"
    "release-stopped\n";

void print(std::ostream& out, const Json& value) { out << json_text::compact_dumps(value, false) << "\n"; }

std::string path_text(const fs::path& p) { return p.string(); }

// Compares whole words, so a flag and its value must be two arguments: `--root=/x` matches nothing
// and is refused as an unknown flag.
bool one_of(const std::string& word, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (word == w) return true;
  return false;
}

// Stores one flag: a switch with an empty value, or a flag with its value; a
// refused value is the exit status (its line, if any, already printed).
using TakeFlag = std::function<std::optional<std::uint32_t>(const std::string& flag, const std::string& value)>;

// Reads an operation's flags left to right. Anything else, positional words
// included, is refused as "{prefix}unknown flag {word}", and a flag that stands
// last without its value as "{prefix}{flag} requires a value".
std::optional<std::uint32_t> read_flags(Args rest, std::string_view prefix,
                                        std::initializer_list<std::string_view> switches,
                                        std::initializer_list<std::string_view> valued, const TakeFlag& take,
                                        std::ostream& err) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& flag = rest[i];
    if (one_of(flag, switches)) {
      // The callback's answer is tested for presence, not for its number: an empty optional means
      // the flag was accepted, and any number inside it ends the reading at once.
      if (auto refused = take(flag, std::string())) return refused;
      continue;
    }
    if (!one_of(flag, valued)) {
      err << prefix << "unknown flag " << flag << "\n";
      return 2;
    }
    if (i + 1 >= rest.size()) {
      err << prefix << flag << " requires a value\n";
      return 2;
    }
    // The next word is taken as the value whatever it looks like, so `--reason --json` stores
    // "--json" as the reason. The increment also keeps the loop from reading the value as a flag
    // of its own.
    if (auto refused = take(flag, rest[++i])) return refused;
  }
  return std::nullopt;
}

// ---- delegated operations ----

struct Delegated {
  // One row of the dispatch table. `run` gets the words after the operation word, not the word
  // itself, and its result becomes the exit status of the verb.
  std::string_view word;
  int (*run)(Args, std::ostream&, std::ostream&);
};

// The lambdas capture nothing, so they convert to plain function pointers and the table can be
// constexpr. They also pick the overload that takes streams and adapt commands whose parameters
// differ. A word listed here is taken before the operations in this file, so adding one that
// run_keyed also handles would hide the keyed version.
constexpr Delegated kDelegated[] = {
    {"acquire", [](Args a, std::ostream& o, std::ostream& e) { return claim_cli::acquire::run(a, o, e); }},
    {"release", [](Args a, std::ostream& o, std::ostream& e) { return claim_cli::release::run(a, o, e); }},
    {"refresh", [](Args a, std::ostream& o, std::ostream& e) { return claim_cli::refresh::run(a, o, e); }},
    {"list", [](Args a, std::ostream& o, std::ostream& e) { return run_claim_list(a, o, e); }},
    {"reap", [](Args a, std::ostream& o, std::ostream& e) { return run_claim_reap(a, o, e); }},
    {"queue", [](Args a, std::ostream& o, std::ostream& e) { return claim_queue::run_queue(a, o, e); }},
    {"export", [](Args a, std::ostream& o, std::ostream& e) { return store_export::run_store_export(a, o, e); }},
    // The backlog share prints to the process's own streams.
    {"backlog",
     [](Args a, std::ostream&, std::ostream&) { return backlog_share::run(graph_store::share_access(), a); }},
    {"lane-acquire",
     [](Args a, std::ostream& o, std::ostream& e) { return claim_lanes_cli::run_lane_acquire(a, o, e); }},
    {"lane-release",
     [](Args a, std::ostream& o, std::ostream& e) { return claim_lanes_cli::run_lane_release(a, o, e); }},
    {"lane-count", [](Args a, std::ostream& o, std::ostream& e) { return claim_lanes_cli::run_lane_count(a, o, e); }},
    {"lane-reconcile",
     [](Args a, std::ostream& o, std::ostream& e) { return claim_lanes_cli::run_lane_reconcile(a, o, e); }},
    {"flight-acquire",
     [](Args a, std::ostream& o, std::ostream& e) { return flight_gate::run_flight_acquire(a, o, e); }},
    {"flight-release",
     [](Args a, std::ostream& o, std::ostream& e) { return flight_gate::run_flight_release(a, o, e); }},
    {"long-holds",
     [](Args a, std::ostream& o, std::ostream& e) {
       // Takes the registry evidence as an extra argument, gathered anew for each call.
       return claims::long_holds::run_claim_long_holds(a, registry_evidence(), o, e);
     }},
};

// ---- keyed operations: status, renew, force-release and unknown words ----

struct KeyedFlags {
  // Shared by status, renew and force-release, which each read only the fields they need. A flag
  // meant for another of them is accepted and has no effect, so `status KEY --holder x` works like
  // `status KEY`. An empty optional means the flag was not given, which is how renew and
  // force-release find a missing one.
  std::optional<fs::path> root, claims_dir;
  std::optional<std::string> holder, reason;
  std::optional<std::int64_t> ttl_ms;
  std::optional<ClaimRecord> expected;
};

// Reads the flags after the key; a refusal is its exit status (its line already printed).
std::optional<std::uint32_t> read_keyed_flags(Args rest, KeyedFlags& f, std::ostream& err) {
  // -J and --json are accepted because the answer is JSON in any case; the pid and
  // metadata flags belong to acquire and are only checked here.
  auto take = [&](const std::string& flag, const std::string& value) -> std::optional<std::uint32_t> {
    if (flag == "--root") {
      f.root = fs::path(value);
    } else if (flag == "--holder") {
      f.holder = value;
    } else if (flag == "--reason") {
      f.reason = value;
    } else if (flag == "--claims-dir") {
      f.claims_dir = fs::path(value);
    } else if (flag == "--ttl-ms") {
      // Signs are allowed and the range is not checked here: "-5" is stored as -5 and goes on to
      // claim_store::renew as it is.
      auto ttl = text::parse_decimal<std::int64_t>(value, {.plus = true, .minus = true});
      if (!ttl) return 2;
      f.ttl_ms = *ttl;
    } else if (flag == "--pid") {
      if (!text::parse_decimal<std::uint32_t>(value)) return 2;
    } else if (flag == "--metadata") {
      // Only a JSON object passes; valid JSON of another kind, such as `[1]` or `"x"`, is refused
      // with the same line as text that does not parse.
      auto parsed = json_text::parse(value);
      if (!parsed || !parsed->is_object()) {
        err << "jiv-agents: claim: --metadata must be a JSON object\n";
        return 2;
      }
    } else if (flag == "--expected-claim") {
      // The value is a whole claim record as JSON text, the row the caller observed earlier. It is
      // parsed here so that a malformed one ends the command before anything is released.
      auto record = claims::from_json_text(value);
      if (!record) {
        err << "claim expected record: " << record.error() << "\n";
        return 2;
      }
      f.expected = std::move(*record);
    }
    return std::nullopt;
  };
  return read_flags(
      rest, "jiv-agents: claim: ", {"-J", "--json", "--pid-unavailable", "--holding-recovery-lock"},
      {"--root", "--holder", "--ttl-ms", "--reason", "--claims-dir", "--expected-claim", "--pid", "--metadata"}, take,
      err);
}

// Prints an answer in every case. A key with a record gets the full status object; one without
// gets just its key and state.
std::uint32_t run_status(const std::string& key, const KeyedFlags& f, std::ostream& out) {
  auto [state, record] = claims::status(key, f.root, registry_evidence());
  if (record) {
    print(out, claim_status_value(*record));
  } else {
    Json o = Json::object();
    o["key"] = key;
    o["state"] = std::string(claims::state_name(state));
    print(out, o);
  }
  // The exit status follows the state found by the lookup above. A corrupted claim gives 2 after
  // its JSON has been printed, so a caller that sees 2 may still have an object to read; a free or
  // stale claim gives 0.
  return state == claims::ClaimState::Corrupted ? 2 : 0;
}

// Renewal has three outcomes: an error from the store exits with 2, a true result prints the
// renewed claim, and a false one prints "unchanged". The last two both exit with 0, so a caller
// must read `refreshed` to learn whether the lease was extended.
std::uint32_t run_renew(const std::string& key, const KeyedFlags& f, std::ostream& out, std::ostream& err) {
  if (!f.holder) {
    err << "jiv-agents: claim renew requires --holder\n";
    return 2;
  }
  if (!f.ttl_ms) {
    err << "jiv-agents: claim renew requires --ttl-ms\n";
    return 2;
  }
  const auto evidence = registry_evidence();
  auto extended = claim_store::renew(key, *f.holder, *f.ttl_ms, f.root, evidence);
  if (!extended) {
    err << "jiv-agents: claim renew failed: " << extended.error() << "\n";
    return 2;
  }
  Json o = Json::object();
  if (*extended) {
    // Read again after the renewal so that the answer shows the stored record and not the values
    // asked for. The record can be gone by then, in which case `claim` is null while the outcome
    // stays "renewed".
    auto now = claims::status(key, f.root, evidence).second;
    o["outcome"] = "renewed";
    o["refreshed"] = true;
    o["claim"] = now ? claims::to_json(*now) : Json(nullptr);
  } else {
    o["outcome"] = "unchanged";
    o["refreshed"] = false;
    o["key"] = key;
  }
  print(out, o);
  return 0;
}

std::uint32_t run_force_release(const std::string& key, const KeyedFlags& f, std::ostream& out, std::ostream& err) {
  if (!f.reason) {
    err << "jiv-agents: claim force-release requires --reason\n";
    return 2;
  }
  // A placeholder, since the Result must hold something; each of the three branches below replaces
  // it before it is read.
  Result<Json, std::string> receipt = Err(std::string());
  // The flags choose the call. Without --expected-claim the key is released under the root as it
  // stands. With it, the observed record goes along, and --claims-dir then names the directory in
  // place of the root, so --root has no effect in that last case.
  if (!f.expected)
    receipt = claim_store::force_release(key, *f.reason, f.root);  // a directory alone names no observed row
  else if (!f.claims_dir)
    receipt = claim_store::force_release_observed(key, *f.reason, f.root, *f.expected);
  else
    receipt = claim_store::force_release_observed_in_directory(*f.claims_dir, key, *f.reason, *f.expected);
  if (!receipt) {
    err << "jiv-agents: claim force-release failed: " << receipt.error() << "\n";
    return 2;
  }
  print(out, *receipt);
  return 0;
}

// Takes the operation word in args[0] as well, because its messages and the choice below depend on
// it. The key must come directly after the word, before the flags.
std::uint32_t run_keyed(Args args, std::ostream& out, std::ostream& err) {
  const std::string& op = args[0];
  // A word starting with "--" is a flag and not a key, so `claim status --json` is told that the
  // key is missing. This check runs before the operation is known: `claim frob` gets the same
  // complaint, and only `claim frob x` reaches the unknown-operation line.
  if (args.size() < 2 || (args[1].size() >= 2 && args[1].starts_with("--"))) {
    err << "jiv-agents: claim " << op << " requires a key argument\n";
    return 2;
  }
  const std::string& key = args[1];
  KeyedFlags flags;
  // The flags are read in full before any operation starts, so a bad flag at the end of the line
  // stops a renew or a force-release before it touches the store.
  if (auto refused = read_keyed_flags(args.subspan(2), flags, err)) return *refused;
  if (op == "status") return run_status(key, flags, out);
  if (op == "renew") return run_renew(key, flags, out, err);
  if (op == "force-release") return run_force_release(key, flags, out, err);
  err << "jiv-agents: unknown claim operation: " << op << " (use acquire|release|renew|status|list|sweep|reap)\n";
  return 2;
}

// ---- root, read-path, session-pid ----

std::uint32_t run_root(Args rest, std::ostream& out, std::ostream& err) {
  // The key is the first word that does not start with "--"; such words before it are skipped and
  // everything after it is ignored. The pointer refers into `rest` and copies nothing.
  const std::string* key = nullptr;
  for (const auto& word : rest)
    if (!word.starts_with("--")) {
      key = &word;
      break;
    }
  if (!key) {
    err << "jiv-agents: claim root requires a key argument\n";
    return 2;
  }
  // No root for a key is a valid answer: it is printed as null, and the directory is still worked
  // out from the key and that empty root.
  auto root = claims_root::claims_root_for(*key);
  auto dir = claims_root::claims_dir(*key, root);
  if (!dir) {
    err << "jiv-agents: claim root: " << dir.error() << "\n";
    return 2;
  }
  Json o = Json::object();
  o["key"] = *key;
  o["root"] = root ? Json(path_text(*root)) : Json(nullptr);
  o["dir"] = path_text(*dir);
  print(out, o);
  return 0;
}

// Reads the claim at a path instead of by key, and looks only at the first word. A failed read
// exits with 2, while a path that holds no claim is a normal answer, `{"state":"free"}` with
// status 0.
std::uint32_t run_read_path(Args rest, std::ostream& out, std::ostream& err) {
  if (rest.empty()) return 2;
  auto found = claim_store::read_at_path(fs::path(rest[0]));
  if (!found) {
    err << "claim read-path: " << found.error() << "\n";
    return 2;
  }
  if (*found) {
    print(out, claims::to_json(**found));
  } else {
    Json o = Json::object();
    o["state"] = "free";
    print(out, o);
  }
  return 0;
}

std::uint32_t run_session_pid(Args rest, std::ostream& out, std::ostream& err) {
  std::optional<std::uint32_t> from;
  bool json = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& word = rest[i];
    if (word == "-J" || word == "--json") {
      json = true;
    } else if (word == "--from-pid") {
      if (i + 1 >= rest.size()) return 2;
      from = text::parse_decimal<std::uint32_t>(rest[++i]);
      if (!from) return 2;
    } else {
      err << "jiv-agents: claim session-pid: unknown flag " << word << "\n";
      return 2;
    }
  }
  // Without a pid, the session of whatever ran this command: its shell or its harness.
  const std::uint32_t pid = from ? *from : static_cast<std::uint32_t>(getppid());
  auto session = spawn_context::session_identity_ambient(pid);
  // The JSON form prints both fields each time, null where nothing was found. The plain form
  // prints the pid alone or nothing at all, also with status 0, so a script must check for empty
  // output and not rely on the exit status.
  if (json) {
    Json o = Json::object();
    o["session_pid"] = session.pid ? Json(*session.pid) : Json(nullptr);
    o["harness"] = session.harness ? Json(*session.harness) : Json(nullptr);
    print(out, o);
  } else if (session.pid) {
    out << *session.pid << "\n";
  }
  return 0;
}

// ---- sweep ----

std::uint32_t run_sweep(Args rest, std::ostream& out, std::ostream& err) {
  std::vector<std::string> keys;
  std::optional<std::string> prefix;
  std::optional<fs::path> claims_dir, root;
  bool all = false;
  // --key adds to the list each time it is given; for the other valued flags the last one wins.
  auto take = [&](const std::string& flag, const std::string& value) -> std::optional<std::uint32_t> {
    if (flag == "--all")
      all = true;
    else if (flag == "--key")
      keys.push_back(value);
    else if (flag == "--prefix")
      prefix = value;
    else if (flag == "--claims-dir")
      claims_dir = fs::path(value);
    else if (flag == "--root")
      root = fs::path(value);
    return std::nullopt;
  };
  if (auto refused = read_flags(rest, "jiv-agents: claim sweep: ", {"-J", "--json", "--all"},
                                {"--key", "--prefix", "--claims-dir", "--root"}, take, err))
    return *refused;
  // Each flag picks a different way of listing below, so giving both would leave one silently
  // unused.
  if (claims_dir && root) {
    err << "jiv-agents: claim sweep: --claims-dir and --root are mutually exclusive\n";
    return 2;
  }
  Result<std::vector<ClaimRecord>, std::string> records = Err(std::string());
  if (claims_dir) {
    records = claims::list_in({*claims_dir}, std::nullopt, true);
  } else {
    if (!root) {
      // Without either flag the working directory serves as the root. The error_code overload does
      // not throw when that directory cannot be read, for instance because it was deleted; the
      // root then stays empty and goes to the listing that way.
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (!ec) root = cwd;
    }
    records = claims::list(std::nullopt, root, true);
  }
  if (!records) {
    err << "jiv-agents: claim sweep: " << records.error() << "\n";
    return 1;
  }
  // The listing above was given no prefix or keys. The selection happens here, over all the
  // records it returned.
  print(out, claim_sweep_payload_from_records(*records, prefix, keys, all));
  return 0;
}

// ---- release-stopped ----

std::uint32_t run_release_stopped(Args rest, std::ostream& out, std::ostream& err) {
  std::optional<std::string> name, session;
  std::vector<fs::path> dirs;
  std::optional<fs::path> events_dir;
  // The last branch takes any remaining flag as --events-dir. That holds only while read_flags
  // lets through just the four flags named below; a new one needs its own branch before the
  // `else`.
  auto take = [&](const std::string& flag, const std::string& value) -> std::optional<std::uint32_t> {
    if (flag == "--name")
      name = value;
    else if (flag == "--session")
      session = value;
    else if (flag == "--claims-dir")
      dirs.emplace_back(value);
    else
      events_dir = fs::path(value);
    return std::nullopt;
  };
  if (auto refused = read_flags(rest, "jiv-agents: claim release-stopped: ", {},
                                {"--name", "--session", "--claims-dir", "--events-dir"}, take, err))
    return *refused;
  if (!name) {
    err << "jiv-agents: claim release-stopped requires --name\n";
    return 2;
  }
  // There is no default directory, unlike the root in sweep: the caller must say where claims may
  // be released. The flag can be repeated, and the directories are passed on in the order given.
  if (dirs.empty()) {
    err << "jiv-agents: claim release-stopped requires at least one --claims-dir\n";
    return 2;
  }
  auto receipt = claims::release_stopped::release_for_stopped_session({*name, session}, dirs, events_dir);
  if (!receipt) {
    err << "jiv-agents: claim release-stopped failed: " << receipt.error() << "\n";
    return 3;
  }
  // The receipt is printed before the exit status is chosen, so an incomplete release still
  // reports what it did. Status 3 therefore comes with JSON on `out` when claims were left, and
  // with only a line on `err` when the whole call failed.
  print(out, receipt->to_json());
  // A claim of the session left in place is an incomplete release, not a success.
  return receipt->failed.empty() ? 0 : 3;
}

}  // namespace

std::uint32_t run_claim(Args args) { return run_claim(args, std_streams::out(), std_streams::err()); }

std::uint32_t run_claim(Args args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kOperationList;
    return 2;
  }
  const std::string& op = args[0];
  Args rest = args.subspan(1);
  // The first match wins and ends the search; the operations below are reached only by words that
  // the table does not hold.
  for (const auto& d : kDelegated)
    if (op == d.word) return static_cast<std::uint32_t>(d.run(rest, out, err));
  if (op == "root") return run_root(rest, out, err);
  if (op == "read-path") return run_read_path(rest, out, err);
  if (op == "session-pid") return run_session_pid(rest, out, err);
  if (op == "sweep") return run_sweep(rest, out, err);
  if (op == "release-stopped") return run_release_stopped(rest, out, err);
  // Passes `args` and not `rest`, since run_keyed reads the operation word itself. This must stay
  // the last step, because any word it does not know is refused there.
  return run_keyed(args, out, err);
}

}  // namespace jiv::claim_verbs
