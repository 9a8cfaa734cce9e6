#include "claims/verbs/refresh.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/read_at_path.h"
#include "claims/verbs/session_witness.h"

namespace jiv::claim_cli::refresh {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Args = std::span<const std::string>;

namespace {

constexpr std::string_view kUsage = "jiv agents claim refresh [OPTIONS] KEY";
constexpr std::string_view kHelp = "jiv agents claim refresh --help";
constexpr std::int64_t kDefaultTtlMs = 60'000;

int usage(std::ostream& err, std::string_view message) { return usage_refusal(err, kUsage, kHelp, message); }

int refuse(std::ostream& err, std::string_view line) {
  err << line << "\n";
  return 2;
}

std::string holder_mismatch_line(std::string_view key, std::string_view holder, std::string_view stored) {
  return "holder mismatch: claim '" + std::string(key) + "': holder mismatch (expected '" + std::string(holder) +
         "', got '" + std::string(stored) + "')";
}

std::string expired_line(std::string_view key) {
  return "validation error: claim '" + std::string(key) + "' expired and cannot be refreshed";
}

int run_checked(const LeafArgs& a, std::string_view key, std::string_view holder, const fs::path& root,
                std::ostream& out, std::ostream& err) {
  std::int64_t ttl = kDefaultTtlMs;
  if (a.ttl_ms) {
    auto checked = ttl_ms_checked(*a.ttl_ms);
    if (!checked) return refuse(err, "validation error: " + checked.error());
    ttl = *checked;
  }
  auto path = claims::claim_path(key, root);
  if (!path) return refuse(err, "validation error: " + path.error());
  auto read = claims::read_claim_file(*path);
  if (!read) {
    if (read.error().kind == claims::ReadError::Kind::GoneAway)
      err << "claim missing: " << path->string() << "\n";
    else
      err << "corrupted claim: " << read.error().message() << "\n";
    return 3;
  }
  const claims::ClaimRecord& rec = *read;
  if (rec.holder != holder) {
    err << holder_mismatch_line(key, holder, rec.holder) << "\n";
    return 4;
  }
  if (!rec.expires_at) {
    no_op(key, a.json, out);
    return 0;
  }
  // Renewing an expired claim whose holder is gone would bring a dead lease back to life.
  if (claim_verbs::status_verdict(rec).first == claims::ClaimState::Stale)
    return refuse(err, "validation error: claim '" + std::string(key) +
                           "' expired and its holder reads dead; refusing to resurrect it");
  return finish(a.json, key, holder, ttl, root, 1, out, err);
}

}  // namespace

void no_op(std::string_view key, bool json, std::ostream& out) {
  if (json) {
    Json o = Json::object();
    o["key"] = std::string(key);
    o["refreshed"] = false;
    o["reason"] = "pid_liveness";
    out << json_text::compact_dumps(o, false) << "\n";
  } else {
    out << "no-op for PID-liveness claim: " << key << "\n";
  }
}

int finish(bool json, std::string_view key, std::string_view holder, std::int64_t ttl_ms,
           const std::optional<fs::path>& root, int failure, std::ostream& out, std::ostream& err) {
  auto renewed = claim_store::renew(key, holder, ttl_ms, root, claim_verbs::registry_evidence());
  if (!renewed) {
    if (failure == 3)
      err << "native verdict unavailable: jiv-agents claim renew failed: " << renewed.error() << "\n";
    else
      err << "refresh failed: " << renewed.error() << "\n";
    return failure;
  }
  if (!*renewed) {
    no_op(key, json, out);
    return 0;
  }
  auto [state, rec] = claims::status(key, root, claim_verbs::registry_evidence());
  if (!rec) {
    no_op(key, json, out);
    return 0;
  }
  if (json)
    out << claim_json_string(*rec) << "\n";
  else
    out << "refreshed: " << key << " (new expires_at=" << rec->expires_at.value_or(0) << ")\n";
  return 0;
}

int run_local(const LeafArgs& a, std::string_view key, std::string_view holder, std::ostream& out, std::ostream& err) {
  if (a.ttl_ms) {
    if (*a.ttl_ms <= 0) return refuse(err, "validation error: ttl_ms must be positive");
    auto checked = ttl_ms_checked(*a.ttl_ms);
    if (!checked) return refuse(err, "validation error: " + checked.error());
    // The renew extends an expired row as readily as a live one, so a claim that is
    // already reclaimable is refused here too rather than brought back; a row that
    // cannot be read is left to the renew, which reports the store's error.
    if (auto rec = claim_store::read(key, std::nullopt);
        rec && *rec && claim_verbs::status_verdict(**rec).first == claims::ClaimState::Stale)
      return refuse(err, expired_line(key));
    return finish(a.json, key, holder, *checked, std::nullopt, 3, out, err);
  }
  auto [state, rec] = claims::status(key, std::nullopt, claim_verbs::registry_evidence());
  switch (state) {
    case claims::ClaimState::Free: {
      auto path = claims::claim_path(key, std::nullopt);
      err << "claim missing: " << (path ? path->string() : path.error()) << "\n";
      return 3;
    }
    case claims::ClaimState::Stale:
      return refuse(err, expired_line(key));
    case claims::ClaimState::Corrupted:
      err << "corrupted claim: " << key << "\n";
      return 3;
    case claims::ClaimState::Live:
    case claims::ClaimState::Suspect:
      break;
  }
  if (!rec || !rec->expires_at) {
    no_op(key, a.json, out);
    return 0;
  }
  return finish(a.json, key, holder, kDefaultTtlMs, std::nullopt, 3, out, err);
}

int run(Args args, std::ostream& out, std::ostream& err) {
  LeafArgs a;
  std::string ttl_text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--holder" || arg == "--ttl") {
      if (i + 1 == args.size()) return usage(err, "Error: Option '" + arg + "' requires an argument.");
      if (arg == "--holder")
        a.holder = args[++i];
      else
        ttl_text = args[++i];
    } else if (arg == "--json" || arg == "-J") {
      a.json = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return refuse(err, "jiv-agents: claim: unknown flag " + arg);
    } else if (a.key) {
      return refuse(err, "jiv-agents: claim: unexpected extra argument " + arg);
    } else {
      a.key = arg;
    }
  }
  if (!a.key) return usage(err, "Error: Missing argument 'KEY'.");
  if (!a.holder) return usage(err, "Error: Missing option '--holder'.");
  if (a.key->empty() || a.holder->empty()) return refuse(err, "validation error: key and holder must be non-empty");
  auto ttl = parse_ttl_expression(ttl_text);
  if (!ttl) return usage(err, "Error: Invalid value: " + ttl.error());
  a.ttl_ms = *ttl;
  if (auto root = claims_root::claims_root_for(*a.key)) return run_checked(a, *a.key, *a.holder, *root, out, err);
  return run_local(a, *a.key, *a.holder, out, err);
}

int run(Args args) {
  int rc = run(args, std_streams::out(), std_streams::err());
  std_streams::out().flush();
  return rc;
}

}  // namespace jiv::claim_cli::refresh
