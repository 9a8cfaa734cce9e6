// The readers of outside JSON on one object of 100,000 keys (about 1.5 MB),
// beside the JSON library's own parse of the same text into its plain value
// (keys in a tree map). A reader that looks for repeated keys by walking the
// members read so far is quadratic here and shows as a ratio in the hundreds;
// each of these stays a small multiple of the library.
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/json_text/strict.h"
#include "base/testkit/bench_util.h"

namespace {

constexpr int kKeys = 100000;

// `{"k0":<v>,"k1":<v>,...}` with integer values, or floats when `floats`.
std::string wide_object(bool floats) {
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (floats ? ".5" : "");
  }
  text += "}";
  return text;
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const std::string ints = wide_object(false);
  const std::string floats = wide_object(true);
  // Each reader must read all of it before it is timed.
  auto door = jiv::json_text::parse(ints);
  auto shared = jiv::json_text::parse(floats);
  auto strict = jiv::json_text::parse_strict(ints);
  if (!door || door->size() != kKeys || !shared || shared->size() != kKeys || !strict || strict->value.size() != kKeys)
    return 1;

  std::optional<nlohmann::json> plain;
  auto library_ints = time_calls([&] { plain = nlohmann::json::parse(ints); }, 10);
  auto library_floats = time_calls([&] { plain = nlohmann::json::parse(floats); }, 10);
  auto door_ints = time_calls([&] { door = jiv::json_text::parse(ints); }, 10);
  auto door_floats = time_calls([&] { shared = jiv::json_text::parse(floats); }, 10);
  auto strict_ints = time_calls([&] { strict = jiv::json_text::parse_strict(ints); }, 10);
  report("door and hook read, 100,000 keys (short reader) vs library parse", door_ints, library_ints);
  report("door and hook read, 100,000 keys (shared pass) vs library parse", door_floats, library_floats);
  report("strict read, 100,000 keys vs library parse", strict_ints, library_ints);
  return 0;
}
