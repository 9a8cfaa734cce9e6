/*
 * Holds the rules applied to records already read, and the small computations that go with them.
 * Answers are checked by hashing the visible end of a screen; layouts by walking their tree, and
 * templates are expanded into such trees; launches by an ordered list of refusals, after which the
 * request can be turned into command arguments; placements, tabs and portal seats by lookups in
 * what the caller passes. The functions share no state. Checks stop at the first broken rule, so
 * their order decides which message the operator sees.
 */
#include "mux/records/checks.h"

#include <algorithm>
#include <bitset>
#include <cmath>

#include "base/digest/sha256.h"
#include "base/text/text.h"

namespace jiv::proto {

// Works on views of the screen and copies only the lines it returns. For "a\r\n\n b \nc" the kept
// lines are "a", " b " and "c", so a region of 2 gives " b \nc". An empty screen, or a region of
// 0, gives an empty text.
std::string answer_region(std::string_view screen, uint64_t region_lines) {
  std::vector<std::string_view> kept;
  std::size_t at = 0;
  // The bound includes screen.size() so that the last line, which may have no line feed, is still
  // handled; `at` then becomes size + 1 and ends the loop.
  while (at <= screen.size()) {
    std::size_t end = screen.find('\n', at);
    if (end == std::string_view::npos) end = screen.size();
    std::string_view line = screen.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trimming only decides whether the line is blank. The line is kept with its own spaces, so a
    // change in indentation changes the fingerprint.
    if (!text::trim(line, text::Blanks::Unicode).empty()) kept.push_back(line);
    at = end + 1;
  }
  // The minimum is taken in 64 bits before the cast, and it never exceeds kept.size(), so the
  // subtraction below cannot wrap.
  const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(region_lines, kept.size()));
  const std::size_t start = kept.size() - take;
  std::string out;
  for (std::size_t i = start; i < kept.size(); ++i) {
    if (i > start) out += '\n';
    out += kept[i];
  }
  return out;
}

std::array<uint8_t, 32> answer_fingerprint(std::string_view screen, uint64_t region_lines) {
  return digest::blake3(answer_region(screen, region_lines));
}

Result<void, std::string> check_answer(std::string_view screen, uint64_t region_lines,
                                       const std::array<uint8_t, 32>& fingerprint,
                                       std::span<const uint8_t> keystroke) {
  // The fingerprint matches only if it was made with the same `region_lines`. An empty keystroke
  // is refused before anything is hashed.
  if (keystroke.empty() || answer_fingerprint(screen, region_lines) != fingerprint)
    return Err(std::string(kPromptChanged));
  return {};
}

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only these two characters are escaped; control characters and line feeds go through as they
    // are.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

namespace {

struct TreeShape {
  std::size_t leaves = 0, depth = 0;
};

// A leaf counts as one level. A split over a leaf and a second split of two leaves gives 3 leaves
// and depth 3. A split without children gives 0 leaves and depth 1, which is how validate_anchored
// notices a childless root.
TreeShape shape_of(const LayoutTreeSpec& t) {
  if (t.leaf) return {1, 1};
  TreeShape s;
  for (const LayoutTreeChild& c : t.children) {
    const TreeShape child = shape_of(c.tree);
    s.leaves += child.leaves;
    s.depth = std::max(s.depth, child.depth);
  }
  s.depth += 1;
  return s;
}

// The first split, in walk order, with fewer than two children; or a bad weight.
std::optional<std::string> split_fault(const LayoutTreeSpec& t, bool weights) {
  // One call checks one kind of fault: child counts when `weights` is false, child weights when it
  // is true.
  if (t.leaf) return std::nullopt;
  if (!weights && t.children.size() < 2)
    return "a split must have >= 2 children, one has " + std::to_string(t.children.size());
  for (const LayoutTreeChild& c : t.children) {
    // isfinite is needed besides the comparison because infinity is greater than zero.
    if (weights && !(std::isfinite(c.weight) && c.weight > 0.0f)) return std::string("layout weights must be finite and positive");
    if (auto f = split_fault(c.tree, weights)) return f;
  }
  return std::nullopt;
}

// Collects slot names from left to right, repeats included, since the caller looks for those. The
// views point into the tree, so it must outlive `out`.
void leaves_of(const LayoutTreeSpec& t, std::vector<std::string_view>& out) {
  if (t.leaf) {
    out.push_back(t.slot);
    return;
  }
  for (const LayoutTreeChild& c : t.children) leaves_of(c.tree, out);
}

}  // namespace

