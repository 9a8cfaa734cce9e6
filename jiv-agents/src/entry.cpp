#include "entry.h"

#include <cstring>
#include <span>
#include <string_view>

namespace jiv::entry {

namespace {

using Rest = std::span<const std::string>;

// The first fast tier: verbs that harnesses and agents call on every turn run
// here, before any runtime or dispatcher exists.
struct FastVerb {
  std::string_view word;
  int (*handler)(Rest rest);
};

const FastVerb kFastVerbs[] = {
    {"", nullptr},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty()) {
    const std::string& word = args[0];
    for (const auto& v : kFastVerbs) {
      if (v.handler && v.word.size() == word.size() && v.word == word)
        return v.handler(Rest(args.data() + 1, args.size() - 1));
    }
  }
  return dispatch::run(std::move(args));
}

}  // namespace jiv::entry
