/*
 * Finds a call for help in the assistant's last turn and journals it as one "blocked" row per run,
 * class and turn. A transcript tail is walked from its newest line back to the user entry that
 * opened the turn, which gives the text holding the distress and a key naming the turn. The text
 * is searched for a help tag first, then for a blocked result. The emitter uses the key to drop
 * repeats and counts earlier rows to get the rung; after a successful first append it mirrors the
 * row, pushes it to the parent and routes it. The command-line scan and the in-process scan share
 * this path, so a turn seen by both is stored once.
 */
#include "needs/distress/distress.h"

#include <array>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/digest/short_hash.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "loopcheck/reads/bounded_run.h"
#include "loopcheck/reads/transcript_tail.h"
#include "needs/distress/help_router.h"

namespace jiv::distress {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Counted in code points, not bytes, so a cut never splits a character. It bounds the reason,
// evidence and turn key stored in a row.
constexpr std::size_t kFieldChars = 500;
constexpr std::size_t kMiB = std::size_t{1} << 20;
// Tried in order, each a fresh read from the end of the file. If even the last holds no user
// entry, its lines are used as they are.
constexpr std::array<std::size_t, 3> kTurnWindows{kMiB, 4 * kMiB, 16 * kMiB};
constexpr std::array<std::size_t, 4> kCancelWindows{kMiB, 4 * kMiB, 16 * kMiB, 64 * kMiB};

std::string first_chars(std::string_view s, std::size_t n) {
  return std::string(text::first_code_points(s, n));
}

// The callers check that i is inside s before asking. Bytes that do not decode count as not a
// space.
bool space_at(std::string_view s, std::size_t i) {
  auto cp = text::decode_lenient(s, i);
  return cp.valid && text::is_unicode_space(cp.cp);
}

// Steps by the decoded length, since a Unicode space can take several bytes.
std::string_view without_leading_space(std::string_view s) {
  while (!s.empty() && space_at(s, 0)) s.remove_prefix(text::decode_lenient(s, 0).len);
  return s;
}

// Parsing runs with exceptions off, so a blank, cut or malformed line gives nullopt and the walks
// pass over it.
std::optional<nlohmann::json> entry_of(std::string_view line) {
  std::string_view t = text::trim(line, text::Blanks::Unicode);
  if (t.empty()) return std::nullopt;
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The result points into j and lives no longer than j does. The contains check comes first because
// at() throws on a missing path.
const nlohmann::json* at_pointer(const nlohmann::json& j, const char* pointer) {
  auto ptr = nlohmann::json::json_pointer(pointer);
  if (!j.is_object() || !j.contains(ptr)) return nullptr;
  return &j.at(ptr);
}

const std::string* string_at(const nlohmann::json& j, const char* pointer) {
  const auto* v = at_pointer(j, pointer);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Bytes are laid out highest first, so the hex reads as the number does and keeps its leading
// zeros: 0x0102 becomes hash-0000000000000102.
std::string hash_key(std::string_view bytes) {
  std::uint64_t h = digest::sip_hash13(0, 0, bytes);
  std::array<unsigned char, 8> be{};
  for (int i = 0; i < 8; ++i) be[static_cast<std::size_t>(i)] = static_cast<unsigned char>(h >> (56 - 8 * i));
  return "hash-" + text::hex_lower(be.data(), be.size());
}

// The help tag first: a turn that both asks for help and returns blocked is
// routed by the class it named.
std::optional<HelpDistress> extract_distress(std::string_view text) {
  if (auto d = extract_help_distress(text)) return d;
  return extract_result_blocked(text);
}

// One walk of a tail window from its newest line back to the first user entry.
struct TurnWalk {
  bool reached_user = false;
  // turn_id comes from the newest entry that has one, whatever its role; entry_id from the newest
  // assistant entry with text that has one. Either may stay unset.
  std::optional<std::string> turn_id, entry_id;
  std::vector<std::string> texts;  // newest first
};

TurnWalk walk_turn(const std::vector<std::string>& lines) {
  TurnWalk w;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto j = entry_of(*it);
    if (!j) continue;
    // The boundary entry itself may carry the turn id, so it is read first.
    if (!w.turn_id)
      for (const char* p : {"/payload/internal_chat_message_metadata_passthrough/turn_id", "/payload/turn_id",
                            "/turn_id"})
        if (const auto* id = string_at(*j, p); id && !id->empty()) {
          w.turn_id = *id;
          break;
        }
    // Both parts are copies, so body can be moved into the list below without touching the entry.
    auto [role, body] = turn_role_and_text(*j);
    if (role == "user") {
      w.reached_user = true;
      break;
    }
    // Other roles and assistant entries without text are passed over without ending the turn; just
    // a user entry ends it.
    if (role != "assistant" || body.empty()) continue;
    w.texts.push_back(std::move(body));
    if (!w.entry_id) {
      if (const auto* u = string_at(*j, "/uuid"); u && !u->empty())
        w.entry_id = *u;
      else if (const auto* p = string_at(*j, "/payload/id"))
        w.entry_id = *p;
      else if (const auto* i = string_at(*j, "/id"))
        w.entry_id = *i;
    }
  }
  return w;
}

// The tail's lines, the window growing until it holds a user entry.
template <std::size_t N>
std::vector<std::string> tail_to_a_user_entry(const fs::path& transcript, const std::array<std::size_t, N>& windows) {
  std::vector<std::string> lines;
  for (std::size_t w : windows) {
    lines = loopcheck::intent::read_tail_lines(transcript, w);
    if (lines.size() >= 2 && turn_boundary_in_window(lines)) break;
  }
  return lines;
}

// One option of the verb: its value from the next word or after "=".
struct Options {
  std::optional<std::string> transcript, run, node, harness, cwd, events, global_events;
};

// Takes both "--run r1" and "--run=r1". Unknown words are skipped, a repeated option keeps its
// last value, and a name standing last with no value leaves its field as it was.
Options read_options(std::span<const std::string> args) {
  Options o;
  const std::pair<std::string_view, std::optional<std::string> Options::*> names[] = {
      {"--transcript", &Options::transcript}, {"--run", &Options::run},
      {"--node", &Options::node},             {"--harness", &Options::harness},
      {"--cwd", &Options::cwd},               {"--events", &Options::events},
      {"--global-events", &Options::global_events}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    for (const auto& [name, field] : names) {
      if (a == name) {
        // Advancing i consumes the value, so it is not itself read as an option, even when it
        // starts with dashes.
        if (i + 1 < args.size()) o.*field = args[++i];
        break;
      }
      // The size test comes first so that reading the character after the name stays in bounds.
      // "--node=" sets an empty string, which is not the same as leaving the option out.
      if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
        o.*field = std::string(a.substr(name.size() + 1));
        break;
      }
    }
  }
  return o;
}

constexpr std::string_view kUsage =
    "usage: jiv-agents distress-scan --transcript <path> --run <id> [--node <id>]\n"
    "       [--harness <name>] [--cwd <dir>] [--events <p>] [--global-events <p>]\n"
    "\n"
    "Reads a transcript for a <help> tag or a RESULT: BLOCKED return and, on a\n"
    "hit, appends a blocked row -\n"
    "the pre-manifest counterpart of the read loop_check runs inline. Best-effort\n"
    "throughout: always exits 0. Prints 'distress: emitted <reason>' on a write,\n"
    "'distress: none' otherwise (no tag, no --run, or a transcript that does not\n"
    "exist).";

int print_none() {
  std::puts("distress: none");
  return 0;
}

}  // namespace