// The shape of the tree is checked before its names. Once the name rules have passed too, slots
// and leaves match one to one and one slot binds the anchor.
Result<void, std::string> validate_anchored(const AnchoredLayoutSpec& spec) {
  if (spec.version != 1)
    return Err("anchor spec version " + std::to_string(spec.version) + " is unsupported (expected 1)");
  const TreeShape s = shape_of(spec.tree);
  if (s.leaves < 1 || s.leaves > kMaxLeaves)
    return Err("layout tree must have 1..=" + std::to_string(kMaxLeaves) + " leaves, got " + std::to_string(s.leaves));
  if (s.depth > kMaxDepth)
    return Err("layout tree depth must be <= " + std::to_string(kMaxDepth) + ", got " + std::to_string(s.depth));
  // Two full walks, so a split with too few children anywhere in the tree is reported before any
  // bad weight.
  if (auto f = split_fault(spec.tree, false)) return Err(std::move(*f));
  if (auto f = split_fault(spec.tree, true)) return Err(std::move(*f));
  std::size_t anchors = 0;
  for (std::size_t i = 0; i < spec.slots.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (spec.slots[j].name == spec.slots[i].name)
        return Err("slot " + quote_text(spec.slots[i].name) + " is referenced more than once in the tree");
  }
  for (const LayoutSlot& slot : spec.slots)
    if (slot.binding.kind == LayoutBinding::Kind::anchor) ++anchors;
  if (anchors != 1) return Err("exactly one slot must bind Anchor, found " + std::to_string(anchors));
  std::vector<std::string_view> leaves;
  leaves_of(spec.tree, leaves);
  auto defined = [&](std::string_view name) {
    return std::any_of(spec.slots.begin(), spec.slots.end(), [&](const LayoutSlot& s) { return s.name == name; });
  };
  // An unknown name is looked for first, then a name used by two leaves, and last a slot that no
  // leaf uses.
  for (std::string_view leaf : leaves)
    if (!defined(leaf)) return Err("the tree references unknown slot " + quote_text(leaf));
  for (std::size_t i = 0; i < leaves.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (leaves[j] == leaves[i]) return Err("slot " + quote_text(leaves[i]) + " is referenced more than once in the tree");
  for (const LayoutSlot& slot : spec.slots)
    if (std::find(leaves.begin(), leaves.end(), slot.name) == leaves.end())
      return Err("slot " + quote_text(slot.name) + " is defined but never referenced in the tree");
  return {};
}

// Weights 1 and 3 give 0.25 and 0.75. The sum is kept in double and each quotient is narrowed at
// the end. Without children the result is empty and the division by the count is not reached.
std::vector<float> graft_shares(const std::vector<LayoutTreeChild>& children) {
  double sum = 0;
  for (const LayoutTreeChild& c : children) sum += c.weight;
  std::vector<float> out;
  out.reserve(children.size());
  for (const LayoutTreeChild& c : children)
    out.push_back(sum > 0 ? static_cast<float>(c.weight / sum) : 1.0f / static_cast<float>(children.size()));
  return out;
}

TemplateArity template_arity(TemplateName name) {
  switch (name) {
    case TemplateName::MainLeft:
    case TemplateName::MainTop:
      return {2, true};
    case TemplateName::RowThirds:
    case TemplateName::ColThirds:
      return {3, false};
    case TemplateName::Grid2x2:
      return {4, false};
  }
  // A value outside the enum gets a count of 0 and is not variadic, so the arity check passes it
  // only without slots.
  return {};
}

Result<void, std::string> check_template_slots(const LayoutSpec& spec) {
  const TemplateArity a = template_arity(spec.template_name);
  const std::size_t n = spec.slots.size();
  // A main template with 5 slots passes, as 5 is at least 2; Grid2x2 with 3 is refused with "want
  // 4 (variadic=false), got 3".
  if (a.variadic ? n >= a.count : n == a.count) return {};
  return Err("template arity: want " + std::to_string(a.count) + " (variadic=" + (a.variadic ? "true" : "false") +
             "), got " + std::to_string(n));
}

std::vector<float> equal_shares(std::size_t count) {
  std::vector<float> out(count, 1.0f / static_cast<float>(count));
  float sum = 0.0f;
  // Written as i + 1 < count because count - 1 would wrap for a count of 0. For 1 the loop does
  // not run, and the single share is 1.
  for (std::size_t i = 0; i + 1 < count; ++i) sum += out[i];
  if (count > 0) out.back() = 1.0f - sum;
  return out;
}

namespace {

// Relies on a new LayoutTreeSpec being a leaf; split_of has to clear that flag itself.
LayoutTreeSpec slot_leaf(const std::string& name) {
  LayoutTreeSpec t;
  t.slot = name;
  return t;
}

LayoutTreeSpec split_of(Axis axis, std::vector<LayoutTreeChild> children) {
  LayoutTreeSpec t;
  t.leaf = false;
  t.axis = axis;
  t.children = std::move(children);
  return t;
}

// An equal run over the names [first, end).
LayoutTreeSpec equal_run(Axis axis, const std::vector<std::string>& names, std::size_t first) {
  // Shares are counted from `first`, not from the start of the names: with four names and `first`
  // 1 there are three shares, and names[1] takes w[0].
  const std::vector<float> w = equal_shares(names.size() - first);
  std::vector<LayoutTreeChild> children;
  for (std::size_t i = first; i < names.size(); ++i) children.push_back({w[i - first], slot_leaf(names[i])});
  return split_of(axis, std::move(children));
}

}  // namespace

Result<LayoutTreeSpec, std::string> template_to_tree(TemplateName name, const std::vector<std::string>& names) {
  LayoutSpec probe;
  probe.template_name = name;
  // The probe carries only the number of slots, which is all the arity check reads. The check must
  // come before the switch, whose cases index into `names` without testing its size.
  probe.slots.resize(names.size());
  JIV_TRY(check_template_slots(probe));
  switch (name) {
    case TemplateName::MainLeft:
    case TemplateName::MainTop: {
      const Axis outer = name == TemplateName::MainLeft ? Axis::Horizontal : Axis::Vertical;
      const Axis inner = name == TemplateName::MainLeft ? Axis::Vertical : Axis::Horizontal;
      // With two names the other half is a bare leaf, because a run of one would be a split with a
      // single child, which validate_anchored refuses. With a, b, c and d, MainLeft gives a one
      // half and splits the other vertically into about a third each for b, c and d.
      LayoutTreeSpec rest = names.size() == 2 ? slot_leaf(names[1]) : equal_run(inner, names, 1);
      return split_of(outer, {{0.5f, slot_leaf(names[0])}, {0.5f, std::move(rest)}});
    }
    case TemplateName::RowThirds:
      return equal_run(Axis::Horizontal, names, 0);
    case TemplateName::ColThirds:
      return equal_run(Axis::Vertical, names, 0);
    case TemplateName::Grid2x2:
      // The names fill the grid pair by pair: 0 and 1 share the first horizontal split, 2 and 3
      // the second.
      return split_of(Axis::Vertical,
                      {{0.5f, split_of(Axis::Horizontal, {{0.5f, slot_leaf(names[0])}, {0.5f, slot_leaf(names[1])}})},
                       {0.5f, split_of(Axis::Horizontal, {{0.5f, slot_leaf(names[2])}, {0.5f, slot_leaf(names[3])}})}});
  }
  return Err(std::string("unknown template"));
}

namespace {

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

// A node id or branch: not empty, no leading hyphen, no white space or control character.
bool plain_word(std::string_view s) {
  // The hyphen rule matters for node ids, which spawn_arguments places right after `--node`, where
  // a leading hyphen could read as another flag.
  if (s.empty() || s.front() == '-') return false;
  for (std::size_t i = 0; i < s.size();) {
    const text::LenientCodePoint cp = text::decode_lenient(s, i);
    // Covers the control characters below the space, the delete character, and the second control
    // block from 0x80 to 0x9f.
    if (cp.cp < 0x20 || cp.cp == 0x7f || (cp.cp >= 0x80 && cp.cp < 0xa0)) return false;
    std::string one;
    text::append_utf8(one, cp.cp);
    if (cp.valid && blank(one)) return false;
    i += cp.len;
  }
  return true;
}

// Counts decoded code points, not bytes, so a two-byte "é" counts as one toward the message limit.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += text::decode_lenient(s, i).len;
  return n;
}

}  // namespace

