# A mux session's files: the mux directory (private to the user), the session
# socket's path, the side files beside it, the start-up marker, and the claim of a
# session name against racing, dead or hung holders. Every mux program finds its
# paths here; the one control round trip over a connection of its own. The test wire client (testing/) speaks frames to a live server.
jiv_area(
  DEPS base/json_text base/result base/text base/version mux/wire os/atomic_file os/census os/env os/private_mode os/process_proof
  LIBS Threads::Threads)
