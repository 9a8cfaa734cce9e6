// The registry store's own encoding of 1,000 rows, as every write stores a row
// (its text, its identity stamped), beside the JSON library writing the same
// rows from a plain value.
#include <cstdlib>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "registry/row/registry_doc.h"
#include "registry/row/testing/sample_registry.h"
#include "registry/state/internal/store_parts.h"

int main() {
  using namespace jiv::bench;
  namespace store = jiv::registry_store;
  const std::string text = jiv::state::testing::sample_registry_text(1000);
  auto doc = jiv::state::decode_registry_text(text);
  auto plain = jiv::json_text::parse(text);
  if (!doc || !plain) return 1;

  std::string sink;
  std::string written;
  auto dump = time_calls([&] { sink = jiv::json_text::compact_dumps(*plain, false); }, 50);
  auto encode = time_calls(
      [&] {
        written.clear();
        for (const auto& row : doc->agents) {
          store::WrittenForm form;
          jiv::identity::TakenSet used;
          if (!store::stamp_form({}, row, used, form)) std::abort();
          written += form.payload;
        }
      },
      50);
  report("registry store row encode 1000 rows (text, identity stamp) vs plain JSON write (goal <= 2x)", encode, dump);
  return 0;
}
