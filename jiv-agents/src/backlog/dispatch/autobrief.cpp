/*
 * Builds the text a launched agent starts from by trying sources in order and stopping at the
 * first that yields something. resolve_dispatch_brief drives this: it takes an explicit brief as
 * it is, asks sidecar for a stored file, and last has synthesize assemble one, with
 * transcript_tail_text supplying the conversation turns. No state is kept between calls, but
 * results depend on the environment, the current directory and files on disk. A source that fails
 * is treated as absent, so control simply falls to the next one.
 */
#include "backlog/dispatch/autobrief.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "graph/model/settings.h"
#include "graph/nodes/node_ref.h"
#include "mail/header/mail_header.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::autobrief {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::size_t kBriefMax = 8192;
constexpr std::size_t kDetailsMax = 6144;
// Details and tail share this amount: 300 bytes of details leave 7380 for the tail. The 512 bytes
// between it and kBriefMax are left for the tag, reply and title lines.
constexpr std::size_t kTailBudget = 7680;
// Details this long already say what the node asks for: the tail would only crowd them.
constexpr std::size_t kDetailsLeaveTail = 400;
constexpr std::size_t kTurnMax = 600;
constexpr std::size_t kTurnsKept = 12;
constexpr double kWindowSecs = 120;
// A brief file is clamped to 8 KiB; one much larger than that is not a brief.
constexpr std::size_t kBriefFileCap = 64u << 10;
constexpr std::string_view kMarker = "\n[truncated]";

std::string_view trim(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

/// The trimmed value of a string member that is not blank.
std::optional<std::string> nonblank(const OJson& node, const char* key) {
  if (!node.is_object()) return std::nullopt;
  auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return std::nullopt;
  std::string_view t = trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Joining an absolute setting to cwd replaces cwd, so absolute and relative values both work.
// Blanks matter only for deciding whether a value is set; the path itself is not trimmed.
std::optional<fs::path> briefs_dir(const fs::path& cwd) {
  if (auto v = agents_config::config_lookup(cwd, {"paths", "briefs_dir"}); v && v->as_string()) {
    const std::string& s = *v->as_string();
    // Used as written: a relative value is relative to the current directory.
    if (!trim(s).empty()) return cwd / fs::path(s);
  }
  auto state = settings::state_dir();
  if (!state) return std::nullopt;
  return *state / "briefs";
}

// Each failed check returns nothing, which sends the caller on to synthesis. has_brief must be a
// real boolean: the string "true" does not count.
std::optional<std::string> sidecar(const OJson& node) {
  auto has = node.find("has_brief");
  if (has == node.end() || !has->is_boolean() || !has->get<bool>()) return std::nullopt;
  auto id = node.find("id");
  if (id == node.end() || !id->is_string()) return std::nullopt;
  const std::string& raw = id->get_ref<const std::string&>();
  // The id names a file: only a well-formed node id may, so no row reaches outside the directory.
  if (!node_ref::is_wellformed_node_id(raw)) return std::nullopt;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  auto dir = briefs_dir(cwd);
  if (!dir) return std::nullopt;
  auto content = safe_read::read_regular(*dir / (raw + ".md"), kBriefFileCap);
  // UTF-8 is checked before the cut because clamp_bytes finds character boundaries by looking at
  // continuation bytes.
  if (!content || !text::valid_utf8(*content)) return std::nullopt;
  std::string_view t = trim(*content);
  if (t.empty()) return std::nullopt;
  return clamp_bytes(t, kBriefMax);
}

// A run of whitespace is only remembered, then written as one space before the next visible
// character. Leading and trailing blanks therefore vanish: "one\n\n  two " becomes "one two".
std::string one_line(std::string_view s) {
  std::string out;
  bool space = false;
  std::size_t i = 0;
  while (i < s.size()) {
    auto cp = text::decode_lenient(s, i);
    if (text::is_unicode_space(cp.cp)) {
      space = true;
    } else {
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(s.substr(i, cp.len));
    }
    i += cp.len;
  }
  return out;
}

}  // namespace

// The 12-byte marker counts towards max, so max must be at least 12 for the bound to hold.
std::string clamp_bytes(std::string_view t, std::size_t max) {
  if (t.size() <= max) return std::string(t);
  // With max 8192 the cut starts at 8180. If a three-byte character covers bytes 8179 to 8181, the
  // cut moves back to 8179 and the result is 8191 bytes long.
  std::size_t cut = std::min(t.size(), max >= kMarker.size() ? max - kMarker.size() : 0);
  // Back off continuation bytes so the cut ends on a character boundary.
  while (cut > 0 && cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  std::string out(t.substr(0, cut));
  out += kMarker;
  return out;
}

std::string attr(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '"')
      out += '\'';
    else if (c == '\n' || c == '\r')
      out += ' ';
    else
      out += c;
  }
  // Trimming comes last so that spaces made from line breaks at either end go too.
  return std::string(trim(out));
}

