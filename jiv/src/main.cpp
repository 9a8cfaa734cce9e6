// The jiv program: a thin entry over its front door. Serving a mux session is
// routed here until the front door learns the mux verbs.
#include <cstdio>
#include <cstring>
#include <string>

#include "front/door/front_door.h"
#include "mux/server/server.h"
#include "mux/session/session.h"

namespace {

// `jiv mux server [--server NAME | --session NAME]`: the session's socket in the mux directory.
int serve_named(int argc, char** argv) {
  std::string name = "main";
  for (int i = 3; i < argc; ++i) {
    const bool flag = std::strcmp(argv[i], "--server") == 0 || std::strcmp(argv[i], "--session") == 0;
    if (!flag || i + 1 >= argc) {
      std::fprintf(stderr, "usage: jiv mux server [--server NAME | --session NAME]\n");
      return 2;
    }
    name = argv[++i];
  }
  auto socket = jiv::mux_session::socket_path(name);
  if (!socket) {
    if (socket.error() == "socket path too long") {
      const auto path = jiv::mux_session::mux_dir() / (name + ".sock");
      std::fprintf(stderr, "jiv mux: cannot bind %s: %s\n", path.c_str(), socket.error().c_str());
      return 1;
    }
    std::fprintf(stderr, "jiv: %s\n", socket.error().c_str());
    return 2;
  }
  jiv::mux_server::run_server(*socket);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "mux") == 0 && std::strcmp(argv[2], "server") == 0)
    return serve_named(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "--server") == 0 && std::strchr(argv[2], '/') != nullptr)
    jiv::mux_server::run_server(argv[2]);
  return jiv::front_door::main(argc, argv);
}
