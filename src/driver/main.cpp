// main.cpp - the depthos executable: depthos <Source> <Destination>.
#include "driver/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  depthos::os::arguments(argc, argv);
  depthos::setupconsole();
  return depthos::run(argc, argv);
}
