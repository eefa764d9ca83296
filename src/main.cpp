// Process entry of the shipped program: its own timings, the defaults.

#include "tool/command-line.h"

int main(int argc, char** argv) {
  campus::runCommandLine(argc, argv, campus::tuning{});
}
