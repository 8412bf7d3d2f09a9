#include "commands.h"

int main(int argc, char **argv) { return pelkusb::RunTool(argc, argv); }