// Returns the first well-formed opening tag. No closing tag or body is needed, since the reason,
// evidence and class are read from its attributes.
std::optional<HelpDistress> extract_help_distress(std::string_view text) {
  constexpr std::string_view kOpen = "<help";
  for (std::size_t from = 0;;) {
    const std::size_t at = text.find(kOpen, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t after = at + kOpen.size();
    if (after >= text.size()) return std::nullopt;
    // The name must end here: "<help>", "<help/>" and "<help reason=" pass, while "<helper>" does
    // not and the search resumes after its first five characters.
    if (text[after] != '/' && text[after] != '>' && !space_at(text, after)) {
      from = after;
      continue;
    }
    const std::size_t close = text.find('>', after);
    // With no '>' in the rest of the text, no later tag could be complete either, so the search
    // can stop.
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view tag = text.substr(at, close - at + 1);
    HelpDistress d;
    d.kind = DistressKind::help;
    d.reason = loopcheck::intent::parse_xml_attr(tag, "reason").value_or("");
    d.evidence = loopcheck::intent::parse_xml_attr(tag, "evidence");
    // A class word that does not parse becomes unclassified; with no class attribute the struct's
    // default stays.
    if (auto cls = loopcheck::intent::parse_xml_attr(tag, "class"))
      d.help_class = event_rows::parse_help_class(*cls).value_or(HelpClass::unclassified);
    return d;
  }
}

// Two passes: a plain marker line anywhere in the text wins, even over a JSON block that comes
// before it. Blocks are looked at when no marker line is found.
std::optional<HelpDistress> extract_result_blocked(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = text;;) {
    const auto nl = rest.find('\n');
    // On the last line nl is npos, so substr takes all that is left. A trailing newline therefore
    // adds one empty line, which matches nothing.
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  HelpDistress d;
  d.kind = DistressKind::result_blocked;

  constexpr std::string_view kMarker = "RESULT: BLOCKED";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = without_leading_space(lines[i]);
    // The marker must end the line or be followed by a space: "RESULT: BLOCKED on disk" counts,
    // "RESULT: BLOCKEDX" does not.
    if (!l.starts_with(kMarker) || (l.size() > kMarker.size() && !space_at(l, kMarker.size()))) continue;
    // The first REASON line after the marker is taken, at any distance. Without one the block is
    // still reported, with the reason left at its default.
    for (std::size_t k = i + 1; k < lines.size(); ++k) {
      std::string_view r = without_leading_space(lines[k]);
      if (!r.starts_with("REASON:")) continue;
      d.reason = std::string(text::trim(r.substr(7), text::Blanks::Unicode));
      break;
    }
    return d;
  }

  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = text::trim(lines[i], text::Blanks::Unicode);
    std::string_view closing;
    // The opening fence may carry a language word, as in "```json", but the closing line must be
    // the bare fence once trimmed.
    if (t.size() >= 3 && t.starts_with("```"))
      closing = "```";
    else if (t == "<result>")
      closing = "</result>";
    else
      continue;
    std::string body;
    std::size_t end = i + 1;
    // A block that is never closed runs to the end of the text and is still parsed.
    for (; end < lines.size() && text::trim(lines[end], text::Blanks::Unicode) != closing; ++end) {
      if (end > i + 1) body.push_back('\n');
      body += lines[end];
    }
    auto v = nlohmann::json::parse(text::trim(body, text::Blanks::Unicode), nullptr, false);
    // A failed parse gives a discarded value, which is not an object, so it is passed over like
    // any other block.
    if (v.is_object())
      if (auto r = v.find("result"); r != v.end() && r->is_string() && r->get_ref<const std::string&>() == "BLOCKED") {
        auto s = v.find("summary");
        if (s != v.end() && s->is_string()) d.reason = s->get<std::string>();
        return d;
      }
    // Left on the closing line, i is moved past it by the loop. Otherwise a closing fence would be
    // taken for the opening of a new block.
    i = end;  // the walk goes on after the closing line
  }
  return std::nullopt;
}