Result<void, std::string> check_launch(const AgentLaunchRequest& r, const FlagCheck& flag_ok,
                                       const DirExists& dir_exists) {
  // The flags are checked before everything else, so a refused flag hides any later fault.
  for (const std::string& f : r.extra_flags) JIV_TRY(flag_ok(f));
  // Without a route, a provider needs a model, and that model may not stand in for the harness.
  // With a route, neither model nor provider may be given.
  if (!r.route) {
    if (r.provider && !r.model) return Err(std::string("a provider pin requires a model"));
    if (r.provider && r.model_names_harness) return Err(std::string("a provider pin cannot omit the selected harness"));
  } else if (r.model || r.provider) {
    return Err(std::string("a route pin owns the model; send route, model, or provider, never a route beside either"));
  }
  if (blank(r.harness)) return Err(std::string("no harness selected"));
  // An empty substrate is accepted; spawn_arguments then leaves the flag out.
  if (!r.substrate.empty() && r.substrate != "pane" && r.substrate != "thread")
    return Err("unsupported substrate " + quote_text(r.substrate));
  if (r.split && *r.split != "up" && *r.split != "left" && *r.split != "down" && *r.split != "right")
    return Err("unsupported split direction " + quote_text(*r.split));
  if (r.cwd.empty() || r.cwd.front() != '/') return Err("project path " + quote_text(r.cwd) + " is not absolute");
  // Asked only once the path is known to be absolute, so the callback never gets an empty or
  // relative one.
  if (!dir_exists(r.cwd)) return Err("project path " + quote_text(r.cwd) + " does not exist");
  if (r.node && !plain_word(*r.node)) return Err("invalid node id " + quote_text(*r.node));
  if (r.branch && !plain_word(*r.branch)) return Err("invalid branch " + quote_text(*r.branch));
  // The limit itself is allowed: 400 characters pass, 401 do not.
  if (chars(r.message) > kMaxMessageChars)
    return Err("message too long (max " + std::to_string(kMaxMessageChars) + " chars)");
  return {};
}

