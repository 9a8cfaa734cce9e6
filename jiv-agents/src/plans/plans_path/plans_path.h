#pragma once
// Path templates: "$NAME" and "${NAME}" environment references, then the
// {project} and {vault} placeholders ("{{" and "}}" for literal braces), then
// "~" expansion, joined to a root when relative and loosely resolved.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.h"

namespace jiv::plans_path {

/// A template that cannot be resolved.
struct TemplateError {
  std::string text;

  std::string message() const { return text; }
};

/// A leading "~" or "~/" replaced by HOME; anything else (and anything without HOME) unchanged.
std::filesystem::path expanduser(const std::filesystem::path& p);

/// The notes vault for {vault}: `obsidian.vault` when `obsidian.enabled` is true, both
/// read from the home configuration alone (never from the repository under `root`).
Result<std::string, TemplateError> vault_root(const std::optional<std::filesystem::path>& root);

/// The project name for {project}: `project.id`, else the git remote's last part, else the root's name.
Result<std::string, TemplateError> project_name(const std::optional<std::filesystem::path>& root);

/// The resolved path of a template, or "path template in \"...\": why".
Result<std::filesystem::path, TemplateError> resolve_template(const std::string& tmpl,
                                                              const std::optional<std::filesystem::path>& root);

/// The project's plans content directory for a working directory: none until
/// the plans directory settings are read (no evaluation directory resolves).
std::optional<std::filesystem::path> plans_content_dir(const std::filesystem::path& cwd);

}  // namespace jiv::plans_path
