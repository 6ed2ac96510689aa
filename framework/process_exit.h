// Ending the process at once from a place where other threads may still run
// (account switch, daemonising, signal set-up).
//
// exit() would run the destructors of static objects and the atexit handlers
// while other threads still use them, and in the parents of a fork it would
// run them a second time for the same objects; _exit runs none of them. The
// standard streams are flushed first so that nothing already written is lost
// (the log writes each line straight to its descriptor or to syslog).
#ifndef QUVEX_FRAMEWORK_PROCESS_EXIT_H_
#define QUVEX_FRAMEWORK_PROCESS_EXIT_H_

namespace quvex {

// Flushes every standard stream, then _exit(status).
[[noreturn]] void FlushAndExit(int status);

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_PROCESS_EXIT_H_
