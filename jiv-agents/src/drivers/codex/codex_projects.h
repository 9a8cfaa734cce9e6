#pragma once
// Codex app-server projects: finding, widening or creating the project whose
// roots hold a repository, over one connection.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::codex_inject {

/// One project as the listing gives it.
struct ProjectSummary {
  std::string id;
  std::string name;
  std::vector<std::string> roots;
  bool operator==(const ProjectSummary&) const = default;
};

/// One listing page: its projects and the cursor of the next page.
struct ProjectPage {
  std::vector<ProjectSummary> projects;
  std::optional<std::string> next_cursor;
};

std::string project_list_request_json(uint64_t id, int64_t limit, const std::optional<std::string>& cursor);
std::string project_read_request_json(uint64_t id, std::string_view project_id);
std::string project_create_request_json(uint64_t id, std::string_view name, std::string_view root,
                                        std::string_view key);
std::string project_update_roots_request_json(uint64_t id, std::string_view project_id,
                                              const std::vector<std::string>& roots);
/// "jiv:" and the root path (invalid UTF-8 replaced).
std::string project_idempotency_key(const std::filesystem::path& root);
/// The page, or "rpc-error".
Result<ProjectPage, std::string> parse_project_page(std::string_view reply);
/// The "path" strings of "/result/project/roots", or nothing.
std::optional<std::vector<std::string>> parse_project_roots(std::string_view reply);
/// "/result/project/id" when it is a non-empty string.
std::optional<std::string> parse_created_project_id(std::string_view reply);

/// The id of the project holding `root` (found by root, else the project of the
/// root's name widened with it, else a new one); nothing on any failure.
/// Blocks; the caller bounds it.
std::optional<std::string> ensure_project_for_root(const std::filesystem::path& root);
/// The same on a given control socket.
std::optional<std::string> ensure_project_for_root_on(const std::filesystem::path& socket,
                                                      const std::filesystem::path& root);

}  // namespace jiv::codex_inject
