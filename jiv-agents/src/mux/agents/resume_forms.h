#pragma once
// Whether a registry row can be resumed into a pane here (and if not, why), the
// command line that resumes it, and the reverse fact read out of a running
// pane's argv: which harness session it is resuming. The preferred command line
// comes from `jiv-agents resume-argv`; the harness's declared resume form is the
// local fallback.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "mux/agents/child_run.h"
#include "mux/agents/spawn_journal.h"
#include "mux/records/records.h"
#include "mux/rows/forms.h"
#include "mux/rows/registry_rows.h"

namespace jiv::mux_agents::resume_argv {

using Argv = std::vector<std::string>;

/// The harness's declared interactive resume form, filled with the session id.
Result<Argv, std::string> resume_argv_for(std::string_view harness, std::string_view session);
/// The same with the form given.
Result<Argv, std::string> resume_argv_from_form(const std::optional<agents_view::AttachForm>& form,
                                                std::string_view harness, std::string_view session);

/// The harness session a pane's argv resumes, by the program's declared resume form.
std::optional<std::string> resume_target_from_argv(const Argv& argv);
/// The same against a given form lookup.
std::optional<std::string> resume_target_with(
    const Argv& argv, const std::function<std::optional<agents_view::AttachForm>(std::string_view)>& form_of);

/// True when the harness declares an interactive resume form.
bool resume_form(std::string_view harness);

/// The session a row resumes: its harness session id, else its Claude session uuid.
std::optional<std::string> row_session(const agents_view::RegistryAgent& row);

/// What the server knows of a row's panes when it judges the row.
struct PaneEvidence {
  std::size_t live_detached = 0;       ///< live detached panes of this server matching the row
  bool live_running_session = false;   ///< a live tab pane of the row's session whose shell is unmeasured or running
};

/// Why the row cannot be resumed here, or none when it can.
std::optional<proto::AgentNoPaneReason> row_resume_disposition(const agents_view::RegistryAgent& row,
                                                               const PaneEvidence& panes, bool has_resume_form);
/// The refusal the operator sees for a reason.
std::string_view disposition_text(proto::AgentNoPaneReason reason);

using spawn_journal::HeldWorker;
/// The row's resume identity; none without a harness or a session.
std::optional<HeldWorker> worker_facts(const agents_view::RegistryAgent& row);

/// `jiv-agents resume-argv --cwd D --json [--cd] -- HARNESS SESSION`: the
/// positional words after "--", so a session id can never be taken for a flag;
/// a harness or session beginning with "-" is refused outright.
Result<Argv, std::string> resume_argv_command(const std::string& agents_bin, std::string_view harness, std::string_view session,
                         std::string_view cwd, bool cd);

/// A resume command line and whether it is the local fallback.
struct ResumeAnswer {
  Argv argv;
  bool fallback = false;
  bool operator==(const ResumeAnswer&) const = default;
};

/// What a `resume-argv` run (none: it did not start or timed out, `started`
/// telling which) answers, falling back to the declared form as the rules say.
Result<ResumeAnswer, std::string> read_resume_reply(const std::optional<dispatch_launch::CapturedRun>& run,
                                                    bool started, std::string_view harness,
                                                    const Result<Argv, std::string>& fallback);

}  // namespace jiv::mux_agents::resume_argv