// Handles two entry shapes. One keeps role and content under "payload", and its text items are
// joined with single spaces; the other has the role under "message" or at the top level. An entry
// with no role gives an empty string, which matches neither "user" nor "assistant".
std::pair<std::string, std::string> turn_role_and_text(const nlohmann::json& entry) {
  if (const auto* role = string_at(entry, "/payload/role")) {
    std::string out;
    if (const auto* content = at_pointer(entry, "/payload/content"); content && content->is_array()) {
      bool first = true;
      for (const auto& item : *content) {
        if (!item.is_object()) continue;
        auto t = item.find("text");
        if (t == item.end() || !t->is_string()) continue;
        if (!first) out.push_back(' ');
        out += t->get_ref<const std::string&>();
        first = false;
      }
    }
    return {*role, out};
  }
  std::string role;
  // When "message" has a role of any type the top-level one is not consulted, so a role that is
  // not a string leaves the result empty.
  if (const auto* message_role = at_pointer(entry, "/message/role")) {
    if (message_role->is_string()) role = message_role->get<std::string>();
  } else if (const auto* top = string_at(entry, "/role")) {
    role = *top;
  }
  return {role, loopcheck::intent::extract_assistant_text(entry)};
}

bool turn_boundary_in_window(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (auto j = entry_of(line); j && turn_role_and_text(*j).first == "user") return true;
  return false;
}

// Gives nullopt when no lines could be read. Otherwise there is always a key, while text is set
// just when some message of the turn holds a distress.
std::optional<TurnRead> read_stopping_turn(const fs::path& transcript) {
  // The walk back to the user entry is the boundary test of its window too:
  // it finds a user entry exactly when one of the window's lines is one.
  std::vector<std::string> lines;
  TurnWalk w;
  for (std::size_t window : kTurnWindows) {
    lines = loopcheck::intent::read_tail_lines(transcript, window);
    w = walk_turn(lines);
    if (lines.size() >= 2 && w.reached_user) break;
  }
  if (lines.empty()) return std::nullopt;
  TurnRead out;
  // The texts run newest first, so the latest distress in the turn is the one kept.
  for (const auto& t : w.texts)
    if (extract_help_distress(t) || extract_result_blocked(t)) {
      out.text = t;
      break;
    }
  if (w.turn_id) {
    out.key = std::move(*w.turn_id);
  } else if (w.entry_id) {
    out.key = std::move(*w.entry_id);
  } else {
    // With no id to use, the key is a hash of the turn's texts, oldest first. The 0xff after each
    // cannot occur in valid UTF-8, so "ab","c" and "a","bc" give different streams.
    std::string stream;
    for (auto it = w.texts.rbegin(); it != w.texts.rend(); ++it) {
      stream += *it;
      stream.push_back('\xff');
    }
    out.key = hash_key(stream);
  }
  return out;
}

