/*
 * Turns key bytes on the open question page into edits of the page or one staged action, and later
 * runs that action as a `needs` command. Each byte goes to the input box while it is open, else to
 * the page keys, where Enter asks `submit` what to send. Staging fills a pending slot and sets
 * `in_flight`; `kick_action` empties the slot and spawns the task, whose result goes back through
 * the sender. Nothing here clears `in_flight`, so it stays set after the kick and new actions are
 * dropped until the result is applied elsewhere.
 */
#include "mux/questions/actions.h"

#include <algorithm>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mux/questions/page.h"
#include "mux/view/view.h"

namespace jiv::client::questions {

namespace {

constexpr const char* kReadOnly = "this question is answered - read only";
constexpr const char* kNoOpen = "no open question to archive";

bool has_option(const QuestionItem& q, std::uint32_t n) {
  return std::any_of(q.options.begin(), q.options.end(), [&](const auto& o) { return o.n == n; });
}

// The id and answer are copies owned by the slot, so the page may close or change before the kick.
// While another action is in flight the call does nothing and leaves the status text alone.
void stage_answer(Desk& d, std::string id, Answer a) {
  if (d.action.in_flight) return;
  d.action.pending_answer.emplace(std::move(id), std::move(a));
  d.action.in_flight = true;
}

void stage_archive(Desk& d, std::vector<std::string> ids) {
  if (d.action.in_flight) return;
  d.action.pending_archive = std::move(ids);
  d.action.in_flight = true;
}

// The largest scroll offset, which depends on the width because the page wraps to it. An empty
// page gives 0 instead of wrapping the unsigned subtraction.
std::size_t last_line(const Detail& p, std::uint16_t cols, std::uint64_t now) {
  const auto n = page_lines(p, page_width(cols), now).size();
  return n > 0 ? n - 1 : 0;
}

// Keys while the input box is open; true when the box stays open.
void input_key(Desk& d, unsigned char b) {
  Detail& p = *d.detail;
  std::string& in = *p.input;
  switch (b) {
    case 8:
    case 127:
      if (!in.empty()) in.pop_back();  // the box holds ASCII only, one byte per character
      return;
    case 21: in.clear(); return;
    case 27: p.input.reset(); return;
    case 10:
    case 13: {
      // Trimmed into its own string before the reset, because `in` refers to the text inside the
      // optional that is about to be emptied.
      const std::string text(text::trim(in));
      p.input.reset();
      if (text.empty()) {
        p.notes.reset();
        return;
      }
      // With options or on a pin the words are only kept as notes and a later Enter on the page
      // submits; a question without options has nothing else to pick, so its words are sent at
      // once.
      if (!p.item.options.empty() || p.item.kind == "pin") {
        p.notes = text;
        return;
      }
      stage_answer(d, p.item.id, Answer{Answer::Kind::Words, 0, text});
      return;
    }
    default:
      // Control bytes and every byte of a multi-byte UTF-8 character are dropped, which is what
      // lets backspace remove a single byte.
      if (b >= 32 && b <= 126) in.push_back(static_cast<char>(b));
  }
}

std::vector<std::string> open_ids(const Desk& d) {
  std::vector<std::string> ids;
  if (auto merged = questions_merged(d))
    for (const auto& q : *merged)
      if (q.state == "open") ids.push_back(q.id);
  return ids;
}

// One key with the box closed; false when the page closed and the batch ends.
bool page_key(Desk& d, unsigned char b, std::uint16_t cols, std::uint64_t now) {
  Detail& p = *d.detail;
  // Read and then cleared for every key, so only an X directly after an arming X finds it set;
  // "XjX" ends armed with nothing staged.
  const bool armed = p.archive_armed;
  p.archive_armed = false;
  const bool options = !p.item.options.empty();
  switch (b) {
    case 'a':
      if (p.item.state != "open") p.status = kReadOnly;
      else if (p.item.kind == "pin") p.status = "a pin has no delegate";
      else {
        p.delegate = true;
        // Delegating drops a picked option, and a digit key in turn withdraws the delegation.
        p.choice.reset();
      }
      return true;
    case 'j':
      if (options) select_neighbor(p, +1);
      else p.scroll = std::min(p.scroll + 1, last_line(p, cols, now));
      return true;
    case 'k':
      if (options) select_neighbor(p, -1);
      else p.scroll = p.scroll > 0 ? p.scroll - 1 : 0;
      return true;
    case 4: p.scroll = std::min(p.scroll + 12, last_line(p, cols, now)); return true;
    case 21: p.scroll = p.scroll > 12 ? p.scroll - 12 : 0; return true;
    case 10:
    case 13: {
      // A refusal becomes the status line, and a call for words opens an empty box whose own Enter
      // then sends them.
      const auto outcome = submit(p);
      if (const auto* s = std::get_if<Send>(&outcome)) stage_answer(d, s->id, s->answer);
      else if (const auto* r = std::get_if<Refuse>(&outcome)) p.status = r->text;
      else p.input = std::string();
      return true;
    }
    case 'n':
      // The notes move into the box and are not kept beside it, so Esc in the box loses them and
      // Enter stores the edited text.
      p.input = p.notes.value_or("");
      p.notes.reset();
      return true;
    case 'x':
      if (p.item.state == "open") stage_archive(d, {p.item.id});
      else p.status = kNoOpen;
      return true;
    case 'X': {
      // Gathered afresh from the whole desk on each press, so the second X archives what is open
      // at that moment, not only the question on the page.
      auto ids = open_ids(d);
      if (ids.empty()) p.status = kNoOpen;
      else if (!armed) {
        p.archive_armed = true;
        p.status = "press X again to archive " + std::to_string(ids.size()) + " open questions";
      } else {
        stage_archive(d, std::move(ids));
      }
      return true;
    }
    // `p` refers into the page destroyed here, so nothing may touch it afterwards; returning false
    // makes the caller drop the rest of the batch.
    case 27: d.detail.reset(); return false;
    default:
      if (b >= '1' && b <= '9') {
        const auto n = static_cast<std::uint32_t>(b - '0');
        if (has_option(p.item, n)) {
          p.choice = n;
          p.delegate = false;
        }
      } else if (b == '0' && options) {
        // 0 means none of the options, so it is a choice only where there are options to turn
        // down.
        p.choice = 0;
        p.delegate = false;
      }
      return true;
  }
}

// N of a door's report: a non-negative integer member, else 0 (also for output that is not JSON).
std::uint64_t archived_count(const std::string& out) {
  const auto doc = json_text::parse(out);
  if (!doc || !doc->is_object()) return 0;
  const auto it = doc->find("archived");
  if (it == doc->end()) return 0;
  // Tested before the signed form so that a large count is not narrowed through a signed 64-bit
  // value. A negative number such as -1 falls through to 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// Here the report lists the cleared entries and the count is the array's length; a plain number
// such as 4 counts as 0.
std::uint64_t cleared_count(const std::string& out) {
  const auto doc = json_text::parse(out);
  if (!doc || !doc->is_object()) return 0;
  const auto it = doc->find("cleared");
  return it != doc->end() && it->is_array() ? it->size() : 0;
}

}  // namespace

// The order of the checks decides: a pin is sent as done even when it has options, and a
// delegation wins over a picked option. An unset choice is refused, while a choice of 0 is an
// answer.
SubmitOutcome submit(const Detail& d) {
  const auto& q = d.item;
  if (q.state != "open" || q.settled) return Refuse{kReadOnly};
  if (q.kind == "pin") return Send{q.id, {Answer::Kind::Done, 0, {}}};
  if (d.delegate) return Send{q.id, {Answer::Kind::Delegate, 0, {}}};
  if (q.options.empty()) return AskWords{};
  if (!d.choice) return Refuse{"pick an option: 1-9, or 0 for none of these"};
  const bool notes = d.notes && !d.notes->empty();
  // Notes turn an option into words: option 2 "two" with notes "check logs" is sent as "2. two -
  // notes: check logs". If two options share a number, the first one's text is used.
  if (*d.choice != 0) {
    const std::uint32_t n = *d.choice;
    if (!notes) return Send{q.id, {Answer::Kind::Option, n, {}}};
    std::string text;
    for (const auto& o : q.options)
      if (o.n == n) {
        text = o.text;
        break;
      }
    return Send{q.id, {Answer::Kind::Words, 0, std::to_string(n) + ". " + text + " - notes: " + *d.notes}};
  }
  return Send{q.id, {Answer::Kind::Words, 0, notes ? "none of these - " + *d.notes : std::string("none of these")}};
}

// Options 3, 1, 2, 2 give the cycle 1, 2, 3, 0. With no choice, or one outside the cycle, +1 lands
// on the first option and -1 on 0.
void select_neighbor(Detail& d, int step) {
  std::vector<std::uint32_t> cycle;
  for (const auto& o : d.item.options) cycle.push_back(o.n);
  std::sort(cycle.begin(), cycle.end());
  cycle.erase(std::unique(cycle.begin(), cycle.end()), cycle.end());
  cycle.push_back(0);
  long pos = step > 0 ? -1 : 0;
  if (d.choice) {
    const auto it = std::find(cycle.begin(), cycle.end(), *d.choice);
    if (it != cycle.end()) pos = it - cycle.begin();
  }
  const long len = static_cast<long>(cycle.size());
  // The remainder of a negative number is negative in C++, hence the added length: from position 0
  // with step -1 and length 4, -1 becomes 3.
  d.choice = cycle[static_cast<std::size_t>(((pos + step) % len + len) % len)];
}

void detail_keys(Desk& d, std::uint16_t cols, std::string_view bytes, std::uint64_t now_secs) {
  for (const char c : bytes) {
    // Checked for each byte, as is the box below, because one key can close the page or open the
    // box for the bytes that follow it.
    if (!d.detail) return;
    const auto b = static_cast<unsigned char>(c);
    if (d.detail->input) input_key(d, b);
    else if (!page_key(d, b, cols, now_secs)) return;
  }
}

void detail_keys(View& v, Desk& d, std::string_view bytes) {
  detail_keys(d, v.cols(), bytes, time_text::unix_secs_or_zero(time_text::now()));
}

void request_clear(Desk& d) {
  if (d.action.in_flight) return;
  d.action.clear_request = true;
  d.action.in_flight = true;
}

// Waits for the command and returns its outcome, so it belongs in a spawned task and not in the
// key path.
ActionResult answer_task(const std::string& agents, const std::string& id, const Answer& answer) {
  std::vector<std::string> args{"needs", "--answer", id};
  for (auto& a : answer.args()) args.push_back(std::move(a));
  args.insert(args.end(), {"--sink", "mux"});
  const auto door = needs_overlay::run_door(agents, args);
  if (door.ok) return {true, "recorded, delivering"};
  return {false, door.message};
}

ActionResult archive_result(const needs_overlay::DoorResult& door) {
  const std::uint64_t n = archived_count(door.out);
  if (door.ok) return {true, "archived " + std::to_string(n)};
  // The verb prints its report even when it fails part-way: what was archived is said.
  if (n != 0) return {true, "archived " + std::to_string(n) + "; " + door.message};
  return {false, door.message};
}

// All ids go into one run, each behind its own `--archive`.
ActionResult archive_task(const std::string& agents, const std::vector<std::string>& ids) {
  std::vector<std::string> args{"needs"};
  for (const auto& id : ids) args.insert(args.end(), {"--archive", id});
  args.insert(args.end(), {"--sink", "mux"});
  return archive_result(needs_overlay::run_door(agents, args));
}

ActionResult clear_result(const needs_overlay::DoorResult& door) {
  const std::uint64_t n = cleared_count(door.out);
  if (door.ok) return {true, "cleared " + std::to_string(n) + " settled questions"};
  if (n != 0) return {true, "cleared " + std::to_string(n) + " settled questions; " + door.message};
  return {false, door.message};
}

ActionResult clear_task(const std::string& agents) {
  return clear_result(needs_overlay::run_door(agents, {"needs", "--clear-settled"}));
}

void kick_action(Desk& d, const Senders& senders) {
  auto& a = d.action;
  if (a.pending_answer) {
    // Moved out and reset before spawning, so the next pass cannot start the same action twice.
    // The task owns copies of all it needs and never touches the desk.
    auto [id, answer] = std::move(*a.pending_answer);
    a.pending_answer.reset();
    d.spawn([send = senders.action, id = std::move(id), answer = std::move(answer)] {
      send(answer_task(needs_overlay::Programs::found().agents, id, answer));
    });
  } else if (a.pending_archive) {
    auto ids = std::move(*a.pending_archive);
    a.pending_archive.reset();
    d.spawn([send = senders.action, ids = std::move(ids)] {
      send(archive_task(needs_overlay::Programs::found().agents, ids));
    });
  } else if (a.clear_request) {
    a.clear_request = false;
    d.spawn([send = senders.action] { send(clear_task(needs_overlay::Programs::found().agents)); });
  }
}

}  // namespace jiv::client::questions
