/*
 * Turns a config.toml into Settings and lays a project's values over the global ones.
 * load_settings_file reads and checks the bytes, parse_settings_text walks the tables, and small
 * readers turn single TOML values into caps, login lists, peers or counts. A broken file yields
 * sentinel logins, a bad cap, probe list or nudge entry leaves a record of itself, and many other
 * wrong types just leave the setting unset. Unset matters, because overlay can then let a global
 * value through. Two review settings consult the opt-out check before they take certain values.
 */
#include "loopcheck/engine/settings_file.h"

#include <cstdio>
#include <cstdlib>
#include <charconv>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/text/text.h"
#include "claims/store/lease.h"
#include "claims/verbs/session_witness.h"
#include "loopcheck/engine/fire_history.h"
#include "os/safe_read/safe_read.h"

namespace jiv::loopcheck::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kConfigCap = std::size_t{16} << 20;

std::string type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "datetime";
  }
}

// The shortest text that reads back as `d`: 30.0 is "30", 2.5 is "2.5".
std::string shortest(double d) {
  // The longest shortest-form double takes 24 characters, such as -2.2250738585072014e-308, so the
  // buffer cannot run out and the error code needs no look.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::optional<std::string> scalar_string(const toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return std::to_string(i->get());
  if (auto f = n.as_floating_point()) return shortest(f->get());
  if (auto b = n.as_boolean()) return b->get() ? "true" : "false";
  return std::nullopt;
}

void malformed_setting(std::string_view name, std::string_view raw) {
  std::fprintf(stderr, "loop-check: malformed budget cap '%.*s: %.*s' - failing closed; fix the config\n",
               static_cast<int>(name.size()), name.data(), static_cast<int>(raw.size()), raw.data());
}

// A quoted number is accepted as well as a bare one. Other values go through their scalar text,
// which is empty for an array or table, and end up recorded as malformed rather than ignored.
Cap<double> read_f64_cap(const toml::node& n, std::string_view name) {
  Cap<double> c;
  if (auto i = n.as_integer()) {
    c.value = static_cast<double>(i->get());
    return c;
  }
  if (auto f = n.as_floating_point()) {
    c.value = f->get();
    return c;
  }
  std::string t = scalar_string(n).value_or("");
  char* end = nullptr;
  double d = t.empty() ? 0 : std::strtod(t.c_str(), &end);
  // strtod stops at the first character it cannot use, so the whole text must be consumed: "2.5"
  // is taken, while "2.5 usd" stops after 2.5 and is malformed.
  if (!t.empty() && end == t.c_str() + t.size()) {
    c.value = d;
  } else {
    malformed_setting(name, t);
    c.malformed = t;
  }
  return c;
}

Cap<std::uint64_t> read_u64_cap(const toml::node& n, std::string_view name) {
  Cap<std::uint64_t> c;
  if (auto i = n.as_integer()) {
    // A plain cast would turn -1 into 18446744073709551615, in effect no cap at all, so negatives
    // are recorded as malformed.
    if (i->get() >= 0) {
      c.value = static_cast<std::uint64_t>(i->get());
    } else {
      malformed_setting(name, std::to_string(i->get()));
      c.malformed = std::to_string(i->get());
    }
    return c;
  }
  // A float arrives here as its shortest text: 30.0 becomes "30", a whole number, while 2.5 stays
  // "2.5" and is malformed.
  std::string t = scalar_string(n).value_or("");
  if (auto v = text::parse_decimal<std::uint64_t>(t)) {
    c.value = *v;
  } else {
    malformed_setting(name, t);
    c.malformed = t;
  }
  return c;
}

// Reads an array of logins or a lone one. None leaves the setting unset, while an array without
// usable entries gives a list that is empty but set, and overlay treats the two differently.
std::optional<std::vector<std::string>> value_as_login_list(const toml::node& n) {
  if (auto a = n.as_array()) {
    std::vector<std::string> out;
    for (const auto& e : *a)
      if (auto s = scalar_string(e)) out.push_back(*s);
    return out;
  }
  auto s = scalar_string(n);
  if (!s) return std::nullopt;
  std::string_view t = text::trim(*s);
  if (!t.empty() && t.front() == '#') return std::nullopt;
  // A comment caught inside the string is cut off and the quotes are peeled: the text "bot-a" #
  // main is cut to "bot-a" with its quotes, then ends as bot-a. The hash needs a space or tab
  // before it, so a#b stays whole.
  auto cut = t.find(" #");
  if (cut == std::string_view::npos) cut = t.find("\t#");
  if (cut != std::string_view::npos) t = text::trim(t.substr(0, cut));
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  // Text with a brace in it, such as a table written inside quotes, is not taken for a login.
  if (t.empty() || t.find_first_of("{}") != std::string_view::npos) return std::nullopt;
  return std::vector<std::string>{std::string(t)};
}

