#pragma once
// The agent mail composer's unsent text, one small file per agent name in the
// mux directory, so that a draft survives the composer closing under another
// overlay, a detach or a crash, and comes back when a composer for the same
// agent opens. No operation reports an error: a draft that cannot be kept is
// simply not kept.

#include <filesystem>
#include <string>
#include <string_view>

namespace jiv::client::composer_draft {

/// The longest draft read back, in characters.
inline constexpr size_t kMaxDraftChars = 400;

/// The name as a file name: letters, digits, "-" and "_" as they are, every
/// other byte as "%" and two upper-case hex digits.
std::string encode_name(std::string_view name);
/// The draft file of `name` under `mux_dir`/composer-drafts.
std::filesystem::path draft_path(const std::filesystem::path& mux_dir, std::string_view name);
std::filesystem::path draft_path(std::string_view name);

/// The first 400 characters of the draft; empty when missing, unreadable or not UTF-8.
std::string load(std::string_view name);
/// Writes the text as the draft, creating the folder first.
void save(std::string_view name, std::string_view text);
/// Removes the draft, if there is one.
void remove(std::string_view name);
/// The same under another mux directory.
std::string load(const std::filesystem::path& mux_dir, std::string_view name);
void save(const std::filesystem::path& mux_dir, std::string_view name, std::string_view text);
void remove(const std::filesystem::path& mux_dir, std::string_view name);

}  // namespace jiv::client::composer_draft
