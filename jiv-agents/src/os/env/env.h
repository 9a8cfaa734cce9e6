#pragma once
// The one reader of the process environment. Every read goes through here, every
// name read is listed in `variables.h` with who may set it, and every call reads
// the environment afresh (tests and the programs change it while running).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::env {

struct Variable;

/// The variable's value when it is set (even empty).
std::optional<std::string> var(const char* name);

/// The variable's value when it is set and not empty.
std::optional<std::string> nonempty(const char* name);

/// True when the variable is set, even to the empty text.
bool is_set(const char* name);

/// The variable's value split at ":", empty parts dropped; empty when unset.
std::vector<std::string> colon_list(const char* name);

/// A variable whose name the operator's own text supplies (a path template's
/// reference, a configured key variable), so no table can list it.
std::optional<std::string> configured(const char* name);

/// True in an agent's process: `JIV_AGENT_SELF` set and not empty. Only such a
/// process meets the spawn gate's load axes, and none may use a test switch.
bool agent_process();

/// True when an ancestor of the process is an agent's: one started with
/// `JIV_AGENT_SELF` set and not empty (the launch's own stamp, which a child
/// cannot take back from its parent), or one running a harness. An agent can
/// unset its own marker, never its ancestry. Read once per process.
bool agent_lineage();

/// A test, benchmark or guard switch: its value when set outside an agent's
/// process and its lineage, journaled the first time the process uses it;
/// nothing in an agent's process or its descendants, whatever they set (a
/// refusal for want of a marker is journaled once).
std::optional<std::string> operator_switch(const char* name);

/// The value an agent's process (or its lineage) gave a switch that
/// `operator_switch` ignores, for a note that names what was ignored; nothing
/// where the switch is honoured.
std::optional<std::string> ignored_switch(const char* name);

/// Records a switch: a use (`honoured`), or a refusal in a process that unset its
/// agent marker but descends from an agent. Programs install one that journals;
/// without one nothing is recorded.
using SwitchJournal = void (*)(const Variable& row, std::string_view value, bool honoured);

/// Installs the journal of switch uses for the whole process.
void set_switch_journal(SwitchJournal journal);

/// The names read since the last call that the table does not allow to be read
/// that way (unlisted, or a switch read as a plain setting); clears the record.
/// The test runner fails a test that leaves any.
std::vector<std::string> take_stray_reads();

}  // namespace jiv::env
