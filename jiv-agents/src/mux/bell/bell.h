#pragma once
// The bell: the client's notification centre. Its button on the top row counts
// the ready open questions and marks announcements that arrived since the
// operator last looked; its panel on the right edge lists questions and
// announcements under four tabs. The rows are rebuilt from the kept payload and
// the question records on every draw, key and hit; nothing is cached.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mux/settings/theme.h"
#include "mux/view/bell_state.h"
#include "mux/wire/records.h"

namespace jiv::client::bell {

/// What the bell reads of one operator question.
struct Question {
  std::string id, title, state, created_at;
  bool settled = false, ready = false;
};
/// Open: its state is "open" and it is not settled.
bool is_open(const Question& q);

/// What the bell reads of the questions data.
struct Questions {
  std::optional<std::vector<Question>> merged;  ///< none while no questions are loaded
  bool fold_failed = false;                       ///< the last questions fold fetch failed
  bool index_loaded = false;
  std::optional<std::string> error;  ///< the last fold error text
  bool refreshing = false;           ///< a fold fetch runs while one is loaded
};

/// One line of the panel.
struct Row {
  enum class Kind : uint8_t { Header, Question, ClearAnswered, Announcement, Note } kind = Kind::Note;
  std::string text;  ///< the question's id for Question
  size_t count = 0;  ///< ClearAnswered
  bool operator==(const Row&) const = default;
};

// ---- the rows of announcements and questions

/// The announcement's `ts` in milliseconds since the epoch; none when absent or unparsable.
std::optional<int64_t> timestamp_of(const Json& a);
/// Whether the announcement still stands at `now_ms`: until the millisecond of a parsable `expires`.
bool standing(const Json& a, int64_t now_ms);
/// The de-duplication subject: the summary with every ASCII digit as "#".
std::string subject_of(const Json& a);
/// One entry per subject, at the first one's place, the newest by `ts` (earlier wins ties).
std::vector<const Json*> deduped(const std::vector<const Json*>& list);

/// The standing announcements of a payload, de-duplicated for each tab.
struct Split {
  std::vector<const Json*> all, announcements, system;
};
Split split_announcements(const std::optional<Json>& payload, int64_t now_ms);

/// The body text with its control characters as blanks, ready to wrap.
std::string wrap_body(std::string_view body);
/// Appends the heading, the wrapped body and the expiry of one announcement.
void push_announcement(std::vector<Row>& rows, const Json& a, uint16_t width);
/// The open questions, ready ones first, each part in list order.
std::vector<const Question*> question_rows(const std::vector<Question>& merged);
/// The All tab's entries: open questions and announcements, newest first (stable).
std::vector<Row> all_rows(const std::vector<Question>* merged, const std::vector<const Json*>& announcements,
                          uint16_t width);

/// The tab labels "{name} {count}" laid out from column `x0`, one blank apart:
/// (tab, first column, end column excluded).
struct TabSpan {
  Tab tab;
  uint16_t from, to;
  bool operator==(const TabSpan&) const = default;
};
std::vector<TabSpan> tab_spans(const std::array<std::string, 4>& counts, uint16_t x0);

// ---- the panel

/// A bell over the preferences file `prefs`, with its stored seen mark.
Bell make(std::filesystem::path prefs);

/// How long after a fetch started the next one is due.
inline constexpr std::chrono::seconds kFetchEvery{30};

/// The mail projection read the fetch task runs: the document, or an error text.
using GatherResult = std::variant<Json, std::string>;
/// Starts a fetch when one is due (the sideline shown with room, none in flight,
/// 30 s since the last start); the generation to fetch for, else none.
std::optional<uint64_t> maybe_kick(Bell& b, uint16_t panel_w, Instant now);
/// The fetch task's body: runs `gather` and posts (generation, result) once.
void fetch_task(uint64_t generation, const std::function<GatherResult()>& gather,
                const std::function<void(uint64_t, GatherResult)>& post);
/// Lands a fetch answer; one of another generation is dropped. Clamps the selection.
void apply(Bell& b, const Questions& q, uint64_t generation, GatherResult result, uint16_t cols, int64_t now_ms);

/// Keeps the selection within the current tab's rows (0 when there are none).
void clamp_selection(Bell& b, const Questions& q, uint16_t cols, int64_t now_ms);

/// Opens the panel: a fresh fetch is due at once and the announcements are seen. The new generation.
uint64_t open(Bell& b);
/// Closes the panel.
void close(Bell& b);
/// Saves the newest `ts` as the seen mark and clears the unseen mark.
void mark_seen(Bell& b);

/// The current tab's rows.
std::vector<Row> rows(const Bell& b, const Questions& q, uint16_t cols, int64_t now_ms);
/// The four tabs' counts as texts ("…" while unknown).
std::array<std::string, 4> tab_counts(const Bell& b, const Questions& q, int64_t now_ms);

/// What a key or a click asks of the client beyond the bell's own state.
struct Outcome {
  enum class Kind : uint8_t { None, OpenDetail } kind = Kind::None;
  std::string question;  ///< OpenDetail: the question's id
  bool operator==(const Outcome&) const = default;
};
/// The keys of one read while the panel is open, already folded (arrows as j and k).
Outcome keys(Bell& b, const Questions& q, std::string_view folded, uint16_t cols, int64_t now_ms);

/// The button's text: the bell, the ready open questions in superscript digits, "•" while unseen.
std::string button_label(const Bell& b, const Questions& q);
/// The button's columns on the top row (end excluded).
std::pair<uint16_t, uint16_t> button_range(const Bell& b, const Questions& q, uint16_t cols);
bool button_at(const Bell& b, const Questions& q, uint16_t cols, uint16_t row, uint16_t col);
void paint_button(const Bell& b, const Questions& q, proto::Frame& grid, const theme::Theme& t);

/// What a click means to the bell.
struct Hit {
  enum class Kind : uint8_t { Button, Tab, Row, Inert } kind = Kind::Inert;
  Tab tab = Tab::All;
  size_t row = 0;
};
/// A press at (row, col): none when it is not the bell's.
std::optional<Hit> hit(const Bell& b, const Questions& q, uint16_t rows, uint16_t cols, uint16_t row, uint16_t col,
                       int64_t now_ms);
Outcome apply_hit(Bell& b, const Questions& q, const Hit& h, uint16_t cols, int64_t now_ms);

/// The panel's width on a screen `cols` wide.
uint16_t panel_width(uint16_t cols);
/// Paints the open panel at the right edge of `grid`.
void draw(const Bell& b, const Questions& q, proto::Frame& grid, const theme::Theme& t, int64_t now_ms);

}  // namespace jiv::client::bell
