#include "doctor/state_recovery/command.h"

#include <cstdio>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "doctor/state_recovery/audit.h"
#include "home/paths/paths.h"
#include "os/env/env.h"

namespace jiv::event_cli::recovery {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "jiv doctor event recover --root PATH [--dry-run]\n"
    "Copy proof: --apply --copy-proof --packet-digest SHA256 [--sidecar PATH]...\n"
    "Approved apply: --apply --packet-digest SHA256 --packet FILE --approval d-ID\n"
    "Approval must be a live operator law naming the root, audit digest and packet file hash. Packet must carry "
    "verified consumer proof and sidecars. Backups are never pruned.\n";

int refuse(const std::string& why) {
  std::fprintf(stderr, "recovery refused: %s\n", why.c_str());
  return 1;
}

int usage_error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 2;
}

// The scan; an answer is the exit status of --help or a usage error.
std::optional<int> scan(std::span<const std::string> args, RecoverOptions& o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!text::valid_utf8(a)) return usage_error("unknown recovery argument ");
    const bool last = i + 1 >= args.size();
    if (a == "--root" || a == "--packet") {
      std::optional<fs::path> value;
      if (!last) value = fs::path(args[++i]);
      (a == "--root" ? o.root : o.packet) = std::move(value);
    } else if (a == "--approval" || a == "--packet-digest") {
      std::optional<std::string> value;
      if (!last && text::valid_utf8(args[i + 1])) value = args[i + 1];
      if (!last) ++i;
      (a == "--approval" ? o.approval : o.packet_digest) = std::move(value);
    } else if (a == "--sidecar") {
      if (last) return usage_error("--sidecar requires a path");
      o.sidecars.emplace_back(args[++i]);
    } else if (a == "--apply") {
      o.apply = true;
    } else if (a == "--copy-proof") {
      o.copy_proof = true;
    } else if (a == "--dry-run") {
    } else if (a == "--help") {
      std::fputs(kUsage, stdout);
      std::fflush(stdout);
      return 0;
    } else {
      return usage_error("unknown recovery argument " + a);
    }
  }
  return std::nullopt;
}

}  // namespace

RunInputs live_inputs() {
  RunInputs in;
  if (auto home = paths::passwd_home()) in.operator_root = *home / ".jiv";
  in.executable = "/proc/self/exe";
  std::error_code ec;
  in.temp_dir = fs::temp_directory_path(ec);
  if (ec) in.temp_dir = "/tmp";
  return in;
}

fs::path default_root() {
  if (auto agents = env::var("JIV_AGENTS_HOME")) {
    const fs::path p(*agents);
    if (p.has_relative_path() && !p.parent_path().empty()) return p.parent_path();
  }
  if (auto home = env::var("HOME")) return fs::path(*home) / ".jiv";
  return ".jiv";
}

int run(std::span<const std::string> args, const RunInputs& in) {
  RecoverOptions o;
  if (auto stop = scan(args, o)) return *stop;
  const fs::path root = o.root.value_or(default_root());
  if (o.apply) {
    // Apply needs the recovery batch and its snapshots, which this build lacks.
    std::fprintf(stderr, "jiv: doctor event recover --apply is not built yet\n");
    return 2;
  }
  auto a = audit(root, in.executable);
  if (!a) return refuse(a.error());
  std::string out;
  try {
    out = audit_json(*a).dump(2, ' ', false, json_text::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return a->errors.empty() ? 0 : 1;
}

}  // namespace jiv::event_cli::recovery
