#pragma once
// The operator's view preferences, `mux-view.json`: one JSON object shared by
// every client that resolves the same path. Each member is read with its own
// fallback, and each change is stored at once by a locked read-modify-write that
// replaces only the members it names, so clients changing different members keep
// each other's changes.
//
// A file that exists but cannot be read or parsed is never rewritten: a write
// after such a read would keep only the members written since and wipe the
// rest, so the write is skipped and the caller told.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace jiv::view_store {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

enum class Density { Slim, Regular, Extended };
enum class AgentSortColumn { Status, Agent, LastMessage, Pr, Age, Created, Modified, Manual };
enum class SidelineView { Agents, Messages, Backlog, Org };
enum class AgentGroup { Workspace, Team, Cwd, Status };
enum class SectionView { Expanded, LiveOnly, Collapsed };
enum class OrgMode { Tree, Table, Graph };
enum class OrgSessions { Current, Former, All };

std::string_view spelling(Density v);
std::string_view spelling(AgentSortColumn v);
std::string_view spelling(SidelineView v);
std::string_view spelling(AgentGroup v);
std::string_view spelling(SectionView v);

struct AgentSort {
  AgentSortColumn column = AgentSortColumn::Status;
  bool descending = false;
  bool operator==(const AgentSort&) const = default;
};

/// Which section of the sideline: a workspace (by key), the agents of no
/// workspace, or a group of the current grouping.
struct SectionKey {
  enum class Kind { Squad, Elsewhere, Group } kind = Kind::Elsewhere;
  std::string text;
  auto operator<=>(const SectionKey&) const = default;
  bool operator==(const SectionKey&) const = default;
  /// "squad:TEXT", "elsewhere", "group:TEXT"; none for any other form.
  static std::optional<SectionKey> from_wire(std::string_view s);
  std::string wire() const;
};
using SectionMap = std::map<SectionKey, SectionView>;

/// The members in the order the writer emits them.
enum class Member {
  density, sort, width, confirm_lifecycle, feed_width, feed_order, open_target, experimental_backlog_view,
  board_layout, board_query, sideline_view, board_full, org_mode, org_sessions, messages_read_marks, bell_seen_at,
  agent_group, card_head, manual_order, pinned,
};
inline constexpr size_t kMembers = 20;
std::string_view member_key(Member m);

/// How the last read went: the file was parsed, was absent (legacy copy
/// included), or exists and could not be used.
enum class ReadState { Clean, Missing, Unreadable };

/// The whole file as read: raw member values, kept even when not valid.
struct StoreFile {
  uint32_t version = 0;
  Json sections = Json::object();
  std::array<std::optional<Json>, kMembers> members;
  ReadState state = ReadState::Missing;
  const std::optional<Json>& at(Member m) const { return members[static_cast<size_t>(m)]; }
};

/// `mux-view.json` in JIV_AGENTS_HOME when set, else the mux state file place.
fs::path view_path();

/// Reads `file`, or `legacy` when `file` does not exist; never fails.
StoreFile read_raw(const fs::path& file, const std::optional<fs::path>& legacy = std::nullopt);

// Member readers: the typed value or the member's fallback.
SectionMap load(const StoreFile& f);
Density density(const StoreFile& f);
AgentSort sort(const StoreFile& f);
std::optional<uint16_t> width(const StoreFile& f);
std::optional<uint16_t> feed_width(const StoreFile& f);
bool confirm_lifecycle(const StoreFile& f);
bool experimental_backlog_view(const StoreFile& f);
bool board_full(const StoreFile& f);
bool card_head(const StoreFile& f);
SidelineView sideline_view(const StoreFile& f);
AgentGroup agent_group(const StoreFile& f);
std::optional<std::string> feed_order(const StoreFile& f);
std::optional<std::string> open_target(const StoreFile& f);
std::optional<std::string> bell_seen_at(const StoreFile& f);
std::vector<std::string> manual_order(const StoreFile& f);
std::vector<std::string> pinned(const StoreFile& f);
std::map<std::string, std::string> messages_read_marks(const StoreFile& f);

struct BoardLayout {
  std::vector<std::string> columns{"In Progress", "Now", "Next", "Later", "Triage", "Done"};
  uint16_t focus_pct = 50;
  bool operator==(const BoardLayout&) const = default;
};
struct BoardQueryPrefs {
  std::optional<std::string> lanes, view, q, sel;
  std::map<std::string, std::vector<std::string>> sets;
  bool operator==(const BoardQueryPrefs&) const = default;
};
BoardLayout board_layout(const StoreFile& f);
std::optional<BoardQueryPrefs> board_query(const StoreFile& f);
/// The saved board query of `file`, if one is stored and readable.
std::optional<BoardQueryPrefs> load_board_query(const fs::path& file);
/// The board layout of `file`, or the six default columns at 50 per cent.
BoardLayout load_board_layout(const fs::path& file);
OrgMode org_mode(const StoreFile& f);
OrgSessions org_sessions(const StoreFile& f);
/// The org board's saved mode and sessions filter (Tree and Current when unset or unreadable).
std::pair<OrgMode, OrgSessions> load_org_prefs(const fs::path& file);

/// The file's text as the writer emits it.
std::string serialise(const StoreFile& f);

/// How a write went.
enum class Saved { Stored, Dropped, Unreadable };

/// Stores the given members (each a JSON value) by the locked read-modify-write.
Saved save_members(const fs::path& file, const std::vector<std::pair<Member, Json>>& values);

Saved save_width(const fs::path& file, uint16_t w);
Saved save_feed_width(const fs::path& file, uint16_t w);
Saved save_prefs(const fs::path& file, Density d, AgentSort s);
Saved save_preset(const fs::path& file, Density d, AgentSort s, uint16_t w);
Saved save_agent_group(const fs::path& file, AgentGroup g);
Saved save_card_head(const fs::path& file, bool on);
Saved save_manual_order(const fs::path& file, const std::vector<std::string>& names);
Saved save_pinned(const fs::path& file, const std::vector<std::string>& names);
Saved save_sideline_view(const fs::path& file, SidelineView v);
Saved save_confirm_lifecycle(const fs::path& file, bool on);
Saved save_board_full(const fs::path& file, bool on);
/// Stores the board layout under "board_layout": its columns and focus width.
Saved save_board_layout(const fs::path& file, const BoardLayout& l);
Saved save_experimental_backlog_view(const fs::path& file, bool on);
/// Stores the org board's mode and sessions filter.
Saved save_org_prefs(const fs::path& file, OrgMode mode, OrgSessions who);
/// Stores the board query under "board_query": lanes, view, q, sets, sel (absent ones left out).
Saved save_board_query(const fs::path& file, const BoardQueryPrefs& p);
/// The section map's entries over the file's `sections`; an empty map writes nothing.
Saved save(const fs::path& file, const SectionMap& map);

}  // namespace jiv::view_store
