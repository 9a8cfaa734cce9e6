// The jiv program: a thin entry over its front door.
#include "front/door/front_door.h"

int main(int argc, char** argv) { return jiv::front::door::main(argc, argv); }
