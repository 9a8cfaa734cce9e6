#pragma once
// Event rules: declarative checks the stop hook applies to a session's
// behaviour. Each fire refuses the stop with the rule's sentences or asks for an
// operator notice, and is journaled as a decision span, which is also the ledger
// that keeps a rule from firing twice for one thing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "journal/event_store/coverage.h"

namespace jiv::event_rules {

/// One rule of the table.
struct Row {
  std::string id, event;
  std::vector<std::string> when;  ///< predicates as written, "not:" included
  std::string action, what, why, instead;
  bool default_on = true;
};

/// Parses a rule table document.
Result<std::vector<Row>, std::string> parse_table_text(std::string_view text);

/// Parses the embedded table.
Result<std::vector<Row>, std::string> parse_table();

/// The process-wide table, parsed once; a broken embedded table stops the process.
const std::vector<Row>& table();

/// The facts about the stopping session.
struct Ctx {
  std::string handle;
  std::string last_assistant_message;
  std::string trace_key;
  std::filesystem::path journal;
  std::filesystem::path agents_home;
  int64_t since_ms = 0;
};

/// One predicate, "not:" honoured; `event` is the journal event or none for a stop rule.
bool predicate(const Ctx& ctx, std::string_view name, const nlohmann::ordered_json* event);

/// True when every predicate of `when` holds for the event (or the stop when
/// `event` is none); the cheaper predicates are asked first.
bool all_hold(const Ctx& ctx, const std::vector<std::string>& when, const nlohmann::ordered_json* event);

/// True when the event's asker or trace actor is the session with `handle`.
bool actor_is_session(std::string_view handle, const nlohmann::ordered_json& event);

/// The operator asks in a text: question lines, "nothing needs you"-style lines left out.
std::vector<std::string> asks_in(std::string_view text);

/// One fire.
struct Fire {
  std::string rule;
  std::string message;
  struct Notice {
    std::string title, body;
    std::optional<std::string> pointer;
  };
  std::optional<Notice> notice;
  std::string action;  ///< "block", "nudge" or "notify"
};

/// The project journal the rules read and write: the one the hooks and question
/// intake write for `hook_dir`.
std::filesystem::path project_journal(const std::filesystem::path& hook_dir);

/// The fires for a stop payload, with the project journal and the agents home.
/// A caller that journals into the project journal after the rules says so
/// (`then`), and their reads open the journal's store as the writer it needs.
std::vector<Fire> eval_stop(const std::filesystem::path& hook_dir, std::string_view payload_text,
                            event_store::ThenWrite then = event_store::ThenWrite::no);

/// The same with the journal and home given.
std::vector<Fire> eval_stop_in(const std::filesystem::path& hook_dir, const std::filesystem::path& journal,
                               const std::filesystem::path& agents_home, std::string_view payload_text,
                               event_store::ThenWrite then = event_store::ThenWrite::no);

/// The first `timestamp` string in an object, searched depth first (not in arrays).
std::optional<std::string> find_timestamp(const nlohmann::ordered_json& value);

/// `<journal dir>/event-rules/<handle or anon>.cursor`.
std::filesystem::path cursor_path(const std::filesystem::path& journal, std::string_view handle);

/// The (rule, matched event, span kind) of every fire span in the journal.
std::vector<std::tuple<std::string, std::string, std::string>> ledger_rows(const std::filesystem::path& journal);

/// Runs the operator notice: `jiv inbox notify [--pointer P] <title> <body>` in the background.
void notify_operator(const Fire::Notice& notice);

/// The `rules` hook verb; returns the exit status.
int run_hook(const std::vector<std::string>& args);

}  // namespace jiv::event_rules
