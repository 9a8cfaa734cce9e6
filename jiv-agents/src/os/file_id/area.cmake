# Which file a path names: its device and inode, links followed.
jiv_area()
