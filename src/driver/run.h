// run.h - the command line: depthos <Source> <Destination>.
#pragma once

#include "cpu/cpu.h"

namespace depthos {

// What a test may choose for a run inside its own process; the program
// itself always takes the defaults.
struct Settings {
  int helpers = -1;                   // helper threads; -1: as the processors allow
  Level level = bestlevel();          // the kernels' instruction set
  bool namedtemponly = false;         // temporary files with names, as where there are no unnamed ones
  bool mountprobe = true;             // false: a bind-mounted destination found only by its failed rename
};

// The whole program; returns the exit status.
int run(int argc, char** argv, const Settings& settings = {});
// Once, first: the platform, and standard output unbuffered on a terminal.
void setupconsole();

}  // namespace depthos
