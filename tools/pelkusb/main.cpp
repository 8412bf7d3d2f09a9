/*
 * Hands the command line to RunTool and makes its result the exit status.
 */
#include "command_line.h"

int main(int argc, char **argv) { return pelkusb::RunTool(argc, argv); }
