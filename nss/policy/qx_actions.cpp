// The action kinds: names, weights, shared instances, and what each does.
#include "nss/policy/qx_actions.h"

#include <fcntl.h>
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
#include "nss/policy/conf_holder.h"
#include "nss/policy/mail_notification.h"
#include "nss/policy/attribute_before_action.h"
#include "nss/policy/nss_attributes.h"
#include "nss/policy/quarantine.h"
#include "nss/policy/quarantine_files.h"
#include "nss/policy/qx_check_event.h"
#include "nss/policy/scanned_file.h"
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

// Writes the cured body into the very file whose contents were scanned (its
// inode reopened, never the path), only while it still has the scanned size.
// The worker holds the file open for writing already (ScannedFile::
// OpenForWriting), so no lease can hold this open; a fresh one still, so
// that its close reports a lost write.
void WriteCuredBody(const ScannedFile& file, const std::string& refused,
                    const std::string& body) {
  base::Descriptor out = file.Reopen(O_WRONLY);
  if (!out.IsValid()) throw std::domain_error(refused + std::strerror(errno));
  file.CheckSize(refused);
  if (ftruncate(out.Get(), 0) != 0 ||
      WriteFileBytes(out.Get(), body.data(), body.size()) ||
      fsync(out.Get()) != 0) {
    throw std::domain_error("can`t save cured body to file");
  }
  // A failed close can be a lost write.
  if (out.CloseWritten() != 0) throw std::domain_error("can`t save cured body to file");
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
  std::string line = request->Describe(" setting=") + event->m_name +
                     " action=" + action.Name();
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
    const std::string refused = "can`t save cured body to file " + path + ": ";
    // The body replaces the file whose contents were scanned, and only that
    // one: without the worker's descriptor there is nothing to compare with.
    if (!request->m_file) throw std::domain_error(refused + "it was not opened for the scan");
    const ScannedFile& file = *request->m_file;
    // The body was cured from the contents read at the scan: a save made
    // since then, even of the same size, would be undone by it.
    file.CheckUnwritten(refused);
    const auto recheck = [&file, &refused] { file.CheckPath(refused); };
    const bool was_read_only = ClearAttrBeforeAction(path, kReadOnly, recheck);
    WriteCuredBody(file, refused, proto.GetCuredBody());
    if (was_read_only) SetAttr(path, kReadOnly, true, recheck);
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
  const ScannedFile& file = ActionFile(*request, conf);
  const std::string refused = "can`t remove originale file " + path + ": ";
  // The verdict covers the contents scanned, not a save made since: that one
  // stays, and NSS's record of the change brings it to a scan of its own.
  // After a quarantine the put's own attribute requests came in between, so
  // the time is the one the put took before its copy: a save made after the
  // copy is in no copy, and removed it would be lost. A file gone is told
  // first, as such.
  file.CheckPath(refused);
  if (request->m_quarantine_path.empty()) {
    file.CheckUnwritten(refused);
  } else {
    file.CheckUnwrittenSince(request->m_copied_mtime, refused);
  }
  ClearAttrBeforeAction(path, kDeleteInhibit,
                        [&file, &refused] { file.CheckPath(refused); });
  if (!file.Unlink(refused)) {
    const int error = errno;
    ThrowFileError(error == ENOENT ? "can`t remove originale file "
                                   : "boost::filesystem::remove",
                   path, error);
  }
  QxReportAction().Exec(request, proto, conf, event);
}

}  // namespace nss
}  // namespace quvex
