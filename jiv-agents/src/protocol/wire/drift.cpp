#include "protocol/wire/drift.h"

#include <sys/stat.h>

namespace jiv::drift {

namespace fs = std::filesystem;

std::optional<ExeFingerprint> ExeFingerprint::of(const fs::path& p) {
  std::error_code ec;
  fs::path canon = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canon.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  if (ns > UINT64_MAX) return std::nullopt;
  return ExeFingerprint{canon, static_cast<uint64_t>(ns), static_cast<uint64_t>(st.st_size)};
}

std::optional<ExeFingerprint> ExeFingerprint::current() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // A replaced binary shows as "path (deleted)"; the path itself names the file on disk now.
  std::string s = exe.string();
  const std::string deleted = " (deleted)";
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
    return std::nullopt;
  return of(exe);
}

Outcome classify(const std::optional<ExeFingerprint>& recorded, const std::optional<ExeFingerprint>& current) {
  if (!recorded || !current) return Outcome::undetermined;
  return *recorded == *current ? Outcome::same : Outcome::drift;
}

Outcome self_drift(const ExeFingerprint& recorded) { return classify(recorded, ExeFingerprint::of(recorded.path)); }

std::string drift_label(DriftState s) {
  switch (s) {
    case DriftState::fresh:
      return "fresh";
    case DriftState::drifted:
      return "drifted";
    case DriftState::down:
      return "down";
    case DriftState::unknown:
      return "unknown";
  }
  return "unknown";
}

std::optional<std::string> drift_warning(DriftState s, std::optional<uint64_t> pid) {
  if (s != DriftState::drifted) return std::nullopt;
  std::string who = pid ? "the running daemon (pid " + std::to_string(*pid) + ")" : "the running daemon";
  return "jiv agents: " + who +
         " is an older build than the installed binary; run `jiv agents restart` to pick up the new build (it "
         "restarts the daemon only and keeps PTY workers).";
}

}  // namespace jiv::drift
