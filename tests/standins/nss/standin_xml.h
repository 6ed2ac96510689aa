// Text helpers of the stand-in's XML replies and of its control channel.
#ifndef QUVEX_TESTS_STANDINS_NSS_STANDIN_XML_H_
#define QUVEX_TESTS_STANDINS_NSS_STANDIN_XML_H_

#include <string>

namespace nss_standin {

// Character data or attribute text: & < > " ' written as entities, as any
// XML writer does; the client's parser decodes them back.
std::string XmlText(const std::string& value);

// "<result value="code"/>" for 0, else with a "description" child.
std::string ResultElement(int code, const std::string& description);

// A file-event name within a volume: "\" + the relative path with every '/'
// written as '\', the way NSS names files on its volumes.
std::string EventName(const std::string& relative);

}  // namespace nss_standin

#endif  // QUVEX_TESTS_STANDINS_NSS_STANDIN_XML_H_
