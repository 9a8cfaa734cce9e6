// `jiv mux layout`: each operation's flags read and checked, a spec file read
// (only a regular file, and only so much of it), and one control verb sent.
// Nothing is sent when the command line or the file is refused.

#include <toml++/toml.h>
#include <cstdio>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "front/cli_args/cli_args.h"
#include "mux/cli/layout_verb.h"
#include "mux/cli/parsers.h"
#include "mux/cli/server_axis.h"
#include "mux/cli/verbs.h"
#include "mux/records/checks.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mux_cli::layout_verb {

namespace {

// A spec is a few slots; anything near this is not one.
constexpr std::size_t kSpecCap = safe_read::kMiB;

Result<std::string, std::string> read_spec_text(const std::string& path) {
  // Both spec loaders read through here, so a file that is not regular or is over the cap is
  // refused before any parsing.
  auto text = safe_read::read_regular(path, kSpecCap);
  if (!text) return Err("reading " + path + ": " + text.error().reason);
  return std::move(*text);
}

std::string toml_error(const toml::parse_error& e) {
  return std::string(e.description()) + " at line " + std::to_string(e.source().begin.line) + ", column " +
         std::to_string(e.source().begin.column);
}

// The TOML document as the JSON value the record readers take.
json_text::Json to_json(const toml::node& n) {
  // Tables and arrays are walked recursively, so nesting in the file is kept as it stands.
  if (const auto* t = n.as_table()) {
    json_text::Json o = json_text::Json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = to_json(v);
    return o;
  }
  if (const auto* a = n.as_array()) {
    json_text::Json o = json_text::Json::array();
    for (const auto& v : *a) o.push_back(to_json(v));
    return o;
  }
  if (const auto* s = n.as_string()) return s->get();
  // JSON text would read a non-negative integer as unsigned; so does the record reader.
  if (const auto* i = n.as_integer())
    return i->get() >= 0 ? json_text::Json(static_cast<uint64_t>(i->get())) : json_text::Json(i->get());
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* b = n.as_boolean()) return b->get();
  // Dates and times mean nothing in a spec; the record reader refuses the text.
  return std::string();
}

// The values as `scan` found them. The optionals keep "not given" apart from any given value,
// which the checks on clashing and required flags rely on. Slots stay as text in command-line
// order because apply and graft read them by different rules.
struct Flags {
  std::optional<std::string> squad, spec, at;
  std::optional<proto::TabSel> tab;
  std::optional<proto::TemplateName> template_name;
  std::vector<std::string> slots;
  bool focus = false;
};

enum class Op { get, apply, graft };

// One loop serves all three operations, and `op` decides which flags are known: `--tab` is unknown
// to graft, and `--at` to the other two. A repeated flag keeps its last value, except `--slot`,
// which adds up. Combinations and required flags are left to `layout`.
Result<Flags, std::string> scan(Op op, std::span<const std::string> words) {
  Flags f;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // For get, `layout` passes the words with the operation word still among them. A value is
    // consumed together with its flag, so `-s get` still names a squad "get".
    if (op == Op::get && w == "get") continue;
    const bool squad = w == "-s" || w == "--squad" || w == "--workspace";
    const bool tab = w == "--tab" && op != Op::graft;
    const bool shaped = op != Op::get && (w == "-t" || w == "--template" || w == "--slot" || w == "--spec");
    const bool at = op == Op::graft && w == "--at";
    if (op != Op::get && w == "--focus") {
      f.focus = true;
      continue;
    }
    if (!squad && !tab && !shaped && !at) return Err("unknown flag: " + w);
    if (i + 1 >= words.size()) return Err(w + " needs a value");
    // The next word is taken as the value whatever it looks like: `--spec --focus` reads a file
    // named "--focus" and does not set focus.
    const std::string& v = words[++i];
    if (squad) {
      f.squad = v;
    } else if (tab) {
      JIV_ASSIGN_OR_RETURN(f.tab, parse_tab_sel(v));
    } else if (w == "-t" || w == "--template") {
      JIV_ASSIGN_OR_RETURN(f.template_name, parse_template_name(v));
    } else if (w == "--slot") {
      // The binding is parsed here only to refuse a bad one early. `layout` later dereferences the
      // same parse without a check, so this line must stay ahead of it.
      if (op == Op::graft) JIV_TRY(parse_graft_slot(v));
      f.slots.push_back(v);
    } else if (w == "--spec") {
      f.spec = v;
    } else {
      // Only `--at` can reach this branch, as every other accepted flag is handled above; a new
      // flag needs its own branch before it.
      f.at = v;
    }
  }
  return f;
}

