# A node's session rows (one per agent session and phase), the links between node
# rows, and the reaping of a finished session's open rows.
jiv_area(
  DEPS base/text base/time_text graph/store registry/identity)
