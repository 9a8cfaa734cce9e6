#pragma once
// The `codex-assign-project` verb: the Codex project of a working directory's
// repository made sure of, and a thread filed under it when one is named.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace jiv::codex_inject {

/// How long resolving the project may take.
inline constexpr std::chrono::seconds kProjectBudget{3};
/// How long the metadata update's reply may take once the request is sent.
inline constexpr std::chrono::seconds kAssignReplyWait = kProjectBudget + std::chrono::seconds(3);

/// {"id":id,"method":"thread/metadata/update","params":{"threadId":…,"projectId":…}}
std::string thread_metadata_update_request_json(uint64_t id, std::string_view thread_id, std::string_view project_id);

/// True when the app-server on `socket` accepted the thread's new project (a
/// reply without an "error" member); false on every failure.
bool assign_thread_to_project_on(const std::filesystem::path& socket, const std::string& thread_id,
                                 const std::string& project_id);
/// The same on the shared app-server's control socket.
bool assign_thread_to_project(const std::string& thread_id, const std::string& project_id);

/// The verb: the words after `codex-assign-project`; prints one JSON line, returns 0, 1 or 2.
int run_codex_assign_project(std::span<const std::string> args);
/// The same, writing to the given streams.
int run_codex_assign_project_to(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace jiv::codex_inject