std::optional<PeerEntry> peer_of_table(const toml::table& t) {
  PeerEntry p;
  if (auto v = t.get("provider")) p.provider = scalar_string(*v).value_or("");
  if (auto v = t.get("model"); v && scalar_string(*v) && !scalar_string(*v)->empty()) p.model = scalar_string(*v);
  if (auto v = t.get("identity"); v && scalar_string(*v) && !scalar_string(*v)->empty())
    p.identity = scalar_string(*v);
  // A model alone names nobody; a provider or an identity is needed.
  if (p.provider.empty() && !p.identity) return std::nullopt;
  return p;
}

std::vector<PeerEntry> value_as_peers(const toml::node& n) {
  std::vector<PeerEntry> out;
  if (auto s = n.as_string()) {
    if (!s->get().empty()) out.push_back({s->get(), std::nullopt, std::nullopt});
  } else if (auto t = n.as_table()) {
    if (auto p = peer_of_table(*t)) out.push_back(*p);
  } else if (auto a = n.as_array()) {
    for (const auto& e : *a) {
      if (auto t2 = e.as_table()) {
        if (auto p = peer_of_table(*t2)) out.push_back(*p);
      } else if (auto s2 = scalar_string(e); s2 && !s2->empty()) {
        out.push_back({*s2, std::nullopt, std::nullopt});
      }
    }
  }
  return out;
}

// Gives none for floats and for numbers below `least`, so the caller's setting stays unset.
// max_rounds passes 1 and so refuses 0; carry_interdiff_lines passes 0 and accepts it.
std::optional<std::int64_t> positive_count(const toml::node& n, std::int64_t least) {
  if (auto i = n.as_integer()) return i->get() >= least ? std::optional(i->get()) : std::nullopt;
  if (auto s = n.as_string()) {
    auto v = text::parse_decimal<std::int64_t>(text::trim(s->get()), text::DecimalForm{true, true, false});
    if (v && *v >= least) return v;
  }
  return std::nullopt;
}

Settings unparseable(const fs::path& path, const std::string& error, const fs::path& project, const fs::path& global) {
  std::fprintf(stderr, "loop-check: config.toml unparseable (%s): %s - failing the login gate closed\n",
               path.c_str(), error.c_str());
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["path"] = text::utf8_lossy(path.native());
  d["error"] = error;
  fire_history::emit_to_both(project, global, "loop_check_settings_unparseable", d);
  Settings s;
  // Both lists are set, so in overlay a broken project file replaces the global lists with the
  // sentinel instead of falling back to them. The other settings stay at their defaults.
  s.github_apps = std::vector<std::string>{std::string(kUnparseableSentinel)};
  s.required_bots = std::vector<std::string>{std::string(kUnparseableSentinel)};
  return s;
}

}  // namespace

// Trims first and then drops leading slashes, so " /code-review" and "code-review" compare equal.
std::string normalize_reviewer(std::string_view login) {
  std::string_view t = text::trim(login);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  return std::string(t);
}

bool live_merge_gating_optout(std::string_view setting) {
  // The state returned here is ignored, since the verdict below is what tells whether the claim is
  // live.
  auto [state, record] = claims::status("config-optout:" + std::string(setting), std::nullopt);
  (void)state;
  if (!record) return false;
  if (claim_verbs::status_verdict(*record).first != claims::ClaimState::Live) return false;
  // A session must not loosen its own review: only a claim taken outside every
  // agent session counts.
  return !record->harness && !record->session_id;
}

