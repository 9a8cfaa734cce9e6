# The mux wire: the length-prefixed frame every mux conversation travels in, its
# blocking reader and writer, the byte-by-byte frame assembler an event loop
# feeds, and the wire versions with the attach check.
jiv_area(
  DEPS base/json_text base/result base/version os/atomic_file)
