// quvex-nss-rozodeva: the administrator's tool over the quarantine of the NSS
// scanning daemon (see tool_main.h).
#include "nss/rozodeva/tool_main.h"

int main(int argc, char** argv) { return quvex::nss::RunControlTool(argc, argv); }
