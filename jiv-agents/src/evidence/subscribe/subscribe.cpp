/*
 * Follows the event journal and prints one JSON line for each agent state change or exit.
 * run_subscribe parses the flags, caches the registry, places a cursor after the rows already
 * there and then polls without end; process_line classifies each new row, finds the agent's name,
 * applies the filters and renders the result. The Cursor and the Memory carry what must last
 * between rows: the last sequence number, the cached registry and each agent's last state. Rows
 * have to be handled in journal order, because old_state comes from an earlier row.
 */
#include "evidence/subscribe/subscribe.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "daemon/context/registry_access.h"
#include "registry/state/decode.h"

namespace jiv::subscribe {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kLookBackMs = 60'000;
constexpr auto kPollEvery = std::chrono::milliseconds(250);

// These are the types classify has branches for; one added here without a branch there would be
// fetched and then dropped.
const std::vector<std::string>& followed_types() {
  static const std::vector<std::string> types = {"inside_leg_report", "inside_leg_buffer_flushed",
                                                 "inside_leg_completed", "screen_state_change"};
  return types;
}

std::optional<std::string> text_field(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> name_of_session(const state::Registry& reg, std::string_view session) {
  for (const auto& row : reg.agents)
    if (daemon::entry_holds_session(row, session)) return row.name;
  return std::nullopt;
}

// A failed load becomes an empty cache, so the stream goes on with agents it cannot name.
std::optional<state::Registry> load(const fs::path& registry) {
  auto r = state::load_registry(registry);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

event_store::EventQuery transition_query(int64_t connect_ms, std::optional<int64_t> after_seq) {
  event_store::EventQuery q;
  q.types = followed_types();
  // Counted from the time of connecting, not of the poll, so the window's start stays put: a
  // connect at 1,000,000 ms gives 940,000.
  q.since_ms = connect_ms - kLookBackMs;
  q.after_seq = after_seq;
  return q;
}

Cursor connect_cursor(const fs::path& journal, int64_t now_ms) {
  Cursor c{0, now_ms};
  auto rows = event_store::query_events(journal, transition_query(now_ms));
  // Starts after the last row already present, which takes the query to answer in rising seq
  // order. With no rows in the window the cursor stays at 0.
  if (rows && !rows->empty()) c.last_seq = rows->back().seq;
  return c;
}

std::vector<std::string> poll(const fs::path& journal, Cursor& cursor) {
  std::vector<std::string> out;
  // Only rows past the cursor are wanted; asking for just those keeps each
  // poll's answer to what is new however long the subscription runs.
  auto rows = event_store::query_events(journal, transition_query(cursor.connect_ms, cursor.last_seq));
  // The cursor has not moved, so the next poll asks for the same rows again.
  if (!rows) return out;
  for (auto& row : *rows) {
    // Keeps a row from being delivered twice and the cursor from moving backwards.
    if (row.seq <= cursor.last_seq) continue;
    // Moves before the history_only test, so that skipped rows are not fetched again.
    cursor.last_seq = row.seq;
    if (row.history_only) continue;
    out.push_back(std::move(row.line));
  }
  return out;
}

std::optional<Classified> classify(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  auto type = text_field(event, "type");
  // "kind" stands in only when "type" is absent; a "type" that is not a string rejects the event.
  if (!type && !event.contains("type")) type = text_field(event, "kind");
  if (!type) return std::nullopt;
  static const Json no_fields = Json::object();
  auto d = event.find("data");
  // Without "data" the fields are read from the event itself. A "data" that is not an object
  // counts as having no fields, with no return to the event's own.
  const Json& f = d == event.end() ? event : d->is_object() ? *d : no_fields;
  Classified c;
  c.type = *type;
  auto seq = f.find("seq");
  if (seq != f.end() && seq->is_number_unsigned()) c.seq = seq->get<uint64_t>();
  // Accepts a signed integer if it is not negative; a negative one leaves seq unset instead of
  // wrapping to a huge number.
  if (seq != f.end() && seq->is_number_integer() && !seq->is_number_unsigned() && seq->get<int64_t>() >= 0)
    c.seq = static_cast<uint64_t>(seq->get<int64_t>());
  c.event = "state";
  c.authority = "hook";
  if (*type == "inside_leg_report") {
    // No name is taken from this type, so process_line has to find the agent by its session.
    c.session_id = text_field(f, "session_id");
    c.state = text_field(f, "state").value_or("");
  } else if (*type == "inside_leg_buffer_flushed") {
    c.name = text_field(f, "name");
    c.session_id = text_field(f, "session_id");
    c.state = text_field(f, "state").value_or("");
  } else if (*type == "inside_leg_completed") {
    c.name = text_field(f, "name");
    c.session_id = text_field(f, "session_id");
    c.state = text_field(f, "final_state").value_or("done");
    c.event = "exit";
  } else if (*type == "screen_state_change") {
    c.name = text_field(f, "name");
    // This branch sets no session id, so without a name there would be nothing to identify the
    // agent by.
    if (!c.name) return std::nullopt;
    auto cleared = f.find("cleared");
    bool is_cleared = cleared != f.end() && cleared->is_boolean() && cleared->get<bool>();
    // A true "cleared" overrides any state the row carries.
    c.state = is_cleared ? "idle" : text_field(f, "state").value_or("idle");
    c.authority = "screen";
  } else {
    return std::nullopt;
  }
  return c;
}

std::optional<std::string> process_line(std::string_view line, const fs::path& registry, const Options& options,
                                        Memory& memory) {
  auto v = json_text::parse(line);
  if (!v) return std::nullopt;
  auto c = classify(*v);
  if (!c) return std::nullopt;
  // An exit event needs options.exit and any other needs options.state. Testing this first spares
  // unwanted events the registry lookup.
  if (c->event == "exit" ? !options.exit : !options.state) return std::nullopt;
  std::optional<std::string> agent = c->name;
  if (!agent && c->session_id) {
    if (memory.registry) agent = name_of_session(*memory.registry, *c->session_id);
    if (!agent) {
      // A row made after the subscription began: the cache is refreshed on the miss.
      memory.registry = load(registry);
      // A failed reload leaves the cache empty, so the next event without a name loads again.
      if (memory.registry) agent = name_of_session(*memory.registry, *c->session_id);
    }
  }
  // Under --agent an event whose agent could not be named is dropped; otherwise it goes out with a
  // null agent.
  if (options.agent && (!agent || *agent != *options.agent)) return std::nullopt;
  Json out = Json::object();
  out["agent"] = agent ? Json(*agent) : Json(nullptr);
  out["event"] = c->event;
  out["state"] = c->state;
  Json old = nullptr;
  if (agent) {
    auto it = memory.last_state.find(*agent);
    if (it != memory.last_state.end()) old = it->second;
  }
  out["old_state"] = old;
  out["authority"] = c->authority;
  out["seq"] = c->seq ? Json(*c->seq) : Json(nullptr);
  out["kind"] = c->type;
  // Only events that pass the filters get this far, so old_state is the last state rendered for
  // that agent.
  if (agent) memory.last_state[*agent] = c->state;
  return json_text::compact_dumps(out, false);
}

// The first bad word ends the parse with an error. --json and -J are accepted and change nothing.
Result<Options, std::string> parse_subscribe_args(const std::vector<std::string>& words) {
  Options o;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--agent") {
      if (i + 1 >= words.size()) return Err(std::string("jiv-agents: --agent needs a value"));
      o.agent = words[++i];
    } else if (w == "--kinds") {
      if (i + 1 >= words.size()) return Err(std::string("jiv-agents: --kinds needs a value"));
      // Starts from nothing each time, so a repeated --kinds replaces the earlier choice.
      bool state = false, exit = false;
      std::string_view rest = words[++i];
      while (true) {
        auto comma = rest.find(',');
        // Without a comma, npos as the length takes all that is left. "state, exit" gives both
        // kinds after trimming, and the blank item in "state," is passed over.
        std::string_view item = text::trim(rest.substr(0, comma), text::Blanks::Unicode);
        if (item == "state")
          state = true;
        else if (item == "exit")
          exit = true;
        else if (!item.empty())
          return Err("jiv-agents: subscribe --kinds must be state|exit (got " + std::string(item) + ")");
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (!state && !exit) return Err(std::string("jiv-agents: subscribe --kinds selected nothing (use state and/or exit)"));
      o.state = state;
      o.exit = exit;
    } else if (w == "--json" || w == "-J") {
    } else if (w.size() >= 2 && w.rfind("--", 0) == 0) {
      return Err("jiv-agents: subscribe: unknown flag: " + w);
    } else {
      return Err("jiv-agents: subscribe: unexpected argument: " + w);
    }
  }
  return o;
}

// Returns 2 on bad arguments; otherwise the loop has no exit and runs until the process ends.
int run_subscribe(const std::vector<std::string>& words, const paths::AgentsHome& home) {
  auto options = parse_subscribe_args(words);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  const fs::path journal = home.events_jsonl(), registry = home.registry_json();
  Memory memory;
  memory.registry = load(registry);
  Cursor cursor = connect_cursor(journal, time_text::now_unix_ms());
  for (;;) {
    for (const auto& line : poll(journal, cursor))
      if (auto out = process_line(line, registry, *options, memory)) {
        std::fputs(out->c_str(), stdout);
        std::fputc('\n', stdout);
        // Output to a pipe is usually buffered in blocks; flushing each line lets the reader see
        // an event at once.
        std::fflush(stdout);
      }
    std::this_thread::sleep_for(kPollEvery);
  }
}

}  // namespace jiv::subscribe
