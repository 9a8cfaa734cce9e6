/*
 * Lists the agents whose pane shows a prompt that blocks them. reading wires up the real pane and
 * manifest calls and hands them to reading_with, which joins registry rows to panes by jiv_id and
 * evaluates each screen against the manifest for the agent's label. A registry that cannot be
 * loaded fails the reading; panes that cannot be listed give no rows and server_reachable false; a
 * single pane or manifest that cannot be used is skipped.
 */
#include "checkin/beat/prompt_parked_reading.h"

#include <iostream>
#include <map>

#include "base/text/text.h"
#include "checkin/records/prompt_parked.h"
#include "harness/manifest/evaluate.h"
#include "registry/state/decode.h"

namespace jiv::lead_checkin::prompt_parked {

namespace {

struct Agent {
  std::string name, label;
};

bool looked_at(state::AgentStatus s) {
  using S = state::AgentStatus;
  return s == S::Spawning || s == S::Ready || s == S::Idle || s == S::Busy || s == S::Live || s == S::Restarting;
}

// Without a line feed find gives npos, and substr then takes the whole text.
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(text::trim(line, text::Blanks::Unicode));
}

}  // namespace

ValueOrError reading_with(const std::filesystem::path& registry, const ReadingSeams& seams, std::ostream& warn) {
  auto reg = state::load_registry(registry);
  if (!reg) return "registry unreadable: " + reg.error().message();
  std::map<std::string, Agent> by_id;
  for (const auto& row : reg->agents) {
    if (!looked_at(row.status) || !row.jiv_id || row.jiv_id->empty()) continue;
    std::string label = row.harness && !row.harness->empty() ? *row.harness : row.provider.value_or("");
    // A later row with the same jiv_id replaces the earlier one.
    by_id[*row.jiv_id] = Agent{row.name, std::move(label)};
  }
  auto panes = seams.list_panes();
  if (!panes) return Json{{"server_reachable", false}, {"rows", Json::array()}};
  std::map<std::string, std::optional<manifest::Manifest>> manifests;
  std::vector<ParkedRow> rows;
  for (const auto& pane : *panes) {
    if (!pane.jiv_id) continue;
    auto agent = by_id.find(*pane.jiv_id);
    if (agent == by_id.end()) continue;
    const std::string& label = agent->second.label;
    auto known = manifests.find(label);
    // A failed load is stored as an empty optional too, so an unusable manifest is warned of once
    // per reading and not once per pane.
    if (known == manifests.end()) {
      auto loaded = seams.manifest(label);
      if (!loaded) warn << "prompt_parked: manifest " << label << " unusable: " << loaded.error().message() << "\n";
      known = manifests.emplace(label, loaded ? std::move(*loaded) : std::nullopt).first;
    }
    if (!known->second) continue;
    auto screen = seams.read_pane(pane.pane_id);
    if (!screen) continue;
    auto match = manifest::evaluate_answerable(*known->second, manifest::ScreenSnapshot{*screen, std::nullopt, std::nullopt});
    if (!match || match->state != "blocked") continue;
    ParkedRow row{agent->second.name, label, pane.pane_id, match->rule_id, "", std::nullopt};
    if (match->answerable) {
      row.prompt_head = first_line(match->answerable->prompt);
      if (!match->answerable->options.empty()) {
        // Only the first option's keystroke is kept. Its raw bytes go through a lossy conversion,
        // because a JSON string has to be UTF-8.
        const auto& keys = match->answerable->options.front().keystroke;
        row.answer_key = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(keys.data()), keys.size()));
      }
    }
    rows.push_back(std::move(row));
  }
  sort_rows(rows);
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(r.to_json());
  return Json{{"server_reachable", true}, {"rows", std::move(list)}};
}

ValueOrError reading(const std::filesystem::path& agents_home) {
  const std::string program = scrape::jiv_bin();
  const std::filesystem::path dir = agents_home / "manifests";
  ReadingSeams seams;
  // The lambdas hold program and dir by reference, so seams must not outlive this call.
  seams.list_panes = [&] { return scrape::mux_pane_ls(program, std::nullopt); };
  seams.read_pane = [&](std::uint64_t pane) { return scrape::mux_pane_read(program, std::nullopt, pane); };
  seams.manifest = [&](const std::string& label) { return manifest::load_manifest(label, dir); };
  return reading_with(agents_home / "registry.json", seams, std::cerr);
}

}  // namespace jiv::lead_checkin::prompt_parked
