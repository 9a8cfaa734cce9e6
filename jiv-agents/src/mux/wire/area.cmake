# The mux wire: the length-prefixed frame every mux conversation travels in, its
# blocking reader and writer, the byte-by-byte frame assembler an event loop
# feeds, the wire versions with the attach check, and where the mux finds its
# state root, its session sockets and its own state files.
jiv_area(
  DEPS base/json_text base/result base/text base/version config/agents_config home/paths home/state_layout
       os/atomic_file os/env)
