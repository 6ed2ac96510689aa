// The start-up of quvex-nss-rozodeva and its exit status.
//
// In order: umask 2; the command line (help and version end the run with
// status 0 before anything is checked); the answer and restore-dir checks;
// the main log named "nss-rozodeva" and configured from the log options
// (the "ipc" log inherits it with the ipc level); one configuration request
// to the agent, unless the agent option is empty, for the daemon's
// configuration (kind 108, component "quvex-nss", the tool's process id),
// after whose failure the commands use what the holder holds (the built-in
// defaults when the agent gave none) and one line on standard error says so:
// "quvex-nss-rozodeva: no configuration from the agent at <address>: the
// default settings are used", or, for a configuration the holder refused,
// the WARN, ERROR and FATAL lines the load logged, each as
// "quvex-nss-rozodeva: " + the line from its level word on (at most
// base::kLogRecorderLines of them, then "... and <n> more lines"), and
// "quvex-nss-rozodeva: the configuration from the agent at <address> was
// refused for the reasons above: ..." ("(run with --level=alert for the
// reasons)" when the log's level kept every one from being written: a bad
// value is a WARN line); then the commands. A "local:" or
// "unix:" agent whose socket does not exist is not asked and not waited for:
// "quvex-nss-rozodeva: no configuration from the agent at <address>: its
// socket does not exist: the default settings are used".
//
//   a failure up to the configuration  "options parser error: " + what()  1
//   a failure of a command             "Processing error: " + what()      1
//   help, version, all commands done                                       0
// Both error lines go to standard error.
//
// Thread-safety: runs on the main thread; the configuration loader and the
// rescan start the process's IPC threads.
#ifndef QUVEX_NSS_ROZODEVA_TOOL_MAIN_H_
#define QUVEX_NSS_ROZODEVA_TOOL_MAIN_H_

namespace quvex {
namespace nss {

// The whole run of the tool; returns the exit status.
int RunControlTool(int argc, char** argv);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_ROZODEVA_TOOL_MAIN_H_