// The order of the filters matters: mail is dropped first, then turns past the time window, and
// only then are the last twelve counted, so discarded turns take no places.
std::string transcript_tail_text(const OJson& node, std::size_t budget) {
  auto harness = nonblank(node, "source_harness");
  auto session = nonblank(node, "source_session_id");
  if (!harness || !session) return "";
  std::string cwd;
  if (node.is_object())
    if (auto it = node.find("source_cwd"); it != node.end() && it->is_string())
      cwd = std::string(trim(it->get_ref<const std::string&>()));
  auto turns = source_turns(*harness, *session, cwd);
  if (turns.empty()) return "";
  std::vector<TranscriptTurn> plain;
  for (auto& t : turns)
    if (mail_header::classify(t.text) == mail_header::MailFraming::Bare) plain.push_back(std::move(t));
  std::optional<double> created;
  if (node.is_object())
    if (auto it = node.find("created_at"); it != node.end() && it->is_string())
      created = parse_ts(it->get_ref<const std::string&>());
  bool any_stamp = false;
  for (const auto& t : plain) any_stamp = any_stamp || t.timestamp.has_value();
  // The window has only an upper end, so older turns stay. Once it applies, turns without a stamp
  // are dropped; if no turn has one, or the node has no readable creation time, it is skipped.
  if (created && any_stamp) {
    std::vector<TranscriptTurn> near;
    for (auto& t : plain)
      if (t.timestamp && *t.timestamp <= *created + kWindowSecs) near.push_back(std::move(t));
    plain = std::move(near);
  }
  // Turns come oldest first, so erasing from the front keeps the newest: of 20, the first 8 go.
  if (plain.size() > kTurnsKept) plain.erase(plain.begin(), plain.end() - kTurnsKept);
  if (plain.empty()) return "";
  std::string out = "--- source-transcript tail (" + *harness + " " +
                    std::string(text::first_code_points(*session, 8)) + ", near created_at) ---";
  // The role prefix counts towards the 600 bytes. Twelve full turns with their newlines take 7212
  // bytes.
  for (const auto& t : plain) out += "\n" + clamp_bytes(t.role + ": " + one_line(t.text), kTurnMax);
  return clamp_bytes(out, budget);
}

std::pair<std::optional<std::string>, std::string> synthesize(const OJson& node) {
  auto details = nonblank(node, "details");
  if (!details) details = nonblank(node, "description");
  std::string d = details ? clamp_bytes(*details, kDetailsMax) : std::string();
  // Since d is at most 6144 bytes, at least 1536 remain. The comparison keeps the unsigned
  // subtraction from wrapping if the constants change.
  std::size_t budget = d.size() >= kTailBudget ? 0 : kTailBudget - d.size();
  std::string tail;
  if (!details || details->size() < kDetailsLeaveTail) tail = transcript_tail_text(node, budget);
  std::string label = !d.empty() && !tail.empty() ? "synth-details+tail" : !d.empty() ? "synth-details" : "synth-tail";
  if (d.empty() && tail.empty()) return {std::nullopt, "none"};

  std::optional<std::string> sender;
  // The environment's value wins over the node's session id. It can hold arbitrary bytes, hence
  // the UTF-8 check.
  if (auto self = env::var("JIV_AGENT_SELF"); self && text::valid_utf8(*self) && !trim(*self).empty())
    sender = std::string(trim(*self));
  else
    sender = nonblank(node, "source_session_id");
  std::vector<std::string> attrs;
  if (sender) attrs.push_back("from=\"" + attr(*sender) + "\"");
  if (auto h = nonblank(node, "source_harness")) attrs.push_back("harness=\"" + attr(*h) + "\"");
  if (auto id = nonblank(node, "id")) {
    auto slug = nonblank(node, "slug");
    attrs.push_back("node=\"" + attr(slug ? *id + " " + *slug : *id) + "\"");
  }
  attrs.push_back("source=\"" + label + "\"");

  std::vector<std::string> lines;
  lines.push_back("<jiv_spawn " + text::join(attrs, " ") + ">");
  if (sender) lines.push_back("reply: jiv agents mail send " + *sender);
  if (auto title = nonblank(node, "title")) lines.push_back("title: " + *title);
  // Unlike the other fields, this one is tested only for being empty and is inserted with its
  // blanks intact.
  if (auto it = node.find("_reading"); it != node.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    lines.push_back(it->get<std::string>());
  if (!d.empty()) {
    lines.push_back("details:");
    lines.push_back(d);
  }
  if (!tail.empty()) lines.push_back(tail);
  lines.push_back("</jiv_spawn>");
  // The title and _reading have no limit of their own, so the whole text is bounded once more.
  return {clamp_bytes(text::join(lines, "\n"), kBriefMax), label};
}

DispatchBrief resolve_dispatch_brief(const OJson& node) {
  // Carried whole: the spawn refuses one over the environment's budget rather than cut it.
  if (auto explicit_brief = nonblank(node, "dispatch_brief")) return {"explicit", std::move(explicit_brief)};
  if (node.is_object())
    if (auto file = sidecar(node)) return {"sidecar", std::move(file)};
  // synthesize returns the text first and the label second, the reverse of DispatchBrief's order.
  auto [text, label] = synthesize(node);
  return {std::move(label), std::move(text)};
}

}  // namespace jiv::backlog::autobrief