Result<void, std::string> check_launch_support(const AgentLaunchRequest& r, uint32_t server_proto) {
  // A server at 93 may take pins but not a worktree. At 90 a request with both gets the message
  // about the pins, as that rule comes first.
  if (server_proto < kLaunchPinsVersion && (r.provider || r.route || !r.extra_flags.empty()))
    return Err(std::string("the connected mux server does not support provider pins or extra launch flags; reconnect to "
                           "a server running current jiv"));
  if (server_proto < kLaunchWorktreeVersion && r.worktree)
    return Err(std::string("the connected mux server does not support worktree launches; reconnect to a server running "
                           "current jiv"));
  return {};
}

namespace {

// The spawn flags from `--no-wait` on: force, the pins, the tab, portal and split,
// the extra flags, then `--prompt-file -`.
void append_spawn_tail(std::vector<std::string>& args, const AgentLaunchRequest& r) {
  args.emplace_back("--no-wait");
  if (r.force) args.emplace_back("--force");
  // Adds the flag and its value as two separate arguments, and nothing when the value is not set.
  auto pin = [&](const char* flag, const std::optional<std::string>& v) {
    if (v) args.insert(args.end(), {flag, *v});
  };
  pin("--route", r.route);
  pin("--model", r.model);
  pin("--provider", r.provider);
  pin("--effort", r.effort);
  pin("--permission-mode", r.permission_mode);
  pin("--tab", r.placement);
  if (r.portal) args.insert(args.end(), {"--portal", std::to_string(*r.portal)});
  pin("--split", r.split);
  args.insert(args.end(), r.extra_flags.begin(), r.extra_flags.end());
  args.insert(args.end(), {"--prompt-file", "-"});
}

}  // namespace

// Expects a request that check_launch accepted and checks nothing again. Harness "h", directory
// "/w", substrate "pane" and session "s", with no other option set, give: --harness h --cwd /w
// --substrate pane --mux-session s --no-wait --prompt-file -.
std::vector<std::string> spawn_arguments(const AgentLaunchRequest& r, std::string_view mux_session) {
  std::vector<std::string> args;
  // A model that names its harness chooses it alone, unless a provider pins it.
  if (!(r.model_names_harness && !r.provider)) args.insert(args.end(), {"--harness", r.harness});
  args.insert(args.end(), {"--cwd", r.cwd});
  if (r.node) args.insert(args.end(), {"--node", *r.node});
  if (!r.substrate.empty()) {
    args.insert(args.end(), {"--substrate", r.substrate});
    if (r.substrate == "pane") args.insert(args.end(), {"--mux-session", std::string(mux_session)});
  }
  append_spawn_tail(args, r);
  return args;
}

