// Loading the contract, its lookups and the session argv renderers.

#include <algorithm>

#include <fmt/format.h>

#include "base/shell_quote/shell_quote.h"
#include "base/text/text.h"
#include "harness/capabilities/decode.h"
#include "harness/capabilities/dispatch_resolve.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/capabilities/known_harnesses.h"

namespace jiv::harness_capabilities {

// The journey ids a contract may declare: `parse` refuses one outside this list, while a listed id
// missing from the contract is no error there. Raise the array size together with the list, since
// more entries than the size do not compile and fewer leave empty strings at the end.
const std::array<std::string_view, 10> JOURNEY_KEYS = {
    "fresh-install",  "spawn-turn-resume", "parent-children", "send-during-active-work", "wait-for-ci",
    "compact-reopen", "restart-viewport",  "review-ship",     "native-remote-view",      "cleanup"};
// The words allowed after `features.` in a probe key. Because `parse` also wants a probe for each
// feature a row uses, this list bounds the feature names of the rows too.
const std::array<std::string_view, 11> FEATURE_KEYS = {
    "review", "spawn", "attach", "rpc", "server", "plugins", "hooks", "skills_dir", "subagent_dispatch", "mcp", "acp"};
const std::array<std::string_view, 4> FEATURE_STATES = {"native", "capable", "absent", "unmeasured"};
const std::array<std::string_view, 20> KEY_TOKENS = {"1",   "2",   "3",     "4",    "5",     "6",          "7",
                                                     "8",   "9",   "enter", "left", "right", "up",         "down",
                                                     "tab", "esc", "y",     "a",    "d",     "unsupported"};

namespace {

using text::decode_lenient;

// Takes in the C0 codes, DEL and the C1 range: 0x1f, 0x7f and 0x9f match, 0x20 and 0xa0 do not.
bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// Characters that normally show no glyph, such as the soft hyphen, zero-width and direction marks
// and the byte order mark. `quoted` escapes them so that they become visible in a message.
bool is_format(uint32_t cp) {
  return cp == 0xad || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff;
}

// An id substituted into a harness argv must never read as a flag or split a word.
bool safe_id(std::string_view id) {
  if (id.empty() || id.front() == '-') return false;
  // Walks code points rather than bytes, because the control codes 0x80 to 0x9f take two bytes in
  // UTF-8 and the same byte values also occur inside ordinary characters.
  for (size_t i = 0; i < id.size();) {
    auto c = decode_lenient(id, i);
    if (c.valid && (is_control(c.cp) || text::is_unicode_space(c.cp))) return false;
    i += c.len;
  }
  return true;
}

// Returns a view into `s`, so the text has to outlive the result. "  /clear now" gives "/clear";
// empty or blank input gives an empty view.
std::string_view first_word(std::string_view s) {
  s = text::trim(s, text::Blanks::Unicode);
  for (size_t i = 0; i < s.size();) {
    auto c = decode_lenient(s, i);
    if (c.valid && text::is_unicode_space(c.cp)) return s.substr(0, i);
    i += c.len;
  }
  return s;
}

bool has_suffix(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::optional<std::string_view> non_empty(std::optional<std::string_view> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

ContractError unknown_harness(std::string_view harness) {
  return ContractError{"unknown harness " + harness_capabilities::quoted(harness) + " in capability contract"};
}

}  // namespace

std::string ContractError::message() const { return "harness capability contract: " + text; }

std::string ContractError::debug() const { return "ContractError(" + harness_capabilities::quoted(text) + ")"; }

std::string_view risk_word(VerbRisk risk) {
  switch (risk) {
    case VerbRisk::Safe:
      return "safe";
    case VerbRisk::ContextDestroying:
      return "context-destroying";
    case VerbRisk::SessionEnding:
      return "session-ending";
  }
  return "safe";
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = decode_lenient(text, i);
    // An undecodable piece is written as an escape, whereas a real U+FFFD in the text is copied as
    // itself, so the two can be told apart.
    if (!c.valid) {
      out += "\\u{fffd}";
    } else if (c.cp == '"') {
      out += "\\\"";
    } else if (c.cp == '\\') {
      out += "\\\\";
    } else if (c.cp == '\t') {
      out += "\\t";
    } else if (c.cp == '\r') {
      out += "\\r";
    } else if (c.cp == '\n') {
      out += "\\n";
    } else if (c.cp == 0) {
      out += "\\0";
    } else if (is_control(c.cp) || is_format(c.cp) || c.cp == 0x2028 || c.cp == 0x2029) {
      // Tab, CR, LF and NUL are control codes as well, so their short forms have to be tested
      // before this branch.
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c.cp));
    } else {
      out.append(text.substr(i, c.len));
    }
    i += c.len;
  }
  return out + "\"";
}

