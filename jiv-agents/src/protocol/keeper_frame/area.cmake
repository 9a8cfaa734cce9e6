# The frame every program speaks to a pane keeper on its socket (a tag byte, a
# little-endian body length, the body), and the harness session id read out of
# the argv a keeper reports. The mux, the worker and the daemon share this one codec.
jiv_area(
  DEPS base/text)
