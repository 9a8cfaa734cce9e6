// Start-up cost of each program beside a trivial process: its cheapest run
// (the version word), from fork to exit, with the page faults it took. The runs
// are taken in turn, so a change in the machine's load does not fall on one of
// them alone; growth in a program's static set-up or in what its start touches
// shows here first. Then the fast verb as a harness runs it, from a checkout
// with no state folder named. Beside them, how much of the start-up layout list
// the program still has: names that left the code no longer place anything.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/testkit/bench_util.h"
#include "os/env/env.h"

namespace {

// Every symbol name of the program's symbol table; empty when it cannot be read.
std::unordered_set<std::string> symbol_names(const std::string& program) {
  std::unordered_set<std::string> names;
  int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return names;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(Elf64_Ehdr)) {
    ::close(fd);
    return names;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return names;
  const auto* base = static_cast<const char*>(map);
  Elf64_Ehdr eh;
  std::memcpy(&eh, base, sizeof eh);
  const bool elf64 = std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
                     eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) <= size;
  for (unsigned i = 0; elf64 && i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, base + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh.e_shnum || sh.sh_offset + sh.sh_size > size) continue;
    Elf64_Shdr strs;
    std::memcpy(&strs, base + eh.e_shoff + sh.sh_link * sizeof(Elf64_Shdr), sizeof strs);
    if (strs.sh_offset + strs.sh_size > size) continue;
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, base + sh.sh_offset + off, sizeof sym);
      if (sym.st_name == 0 || sym.st_name >= strs.sh_size) continue;
      const char* name = base + strs.sh_offset + sym.st_name;
      names.emplace(name, ::strnlen(name, strs.sh_size - sym.st_name));
    }
  }
  ::munmap(map, size);
  return names;
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const std::string bin = bin_dir();
  const std::vector<std::vector<std::string>> runs = {{"/bin/true"},
                                                      {bin + "/jiv-agents", "--version"},
                                                      {bin + "/jiv", "version"},
                                                      {bin + "/jiv-agents-daemon", "--version"},
                                                      {bin + "/jiv-agents-worker", "--version"}};
  auto in_turn = time_commands(runs, 200);
  const Stats& trivial = in_turn[0];
  report("jiv-agents --version vs /bin/true", in_turn[1], trivial);
  report_faults("jiv-agents --version page faults vs /bin/true", in_turn[1], trivial);
  report("jiv version vs /bin/true", in_turn[2], trivial);
  report_faults("jiv version page faults vs /bin/true", in_turn[2], trivial);
  report("jiv-agents-daemon --version vs /bin/true", in_turn[3], trivial);
  report_faults("jiv-agents-daemon --version page faults vs /bin/true", in_turn[3], trivial);
  report("jiv-agents-worker --version vs /bin/true", in_turn[4], trivial);
  report_faults("jiv-agents-worker --version page faults vs /bin/true", in_turn[4], trivial);

  // The fast verb as a harness asks for it: from a checkout (this source tree),
  // with no state folder named, so it walks the configuration candidates and the
  // repository root before it answers.
  {
    const std::filesystem::path checkout = std::filesystem::path(JIV_STARTUP_ORDER_FILE).parent_path().parent_path();
    const std::optional<std::string> state = jiv::env::var("JIV_STATE_DIR");
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    std::filesystem::current_path(checkout, ec);
    ::unsetenv("JIV_STATE_DIR");
    auto harness = time_commands({{"/bin/true"}, {bin + "/jiv-agents", "state-root"}}, 200);
    report("fast verb (state-root) from a checkout, no state folder named, vs /bin/true", harness[1], harness[0]);
    report_faults("fast verb (state-root) from a checkout page faults vs /bin/true", harness[1], harness[0]);
    if (state) ::setenv("JIV_STATE_DIR", state->c_str(), 1);
    if (!here.empty()) std::filesystem::current_path(here, ec);
  }

  // A name counts when any of the four programs has it.
  std::vector<std::unordered_set<std::string>> programs;
  for (size_t i = 1; i < runs.size(); ++i) programs.push_back(symbol_names(runs[i][0]));
  std::ifstream list(JIV_STARTUP_ORDER_FILE);
  size_t listed = 0, found = 0;
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    ++listed;
    for (const auto& names : programs)
      if (names.count(line)) {
        ++found;
        break;
      }
  }
  std::printf(
      "start-up layout list: %zu of its %zu names in the programs (rerun cmake/startup_order.sh when it falls)\n",
      found, listed);
  return 0;
}