Settings parse_settings_text(std::string_view text, const fs::path& path, const fs::path& project_journal,
                             const fs::path& global_journal, OptoutCheck optout) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return unparseable(path, std::string(e.description()), project_journal, global_journal);
  }
  Settings s;
  if (auto v = doc.get("budget_cap")) s.budget.budget_cap = read_f64_cap(*v, "budget_cap");
  if (auto v = doc.get("done_probes")) {
    if (auto a = v->as_array()) {
      std::vector<std::string> cmds;
      std::optional<std::string> err;
      for (const auto& e : *a) {
        if (auto str = e.as_string()) {
          cmds.push_back(str->get());
        } else {
          // One entry that is not a string spoils the list: this message takes the place of the
          // commands gathered so far.
          err = "it holds a " + type_name(e) + " where a command string was expected";
          break;
        }
      }
      if (err)
        s.done_probes = *err;
      else
        s.done_probes = cmds;
    } else {
      s.done_probes = "it is a " + type_name(*v) + ", not an array of strings";
    }
  }
  if (auto b = doc["budget"].as_table()) {
    if (auto att = (*b)["attended"].as_table()) {
      if (auto v = att->get("wall_clock_cap_minutes"))
        s.budget.attended_wall_clock = read_u64_cap(*v, "attended.wall_clock_cap_minutes");
      if (auto v = att->get("cost_cap_usd")) s.budget.attended_cost = read_f64_cap(*v, "attended.cost_cap_usd");
    }
    if (auto un = (*b)["unattended"].as_table()) {
      if (auto v = un->get("wall_clock_cap_minutes"))
        s.budget.unattended_wall_clock = read_u64_cap(*v, "unattended.wall_clock_cap_minutes");
      if (auto v = un->get("cost_cap_usd")) s.budget.unattended_cost = read_f64_cap(*v, "unattended.cost_cap_usd");
    }
  }
  if (auto ci = doc["ci"].as_table())
    if (auto v = ci->get("declared_none"); v && v->as_boolean()) s.ci_declared_none = v->as_boolean()->get();
  if (auto a = doc["external_reviewers"].as_array())
    for (const auto& e : *a)
      if (auto t = scalar_string(e)) s.external_reviewers.push_back(*t);
  auto review = doc["review"].as_table();
  if (!review) return s;
  auto& r = *review;
  if (auto v = r.get("required_bots")) s.required_bots = value_as_login_list(*v);
  if (auto v = r.get("github_apps")) s.github_apps = value_as_login_list(*v);
  if (auto v = r.get("optional_apps")) {
    auto list = value_as_login_list(*v);
    bool empty_array = v->as_array() && v->as_array()->empty();
    // A literal [] would clear the global list in overlay, so it counts only when the opt-out
    // check agrees. Otherwise the setting stays unset and the global list remains.
    if (!empty_array || optout("review.optional_apps")) s.optional_apps = list;
  }
  if (auto v = r.get("reviewers")) {
    if (auto str = v->as_string()) {
      std::string n = normalize_reviewer(str->get());
      if (!n.empty()) s.reviewers.push_back(n);
    } else if (auto a = v->as_array()) {
      for (const auto& e : *a) {
        auto t = scalar_string(e);
        if (!t) {
          // Entries already read are dropped too, so a half-read list cannot pass for the full
          // one.
          s.reviewers = {std::string(kMalformedReviewers)};
          break;
        }
        std::string n = normalize_reviewer(*t);
        if (!n.empty()) s.reviewers.push_back(n);
      }
    } else {
      s.reviewers = {std::string(kMalformedReviewers)};
    }
  }
  if (auto v = r.get("posture"); v && v->as_string()) {
    std::string p(text::trim(v->as_string()->get()));
    if (!p.empty()) s.posture = p;
  }
  // Takes 0 and 1, booleans, and the listed words after trimming and lowering, so " Yes " counts
  // as yes. Anything else, such as 2, leaves the setting unset.
  if (auto v = r.get("github_approval_satisfies")) {
    if (auto i = v->as_integer()) {
      if (i->get() == 1) s.github_approval_satisfies = true;
      if (i->get() == 0) s.github_approval_satisfies = false;
    } else if (auto b = v->as_boolean()) {
      s.github_approval_satisfies = b->get();
    } else if (auto str = v->as_string()) {
      std::string t(text::trim(str->get()));
      for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const char* yes : {"1", "t", "y", "on", "yes", "true"})
        if (t == yes) s.github_approval_satisfies = true;
      for (const char* no : {"0", "f", "n", "no", "off", "false"})
        if (t == no) s.github_approval_satisfies = false;
    }
  }
  if (auto v = r.get("max_rounds")) s.max_rounds = positive_count(*v, 1);
  if (auto v = r.get("carry_interdiff_lines")) s.carry_interdiff_lines = positive_count(*v, 0);
  // Turning the self review on needs no permission; turning it off needs the opt-out. A refused
  // false leaves the setting unset rather than true, so a global value still shows through in
  // overlay.
  if (auto v = r.get("self_review_required"); v && v->as_boolean()) {
    if (v->as_boolean()->get())
      s.self_review_required = true;
    else if (optout("review.self_review_required"))
      s.self_review_required = false;
  }
  if (auto nudge = r["nudge"].as_table(); nudge && !nudge->empty()) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : *nudge) keys.emplace_back(k.str());
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
      NudgeOverride o;
      o.bot = key;
      auto entry = (*nudge)[key].as_table();
      // A bot whose entry is not a table is kept with its malformed flag rather than dropped.
      if (!entry) {
        o.malformed = true;
        s.nudge_overrides.push_back(o);
        continue;
      }
      if (auto v = entry->get("review_handle")) {
        if (auto str = v->as_string())
          o.review_handle = str->get();
        else
          o.malformed = true;
      }
      // Accepts integers from 1 to `hi`: a wait of 10080 minutes, one week, is taken, while 0 or
      // 10081 marks the entry malformed and leaves the field unset. An absent key is no error, and
      // the other keys are still read.
      auto ranged = [&](const char* k, std::int64_t hi, std::optional<std::int64_t>& into) {
        auto v = entry->get(k);
        if (!v) return;
        auto i = v->as_integer();
        if (i && i->get() >= 1 && i->get() <= hi)
          into = i->get();
        else
          o.malformed = true;
      };
      ranged("wait_minutes", 10080, o.wait_minutes);
      ranged("ceiling", 1000, o.ceiling);
      if (auto v = entry->get("enabled")) {
        if (auto b = v->as_boolean())
          o.enabled = b->get();
        else
          o.malformed = true;
      }
      s.nudge_overrides.push_back(o);
    }
  }
  if (auto v = r.get("peers")) {
    if (v->as_array() || v->as_table()) {
      s.peers = value_as_peers(*v);
    } else if (auto str = v->as_string(); str && !str->get().empty()) {
      s.peers.push_back({str->get(), std::nullopt, std::nullopt});
    }
  }
  if (auto v = r.get("peer_identity"))
    if (auto t = scalar_string(*v); t && !t->empty()) s.peer_identity = *t;
  return s;
}

