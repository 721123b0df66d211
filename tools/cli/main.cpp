// The quorvel command-line tool.
#include "cli/commands.h"

int main(int argc, char** argv) { return quorvel::tool::RunCommandLine(argc, argv); }