Result<void, std::string> check_placement(const PanePlacement& p, PlacementUse use) {
  const bool current = std::holds_alternative<PaneTarget::CurrentRoute>(p.target.v);
  if (use == PlacementUse::pane_run && p.fit &&
      (p.tab || p.at || p.split || p.here || p.thread_pane || p.portal || p.portal_new))
    return Err(std::string("--fit selects its own tab and cannot be combined with --tab, --at, or --split"));
  // A portal is involved either through the message itself or through one of three fields,
  // whatever the message.
  const bool portal_reach = use == PlacementUse::thread_pane || p.thread_pane || p.portal || p.portal_new;
  if (p.here && portal_reach) return Err(std::string("a portal takes no split, target, or anchor"));
  if (use == PlacementUse::attach && p.here && (p.split || !current))
    return Err(std::string("open-here takes no split or target"));
  // An anchor that may fall back is not exact, so it passes this rule even with a new tab.
  if (exact(p) && p.tab && p.tab->kind == TabSel::Kind::New)
    return Err(std::string("exact placement cannot combine --at with a new-tab selector"));
  if (use == PlacementUse::pane_run) {
    // Reached only for pane_run; the other uses do not have their workspace name checked here.
    if (const auto* n = std::get_if<PaneTarget::SquadName>(&p.target.v); n != nullptr && blank(n->name))
      return Err(std::string("workspace name cannot be blank"));
  }
  return {};
}

// Operators count tabs from 1 while the result is a position from 0. So an active position of 3
// among three tabs is reported as "no tab at ordinal 4".
Result<std::size_t, std::string> resolve_tab(const TabSel& sel, std::span<const TabRef> tabs, std::size_t active) {
  switch (sel.kind) {
    case TabSel::Kind::Active:
      if (active >= tabs.size()) return Err(std::string("no tab at ordinal ") + std::to_string(active + 1));
      return active;
    case TabSel::Kind::Index:
      // Must come before the subtraction below, which would wrap for 0.
      if (sel.number == 0) return Err(std::string("tab ordinal starts at 1"));
      if (sel.number > tabs.size()) return Err("no tab at ordinal " + std::to_string(sel.number));
      return static_cast<std::size_t>(sel.number - 1);
    case TabSel::Kind::Id:
      for (std::size_t i = 0; i < tabs.size(); ++i)
        if (tabs[i].id == sel.number) return i;
      return Err("no tab with id " + std::to_string(sel.number));
    case TabSel::Kind::Name: {
      // The scan goes on after a match, because a second tab of the same name makes the choice
      // ambiguous. A tab without a name never matches.
      std::optional<std::size_t> found;
      for (std::size_t i = 0; i < tabs.size(); ++i) {
        if (tabs[i].name != sel.name) continue;
        if (found) return Err("ambiguous tab name: " + sel.name);
        found = i;
      }
      if (!found) return Err("no tab named " + sel.name);
      return *found;
    }
    case TabSel::Kind::New:
      return Err(std::string("cannot select the 'new' tab of an existing set"));
  }
  return Err(std::string("no tab"));
}

// Order and repeats in `live` do not matter: 3, 0, 1, 1 gives seat 2. Every uint8_t value fits the
// 256 bits, so set cannot go out of range.
Result<uint8_t, std::string> free_portal_seat(std::span<const uint8_t> live) {
  std::bitset<256> held;
  for (uint8_t s : live) held.set(s);
  // The counter is wider than a seat because a uint8_t would wrap before reaching 256 and the loop
  // would not end when all seats are held.
  for (std::size_t i = 0; i < 256; ++i)
    if (!held.test(i)) return static_cast<uint8_t>(i);
  return Err(std::string("all 256 portal indices are live; close one first"));
}

Result<void, std::string> check_tab_cap(const PanePlacement& p, uint64_t panes) {
  // The cap counts panes already there: with a cap of 4, a tab of 3 takes one more and a tab of 4
  // refuses. Without a cap any count passes.
  if (!p.max_panes || panes < *p.max_panes) return {};
  return Err(std::string(exact(p) ? "exact " : "") + "placement refused: target tab has " + std::to_string(panes) +
             " panes and the cap is " + std::to_string(*p.max_panes) +
             ". Use --workspace <name> to place this worker elsewhere");
}

std::string no_room_refusal(const PanePlacement& p) {
  return std::string(exact(p) ? "exact placement" : "placement") +
         " cannot fit: a resulting pane would be below the minimum size";
}

}  // namespace jiv::proto