// A slot defined twice is a fault of the file, told with the file's name.
Result<proto::AnchoredLayoutSpec, std::string> distinct_names(const std::string& path, proto::AnchoredLayoutSpec spec) {
  // Each pair is compared once, and the later slot of a matching pair is the one reported.
  for (std::size_t i = 0; i < spec.slots.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (spec.slots[i].name == spec.slots[j].name)
        return Err("parsing " + path + ": slot " + quoted_text(spec.slots[i].name) + " is defined twice");
  return spec;
}

int refuse(std::string_view prefix, const std::string& text) {
  // A `string_view` need not end in a null byte, so the prefix is printed by its length.
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(prefix.size()), prefix.data(), text.c_str());
  return 2;
}

}  // namespace

// The match is exact, including case. The error spells out the choices by hand, so a new template
// has to be added both to the table and to that text.
Result<proto::TemplateName, std::string> parse_template_name(std::string_view text) {
  static const std::pair<std::string_view, proto::TemplateName> names[] = {
      {"main-left", proto::TemplateName::MainLeft},
      {"main-top", proto::TemplateName::MainTop},
      {"row-thirds", proto::TemplateName::RowThirds},
      {"col-thirds", proto::TemplateName::ColThirds},
      {"grid-2x2", proto::TemplateName::Grid2x2}};
  for (const auto& [word, name] : names)
    if (word == text) return name;
  return Err("unknown template " + std::string(text) + " (main-left|main-top|row-thirds|col-thirds|grid-2x2)");
}

// Accepts any text. "-" leaves the slot without a binding, while "jiv:abc" and "abc" bind the same
// id. The prefix is also the way to bind an id that is itself "-": "jiv:-" passes the first test
// and loses only its prefix.
proto::SlotBinding parse_slot(std::string_view text) {
  if (text == "-") return proto::SlotBinding{};
  if (text.starts_with("jiv:")) text.remove_prefix(4);
  return proto::SlotBinding{std::string(text)};
}

// Stricter than `parse_slot`: a bare id such as "abc" is refused and must be written "jiv:abc".
// Plain words such as "a" and "shell" have meanings of their own here, so an id needs the prefix
// to be told from them.
Result<proto::LayoutBinding, std::string> parse_graft_slot(std::string_view text) {
  proto::LayoutBinding b;
  if (text == "a" || text == "anchor") {
    b.kind = proto::LayoutBinding::Kind::anchor;
  } else if (text == "-" || text == "shell") {
    b.kind = proto::LayoutBinding::Kind::shell;
  } else if (text.starts_with("jiv:")) {
    b.kind = proto::LayoutBinding::Kind::jiv;
    b.jiv = std::string(text.substr(4));
  } else {
    return Err("graft --slot must be anchor|jiv:<id>|- (shell), got " + quoted_text(text));
  }
  return b;
}

Result<uint64_t, std::string> parse_at(std::string_view text) {
  if (text == "current") {
    // "current" works only where the environment names a pane; elsewhere it is an error, not a
    // default pane.
    if (auto pane = pane_from_env()) return *pane;
    return Err(std::string("--at current requires a numeric JIV_PANE (run it inside a mux pane)"));
  }
  std::string_view digits = text;
  if (digits.starts_with("+")) digits.remove_prefix(1);
  // One leading plus is allowed and the rest must be digits: "+7" gives 7, while "+", "++7", "-7"
  // and " 7" are refused. Digits that `parse_decimal` cannot turn into a number end in the same
  // error.
  const bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (auto n = plain ? text::parse_decimal<uint64_t>(digits) : std::nullopt) return *n;
  return Err(std::string("--at must be `current` or a numeric pane id"));
}

