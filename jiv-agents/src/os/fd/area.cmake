# One owned file descriptor, closed when its holder goes.
jiv_area()
