// test-daemon: a small daemon built on the framework, for the framework's
// process tests (see TestWork).
#include "test_work.h"

int main(int argc, char** argv) {
  testdaemon::TestWork work;
  return work.Run(argc, argv);
}
