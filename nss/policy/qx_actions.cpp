// The action kinds: names, weights, shared instances, and what each does.
#include "nss/policy/qx_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <locale>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/join.hpp>

#include "base/qx_descriptor.h"
#include "base/qx_file_utils.h"
#include "base/qx_log.h"
#include "framework/child_process.h"
#include "ipc/protocols/scan_proto.h"
#include "nss/policy/attribute_before_action.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/mail_notification.h"
#include "nss/policy/nss_attributes.h"
#include "nss/policy/quarantine.h"
#include "nss/policy/quarantine_files.h"
#include "nss/policy/qx_check_event.h"
#include "nss/policy/template_parser.h"

namespace quvex {
namespace nss {

namespace {

const std::vector<boost::shared_ptr<QxAction>>& SharedActions() {
  // Created once, never destroyed before exit; the order is the order in
  // which Create compares the names.
  static const std::vector<boost::shared_ptr<QxAction>> actions{
      boost::shared_ptr<QxAction>(new QxCureAction),
      boost::shared_ptr<QxAction>(new QxQuarantineAction),
      boost::shared_ptr<QxAction>(new QxRemoveAction),
      boost::shared_ptr<QxAction>(new QxPassAction),
      boost::shared_ptr<QxAction>(new QxReportAction),
  };
  return actions;
}

bool EqualIgnoringCase(const std::string& a, const char* b) {
  const std::string other(b);
  if (a.size() != other.size()) return false;
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  for (std::string::size_type i = 0; i < a.size(); ++i) {
    if (ctype.toupper(a[i]) != ctype.toupper(other[i])) return false;
  }
  return true;
}

using base::Log;

void Write(int level, const std::string& message) {
  if (Log.IsEnabled(level)) Log.Write(level, message.c_str());
}

std::string Hex(int32_t code) {
  char text[16];
  snprintf(text, sizeof(text), "%x", static_cast<unsigned>(code));
  return text;
}

// Opens the file for the cured body: no link followed, nothing created, no
// wait on a FIFO; and only the regular file of the size that was scanned, so
// a file swapped, grown or shrunk since then is not overwritten.
base::Descriptor OpenForCure(const CheckRequest& request, const ConfHolder& conf) {
  const std::string& path = request.m_filename;
  const std::string refused = "can`t save cured body to file " + path + ": ";
  base::Descriptor file = UserFile(path, conf).Open(O_WRONLY | O_NONBLOCK);
  struct stat status;
  if (!file.IsValid() || fstat(file.Get(), &status) != 0) {
    throw std::domain_error(refused + std::strerror(errno));
  }
  const bool another_file = request.m_cure_inode != 0 &&
                            (status.st_dev != request.m_cure_device ||
                             status.st_ino != request.m_cure_inode);
  if (!S_ISREG(status.st_mode) || another_file ||
      static_cast<uint64_t>(status.st_size) != request.m_size) {
    throw std::domain_error(refused + "it changed since it was scanned");
  }
  const int flags = fcntl(file.Get(), F_GETFL);
  if (flags < 0 || fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw std::domain_error(refused + std::strerror(errno));
  }
  return file;
}

void WriteCuredBody(const CheckRequest& request, const std::string& body,
                    const ConfHolder& conf) {
  base::Descriptor file = OpenForCure(request, conf);
  if (ftruncate(file.Get(), 0) != 0 ||
      WriteFileBytes(file.Get(), body.data(), body.size()) ||
      fsync(file.Get()) != 0) {
    throw std::domain_error("can`t save cured body to file");
  }
  // A failed close can be a lost write; one close() only (see Descriptor).
  if (close(file.Release()) != 0 && errno != EINTR) {
    throw std::domain_error("can`t save cured body to file");
  }
}

}  // namespace

QxAction::~QxAction() = default;

boost::shared_ptr<QxAction> QxAction::Create(const std::string& text) {
  for (const auto& action : SharedActions()) {
    if (EqualIgnoringCase(text, action->Name())) return action;
  }
  throw std::invalid_argument("wrong action value: " + text);
}

const char* QxPassAction::Name() const { return "pass"; }
int32_t QxPassAction::Kind() const { return 1; }

const char* QxReportAction::Name() const { return "report"; }
int32_t QxReportAction::Kind() const { return 2; }

const char* QxCureAction::Name() const { return "cure"; }
int32_t QxCureAction::Kind() const { return 3; }

const char* QxQuarantineAction::Name() const { return "quarantine"; }
int32_t QxQuarantineAction::Kind() const { return 4; }

const char* QxRemoveAction::Name() const { return "remove"; }
int32_t QxRemoveAction::Kind() const { return 5; }

void ApplyAction(const QxAction& action, request_t request,
                 const ipc::ScanProto& proto, const ConfHolder& conf,
                 const QxCheckEvent* event) {
  action.Exec(request, proto, conf, event);
  if (!Log.IsWarnEnabled()) return;
  std::string line = "[" + request->m_filename + "] size=" +
                     std::to_string(request->m_size) + " setting=" +
                     event->m_name + " action=" + action.Name();
  if (!proto.GetViruses().empty()) {
    line += " viruses=[" + boost::algorithm::join(proto.GetViruses(), ", ") + "]";
  }
  line += " code=0x" + Hex(proto.GetResultCode());
  if (!request->m_quarantine_path.empty()) {
    line += " quarantine=" + base::QuotedPath(request->m_quarantine_path);
  }
  Log.Write(base::kLogWarn, line.c_str());
}

void QxPassAction::Exec(request_t, const ipc::ScanProto&, const ConfHolder&,
                        const QxCheckEvent*) const {}

void QxReportAction::Exec(request_t request, const ipc::ScanProto& proto,
                          const ConfHolder& conf,
                          const QxCheckEvent* event) const {
  if (conf.m_send_mail) SendNotification(request, proto, conf, event);
  if (conf.m_external_program.empty()) return;
  std::string command;
  try {
    command = ExpandCommandTemplate(conf.m_external_program, request, proto,
                                    conf, event);
  } catch (const std::invalid_argument& e) {
    Write(base::kLogError, "Error in report command '" +
                               conf.m_external_program + "': " + e.what());
    return;
  }
  Write(base::kLogDebug, "Going to exec: '" + command + "'...");
  ReportCommandStatus(framework::RunShellCommand(command), command);
}

void QxCureAction::Exec(request_t request, const ipc::ScanProto& proto,
                        const ConfHolder& conf,
                        const QxCheckEvent* event) const {
  if (!proto.GetWasCured()) {
    throw std::logic_error("cure action without a cured body");
  }
  if (!proto.IsNameOnly()) {
    const std::string& path = request->m_filename;
    const bool was_read_only = ClearAttrBeforeAction(path, kReadOnly);
    WriteCuredBody(*request, proto.GetCuredBody(), conf);
    if (was_read_only) SetAttr(path, kReadOnly, true);
    Write(base::kLogDebug, "Success save cured body to " + path);
  }
  QxReportAction().Exec(request, proto, conf, event);
}

void QxQuarantineAction::Exec(request_t request, const ipc::ScanProto& proto,
                              const ConfHolder& conf,
                              const QxCheckEvent* event) const {
  PutToQuarantine(request, proto, conf);
  QxRemoveAction().Exec(request, proto, conf, event);
}

void QxRemoveAction::Exec(request_t request, const ipc::ScanProto& proto,
                          const ConfHolder& conf,
                          const QxCheckEvent* event) const {
  const std::string& path = request->m_filename;
  ClearAttrBeforeAction(path, kDeleteInhibit);
  if (!UserFile(path, conf).Unlink()) {
    const int error = errno;
    ThrowFileError(error == ENOENT ? "can`t remove originale file "
                                   : "boost::filesystem::remove",
                   path, error);
  }
  QxReportAction().Exec(request, proto, conf, event);
}

}  // namespace nss
}  // namespace quvex
