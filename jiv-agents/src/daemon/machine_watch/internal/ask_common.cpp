/*
 * Small helpers that read the clock, trim text and run a question through intake with its index
 * and journal paths filled in.
 */
#include "daemon/machine_watch/internal/ask_common.h"

#include <chrono>

#include "home/paths/paths.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::machine_load::ask::internal {

std::uint64_t epoch_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge time, so it becomes 0 first.
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string_view trim_blank(std::string_view s) {
  const auto ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> file_question(question_intake::IntakeRequest request, const paths::AgentsHome& home,
                                         const std::filesystem::path& cwd) {
  request.index_path = provider_cap::questions_path(home.path());
  request.journal_path = paths::space_dir(cwd) / "events.jsonl";
  auto answer = question_intake::run_intake(request, home.path());
  // The open question's id is used only when intake gave no new one; with neither, the result is
  // empty.
  return answer.qid ? answer.qid : answer.open_id;
}

}  // namespace jiv::machine_load::ask::internal
