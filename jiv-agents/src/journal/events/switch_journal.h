#pragma once
// The journal of test switches: a program installs it at start, and each test,
// benchmark or guard switch the process honours is journaled once, where the
// agents home keeps its events, as the escape from a guard that it is.

namespace jiv::events {

/// Installs, for the whole process, the journal of the switches it uses.
void journal_switch_uses();

}  // namespace jiv::events
