/*
 * Gets the yard's citizens by running a child program and parsing its JSON, and draws them as an
 * overlay on the mux frame. fetch bounds the child in time and output and passes what it printed
 * to parse, which accepts or refuses the payload as a whole. paint works from the view's state
 * instead: it joins the crowd with the held citizens by name, has overlay_lines build the text,
 * and draws that into the grid. install_painter hands paint to the client's hook.
 */
#include "mux/yard/yard.h"

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "base/json_text/strict.h"
#include "mux/session/session.h"
#include "mux/view/overlay_paint.h"
#include "mux/view/view.h"
#include "mux/view/width.h"
#include "os/bounded_spawn/bounded_spawn.h"

namespace jiv::yard_overlay {

namespace {

using json_text::Json;

// Reads one citizen, or nothing if a field has the wrong type. Only `id` and `name` must be
// present; the other fields keep the item's initial values when absent, and a null harness counts
// as absent.
std::optional<YardItem> citizen(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  YardItem item;
  const auto id = v.find("id");
  const auto name = v.find("name");
  if (id == v.end() || name == v.end()) return std::nullopt;
  auto id_text = json_text::string_field(*id);
  auto name_text = json_text::string_field(*name);
  if (!id_text || !name_text) return std::nullopt;
  item.id = std::move(*id_text);
  item.name = std::move(*name_text);
  if (const auto h = v.find("harness"); h != v.end() && !h->is_null()) {
    auto text = json_text::string_field(*h);
    if (!text) return std::nullopt;
    item.harness = std::move(*text);
  }
  if (const auto s = v.find("species"); s != v.end()) {
    auto n = json_text::unsigned_field(*s, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!n) return std::nullopt;
    item.species = *n;
  }
  if (const auto r = v.find("rarity"); r != v.end()) {
    auto text = json_text::string_field(*r);
    if (!text) return std::nullopt;
    item.rarity = std::move(*text);
  }
  if (const auto l = v.find("role_level"); l != v.end()) {
    // The limit passed here is what lets the cast below keep the full value.
    auto n = json_text::unsigned_field(*l, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return std::nullopt;
    item.role_level = static_cast<std::uint32_t>(*n);
  }
  if (const auto f = v.find("first_sighting"); f != v.end()) {
    if (!f->is_boolean()) return std::nullopt;
    item.first_sighting = f->get<bool>();
  }
  return item;
}

}  // namespace

// An empty list and no value mean different things: an object without `citizens` is a yard with
// nobody in it, while malformed text or a single bad citizen refuses the payload.
std::optional<std::vector<YardItem>> parse(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  std::vector<YardItem> out;
  const auto citizens = parsed->value.find("citizens");
  if (citizens == parsed->value.end()) return out;
  if (!citizens->is_array()) return std::nullopt;
  for (const auto& v : *citizens) {
    auto item = citizen(v);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  // A species past the sheet refuses the whole payload: the sprites could not
  // agree with whatever drew the other citizens.
  for (const auto& item : out)
    if (item.species > kLastSpecies) return std::nullopt;
  return out;
}

std::optional<std::vector<YardItem>> fetch(const std::string& program, std::chrono::milliseconds bound) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // If the current directory cannot be read, for instance because it was removed, the child starts
  // in the root instead.
  if (ec) cwd = "/";
  auto child = bounded_spawn::spawn_bounded(program, {"agents", "yard", "--json"}, cwd);
  if (!child) return std::nullopt;
  child->set_output_cap(kFetchKeepBytes);  // a payload past it is no payload: the child is killed
  // The deadline is set after the spawn, so the time spent starting the child does not count
  // against the bound.
  const auto end = bounded_spawn::wait_until(*child, std::chrono::steady_clock::now() + bound);
  // The whole process group is killed, so processes the child started in that group do not outlive
  // the fetch.
  if (end != bounded_spawn::WaitEnd::exited) {
    bounded_spawn::kill_process_group(*child);
    return std::nullopt;
  }
  const auto status = child->try_wait();
  // Output counts only after a normal exit with status 0. A child ended by a signal fails
  // WIFEXITED, and whatever it printed is dropped.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  child->wait();
  return parse(child->out());
}

std::optional<std::vector<YardItem>> fetch() { return fetch(mux_session::jiv_bin()); }

// Builds the overlay's text from top to bottom: key help, the crowd's glyphs, details of the
// selected entry, and a status line for the identities. A null citizen means that no identity is
// known for the selection.
std::vector<std::string> overlay_lines(const std::vector<client::sprites::CrowdEntry>& crowd, std::size_t selected,
                                       const YardItem* citizen, unsigned frame, Identity identity) {
  namespace sprites = client::sprites;
  std::vector<std::string> lines{" the yard \u00b7 n/N pick \u00b7 q close"};
  if (crowd.empty()) {
    lines.emplace_back("   the yard is empty - nothing was dispatched");
  } else {
    constexpr std::size_t kRun = 45;
    // Glyphs are laid out in rows of up to 45, so a crowd of 100 gives rows of 45, 45 and 10.
    for (std::size_t at = 0; at < crowd.size(); at += kRun) {
      std::string run = "   ";
      for (std::size_t i = at; i < std::min(crowd.size(), at + kRun); ++i) run += sprites::glyph(crowd[i].eye);
      lines.push_back(std::move(run));
    }
    lines.emplace_back();
    // Clamped again here, so a selection past the end shows the last entry; the branch guarantees
    // that the crowd is not empty.
    const auto& entry = crowd[std::min(selected, crowd.size() - 1)];
    const std::uint32_t team = entry.role_level;
    if (citizen) {
      std::string head = " \u25b8 " + entry.name + " \u00b7 " + std::string(sprites::kind_name(static_cast<unsigned>(
                                                                   citizen->species % sprites::kKinds)));
      if (citizen->harness && !citizen->harness->empty()) head += " \u00b7 " + *citizen->harness;
      if (team != 0) head += " \u00b7 team " + std::to_string(team);
      if (citizen->first_sighting) head += " \u00b7 NEW";
      lines.push_back(std::move(head));
      // Entries with a nonzero role level get this extra line above the sprite, which makes their
      // block one line taller.
      if (team != 0) lines.emplace_back("     \\^^^/    ");
      // The species is reduced modulo the number of kinds, as in the heading, so name and sprite
      // agree.
      for (const auto& line : sprites::render_frame(static_cast<unsigned>(citizen->species % sprites::kKinds), frame,
                                                    entry.eye))
        lines.push_back("  " + line);
    } else {
      // Without a citizen the line tells why: the identities are still on their way, could not be
      // had, or are loaded but do not include this entry.
      const char* reason = identity == Identity::pending       ? "identity fold pending"
                           : identity == Identity::unavailable ? "identity fold unavailable"
                                                               : "no yard identity (not a registry citizen)";
      lines.push_back(" \u25b8 " + entry.name + " \u00b7 " + reason);
    }
  }
  switch (identity) {
    case Identity::pending: lines.emplace_back("   folding identities..."); break;
    case Identity::unavailable: lines.emplace_back("   identity fold unavailable - readings only"); break;
    case Identity::loaded: lines.push_back("   " + std::to_string(crowd.size()) + " citizens"); break;
  }
  // Clipping comes before padding so that each line ends up at the overlay's full width, whether
  // it was too long or too short.
  for (auto& line : lines) line = chrome::pad_to(chrome::clip(line, kOverlayColumns), kOverlayColumns);
  return lines;
}

Identity identity_of(const client::YardState& y) {
  // A fetch in flight replaces what is held, so the citizens are not yet known.
  if (y.in_flight) return Identity::pending;
  // A failed fetch outranks items still held from before; with no fetch running, no failure and no
  // items, the state is still pending.
  if (y.failed) return Identity::unavailable;
  return y.items ? Identity::loaded : Identity::pending;
}

void paint(const client::View& v, proto::Frame& grid, std::chrono::steady_clock::time_point now) {
  // The drawing code gets the cells along with the row and column counts, so a grid whose sizes
  // disagree is left untouched. Widening before the multiplication keeps the product from wrapping
  // in a narrower type.
  if (grid.cells.size() != std::size_t(grid.rows) * grid.cols) return;
  const auto crowd = client::yard_crowd(v);
  const std::size_t selected = crowd.empty() ? 0 : std::min(v.yard.selection, crowd.size() - 1);
  // Points into v.yard.items and is used only within this call. The match is by name and the first
  // one wins; it stays null when items are absent or none fits.
  const YardItem* citizen = nullptr;
  if (!crowd.empty() && v.yard.items)
    for (const auto& item : *v.yard.items)
      if (item.name == crowd[selected].name) {
        citizen = &item;
        break;
      }
  const auto lines = overlay_lines(crowd, selected, citizen, client::yard_frame(v, now), identity_of(v.yard));
  const auto [rows, cols] = v.content_dims();
  auto ch = chrome::Chrome::make("the yard", true).with_footer("n/N pick \u00b7 q close");
  client::overlay_paint::draw_lines_overlay(grid.cells, grid.rows, grid.cols,
                                            client::overlay_paint::Area{1, v.panel_w(), rows, cols}, ch, lines,
                                            v.theme, false, std::nullopt);
}

// The client draws through this hook, so it has to be installed before the overlay can appear by
// that route.
void install_painter() { client::yard_hook::install(&paint); }

}  // namespace jiv::yard_overlay
