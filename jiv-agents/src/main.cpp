/*
 * Hands the command line to the entry module and returns its status.
 */
#include "cli/entry/entry.h"

int main(int argc, char** argv) { return jiv::entry::main(argc, argv); }
