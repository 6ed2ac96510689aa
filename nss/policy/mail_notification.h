// The notification mail of the report action, and the status lines of the
// commands the actions start.
//
// The mail is the expanded template (template_parser.h, ExpandMailTemplate),
// piped to the mail program Notifications/MailCommand, in which every "%s"
// stands for Notifications/Hostmaster. The program runs as
// "/bin/sh -c <command>" (framework/child_process.h) and is waited for before
// SendNotification returns. Nothing here throws for a mail that could not be
// sent: every failure is a log line on `Log`, and the action goes on.
//
// Thread-safety: no state; workers send mails at the same time.
#ifndef QUVEX_NSS_POLICY_MAIL_NOTIFICATION_H_
#define QUVEX_NSS_POLICY_MAIL_NOTIFICATION_H_

#include <string>

#include "framework/child_process.h"
#include "nss/policy/check_request.h"

namespace quvex {
namespace ipc {
class ScanProto;
}  // namespace ipc

namespace nss {

class ConfHolder;
class QxCheckEvent;

// Expands the mail template and pipes it to the mail program:
//  - an empty text sends nothing and logs nothing;
//  - DEBUG "Going to send notification e-mail to: '" + command + "'...";
//  - a program that cannot be started: ERROR "Error in send e-mail by '" +
//    command + "': " + strerror, and nothing more;
//  - a failed write: ERROR "Error in write e-mail body to '" + command +
//    "': " + strerror, but for a program that stopped reading (EPIPE) and
//    then ended in failure, which its status line alone reports; the
//    program's end is waited for and reported in any case;
//  - then ClosePipe.
// Errors of the template expansion pass through.
void SendNotification(request_t request, const ipc::ScanProto& proto,
                      const ConfHolder& conf, const QxCheckEvent* event);

// Notifications/MailCommand with every "%s" replaced by the Hostmaster,
// left to right; the inserted text is not searched again.
std::string MailCommand(const ConfHolder& conf);

// Logs what a wait status (as waitpid gives it, or -1 for a command that
// could not be started, with errno set) says about command:
//   -1         ERROR "Error in send e-mail by '" + command + "' command: " +
//              strerror(errno) (the same words for the report command);
//   exit != 0  WARN "Command '" + command + "' stopped with non zero exit
//              status: " + code;
//   signal     WARN "Command '" + command + "' exited by signal " + number;
//   stopped    WARN "Command '" + command + "' stopped by signal " + number;
//   exit 0     DEBUG "Success exec command '" + command + "'".
void ReportCommandStatus(int status, const std::string& command);

// Ends the mail program's input, waits for it and reports its status.
void ClosePipe(framework::ChildProcess& mail, const std::string& command);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_MAIL_NOTIFICATION_H_
