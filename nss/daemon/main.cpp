// quvex-nss: the NSS scanning daemon. The framework's run function drives the
// whole life of the process through the work object (see MainWork).
#include "nss/daemon/main_work.h"

int main(int argc, char** argv) {
  quvex::nss::MainWork work;
  return work.Run(argc, argv);
}
