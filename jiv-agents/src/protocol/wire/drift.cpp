/*
 * Tells whether a program still matches its file on disk by comparing fingerprints of canonical
 * path, modification time and size, and words the results for people. Anything that cannot be read
 * becomes an empty optional instead of an exception, and the comparison turns that into
 * "undetermined", so a failed lookup is never reported as drift. The store keeper note uses the
 * same fingerprints but compares only their paths.
 */
#include "protocol/wire/drift.h"
#include "os/census/census.h"

#include <cctype>

#include <sys/stat.h>

namespace jiv::drift {

namespace fs = std::filesystem;

// Canonicalising resolves symlinks, so a file reached through a link and directly gets the same
// path, and it fails for a file that does not exist.
std::optional<ExeFingerprint> ExeFingerprint::of(const fs::path& p) {
  std::error_code ec;
  fs::path canon = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canon.c_str(), &st) != 0) return std::nullopt;
  // Times before the epoch are turned away here, as the unsigned conversion below would make them
  // huge positive numbers.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // Computed in 128 bits so the product cannot wrap before the range check; the limit is reached
  // at about 9.22 billion seconds.
  unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  // The count must fit a signed 64-bit nanosecond clock, as the daemon's status reply carries it.
  if (ns > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return ExeFingerprint{canon, static_cast<uint64_t>(ns), static_cast<uint64_t>(st.st_size)};
}

std::optional<fs::path> running_program() {
  std::error_code ec;
  fs::path exe = census::own_executable(ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<ExeFingerprint> ExeFingerprint::current() {
  auto running = running_program();
  if (!running) return std::nullopt;
  fs::path exe = *running;
  // A replaced binary shows as "path (deleted)"; the path itself names the file on disk now.
  std::string s = exe.string();
  const std::string deleted = " (deleted)";
  // No fingerprint is given for a replaced binary, so `classify` answers undetermined for it.
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
    return std::nullopt;
  return of(exe);
}

Outcome classify(const std::optional<ExeFingerprint>& recorded, const std::optional<ExeFingerprint>& current) {
  if (!recorded || !current) return Outcome::undetermined;
  return *recorded == *current ? Outcome::same : Outcome::drift;
}

// A file rewritten since with a new time or size gives drift; one that has been removed gives
// undetermined.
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
  // Reached only by a value outside the enumerators. Having no default in the switch lets the
  // compiler warn when a new state is added.
  return "unknown";
}

std::optional<std::string> drift_warning(DriftState s, std::optional<uint64_t> pid) {
  if (s != DriftState::drifted) return std::nullopt;
  std::string who = pid ? "the running daemon (pid " + std::to_string(*pid) + ")" : "the running daemon";
  return "jiv agents: " + who +
         " is an older build than the installed binary; run `jiv agents restart` to pick up the new build (it "
         "restarts the daemon only and keeps PTY workers).";
}

namespace {
// Splits on runs of whitespace and knows nothing of quotes, so a quoted path with a space in it
// becomes two words.
std::vector<std::string> words_of(const std::string& command) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    size_t j = i;
    while (j < command.size() && !std::isspace(static_cast<unsigned char>(command[j]))) ++j;
    // Trailing whitespace leaves `j` equal to `i`, and no empty word is added.
    if (j > i) out.push_back(command.substr(i, j - i));
    i = j;
  }
  return out;
}
}  // namespace

std::optional<std::string> keeper_path_note(const std::vector<std::string>& commands,
                                            const std::optional<fs::path>& running) {
  for (const auto& c : commands) {
    auto words = words_of(c);
    // Only the file name is compared, so a `jiv-agents` in any directory qualifies.
    if (words.empty() || fs::path(words[0]).filename() != "jiv-agents") continue;
    bool keeper = false;
    // The flag may stand anywhere among the words.
    for (const auto& w : words) keeper = keeper || w == "--store-keeper";
    if (!keeper) continue;
    auto theirs = ExeFingerprint::of(words[0]);
    auto ours = running ? ExeFingerprint::of(*running) : std::nullopt;
    // Whether the keeper runs from the release path, not whether it is the same build:
    // a release rewritten in place since the keeper started is still that path.
    bool same = theirs && ours && theirs->path == ours->path;
    // The first keeper found ends the search. If either path could not be fingerprinted, the note
    // uses the "not the installed release path" wording.
    return "store keeper: " + words[0] + " (" +
           (same ? "the installed release path" : "not the installed release path") + ")";
  }
  return std::nullopt;
}

}  // namespace jiv::drift