// Reads TOML only and checks the two fields by hand. Slots go through `parse_slot`, so "x" and
// "jiv:x" in one file count as the same binding and are refused, while "-" may be repeated because
// unbound slots are left out of that comparison.
Result<proto::LayoutSpec, std::string> load_spec_file(const std::string& path) {
  JIV_ASSIGN_OR_RETURN(std::string text, read_spec_text(path));
  // Declared outside the `try` because the node pointers taken below point into this table and
  // must not outlive it.
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Err("parsing " + path + ": " + toml_error(e));
  }
  const toml::node* name = doc.get("template");
  if (!name) return Err("parsing " + path + ": missing field `template`");
  if (!name->is_string()) return Err("parsing " + path + ": invalid type for `template`: expected a string");
  const toml::node* slots = doc.get("slots");
  if (!slots) return Err("parsing " + path + ": missing field `slots`");
  if (!slots->is_array()) return Err("parsing " + path + ": invalid type for `slots`: expected an array of strings");
  proto::LayoutSpec spec;
  JIV_ASSIGN_OR_RETURN(spec.template_name, parse_template_name(name->as_string()->get()));
  for (const auto& s : *slots->as_array()) {
    // A TOML array may mix types, so being an array is not enough: `["a", 3]` passes the check
    // above and is refused at its second element.
    if (!s.is_string()) return Err("parsing " + path + ": invalid type for `slots`: expected an array of strings");
    spec.slots.push_back(parse_slot(s.as_string()->get()));
  }
  // One session hosts one pane: a file naming it twice could never apply.
  for (std::size_t i = 0; i < spec.slots.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (spec.slots[i].jiv && spec.slots[i] == spec.slots[j])
        return Err("parsing " + path + ": slot " + std::to_string(i) + " binds " + quoted_text(*spec.slots[i].jiv) +
                   " as slot " + std::to_string(j) + " does");
  return spec;
}

// Takes TOML or JSON, with TOML first. A file that parses as TOML but does not fit the record is
// tried as JSON too, so the error finally shown is the JSON reader's, whichever format was meant.
Result<proto::AnchoredLayoutSpec, std::string> load_anchored_spec_file(const std::string& path) {
  JIV_ASSIGN_OR_RETURN(std::string text, read_spec_text(path));
  try {
    const toml::table doc = toml::parse(text);
    // Once the record is read, a repeated slot name is returned as the answer straight away; the
    // JSON attempt is not made.
    if (auto spec = proto::records::read<proto::AnchoredLayoutSpec>(to_json(doc), proto::records::Form::value))
      return distinct_names(path, std::move(*spec));
  } catch (const toml::parse_error&) {
    // Not TOML: JSON is tried next, and only its message is told.
  }
  auto spec = proto::records::read_text<proto::AnchoredLayoutSpec>(text);
  if (!spec) return Err("parsing " + path + " (tried TOML then JSON): " + spec.error());
  return distinct_names(path, std::move(*spec));
}

