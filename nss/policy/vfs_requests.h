// The request texts written to the NSS management files: one function per
// request, the only place where these texts are built.
//
// Each text is one line without an XML declaration, white space between
// elements or a line break. Every value inserted into a request (a file path,
// an epoch identifier) goes through XmlEscape: a file name is chosen by any
// user of the file server, and unescaped, a name holding "</fileName>" would
// rewrite the request and one holding '<' or '&' would make it malformed.
// NSS decodes the escapes as any XML peer does, so ordinary names travel
// unchanged.
//
// Thread-safety: pure functions.
#ifndef QUVEX_NSS_POLICY_VFS_REQUESTS_H_
#define QUVEX_NSS_POLICY_VFS_REQUESTS_H_

#include <string>

#include "nss/policy/nss_attribute_name.h"

namespace quvex {
namespace nss {

// The text with & < > " ' replaced by &amp; &lt; &gt; &quot; &apos;.
std::string XmlEscape(const std::string& value);

// On "files.cmd": getFileInfo with standardInfo (attributes, HasAttribute),
// getFileInfo with idInfo (the modifier lookup), setFileInfo of one attribute.
std::string GetStandardInfoRequest(const std::string& path);
std::string GetIdInfoRequest(const std::string& path);
std::string SetAttributeRequest(const std::string& path, NssAttribute attribute,
                                bool on);

// On a volume's "FileEvents.xml".
std::string ListEpochsRequest();
std::string ResetEventListRequest();
std::string SetInactiveEpochIntervalRequest(int value);
std::string StartEventEpochRequest();
std::string ChangeEventEpochRequest(const std::string& epoch);
std::string ListFileEventsRequest(const std::string& epoch);
std::string RemoveEventEpochRequest(const std::string& epoch);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_POLICY_VFS_REQUESTS_H_
