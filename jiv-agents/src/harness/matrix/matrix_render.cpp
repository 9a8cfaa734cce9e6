// The capability matrix document and the cells it shares with the verb matrix.
#include <algorithm>

#include "harness/matrix/harness_matrix.h"
#include "loopcheck/engine/watch_lease.h"

namespace jiv::harness_matrix {

namespace {

constexpr std::string_view kFeaturePrefix = "features.";
constexpr std::string_view kBlind = "reader refused as blind";

const hc::HarnessCapabilities* row_of(const hc::HarnessContract& contract, std::string_view harness) {
  auto it = contract.harness.find(std::string(harness));
  return it == contract.harness.end() ? nullptr : &it->second;
}

const hc::ProbeDecl* feature_probe(const hc::HarnessContract& contract, std::string_view key) {
  auto it = contract.probe.find(std::string(kFeaturePrefix) + std::string(key));
  return it == contract.probe.end() ? nullptr : &it->second;
}

const hc::FeatureClaim* feature_claim(const hc::HarnessCapabilities* row, std::string_view key) {
  if (!row) return nullptr;
  auto it = row->features.find(std::string(key));
  return it == row->features.end() ? nullptr : &it->second;
}

// The feature keys of the contract's instruments, in order of the declaration key.
std::vector<std::string> feature_keys(const hc::HarnessContract& contract) {
  std::vector<std::string> keys;
  for (const auto& [key, decl] : contract.probe)
    if (key.starts_with(kFeaturePrefix)) keys.push_back(key.substr(kFeaturePrefix.size()));
  return keys;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string receipt_text(const hc::MeasuredBy& m) {
  return m.version.empty() ? "(" + m.date + ")" : "(" + m.version + ", " + m.date + ")";
}

}  // namespace

std::string features_cell(const hc::ProbeDecl* probe, const hc::FeatureClaim* claim) {
  if (!claim) return "`unmeasured` (no reader declared)";
  if (claim->measured_by) return "`" + claim->state + "` " + receipt_text(*claim->measured_by);
  if (!probe) return "`unmeasured` (no reader declared)";
  if (probe->kind == "unprobeable")
    return probe->reason.find(kBlind) != std::string::npos ? "`unmeasured` (reader refused as blind)"
                                                           : "`unmeasured` (no reader declared)";
  return "`unmeasured` (reader declared but not run)";
}

std::vector<std::string> feature_cells(const std::vector<std::string>& keys, std::string_view harness,
                                       const hc::HarnessContract& contract) {
  const auto* row = row_of(contract, harness);
  std::vector<std::string> cells;
  cells.reserve(keys.size());
  for (const auto& key : keys) cells.push_back(features_cell(feature_probe(contract, key), feature_claim(row, key)));
  return cells;
}

std::string journey_instrument_cell(const hc::HarnessContract& contract, std::string_view journey) {
  auto it = contract.journeys.find(std::string(journey));
  if (it == contract.journeys.end()) return "no declaration";
  const auto& decl = it->second;
  if (decl.kind == "unprobeable") return decl.reason;
  if (!decl.marker.empty()) return "runner: " + (decl.reader.empty() ? std::string("the live rubric") : decl.reader) + " (live tier)";
  return decl.reader.empty() ? "the live rubric" : decl.reader;
}

std::string journey_harness_cell(std::string_view journey, std::string_view harness) {
  if (journey != "wait-for-ci") return "`unmeasured`";
  namespace wl = loopcheck::watch_lease;
  const std::optional<std::string> name{std::string(harness)};
  if (wl::harness_can_idle(name, false)) return "`native`";
  return "`absent` " + wl::idle_refusal(false, name, false, true, 0, false, std::nullopt).message;
}

std::string measured_line(const hc::HarnessContract& contract, std::string_view harness) {
  const size_t declared = feature_keys(contract).size();
  const std::string head = "- " + std::string(harness) + ": ";
  if (declared == 0) return head + "no feature keys are declared, so nothing can be measured\n";
  size_t measured = 0;
  if (const auto* row = row_of(contract, harness))
    for (const auto& [key, claim] : row->features) measured += claim.measured_by ? 1 : 0;
  if (measured == 0) return head + "0 of " + std::to_string(declared) + " measured\n";
  return head + std::to_string(measured) + " of " + std::to_string(declared) + " measured (" +
         std::to_string(measured * 100 / declared) + "%)\n";
}

std::string reader_line(const hc::HarnessContract& contract, std::string_view harness) {
  std::vector<std::string> entries;
  if (const auto* row = row_of(contract, harness))
    for (const auto& [key, claim] : row->features)
      if (claim.measured_by) entries.push_back(key + " by " + claim.measured_by->reader + " " + receipt_text(*claim.measured_by));
  std::sort(entries.begin(), entries.end());
  const std::string head = "- " + std::string(harness) + ": ";
  if (entries.empty()) return head + "no cell carries a measurement receipt\n";
  return head + join(entries, "; ") + "\n";
}

std::string render_matrix(const hc::HarnessContract& contract, const std::vector<std::string>& harnesses) {
  const auto keys = feature_keys(contract);
  size_t blind = 0;
  for (const auto& key : keys) {
    const auto* p = feature_probe(contract, key);
    if (p->kind == "unprobeable" && p->reason.find(kBlind) != std::string::npos) ++blind;
  }
  std::string s;
  s += "<!-- GENERATED by `jiv doctor harness-matrix --write`. DO NOT EDIT.\n";
  s += "     A hand edit trips the build-ci generated-copies dirty-tree step;\n";
  s += "     regenerate from crates/jiv-agents/src/harness_capabilities.toml. -->\n";
  s += "# Harness capability matrix (features)\n\n";
  s += "What each harness can DO, rendered from the capability table (map_version " +
       std::to_string(contract.map_version) +
       "). One row per supported harness, including roster entries with no capability row, which read unmeasured "
       "everywhere, and one column per feature key. The table carries " +
       std::to_string(blind) +
       " feature-key instruments that were refused as blind and converted to honest unprobeables: their word-match "
       "patterns matched a sentence denying the capability as readily as support, so the reader could not report "
       "absence, and a state they settled renders unmeasured with the reason reader refused as blind.\n\n";
  s += "| State | Meaning |\n|---|---|\n";
  s += "| `native` | jiv drives it today through a wired lane: the harness's own surface where it exposes one, else a "
       "lane jiv hosts (the daemon-kept portal) |\n";
  s += "| `capable` | real on the harness, and jiv has no wired arm |\n";
  s += "| `absent` | measured not to exist on this harness |\n";
  s += "| `unmeasured` | nobody has looked |\n\n";
  s += "Every non-native cell settles the same way: a live-tier run of the declared instrument earns the cell, and "
       "until then it reads unmeasured with its reason. The pane-driving mechanics are a different dimension and "
       "live in the capability table itself, never here.\n\n";
  s += "| harness | " + join(keys, " | ") + " |\n";
  s += "|";
  for (size_t i = 0; i <= keys.size(); ++i) s += "---|";
  s += "\n";
  for (const auto& h : harnesses) s += "| " + h + " | " + join(feature_cells(keys, h, contract), " | ") + " |\n";
  s += "\n";
  s += "\n## Journey classes\n\n";
  s += "The ten user-journey classes the cross-harness audits name, one row per class, one cell per harness. A cell "
       "reads unmeasured until a live-tier run earns it; nobody looked is not measured absence. The wait-for-CI row "
       "is settled by code, not by a table word: the watch lease permits only claude to idle, and every other "
       "harness reads absent with its refusal quoted.\n\n";
  s += "| journey | instrument | " + join(harnesses, " | ") + " |\n";
  s += "|";
  for (size_t i = 0; i < harnesses.size() + 2; ++i) s += "---|";
  s += "\n";
  for (auto journey : JOURNEY_CLASSES) {
    s += "| " + std::string(journey) + " | " + journey_instrument_cell(contract, journey) + " |";
    for (const auto& h : harnesses) s += " " + journey_harness_cell(journey, h) + " |";
    s += "\n";
  }
  s += "\n";
  s += "## Measured over declared\n\n";
  for (const auto& h : harnesses) s += measured_line(contract, h);
  s += "\n";
  s += "## Readers (row legend)\n\n";
  for (const auto& h : harnesses) s += reader_line(contract, h);
  return s;
}

std::optional<std::string_view> frontmatter(std::string_view text) {
  if (text.size() < 4 || !text.starts_with("---\n")) return std::nullopt;
  std::string_view rest = text.substr(4);
  auto close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(0, close);
}

std::string_view cell_state_word(std::string_view cell) {
  auto first = cell.find('`');
  if (first == std::string_view::npos) return cell;
  std::string_view after = cell.substr(first + 1);
  auto second = after.find('`');
  return second == std::string_view::npos ? after : after.substr(0, second);
}

int state_rank(std::string_view word) {
  if (word == "absent") return 0;
  if (word == "unmeasured") return 1;
  if (word == "capable") return 2;
  return 3;
}

std::pair<std::string, std::optional<std::string>> loop_cell(const hc::HarnessCapabilities* row) {
  if (!row) return {"unmeasured", std::nullopt};
  const auto& p = row->loop_participation;
  if (p == "none") return {"absent", std::nullopt};
  if (p == "native") return {"native", std::nullopt};
  if (p == "extension") {
    if (!row->loop_extension.empty()) return {"native", std::nullopt};
    return {"absent",
            "refuses looping dispatch: loop_participation = \"extension\" with an empty loop_extension, so nothing "
            "invokes loop-check"};
  }
  return {"unmeasured", std::nullopt};
}

std::string verb_cell(std::string_view harness, const std::vector<std::string>& needs,
                      const std::vector<std::string>& columns, const hc::HarnessContract& contract,
                      std::vector<std::string>& notes) {
  const auto* row = row_of(contract, harness);
  if (!row) return "`unmeasured`";
  if (row->command_surface == "refused") return "`absent`";
  static constexpr std::string_view kWords[] = {"absent", "unmeasured", "capable", "native"};
  int level = 3;
  for (const auto& need : needs) {
    std::string cell;
    if (need == "loop") {
      auto [word, note] = loop_cell(row);
      if (note) {
        std::string line = "- " + std::string(harness) + ": " + *note;
        if (std::find(notes.begin(), notes.end(), line) == notes.end()) notes.push_back(std::move(line));
      }
      cell = word;
    } else if (std::find(columns.begin(), columns.end(), need) != columns.end()) {
      cell = need == harness ? "native" : "absent";
    } else {
      cell = features_cell(feature_probe(contract, need), feature_claim(row, need));
    }
    level = std::min(level, state_rank(cell_state_word(cell)));
  }
  return std::string(kWords[level]);
}

std::vector<std::string> need_vocabulary(const hc::HarnessContract& contract) {
  std::vector<std::string> vocabulary = {"loop"};
  for (auto& key : feature_keys(contract)) vocabulary.push_back(std::move(key));
  for (auto name : KNOWN_HARNESSES) vocabulary.emplace_back(name);
  return vocabulary;
}

std::string render_verb_matrix(const hc::HarnessContract& contract, const std::vector<SkillRecord>& skills) {
  const std::vector<std::string> columns(KNOWN_HARNESSES.begin(), KNOWN_HARNESSES.end());
  std::string s;
  s += "<!-- GENERATED by `jiv doctor harness-matrix --write`. DO NOT EDIT.\n";
  s += "     A hand edit trips the guards verb-matrix freshness step;\n";
  s += "     regenerate from crates/jiv-agents/src/harness_capabilities.toml\n";
  s += "     and skills/*/SKILL.md frontmatter. -->\n";
  s += "# Verb x harness matrix\n\n";
  s += "Which jiv verb runs on which harness, rendered from the capability table (map_version " +
       std::to_string(contract.map_version) +
       ") and each skill's `metadata.requires.harness` frontmatter. One row per skills/*/SKILL.md, one column per "
       "supported harness. The states are the features vocabulary in [capability-matrix.md](capability-matrix.md).\n\n";
  s += "A cell is a projection, never a fresh measurement. The rule, in order:\n\n";
  s += "1. No capability row for the harness: `unmeasured`.\n";
  s += "2. `command_surface = \"refused\"`: `absent`. Dispatch refuses to render any verb there.\n";
  s += "3. Otherwise start at `native` and take the worst declared need, ordered absent < unmeasured < capable < "
       "native. The loop need reads the refusal: loop_participation `extension` with an empty loop_extension renders "
       "`absent` with the refusal quoted below, because dispatch refuses to loop there - measured absence, not "
       "capable.\n\n";
  s += "| verb | needs | " + join(columns, " | ") + " |\n";
  s += "|";
  for (size_t i = 0; i < columns.size() + 2; ++i) s += "---|";
  s += "\n";
  std::vector<std::string> notes;
  for (const auto& skill : skills) {
    std::vector<std::string> cells;
    for (const auto& h : columns) cells.push_back(verb_cell(h, skill.needs, columns, contract, notes));
    s += "| " + skill.name + " | " + (skill.needs.empty() ? std::string("-") : join(skill.needs, ", ")) + " | " +
         join(cells, " | ") + " |\n";
  }
  s += "\n";
  if (!notes.empty()) {
    s += "The loop refusals the matrix quotes:\n\n";
    for (const auto& n : notes) s += n + "\n";
  }
  return s;
}

}  // namespace jiv::harness_matrix