// The common flags are taken off first, then the operation's own are scanned. Anything wrong with
// the command line or spec file returns 2 through `refuse`, before `run_verb_json` is reached;
// after that its result is the exit code.
int layout(std::string_view op_word, std::span<const std::string> words, const std::optional<std::string>& env) {
  auto taken = front::cli_args::MuxCommon::take(words);
  if (!taken) return refuse("jiv mux layout: ", taken.error());
  const auto& common = taken->common;
  // `--server` wins over `--session`. This is a reference into `taken`, which lives to the end of
  // the function.
  const std::optional<std::string>& server = common.server ? common.server : common.session;
  std::span<const std::string> rest = taken->rest;
  // Any word other than "apply" or "graft" counts as get, so a mistyped operation is caught in
  // `scan` as an unknown flag.
  const Op op = op_word == "apply" ? Op::apply : op_word == "graft" ? Op::graft : Op::get;
  if (op == Op::get) {
    auto f = scan(op, rest);
    if (!f) return refuse("jiv mux layout: ", f.error());
    // The scope is JSON text, so the plain case carries its own quotes. A tab is tested before a
    // squad because the tab scope holds the squad as well; testing the squad first would drop
    // `--tab` when both are given.
    std::string scope = "\"Session\"";
    if (f->tab)
      scope = "{\"Tab\":{\"squad\":" + squad_target_json(f->squad) + ",\"tab\":" + tab_sel_json(*f->tab) + "}}";
    else if (f->squad)
      scope = "{\"Squad\":" + squad_target_json(f->squad) + "}";
    // The text rendering names each pane's worker; the JSON one does not ask for them.
    const std::string verb =
        "{\"LayoutGet\":{\"scope\":" + scope + ",\"workers\":" + (common.json ? "false" : "true") + "}}";
    return run_verb_json(server, env, common.json, verb);
  }
  // The operation word stands first; the flags follow it.
  if (!rest.empty()) rest = rest.subspan(1);
  const std::string prefix = op == Op::apply ? "jiv mux layout apply: " : "jiv mux layout graft: ";
  auto flags = scan(op, rest);
  if (!flags) return refuse(prefix, flags.error());
  const Flags& f = *flags;
  const std::string squad = squad_target_json(f.squad);
  const std::string focus = f.focus ? "true" : "false";
  if (op == Op::apply) {
    proto::LayoutSpec spec;
    if (!f.spec) {
      // `--slot` alone is not enough: without a template there is no shape to put the slots in.
      if (!f.template_name) return refuse(prefix, "needs --template <name> (+ --slot ...) or --spec <file>");
      spec.template_name = *f.template_name;
      for (const auto& s : f.slots) spec.slots.push_back(parse_slot(s));
    } else {
      // A spec file brings both template and slots, so mixing it with either flag is refused, not
      // merged, and the file is not opened.
      if (f.template_name || !f.slots.empty()) return refuse(prefix, "--spec cannot combine with --template/--slot");
      auto loaded = load_spec_file(*f.spec);
      if (!loaded) return refuse(prefix, loaded.error());
      spec = std::move(*loaded);
    }
    // Without `--tab`, a default-built selector is sent; get, by contrast, leaves the tab out of
    // its scope.
    const proto::TabSel tab = f.tab.value_or(proto::TabSel{});
    // The verb is joined from pieces that are already JSON text. A raw flag value must not be
    // added here, as a quote in it would break the object.
    const std::string verb = "{\"LayoutApply\":{\"squad\":" + squad + ",\"tab\":" + tab_sel_json(tab) +
                             ",\"spec\":" + proto::records::to_text(spec) + ",\"focus\":" + focus + "}}";
    return run_verb_json(server, env, common.json, verb);
  }
  if (!f.at) return refuse(prefix, "--at <current|pane> is required");
  // The anchor is settled before the spec is looked at, so a bad `--at` is reported first and no
  // file is read for it.
  auto anchor = parse_at(*f.at);
  if (!anchor) return refuse(prefix, anchor.error());
  proto::AnchoredLayoutSpec spec;
  if (!f.spec) {
    if (!f.template_name) return refuse(prefix, "needs --template <name> (+ --slot ...) or --spec <file>");
    if (f.slots.size() < 2) return refuse(prefix, "a graft needs at least two --slot bindings");
    std::vector<std::string> names;
    // Slots from the command line have no names, so they get s0, s1 and so on. The tree and the
    // slot list must use the same names, since the name is what ties a place in the tree to its
    // binding.
    for (std::size_t i = 0; i < f.slots.size(); ++i) names.push_back("s" + std::to_string(i));
    auto tree = proto::template_to_tree(*f.template_name, names);
    if (!tree) return refuse(prefix, tree.error());
    spec.tree = std::move(*tree);
    for (std::size_t i = 0; i < f.slots.size(); ++i) {
      proto::LayoutSlot slot;
      slot.name = names[i];
      // Dereferenced without a check because `scan` has already refused any graft slot that does
      // not parse.
      slot.binding = *parse_graft_slot(f.slots[i]);
      spec.slots.push_back(std::move(slot));
    }
  } else {
    if (f.template_name || !f.slots.empty()) return refuse(prefix, "--spec cannot combine with --template/--slot");
    auto loaded = load_anchored_spec_file(*f.spec);
    if (!loaded) return refuse(prefix, loaded.error());
    spec = std::move(*loaded);
  }
  // The anchor goes in as a bare number, which `parse_at` guarantees, and there is no tab field
  // because graft takes no `--tab`.
  const std::string verb = "{\"LayoutGraft\":{\"squad\":" + squad + ",\"anchor\":" + std::to_string(*anchor) +
                           ",\"spec\":" + proto::records::to_text(spec) + ",\"focus\":" + focus + "}}";
  return run_verb_json(server, env, common.json, verb);
}

}  // namespace jiv::mux_cli::layout_verb
