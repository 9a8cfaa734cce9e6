# The one gate every periodic arm of the daemon passes: its period counted from
# start to start, and one run at a time through an in-flight flag that a guard
# clears however the run ends. Its own area so that the arms and the tick that
# calls them can both use it.
jiv_area()
