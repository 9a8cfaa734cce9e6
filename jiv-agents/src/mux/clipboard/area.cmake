# The operator's clipboard from the attached client: the local clipboard
# programs tried in turn, the terminal's OSC 52 sequence when none takes the
# text, the outcome's notice, the lookup of a program on PATH, and the one copy
# routine the client's views call, whose delivery runs off the loop and whose
# outcome the client lands.
jiv_area(
  DEPS base/text mux/admission os/bounded_cmd os/env
  LIBS Threads::Threads)
# The program tests run the X11 clipboard stand-in.
if(TARGET test_mux_clipboard)
  add_dependencies(test_mux_clipboard fake_xclip)
endif()