Settings load_settings_file(const fs::path& path, const fs::path& project_journal, const fs::path& global_journal,
                            OptoutCheck optout) {
  auto text = safe_read::read_regular(path, kConfigCap);
  // A missing file is normal and gives plain defaults without a message; any other read failure is
  // treated like a file that does not parse.
  if (!text && text.error().kind == safe_read::ReadError::Kind::missing) return {};
  if (!text) return unparseable(path, text.error().reason, project_journal, global_journal);
  if (!text::valid_utf8(*text)) return unparseable(path, "not valid UTF-8", project_journal, global_journal);
  return parse_settings_text(*text, path, project_journal, global_journal, optout);
}

// Merges `p` into `g` and returns it, with `p` winning in the fields taken below where it has a
// value. An optional list set to empty counts as a value, so `required_bots = []` in the project
// clears the global one.
Settings overlay(Settings g, Settings p) {
  auto take_cap = [](auto& into, auto& from) {
    if (from.present()) into = from;
  };
  take_cap(g.budget.attended_wall_clock, p.budget.attended_wall_clock);
  take_cap(g.budget.attended_cost, p.budget.attended_cost);
  take_cap(g.budget.unattended_wall_clock, p.budget.unattended_wall_clock);
  take_cap(g.budget.unattended_cost, p.budget.unattended_cost);
  take_cap(g.budget.budget_cap, p.budget.budget_cap);
  auto take = [](auto& into, auto& from) {
    if (from) into = std::move(from);
  };
  take(g.required_bots, p.required_bots);
  take(g.github_apps, p.github_apps);
  take(g.optional_apps, p.optional_apps);
  take(g.posture, p.posture);
  take(g.peer_identity, p.peer_identity);
  take(g.done_probes, p.done_probes);
  take(g.self_review_required, p.self_review_required);
  // These plain lists have no unset state, so an empty project list cannot be told from a missing
  // one and the global list stays.
  auto take_list = [](auto& into, auto& from) {
    if (!from.empty()) into = std::move(from);
  };
  take_list(g.external_reviewers, p.external_reviewers);
  take_list(g.peers, p.peers);
  take_list(g.reviewers, p.reviewers);
  take_list(g.nudge_overrides, p.nudge_overrides);
  // Either file can declare that there is no CI; a project's false does not undo a global true.
  g.ci_declared_none = g.ci_declared_none || p.ci_declared_none;
  return g;
}

}  // namespace jiv::loopcheck::settings
