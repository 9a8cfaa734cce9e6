# The finders of links in one line of terminal text (file paths, web addresses,
# mail ids, mail senders, agent handles), the link URIs that carry a target
# between the mux server and its client, and the tests both sides accept a link by.
jiv_area(DEPS base/text mux/admission mux/settings os/env LIBS fmt::fmt)