ContractError field_error(std::string_view harness, std::string_view field, std::string_view detail) {
  return ContractError{fmt::format("harness {} field {}: {}", harness_capabilities::quoted(harness),
                                   harness_capabilities::quoted(field), detail)};
}

// Decodes the text, then checks it as a whole; the first failure is returned and later checks do
// not run. A contract that comes out of here has passed the row, probe and journey checks below.
Result<HarnessContract, ContractError> HarnessContract::parse(std::string_view text) {
  auto decoded = detail::decode_contract(text);
  if (!decoded) return decoded;
  const HarnessContract& c = *decoded;

  std::vector<std::string> names;
  for (const auto& [name, row] : c.harness) names.push_back(name);
  // Comparing whole lists refuses a missing row as well as an extra one. Only the known names are
  // sorted here, so the contract's rows must already iterate in name order.
  std::vector<std::string> known(KNOWN_HARNESSES.begin(), KNOWN_HARNESSES.end());
  std::sort(known.begin(), known.end());
  if (names != known) return Err(ContractError{"harness set diverges from provider::KNOWN_PROVIDERS"});

  for (const auto& [name, row] : c.harness) JIV_TRY(validate_row(name, row));
  for (const auto& [key, p] : c.probe)
    if (auto e = validate_instrument(key, p.kind, p.authority, p.pattern, p.control, p.marker, p.reason))
      return Err(ContractError{*e});
  for (const auto& [id, j] : c.journeys) {
    if (std::find(JOURNEY_KEYS.begin(), JOURNEY_KEYS.end(), id) == JOURNEY_KEYS.end())
      return Err(ContractError{"journey " + harness_capabilities::quoted(id) + ": not one of the journey keys"});
    if (auto e = validate_instrument(id, j.kind, j.authority, j.pattern, j.control, j.marker, j.reason))
      return Err(ContractError{*e});
  }
  static constexpr std::string_view prefix = "features.";
  for (const auto& [key, p] : c.probe) {
    // Probes without the prefix may have other names. "features.hooks" leaves "hooks", which is a
    // feature key; "features.hook" is refused.
    if (key.size() < prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(key).substr(prefix.size());
    if (std::find(FEATURE_KEYS.begin(), FEATURE_KEYS.end(), rest) == FEATURE_KEYS.end())
      return Err(ContractError{"probe " + harness_capabilities::quoted(key) + ": " +
                               harness_capabilities::quoted(rest) + " is not one of the feature keys"});
  }
  for (const auto& [name, row] : c.harness)
    for (const auto& [feature, claim] : row.features) {
      // The reverse direction: a row that uses "mcp" needs a probe keyed "features.mcp". The loop
      // above has already checked those probe keys, so an unknown feature name in a row fails here
      // too.
      std::string probe_key = std::string(prefix) + feature;
      if (!c.probe.count(probe_key))
        return Err(ContractError{fmt::format("harness {} uses feature {} with no [probe.{}] declaration",
                                             harness_capabilities::quoted(name), harness_capabilities::quoted(feature),
                                             probe_key)});
    }
  return decoded;
}

// The reference points into this contract, which must outlive it. The name is matched exactly.
Result<std::reference_wrapper<const HarnessCapabilities>, ContractError> HarnessContract::capabilities(
    std::string_view harness) const {
  auto it = this->harness.find(std::string(harness));
  if (it == this->harness.end()) return Err(unknown_harness(harness));
  return std::cref(it->second);
}

// An unknown harness and a lane without a grant both give nullopt. The view points into the
// contract.
std::optional<std::string_view> HarnessContract::state_root_stance(std::string_view harness,
                                                                   std::string_view lane) const {
  auto row = this->harness.find(std::string(harness));
  if (row == this->harness.end()) return std::nullopt;
  auto it = row->second.state_root_grant.find(std::string(lane));
  if (it == row->second.state_root_grant.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Chooses in order of preference: a native "attach" feature wins whatever the resume forms say,
// then a supported `interactive_attach` gives "attach", then a supported `interactive_resume`
// gives "keeper". With none of these the answer is "none"; only an unknown harness is an error.
Result<std::string_view, ContractError> HarnessContract::thread_lane(std::string_view harness) const {
  JIV_ASSIGN_OR_RETURN(auto row, capabilities(harness));
  const auto& r = row.get();
  if (auto f = r.features.find("attach"); f != r.features.end() && f->second.state == "native")
    return std::string_view("attach");
  const auto& forms = r.resume_strategy.forms;
  auto supported = [&](const char* lane) {
    auto it = forms.find(lane);
    return it != forms.end() && it->second.kind != "unsupported";
  };
  if (supported("interactive_attach")) return std::string_view("attach");
  if (supported("interactive_resume")) return std::string_view("keeper");
  return std::string_view("none");
}

// True when the `interactive_attach` form has a command to run first. A harness without that form
// gives false, not an error.
Result<bool, ContractError> HarnessContract::attach_needs_server(std::string_view harness) const {
  JIV_ASSIGN_OR_RETURN(auto row, capabilities(harness));
  const auto& forms = row.get().resume_strategy.forms;
  auto it = forms.find("interactive_attach");
  return it != forms.end() && !it->second.pre_exec.empty();
}

// Folds the preparatory command and the real one into a single `sh -c` call. The `;` lets the
// second start even if the first fails, and `exec` replaces the shell, so the process the caller
// started becomes the harness itself. Without `compose`, or with nothing to run first, argv is
// returned as it is.
std::vector<std::string> HarnessContract::compose_maybe(const std::vector<std::string>& pre_exec,
                                                        std::vector<std::string> argv, bool compose) {
  if (!compose || pre_exec.empty()) return argv;
  return {"sh", "-c", sh_join(pre_exec) + "; exec " + sh_join(argv)};
}

// Renders the argv of one resume lane. The lane's own tokens decide which id it takes, and the
// wrong kind of id is refused rather than ignored when the lane holds `{short_id}` or when a
// short_id is given to a lane without it. A lane with neither placeholder keeps its tokens as they
// stand.
Result<std::vector<std::string>, ContractError> HarnessContract::render_session_argv_composed(
    std::string_view harness, std::string_view form, std::optional<std::string_view> session_id,
    std::optional<std::string_view> short_id, bool compose) const {
  JIV_ASSIGN_OR_RETURN(auto row, capabilities(harness));
  auto refuse = [&](std::string detail) -> Result<std::vector<std::string>, ContractError> {
    return Err(field_error(harness, "resume_strategy", detail));
  };
  const auto& forms = row.get().resume_strategy.forms;
  auto it = forms.find(std::string(form));
  if (it == forms.end()) return refuse("no lane " + harness_capabilities::quoted(form));
  const ResumeForm& f = it->second;
  if (f.kind == "unsupported") return refuse("lane " + harness_capabilities::quoted(form) + " is unsupported");

  // An empty id counts as absent from here on, so "" passed for the kind a lane does not take
  // causes no refusal.
  session_id = non_empty(session_id);
  short_id = non_empty(short_id);
  auto unsafe = [&](const char* which, std::string_view id) {
    return refuse(
        fmt::format("lane {} refuses {} {}: an id may not begin with \"-\" or hold whitespace or control "
                    "characters",
                    harness_capabilities::quoted(form), which, harness_capabilities::quoted(id)));
  };
  // Works on a copy, since the tokens belong to the shared contract. A placeholder is recognised
  // only as a whole token, and just the first match is replaced.
  std::vector<std::string> argv = f.tokens;
  auto short_at = std::find(argv.begin(), argv.end(), "{short_id}");
  if (short_at != argv.end()) {
    if (session_id) return refuse("lane " + harness_capabilities::quoted(form) + " needs a short_id, not a session_id");
    if (!short_id) return refuse("lane " + harness_capabilities::quoted(form) + " needs a non-empty short_id");
    if (!safe_id(*short_id)) return unsafe("short_id", *short_id);
    *short_at = std::string(*short_id);
  } else if (short_id) {
    return refuse("lane " + harness_capabilities::quoted(form) + " accepts a session_id, not a short_id");
  } else if (auto at = std::find(argv.begin(), argv.end(), "{session_id}"); at != argv.end()) {
    if (session_id) {
      if (!safe_id(*session_id)) return unsafe("session_id", *session_id);
      *at = std::string(*session_id);
    } else if (has_suffix(form, "create")) {
      // A create lane without an id drops the placeholder, and the flag that
      // introduced it when there is one.
      auto first = at;
      // For tokens `tool --id {session_id}` both the flag and the placeholder go, leaving `tool`.
      // For `tool new {session_id}` only the placeholder goes, because "new" does not start with
      // "-".
      if (at != argv.begin() && !(at - 1)->empty() && (at - 1)->front() == '-') first = at - 1;
      argv.erase(first, at + 1);
    } else {
      return refuse("lane " + harness_capabilities::quoted(form) + " needs a non-empty session id");
    }
  }
  return compose_maybe(f.pre_exec, std::move(argv), compose);
}

// Gives a caller that renders without `compose` the command to run beforehand. An empty list means
// there is none; a missing lane is an error.
Result<std::vector<std::string>, ContractError> HarnessContract::form_pre_exec(std::string_view harness,
                                                                               std::string_view form) const {
  JIV_ASSIGN_OR_RETURN(auto row, capabilities(harness));
  const auto& forms = row.get().resume_strategy.forms;
  auto it = forms.find(std::string(form));
  if (it == forms.end())
    return Err(field_error(harness, "resume_strategy", "no lane " + harness_capabilities::quoted(form)));
  return it->second.pre_exec;
}

// Null covers both an unknown harness and a job it does not declare. Otherwise the pointer is into
// the contract, which keeps ownership.
const HookJob* HarnessContract::hook_job(std::string_view harness, std::string_view job) const {
  auto row = this->harness.find(std::string(harness));
  if (row == this->harness.end()) return nullptr;
  auto it = row->second.hooks.find(std::string(job));
  return it == row->second.hooks.end() ? nullptr : &it->second;
}

// A known harness that declares no conversion still succeeds, with an "unsupported" row carrying
// the reason. Only an unknown harness is an error.
Result<ConversionRow, ContractError> HarnessContract::conversion(std::string_view harness) const {
  JIV_ASSIGN_OR_RETURN(auto row, capabilities(harness));
  if (row.get().conversion) return *row.get().conversion;
  return ConversionRow{"unsupported", false, fmt::format("no conversion declared for {}", harness)};
}

// Quotes word by word, so that a word holding blanks stays one argument when `compose_maybe` hands
// the line to the shell.
std::string sh_join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += shell_quote::posix_quote(words[i]);
  }
  return out;
}

std::vector<std::string> seatable_harnesses(const HarnessContract& contract) {
  std::vector<std::string> out;
  for (const auto& [name, row] : contract.harness)
    if (dispatch_resolve::thread_seatable(contract, name)) out.push_back(name);
  return out;
}

// An undeclared feature and one with an empty state both read as "unmeasured". The view may point
// into `row`, so the row has to outlive it.
std::string_view feature_state(const HarnessCapabilities& row, std::string_view key) {
  auto it = row.features.find(std::string(key));
  if (it == row.features.end() || it->second.state.empty()) return "unmeasured";
  return it->second.state;
}

// Features without a measurement are left out. Key "mcp", reader "r", version "2" and date "d"
// give "mcp by r (2, d)"; without a version it is "mcp by r (d)".
std::vector<std::string> feature_receipts(const HarnessCapabilities& row) {
  std::vector<std::string> out;
  for (const auto& [key, claim] : row.features) {
    if (!claim.measured_by) continue;
    const auto& m = *claim.measured_by;
    out.push_back(m.version.empty() ? fmt::format("{} by {} ({})", key, m.reader, m.date)
                                    : fmt::format("{} by {} ({}, {})", key, m.reader, m.version, m.date));
  }
  return out;
}

// The 9 is the length of "features.", so "features.rpc" yields "rpc". Both have to change together
// with the prefix used in `parse`.
std::vector<std::string> probed_feature_keys(const HarnessContract& contract) {
  std::vector<std::string> out;
  for (const auto& [key, p] : contract.probe)
    if (key.rfind("features.", 0) == 0) out.push_back(key.substr(9));
  return out;
}

// The loader reads `text_` through `this` at the first `get`, not here, so the cache has to stay
// at the address where it was built.
ContractCache::ContractCache(std::string text)
    : text_(std::move(text)), load_([this] { return HarnessContract::parse(text_); }) {}

ContractCache::ContractCache(std::function<Result<HarnessContract, ContractError>()> load) : load_(std::move(load)) {}

// Loads on the first call and keeps the outcome, errors included, so a failed parse is not tried
// again. Concurrent first callers wait for the one load. The reference points into the cache and
// must not outlive it.
Result<std::reference_wrapper<const HarnessContract>, ContractError> ContractCache::get() const {
  std::call_once(once_, [this] {
    parses_.fetch_add(1);
    parsed_ = std::make_unique<Result<HarnessContract, ContractError>>(load_());
  });
  if (!*parsed_) return Err(parsed_->error());
  return std::cref(**parsed_);
}

// Three outcomes: an error when the contract cannot be loaded, an empty optional for a harness
// without a row, and otherwise that row's flag.
Result<std::optional<bool>, ContractError> mail_header_at(const ContractCache& cache, std::string_view harness) {
  JIV_ASSIGN_OR_RETURN(auto contract, cache.get());
  const auto& rows = contract.get().harness;
  auto it = rows.find(std::string(harness));
  if (it == rows.end()) return std::optional<bool>();
  return std::optional<bool>(it->second.mail_header_at);
}

// Returns the refusal text, or nullopt when the send may go ahead. Only the first word of the body
// is judged, so "/clear now" is looked up as "/clear".
std::optional<std::string> raw_send_refusal(const Result<HarnessContract, ContractError>& contract,
                                            std::string_view body, std::string_view harness,
                                            std::optional<std::string_view> ack) {
  std::string_view verb = first_word(body);
  if (verb.empty()) return std::nullopt;
  // The acknowledgement must equal the verb exactly apart from surrounding blanks: "/clear"
  // acknowledges "/clear", but "clear" does not.
  bool acknowledged = ack && text::trim(*ack, text::Blanks::Unicode) == verb;
  const std::string tail = fmt::format(
      " It would land as user-role text. If the send really means it, name the verb on the same "
      "send: --ack-verb-risk {}",
      verb);
  if (!contract) {
    // Without the table a leading slash word may clear or end the session; only an
    // explicit acknowledgement lets it through.
    if (verb.front() != '/' || acknowledged) return std::nullopt;
    return fmt::format(
        "mail-inject: refusing raw send of {}: the harness capability contract cannot be read "
        "({}), so its risk for {} cannot be checked.{}",
        verb, contract.error().message(), harness, tail);
  }
  // With a readable contract, a harness that has no row has no risk table to consult, so nothing
  // is refused.
  auto row = contract->capabilities(harness);
  if (!row) return std::nullopt;
  const auto& meta = row->get().native_verb_meta;
  auto it = meta.find(std::string(verb));
  // A verb missing from the table passes like a safe one; only a listed risky verb without
  // acknowledgement is refused.
  if (it == meta.end() || it->second.risk == VerbRisk::Safe || acknowledged) return std::nullopt;
  return fmt::format("mail-inject: refusing raw send of {}: the {} table classes it {} for this session.{}", verb,
                     harness, risk_word(it->second.risk), tail);
}

}  // namespace jiv::harness_capabilities
