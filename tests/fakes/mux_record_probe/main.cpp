// A test tool over the mux records: reads one record on standard input and
//   mux_record_probe RECORD          prints its compact re-encoding, read as JSON text
//   mux_record_probe RECORD --value  the same, read from an already-parsed value
//                                    (where a record given as an array is refused)
// RECORD is a record's name (AgentRow, PaneInfo, PanePlacement, ...; PaneList and
// AgentRows for lists). On a reader's error it prints the error on standard error
// and exits 1; a wrong call exits 2.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "mux/records/testing/reencode.h"

int main(int argc, char** argv) {
  namespace records = jiv::proto::records;
  const bool value = argc == 3 && std::string_view(argv[2]) == "--value";
  if (argc < 2 || argc > 3 || (argc == 3 && !value)) {
    std::cerr << "usage: mux_record_probe RECORD [--value]\n";
    return 2;
  }
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto out = records::testing::reencode(argv[1], input, value ? records::Form::value : records::Form::text);
  if (!out) {
    std::cerr << out.error() << "\n";
    return out.error().rfind("unknown record ", 0) == 0 ? 2 : 1;
  }
  std::cout << *out << "\n";
  return 0;
}
