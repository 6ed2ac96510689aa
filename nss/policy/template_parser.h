// Notification templates: the administrator's texts with macros such as
// $FILE$ and $VIRUSES$, filled with the facts of one check.
//
// A macro is a '$', one or more non-blank characters and a '$', the shortest
// such run ("$A$B$" holds the macro $A$ only). Its name is the text between
// the outer dollar signs with every leading and trailing '$' removed, in upper
// case: $file$, $File$ and $FILE$ are one macro. Known names:
//   HOSTMASTER     Notifications/Hostmaster
//   REASON         the check event's name ("Infected")
//   ACTION         the name of the event's action ("quarantine")
//   VERSION        "6.0.2.2"
//   FILE           the request's path
//   SIZE           the request's size in decimal
//   TIME           the local time of the expansion, "2011-Mar-04 09:05:07"
//   DAEMON_REPORT  the scanning daemon's report lines joined by "\n"
//   VIRUSES        the virus names joined by ", "
// An unknown macro stays in the text as written. Values are not searched for
// macros again. DEBUG lines on `Log`: "process " + name + " to " + value +
// " ..." per known macro, "Ignore unknown macros " + macro per unknown one.
//
// Three forms of expansion, one per use:
//   ExpandTemplate         values inserted as they are;
//   ExpandMailTemplate     the notification mail: in the part before the
//                          first empty line (the headers) CR and LF inside a
//                          value become a blank, so a file name cannot add a
//                          header; the body keeps them;
//   ExpandCommandTemplate  the report command, a shell command line: each
//                          value is quoted for the place it stands in
//                          (shell_quote.h), so that it reaches the command as
//                          exactly its bytes. REASON, ACTION, VERSION, SIZE
//                          and TIME can only give digits and fixed words, with
//                          nothing a shell reads as syntax: where no quoting
//                          is safe (arithmetic, a comment, backquotes) they
//                          go in as they are, so "$(( $SIZE$ / 1024 ))" works.
//
// Thread-safety: no state but the macro table and the compiled expression,
// both made once (thread-safe function-local statics) and only read.
#ifndef QUVEX_NSS_POLICY_TEMPLATE_PARSER_H_
#define QUVEX_NSS_POLICY_TEMPLATE_PARSER_H_

#include <string>

#include <boost/regex.hpp>

#include "nss/policy/check_request.h"

namespace quvex {
namespace ipc {
class ScanProto;
}  // namespace ipc

namespace nss {

class ConfHolder;
class QxCheckEvent;

// The facts of one expansion, and the replacement of one macro.
class macros_instance_t {
 public:
  // All four must outlive the object. event may be null (REASON and ACTION
  // are then empty).
  macros_instance_t(request_t request, const ipc::ScanProto& reply,
                    const ConfHolder& conf, const QxCheckEvent* event);

  // The replacement of a match of the macro expression: the value of a
  // known macro, or the macro text itself.
  std::string operator()(const boost::smatch& match) const;

  // The value of a macro given with its dollar signs; false for an unknown
  // name. Logs the DEBUG line of either case.
  bool Value(const std::string& macro, std::string* value) const;

  const request_t m_request;
  const ipc::ScanProto& m_reply;
  const ConfHolder& m_conf;
  const QxCheckEvent* const m_event;
};

std::string ExpandTemplate(const std::string& text, request_t request,
                           const ipc::ScanProto& reply, const ConfHolder& conf,
                           const QxCheckEvent* event);

std::string ExpandMailTemplate(const std::string& text, request_t request,
                               const ipc::ScanProto& reply,
                               const ConfHolder& conf,
                               const QxCheckEvent* event);

// Any other known macro that stands where no quoting is safe (inside
// backquotes, ${...} or a comment, after a backslash or a '$', or after a
// construct that shells read differently; see shell_quote.h) throws
// std::invalid_argument "macro " + macro + " stands where the shell cannot
// take it quoted". So does a REASON or ACTION there without an event (an
// empty value).
std::string ExpandCommandTemplate(const std::string& text, request_t request,
                                  const ipc::ScanProto& reply,
                                  const ConfHolder& conf,
                                  const QxCheckEvent* event);

// The test of ExpandCommandTemplate without any values, for the check of the
// configuration when it is loaded: throws its std::invalid_argument, or
// returns.
void CheckCommandTemplate(const std::string& text);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_TEMPLATE_PARSER_H_
