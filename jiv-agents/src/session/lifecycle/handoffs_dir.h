#pragma once
// Where a project's hand-off notes live: an explicit directory, HANDOFFS_DIR, a
// configured template, the notes vault, else the state directory. The writer
// and the readers of earlier notes resolve it the same way.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::finalize {

/// The hand-off directory. Never fails: every unreadable source is passed over.
std::filesystem::path resolve_handoffs_dir(const std::optional<std::filesystem::path>& explicit_dir,
                                           const std::optional<std::filesystem::path>& settings,
                                           const std::filesystem::path& cwd,
                                           const std::optional<std::filesystem::path>& home);

/// The same directory for a reader of earlier notes, or none when the default
/// place is taken and its handoffs directory is missing or empty (the project
/// name, which costs a git read, is then not looked up).
std::optional<std::filesystem::path> existing_handoffs_dir(const std::optional<std::filesystem::path>& explicit_dir,
                                                           const std::optional<std::filesystem::path>& settings,
                                                           const std::filesystem::path& cwd,
                                                           const std::optional<std::filesystem::path>& home);

/// The first `paths.{key}` setting of the configuration files the hand-off
/// directory is looked up in (JIV_CONFIG, the settings file, the checkout's and
/// the home's `.jiv/config.toml`) that expands; none when no setting does.
std::optional<std::filesystem::path> configured_notes_dir(std::string_view key,
                                                          const std::optional<std::filesystem::path>& settings,
                                                          const std::filesystem::path& cwd,
                                                          const std::optional<std::filesystem::path>& home);

/// A `handoffs_dir` setting: "~" and a leading "~/" against the home, every
/// "{project}" replaced; none when it needs the unknown home or another
/// placeholder is left.
std::optional<std::string> expand_handoffs_template(std::string_view tmpl,
                                                    const std::optional<std::filesystem::path>& home,
                                                    std::string_view project);

/// The file name of a session's dated note: "{YYYY-MM-DD of `at`, UTC}-{id}{suffix}",
/// the id cut to its first 16 characters and reduced to file-name characters, so
/// that no session id can name a place outside the notes' directory.
std::string dated_note_name(std::chrono::system_clock::time_point at, std::string_view session_id,
                            std::string_view suffix);

}  // namespace jiv::finalize
