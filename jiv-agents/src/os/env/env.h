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

/// A test, benchmark or guard switch: its value when set outside an agent's
/// process, journaled the first time the process uses it; nothing in an agent's
/// process, whatever the agent set.
std::optional<std::string> operator_switch(const char* name);

/// The value an agent's process gave a switch that `operator_switch` ignores, for
/// a note that names what was ignored; nothing outside an agent's process.
std::optional<std::string> ignored_switch(const char* name);

/// Records the use of a switch. Programs install one that journals; without one a
/// use is not recorded.
using SwitchJournal = void (*)(const Variable& row, std::string_view value);

/// Installs the journal of switch uses for the whole process.
void set_switch_journal(SwitchJournal journal);

/// The names read since the last call that the table does not allow to be read
/// that way (unlisted, or a switch read as a plain setting); clears the record.
/// The test runner fails a test that leaves any.
std::vector<std::string> take_stray_reads();

}  // namespace jiv::env
