// Stand-in for macOS `security`, holding generic passwords as files:
//   <fake_dir>/keychain/<account>/<service>   the password text of one item
// Understood calls (the forms Claude Code and the vault use):
//   find-generic-password -s <service> -a <account> -w    prints the password and a
//       newline; exit 44 with the real tool's message when there is no such item
//   add-generic-password [-U] -s <service> -a <account> -w <password>
//       stores the item; without -U an existing item is refused with exit 45
// Anything else exits 1. Passwords never enter the call log.
// Knobs: FAKE_SECURITY_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE.
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

namespace fs = std::filesystem;
namespace f = jiv::fakes;

namespace {

struct Call {
  std::string verb;
  std::optional<std::string> service, account, password;
  bool update = false, print_password = false, ok = true;
};

Call parse(const std::vector<std::string>& args) {
  Call c;
  if (args.empty()) {
    c.ok = false;
    return c;
  }
  c.verb = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 < args.size()) return args[++i];
      c.ok = false;
      return std::nullopt;
    };
    if (a == "-s") {
      c.service = value();
    } else if (a == "-a") {
      c.account = value();
    } else if (a == "-U") {
      c.update = true;
    } else if (a == "-w" && c.verb == "add-generic-password") {
      c.password = value();
    } else if (a == "-w") {
      c.print_password = true;
    } else {
      c.ok = false;
    }
  }
  if (!c.service || !c.account) c.ok = false;
  return c;
}

bool plain_name(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Call c = parse(args);
  std::vector<std::string> logged = {"security"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    logged.push_back(args[i]);
    if (args[i] == "-w" && c.verb == "add-generic-password" && i + 1 < args.size()) {
      logged.push_back("<password>");
      ++i;
    }
  }
  f::log_call("security", logged);
  if (auto code = f::apply_failure_knobs("FAKE_SECURITY")) return *code;
  if (!c.ok || !plain_name(*c.service) || !plain_name(*c.account)) {
    std::cerr << "security: unsupported call\n";
    return 1;
  }
  const fs::path item = f::fake_dir() / "keychain" / *c.account / *c.service;
  if (c.verb == "find-generic-password") {
    std::ifstream in(item, std::ios::binary);
    if (!in) {
      std::cerr << "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n";
      return 44;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.print_password) std::cout << text << "\n";
    return 0;
  }
  if (c.verb == "add-generic-password" && c.password) {
    std::error_code ec;
    if (fs::exists(item, ec) && !c.update) {
      std::cerr << "security: SecKeychainItemCreateFromContent: The specified item already exists in the keychain.\n";
      return 45;
    }
    fs::create_directories(item.parent_path(), ec);
    std::ofstream(item, std::ios::binary | std::ios::trunc) << *c.password;
    return 0;
  }
  std::cerr << "security: unsupported call\n";
  return 1;
}
