/*
 * Holds the shared table of prompt screens, each with the region expected from it and that
 * region's digest. The region is the last `region_lines` non-blank lines, joined by single
 * newlines with none at the end.
 */
#include "mux/records/testing/answer_screens.h"

namespace jiv::proto::records::testing {

// Blank lines and carriage returns do not reach the region, so the first two screens share one
// digest; indentation is kept. Asking for 10 lines of a four-line screen gives all four, and
// asking for 0 gives an empty region. A changed `region` needs a new digest.
const std::vector<AnswerScreen>& answer_screens() {
  static const std::vector<AnswerScreen> screens = {
      {"prompt at the bottom", "Working...\n\nProceed with edit?\n  1. Yes\n  2. No\n", 3,
       "Proceed with edit?\n  1. Yes\n  2. No", "968ce8e4376c1b7bbdae612367c0c0df64ce575b2a7c543f654389c4e8989e88"},
      {"blank lines below and between", "Working...\n\nProceed with edit?\r\n   \n  1. Yes\n\t\n  2. No\n\n\n   \n", 3,
       "Proceed with edit?\n  1. Yes\n  2. No", "968ce8e4376c1b7bbdae612367c0c0df64ce575b2a7c543f654389c4e8989e88"},
      {"more lines asked than the screen has", "Working...\n\nProceed with edit?\n  1. Yes\n  2. No\n", 10,
       "Working...\nProceed with edit?\n  1. Yes\n  2. No", "23224ebd63107198fcb66afcf25476e98cca2db3db10a59009f2f1f4e8d7d44f"},
      {"one line", "Proceed with edit?\n  1. Yes\n  2. No", 1, "  2. No",
       "effe09ab36fc8eed89c692f4b238b076a8edaf9b4f2af8e26843da4ad695dc28"},
      {"no lines", "Proceed with edit?\n  1. Yes\n  2. No\n", 0, "",
       "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"non-ASCII marker", "$ edit\n\nAllow write to main.rs?\n\xe2\x9d\xaf 1. Allow once\n  2. Always allow\n  3. Deny\n\n", 4,
       "Allow write to main.rs?\n\xe2\x9d\xaf 1. Allow once\n  2. Always allow\n  3. Deny",
       "abef19172c32a0acc8ebba43a7fef19baebca7821bc8bbd6f296220fab9ca964"},
  };
  return screens;
}

}  // namespace jiv::proto::records::testing
