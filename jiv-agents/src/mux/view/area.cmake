# The attached client's screen: the view model with its stored preferences, the
# layout it was last sent, the screen metrics, the composition of the whole
# screen into one cell grid (panes in their rectangles with their borders,
# dividers and grips, the cursor), the sideline's rows, the display-width
# helpers every painter measures with, a small cell buffer with its table
# solver, the popup model behind every menu and its overlay painting, the row
# menus and small modals the view holds, and the writer that sends the terminal
# only the rows that changed.
jiv_area(
  DEPS base/result base/text base/time_text mux/org_block mux/records mux/settings mux/wire os/atomic_file os/env
  LIBS utf8proc
  TEST_LIBS vterm jiv_base_time_text_testing)
# The tests read the screen back through a terminal emulator.
target_link_libraries(jiv_mux_view_testing PUBLIC vterm)
