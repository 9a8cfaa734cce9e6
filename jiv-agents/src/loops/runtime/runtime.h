#pragma once
// The loop runtime: walks a queue's units through a dispatcher, waits for each
// session, closes a unit on its session's termination event, re-dispatches an
// interrupted attempt with a resume context, and journals every step.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "loops/runtime/errors.h"
#include "loops/runtime/journal.h"

namespace jiv::loop_runtime {

struct UnitResult {
  CloseOutcome close;
  std::string unit_id;
  Evidence evidence;
};

struct LoopOutcome {
  std::vector<UnitResult> units;
  std::uint64_t iterations = 0;
  TerminationReason reason = TerminationReason::NoWork;  ///< NoWork, Budget or Interrupted
};

class Session {
 public:
  virtual ~Session() = default;
  virtual Result<int, LoopError> wait() = 0;
  virtual std::optional<std::string> output_tail() = 0;
};

class Queue {
 public:
  virtual ~Queue() = default;
  virtual Result<std::optional<Unit>, LoopError> next() = 0;
  virtual Result<bool, LoopError> has_pending() = 0;
  virtual Result<CloseOutcome, LoopError> close(const Unit& unit, const Evidence& evidence) = 0;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  Result<std::unique_ptr<Session>, LoopError> run(const Unit& unit, std::uint64_t iteration) {
    return run_with_resume_context(unit, iteration, std::nullopt);
  }
  virtual Result<std::unique_ptr<Session>, LoopError> run_with_resume_context(
      const Unit& unit, std::uint64_t iteration, const std::optional<std::string>& resume_context) = 0;
  virtual std::optional<std::filesystem::path> transcript_cwd() = 0;
  virtual std::optional<std::filesystem::path> transcript_projects_dir() = 0;
};

/// At most one pending unit; `close` answers Closed.
class TargetQueue : public Queue {
 public:
  explicit TargetQueue(std::optional<Unit> unit) : unit_(std::move(unit)) {}
  Result<std::optional<Unit>, LoopError> next() override;
  Result<bool, LoopError> has_pending() override { return unit_.has_value(); }
  Result<CloseOutcome, LoopError> close(const Unit&, const Evidence&) override { return CloseOutcome{}; }

 private:
  std::optional<Unit> unit_;
};

using CancelProbe = std::function<std::optional<Cancelled>()>;

Result<LoopOutcome, LoopError> run_loop(Queue& queue, Dispatcher& dispatcher, const LoopBudget& budget,
                                        const Journal& journal, const CancelProbe& cancel,
                                        std::optional<std::uint64_t> max_dispatches_per_unit);

/// The resume context of the next attempt after a classified open call of `tool`.
std::string classified_resume_context(const std::string& tool);

}  // namespace jiv::loop_runtime
