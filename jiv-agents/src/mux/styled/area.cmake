# The styled lines of the terminal boards (backlog board, node detail, org board,
# messages, question detail): a line of text with a role per character and its
# column-measured wrap, truncate, pad and append; their painting into the client
# grid as lines, scrolling panels and title rows, or as framed overlay body
# lines; the node ids painted as links, recorded per frame for the mouse; and
# the small Markdown renderer of plan documents and question pages.
jiv_area(
  DEPS base/text mux/settings mux/view mux/wire)
