# The kernel's random source, read whole or not at all.
jiv_area()
