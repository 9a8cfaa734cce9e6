#pragma once
// The one way the PR status readers run `gh`: in a given directory, under the
// bounded runner, every failure to run to the end answered as one diagnostic
// line. Tests and other callers put their own probe behind the same interface.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::pr_status_facts {

/// What a `gh` run that ran to its end left.
struct GhAnswer {
  std::string out;         ///< standard output, invalid UTF-8 replaced
  bool ok = false;         ///< the exit status was zero
  std::string diagnostic;  ///< standard error, invalid UTF-8 replaced
};

/// The seam: a finished run, or one line saying why `gh` did not run to its end.
class GhProbe {
 public:
  virtual ~GhProbe() = default;
  /// Runs `gh args...` in `dir`; never raises.
  virtual Result<GhAnswer, std::string> run_gh(const std::vector<std::string>& args,
                                               const std::filesystem::path& dir) const = 0;
};

/// `gh` on the search path under the bounded reader, labelled "pr-status gh".
class RealGhProbe final : public GhProbe {
 public:
  /// The bound every real read runs under.
  static constexpr std::chrono::seconds kTimeout{120};
  RealGhProbe() = default;
  /// A probe with another bound (tests of the time-out).
  explicit RealGhProbe(std::chrono::nanoseconds timeout) : timeout_(timeout) {}
  Result<GhAnswer, std::string> run_gh(const std::vector<std::string>& args,
                                       const std::filesystem::path& dir) const override;

 private:
  std::chrono::nanoseconds timeout_ = kTimeout;
};

/// Wraps another probe and counts each call, so an owner can say how many
/// `gh` calls an answer cost.
class CountingProbe final : public GhProbe {
 public:
  explicit CountingProbe(const GhProbe& inner) : inner_(inner) {}
  Result<GhAnswer, std::string> run_gh(const std::vector<std::string>& args,
                                       const std::filesystem::path& dir) const override;
  /// The calls made so far.
  std::uint64_t calls() const { return calls_.load(); }

 private:
  const GhProbe& inner_;
  mutable std::atomic<std::uint64_t> calls_{0};
};

/// `gh api PATH` parsed: none on a diagnostic, a failed exit or text that is
/// not JSON (the reason is dropped).
std::optional<json_text::Json> gh_json(const GhProbe& probe, const std::filesystem::path& dir,
                                       const std::string& api_path);

}  // namespace jiv::pr_status_facts
