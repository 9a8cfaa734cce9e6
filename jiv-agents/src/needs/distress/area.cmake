# A stopping turn read for calls for help, as the stop decision asks it.
jiv_area()
