#include "os/env/env.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "os/census/census.h"
#include "os/env/internal/process_state.h"
#include "os/env/variables.h"

namespace jiv::env {

namespace {

using internal::process_state;

void note_stray(std::string_view name) {
  auto& s = process_state();
  std::lock_guard lock(s.mu);
  if (std::find(s.stray.begin(), s.stray.end(), name) == s.stray.end()) s.stray.emplace_back(name);
}

// The reader of every name the table lists as a place, a setting or a session
// marker. A switch read here would be honoured in an agent's process, so it is
// as stray as an unlisted name.
const char* plain(const char* name) {
  const Variable* row = find(name);
  if (!row || row->setter == Setter::Operator) note_stray(name);
  return std::getenv(name);
}

const char* switch_value(const char* name) {
  const Variable* row = find(name);
  if (!row || row->setter != Setter::Operator) note_stray(name);
  return std::getenv(name);
}

// Set while the journal runs, so a switch its own writing reads is not journaled
// from inside the journal.
thread_local bool t_journaling = false;

void journal_switch(const char* name, std::string_view value, bool honoured) {
  const Variable* row = find(name);
  if (!row || t_journaling || (honoured && row->own_journal)) return;
  SwitchJournal journal = nullptr;
  {
    auto& s = process_state();
    std::lock_guard lock(s.mu);
    auto& seen = honoured ? s.journaled : s.refused;
    if (!s.journal || !seen.insert(row->name).second) return;
    journal = s.journal;
  }
  t_journaling = true;
  journal(*row, value, honoured);
  t_journaling = false;
}

// An ancestor's verdict, read from what the kernel keeps of it: its command line
// and the environment it was started with.
bool agent_ancestor(const census::ProcessRow& row) {
  if (auto harness = census::harness_of_command(row.command)) {
    if (*harness != "claude") return true;
    // The identity walks take "claude" anywhere in the first word; a program only
    // named after it (a test program of the Claude driver) is no harness here.
    std::string_view first = std::string_view(row.command).substr(0, row.command.find(' '));
    if (auto slash = first.rfind('/'); slash != std::string_view::npos) first.remove_prefix(slash + 1);
    std::string name(first.substr(0, 6));
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (name == "claude") return true;
  }
  auto self = census::environ_var(row.pid, "JIV_AGENT_SELF");
  return self && !self->empty();
}

}  // namespace

namespace internal {

ProcessState& process_state() {
  // Never destroyed, like the table: a thread still running at exit may read a
  // variable after static destructors have run.
  static ProcessState& s = *new ProcessState();
  return s;
}

bool lineage_from(std::uint32_t start) {
  for (const auto& row : census::ancestor_rows(start, kLineageRows))
    if (agent_ancestor(row)) return true;
  return false;
}

}  // namespace internal

std::optional<std::string> var(const char* name) {
  const char* v = plain(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> nonempty(const char* name) {
  auto v = var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool is_set(const char* name) { return plain(name) != nullptr; }

std::vector<std::string> colon_list(const char* name) {
  std::vector<std::string> out;
  auto v = var(name);
  if (!v) return out;
  std::string_view rest = *v;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    if (!part.empty()) out.emplace_back(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<std::string> configured(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool agent_process() { return nonempty("JIV_AGENT_SELF").has_value(); }

bool agent_lineage() {
  auto& s = process_state();
  // The ancestry of a process does not change while it runs (a forked child
  // only adds its parent), so one walk answers every switch it reads.
  std::call_once(s.lineage_once, [&] {
    s.lineage.store(internal::lineage_from(static_cast<std::uint32_t>(::getppid())), std::memory_order_release);
  });
  return s.lineage.load(std::memory_order_acquire);
}

std::optional<std::string> operator_switch(const char* name) {
  const char* v = switch_value(name);
  // The walk up the ancestry is paid only by a process that has a switch set.
  if (!v || agent_process()) return std::nullopt;
  if (agent_lineage()) {
    journal_switch(name, v, false);
    return std::nullopt;
  }
  journal_switch(name, v, true);
  return std::string(v);
}

std::optional<std::string> ignored_switch(const char* name) {
  const char* v = switch_value(name);
  if (!v || (!agent_process() && !agent_lineage())) return std::nullopt;
  return std::string(v);
}

void set_switch_journal(SwitchJournal journal) {
  auto& s = process_state();
  std::lock_guard lock(s.mu);
  s.journal = journal;
  s.journaled.clear();
  s.refused.clear();
}

std::vector<std::string> take_stray_reads() {
  auto& s = process_state();
  std::lock_guard lock(s.mu);
  return std::exchange(s.stray, {});
}

}  // namespace jiv::env
