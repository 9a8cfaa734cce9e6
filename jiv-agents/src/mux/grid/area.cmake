# The terminal emulator of each mux pane over libvterm's state layer, with its
# own cells, scrollback ring, pens, wrap marks and link stamps; the prompt marks
# that cut output into command blocks, titles, the input modes a client mirrors,
# scrollback search, block navigation and the link under a cell. libvterm is
# linked statically and takes its character widths from utf8proc through here.
jiv_area(
  DEPS base/text mux/links mux/wire os/env
  LIBS vterm utf8proc)
