// The request texts written to the NSS management files: one function per
// request, the only place where these texts are built.
//
// Each text is one line without an XML declaration, white space between
// elements or a line break. Every value inserted into a request (a file path,
// an epoch identifier) goes through XmlEscape: a file name is chosen by any
// user of the file server, and unescaped, a name holding "</fileName>" would
// rewrite the request and one holding '<' or '&' would make it malformed.
// NSS decodes the escapes as any XML peer does, so ordinary names travel
// unchanged. TAB, LF and CR travel as character references: an XML parser
// turns a raw CR or CR LF into LF, and the request would name another file.
//
// XML 1.0 cannot carry every name at all: other control characters (even as
// references) and bytes that are not UTF-8 have no place in a document. A
// request for such a name is refused with std::domain_error rather than sent
// in a form NSS would misread or refuse; callers that must act on the file
// anyway test XmlCanCarry first and go on without asking NSS.
//
// Thread-safety: pure functions.
#ifndef QUVEX_NSS_POLICY_VFS_REQUESTS_H_
#define QUVEX_NSS_POLICY_VFS_REQUESTS_H_

#include <string>

#include "nss/policy/nss_attribute_name.h"

namespace quvex {
namespace nss {

// Whether every character of `value` is one XML 1.0 can carry: well-formed
// UTF-8 of TAB, LF, CR, U+0020..U+D7FF, U+E000..U+FFFD or U+10000 and above.
bool XmlCanCarry(const std::string& value);

// The text with & < > " ' replaced by &amp; &lt; &gt; &quot; &apos; and TAB,
// LF, CR by &#9; &#10; &#13;. A value that XmlCanCarry refuses throws
// std::domain_error "an XML request cannot carry [" + value + "]"; so does
// every request builder below given such a value.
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