// The inline text is tried before the transcript, but the key comes from the transcript whenever
// it can be read, so both sources name the turn alike. nullopt covers no distress, a turn already
// journaled and a failed append.
std::optional<Emitted> scan_and_emit(const fs::path& events, const fs::path& global_events, const fs::path& cwd,
                                     std::string_view run_id, const std::optional<std::string>& node,
                                     const std::optional<std::string>& harness, const fs::path& transcript,
                                     const std::optional<std::string>& inline_text) {
  const auto turn = read_stopping_turn(transcript);
  std::optional<HelpDistress> d;
  if (inline_text) d = extract_distress(*inline_text);
  if (!d && turn && turn->text) d = extract_distress(*turn->text);
  if (!d) return std::nullopt;
  // A distress found only in the inline text of a turn the transcript does not
  // show is keyed by that text.
  const std::string key = turn ? turn->key : text_turn_key(inline_text.value_or(""));
  auto rung = emit_help_distress_blocked(events, global_events, cwd, run_id, node, harness, *d, key);
  if (!rung) return std::nullopt;
  return Emitted{d->help_class, *rung};
}

std::optional<std::uint64_t> emit_help_distress_blocked(const fs::path& events, const fs::path& global,
                                                        const fs::path& cwd, std::string_view run_id,
                                                        const std::optional<std::string>& node,
                                                        const std::optional<std::string>& harness,
                                                        const HelpDistress& d, std::string_view turn_key) {
  const std::string class_word(event_rows::help_class_name(d.help_class));
  // Cut before the comparison below, because stored rows hold the cut form; an uncut long key
  // would never match its own row.
  const std::string turn = first_chars(turn_key, kFieldChars);
  // One read of the run's rows of this class answers both whether this turn
  // was journaled already and the rung: every earlier row counts, whatever its
  // turn, so the rung climbs while the same trouble keeps coming back.
  const auto earlier = event_rows::blocked_rows_for(events, run_id, d.help_class, std::nullopt);
  for (const auto& row : earlier)
    if (auto data = row.find("data"); data != row.end() && data->is_object())
      if (auto t = data->find("turn"); t != data->end() && t->is_string() && t->get_ref<const std::string&>() == turn)
        return std::nullopt;
  // The first row of a class in a run gets rung 0; with two earlier rows the new one gets 2.
  const std::uint64_t rung = earlier.size();

  // The ordered JSON type keeps keys as inserted, so the order of these assignments is the order
  // in the journal line.
  Json data = Json::object();
  data["reason"] = first_chars(d.reason, kFieldChars);
  data["kind"] = d.kind == DistressKind::help ? "help" : "result_blocked";
  data["class"] = class_word;
  data["turn"] = turn;
  data["rung"] = rung;
  if (d.evidence) data["evidence"] = first_chars(*d.evidence, kFieldChars);
  Json row = Json::object();
  row["ts"] = time_text::now_rfc3339_ms();
  row["v"] = 1;
  row["type"] = "blocked";
  row["source"] = "target";
  row["run"] = std::string(run_id);
  row["data"] = std::move(data);
  if (node) row["node"] = *node;
  if (harness) row["harness"] = *harness;
  const std::string line = json_text::compact_dumps(row, false);

  // The check above and this append are two steps, and two stops of one turn
  // can both pass the check: the row's id is its run, class and turn, so only
  // one append stores it, and only that one pushes and routes. The other's
  // line differs only in its time; it is the same row, not a lost one.
  const std::string id = "blocked:" + std::string(run_id) + ":" + class_word + ":" + turn;
  auto stored = event_store::append_envelope_once(events, line, id);
  if (!stored) {
    // A failed append may still mean that another stop stored the row. If it is there, this is a
    // plain repeat and no error is printed.
    if (event_rows::blocked_distress_already_emitted(events, run_id, d.help_class, turn)) return std::nullopt;
    std::fprintf(stderr, "loop-check: blocked write to %s failed (non-fatal): %s\n", events.c_str(),
                 stored.error().message().c_str());
    return std::nullopt;
  }
  if (!stored->inserted) return std::nullopt;
  // Skipped when both paths are the same, as the row is already there. A failed mirror is
  // reported, but the push and the routing still go ahead.
  if (global != events)
    if (auto mirrored = event_store::append_envelope_once(global, line, id); !mirrored)
      std::fprintf(stderr, "loop-check: blocked mirror to %s failed (non-fatal): %s\n", global.c_str(),
                   mirrored.error().message().c_str());

  std::vector<std::string> push{"doctor", "event", "push-parent", "--type", "blocked", "--run", std::string(run_id)};
  // The front end reads a word after "--reason" that starts with "-" as an
  // option of its own, so such a reason travels inside the option word.
  if (d.reason.starts_with('-')) {
    // For example, "-1 from make" is sent as the single word "--reason=-1 from make".
    push.push_back("--reason=" + d.reason);
  } else {
    push.emplace_back("--reason");
    push.push_back(d.reason);
  }
  if (node) {
    push.emplace_back("--node");
    push.push_back(*node);
  }
  // Limited to 15 seconds. A failure is logged and does not undo the stored row or stop the
  // routing.
  if (auto pushed = loopcheck::bounded_run::bounded_read(loopcheck::loopcheck_jiv_bin(), push, cwd,
                                                          "blocked_parent_push", std::chrono::seconds(15));
      !pushed)
    loopcheck::bounded_run::log_bounded_read_error("blocked parent push skipped (non-fatal)", pushed.error());

  // Receives the full reason, evidence and turn key, not the cut forms stored in the row.
  help_router::route_emitted_distress(cwd, run_id, node, d.help_class, d.reason, d.evidence, rung, turn_key);
  return rung;
}

