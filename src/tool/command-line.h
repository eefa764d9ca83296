#pragma once
// The program's run from its command line: the options, start-up, serving, and the exit status.

#include "tool/app.h"

namespace campus {

// Reads the options, serves until the tool ends and ends the process with its exit status:
// 0 after a normal end or -h, 1 when no home folder is known or start-up fails, 2 for bad
// options. tune is the shipped defaults except in test builds.
[[noreturn]] void runCommandLine(int argc, char** argv, const tuning& tune);

}  // namespace campus
