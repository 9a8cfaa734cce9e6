// Registry document decode and encode at 1,000 rows, and name-mint start to
// exit beside a trivial process.
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "registry/row/registry_doc.h"
#include "registry/row/testing/sample_registry.h"

int main() {
  using namespace jiv::bench;
  const std::string text = jiv::state::testing::sample_registry_text(1000);
  auto doc = jiv::state::decode_registry_text(text);
  if (!doc || jiv::state::encode_registry_text(*doc) != text) return 1;

  // Baselines: the JSON library alone parsing the same text into a plain value,
  // and writing that value back; the ratios are what the row codecs add.
  std::string sink;
  std::optional<jiv::json_text::Json> plain;
  auto parse = time_calls([&] { plain = jiv::json_text::parse(text); }, 50);
  auto dump = time_calls([&] { sink = jiv::json_text::compact_dumps(*plain, false); }, 50);
  auto decode = time_calls([&] { doc = jiv::state::decode_registry_text(text); }, 50);
  auto encode = time_calls([&] { sink = jiv::state::encode_registry_text(*doc); }, 50);
  report("registry decode 1000 rows vs plain JSON parse", decode, parse);
  report("registry encode 1000 rows vs plain JSON write", encode, dump);

  auto trivial = time_command({"/bin/true"}, 200);
  auto mint = time_command({bin_dir() + "/jiv-agents", "name-mint", "ab-1f2e3d4c", "--verb", "fix", "--source", "pw",
                            "--slug", "Flaky test", "--model", "sonnet-4"},
                           200);
  report("jiv-agents name-mint vs /bin/true", mint, trivial);
  return 0;
}