std::optional<std::string> stopping_turn_key(const fs::path& transcript) {
  auto turn = read_stopping_turn(transcript);
  if (!turn) return std::nullopt;
  return std::move(turn->key);
}

// Builds the same stream as the hash fallback of read_stopping_turn does for a turn with one text,
// so the two keys agree for the same text.
std::string text_turn_key(std::string_view text) {
  std::string stream(text);
  stream.push_back('\xff');
  return hash_key(stream);
}

// The newest user entry alone decides: an earlier cancel followed by another user message gives
// false, as does a tail with no user entry.
bool newest_user_entry_carries_cancel(const fs::path& transcript) {
  const auto lines = tail_to_a_user_entry(transcript, kCancelWindows);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto j = entry_of(*it);
    if (!j) continue;
    auto [role, body] = turn_role_and_text(*j);
    if (role != "user") continue;
    std::string_view t = without_leading_space(body);
    // A prefix test, so words after the command do not matter.
    return t.starts_with("/jiv:cancel-target") || t.starts_with("$jiv:cancel-target");
  }
  return false;
}

int run_distress_scan(std::span<const std::string> args) {
  if (!args.empty() && args.front() == "distress-scan") args = args.subspan(1);
  // Looks at every word before options are read, so "-h" prints the usage even where it stands as
  // an option's value.
  for (const auto& a : args)
    if (a == "-h" || a == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::fputc('\n', stdout);
      return 0;
    }
  const Options o = read_options(args);
  if (!o.transcript || !o.run) return print_none();
  std::error_code ec;
  if (auto st = fs::status(*o.transcript, ec); ec || !fs::exists(st)) return print_none();
  const auto turn = read_stopping_turn(*o.transcript);
  if (!turn || !turn->text) return print_none();
  const auto d = extract_distress(*turn->text);
  if (!d) return print_none();

  fs::path cwd;
  if (o.cwd) {
    cwd = *o.cwd;
  } else {
    cwd = fs::current_path(ec);
    // Without a working directory the scan goes on with an empty path.
    if (ec) cwd.clear();
  }
  const fs::path events = o.events ? fs::path(*o.events) : paths::events_path(cwd);
  // If there is no default global path, the run's own events path stands in, and the emitter then
  // skips the mirror because the two are equal.
  const fs::path global = o.global_events ? fs::path(*o.global_events)
                                          : loopcheck::default_global_events_path().value_or(events);
  // A turn already journaled and a failed write both print "none" too.
  if (!emit_help_distress_blocked(events, global, cwd, *o.run, o.node, o.harness, *d, turn->key)) return print_none();
  const std::string said = "distress: emitted " + d->reason + "\n";
  // Written by length, so a zero byte inside the reason does not cut the output short.
  std::fwrite(said.data(), 1, said.size(), stdout);
  return 0;
}

}  // namespace jiv::distress
