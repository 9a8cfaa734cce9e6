# The mux activity feed's event detail: the popup rows it shares with the
# other detail popups of the client.
jiv_area(
  DEPS mux/view)
