#include "drivers/codex/codex_assign_project.h"

#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "drivers/codex/codex_inject.h"
#include "drivers/codex/codex_projects.h"
#include "drivers/codex/internal/app_server_wait.h"
#include "harness/provider/codex_roots.h"

namespace jiv::codex_inject {

namespace fs = std::filesystem;

std::string thread_metadata_update_request_json(uint64_t id, std::string_view thread_id, std::string_view project_id) {
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  params["projectId"] = std::string(project_id);
  return rpc_request_json(id, "thread/metadata/update", params);
}

bool assign_thread_to_project_on(const fs::path& socket, const std::string& thread_id, const std::string& project_id) {
  auto conn = connect_app_server(socket);
  if (!conn) return false;
  if (!conn->send_text(thread_metadata_update_request_json(2, thread_id, project_id))) return false;
  // Bounded, so an app-server that takes the update and never answers cannot hold the verb.
  auto reply = internal::wait_for_id(*conn, Json(2), std::chrono::steady_clock::now() + kAssignReplyWait);
  auto* text = std::get_if<std::string>(&reply);
  if (!text) return false;
  auto doc = Json::parse(*text, nullptr, false);
  return doc.is_object() && !doc.contains("error");
}

bool assign_thread_to_project(const std::string& thread_id, const std::string& project_id) {
  return assign_thread_to_project_on(codex_app_server_socket_path(), thread_id, project_id);
}

namespace {

// The project of the repository holding `cwd`, resolved within the budget; a
// resolution still running past it is left to end on its own.
std::optional<std::string> project_for_cwd(const fs::path& cwd) {
  auto common = provider::git_common_dir(cwd);
  if (!common) return std::nullopt;
  const fs::path git(*common);
  if (!git.has_parent_path() || git.parent_path() == git) return std::nullopt;
  auto slot = std::make_shared<std::promise<std::optional<std::string>>>();
  auto found = slot->get_future();
  std::thread([slot, root = git.parent_path()] { slot->set_value(ensure_project_for_root(root)); }).detach();
  if (found.wait_for(kProjectBudget) != std::future_status::ready) return std::nullopt;
  return found.get();
}

}  // namespace

int run_codex_assign_project_to(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> cwd, thread_id;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    std::optional<std::string>* slot = w == "--cwd" ? &cwd : w == "--thread-id" ? &thread_id : nullptr;
    if (!slot) {
      err << "codex-assign-project: unknown flag: " << w << "\n";
      return 2;
    }
    if (i + 1 < args.size()) {
      *slot = args[++i];
    } else {
      slot->reset();
    }
  }
  if (!cwd) {
    err << "codex-assign-project: --cwd is required\n";
    return 2;
  }
  auto project = project_for_cwd(*cwd);
  Json answer = Json::object();
  if (!project) {
    answer["available"] = false;
    answer["reason"] = "project-unresolved";
    out << json_text::compact_dumps(answer) << "\n" << std::flush;
    return 1;
  }
  answer["available"] = true;
  answer["projectId"] = *project;
  answer["assigned"] = thread_id ? assign_thread_to_project(*thread_id, *project) : false;
  out << json_text::compact_dumps(answer) << "\n" << std::flush;
  return 0;
}

int run_codex_assign_project(std::span<const std::string> args) {
  return run_codex_assign_project_to(args, std::cout, std::cerr);
}

}  // namespace jiv::codex_inject
