#pragma once
// The question page's keys and the actions they stage. Keys never run a child:
// submitting or archiving leaves one pending action on the desk, and the loop's
// `kick_action` starts its door in the background on the next pass. One action
// at a time: while one is in flight, a key that would stage another does nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mux/questions/desk.h"

namespace jiv::client::questions {

/// What Enter on the page means: send an answer, refuse with a text, or ask for words.
struct Send {
  std::string id;
  Answer answer;
  bool operator==(const Send&) const = default;
};
struct Refuse {
  std::string text;
  bool operator==(const Refuse&) const = default;
};
struct AskWords {
  bool operator==(const AskWords&) const = default;
};
using SubmitOutcome = std::variant<Send, Refuse, AskWords>;

/// The outcome of submitting the page; reads it and changes nothing.
SubmitOutcome submit(const Detail& d);
/// Moves the choice one step (+1 or -1) along the option numbers and 0, wrapping.
void select_neighbor(Detail& d, int step);

/// Applies a batch of key bytes to the open page of `d` for a screen `cols` wide at `now_secs`.
void detail_keys(Desk& d, std::uint16_t cols, std::string_view bytes, std::uint64_t now_secs);
/// The same with the view's columns and the clock.
void detail_keys(View& v, Desk& d, std::string_view bytes);

/// The bell's clear request: taken only while no action is in flight.
void request_clear(Desk& d);

/// Starts at most one staged action's task: the answer, else the archive, else the clear.
void kick_action(Desk& d, const Senders& senders);

/// The three doors, run to their result (the tasks `kick_action` starts).
ActionResult answer_task(const std::string& agents, const std::string& id, const Answer& answer);
ActionResult archive_task(const std::string& agents, const std::vector<std::string>& ids);
ActionResult clear_task(const std::string& agents);
/// The results the doors' outcomes make (the count read from the door's output).
ActionResult archive_result(const needs_overlay::DoorResult& door);
ActionResult clear_result(const needs_overlay::DoorResult& door);

}  // namespace jiv::client::questions
