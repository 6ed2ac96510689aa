// Sending the notification mail and logging the commands' statuses.
#include "nss/policy/mail_notification.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/qx_log.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/template_parser.h"

namespace quvex {
namespace nss {

namespace {

using base::Log;

void Write(int level, const std::string& message) {
  if (Log.IsEnabled(level)) Log.Write(level, message.c_str());
}

// A status that ReportCommandStatus reports as a failure of the program.
bool EndedInFailure(int status) {
  return status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

std::string MailCommand(const ConfHolder& conf) {
  std::string command = conf.m_mail_command;
  const std::string& recipient = conf.m_hostmaster;
  for (size_t at = command.find("%s"); at != std::string::npos;
       at = command.find("%s", at + recipient.size())) {
    command.replace(at, 2, recipient);
  }
  return command;
}

void SendNotification(request_t request, const ipc::ScanProto& proto,
                      const ConfHolder& conf, const QxCheckEvent* event) {
  const std::string text =
      ExpandMailTemplate(conf.m_mail_template, request, proto, conf, event);
  if (text.empty()) return;
  const std::string command = MailCommand(conf);
  Write(base::kLogDebug,
        "Going to send notification e-mail to: '" + command + "'...");
  std::unique_ptr<framework::ChildProcess> mail;
  try {
    mail.reset(new framework::ChildProcess(command,
                                           framework::ChildProcess::kPipeInput));
  } catch (const std::system_error& e) {
    Write(base::kLogError, "Error in send e-mail by '" + command + "': " +
                               std::strerror(e.code().value()));
    return;
  }
  if (!mail->WriteInput(text.data(), text.size())) {
    const int write_error = errno;
    // Whether the program was still there to read the mail is a race with
    // its end: a program that failed is reported by its status line alone,
    // whenever it ended. One that claims success without having read the
    // mail leaves the write error as the only trace of a lost mail.
    const int status = mail->Wait();
    const int wait_error = errno;
    if (write_error != EPIPE || !EndedInFailure(status)) {
      Write(base::kLogError, "Error in write e-mail body to '" + command +
                                 "': " + std::strerror(write_error));
    }
    errno = wait_error;  // for the status line of a failed wait
  }
  ClosePipe(*mail, command);
}

void ReportCommandStatus(int status, const std::string& command) {
  if (status == -1) {
    Write(base::kLogError, "Error in send e-mail by '" + command +
                               "' command: " + std::strerror(errno));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    Write(base::kLogWarn, "Command '" + command +
                              "' stopped with non zero exit status: " +
                              std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    Write(base::kLogWarn, "Command '" + command + "' exited by signal " +
                              std::to_string(WTERMSIG(status)));
  } else if (WIFSTOPPED(status)) {
    Write(base::kLogWarn, "Command '" + command + "' stopped by signal " +
                              std::to_string(WSTOPSIG(status)));
  } else {
    Write(base::kLogDebug, "Success exec command '" + command + "'");
  }
}

void ClosePipe(framework::ChildProcess& mail, const std::string& command) {
  ReportCommandStatus(mail.Wait(), command);
}

}  // namespace nss
}  // namespace quvex
