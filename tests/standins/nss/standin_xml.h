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

// The separator NSS writes between the components of an event name: NSS
// names files on its volumes with backslashes ("\dir\a.txt"), but a volume
// may list them with '/' too ("/dir/a.txt").
enum class NameForm { kBackslash, kSlash };

// A file-event name within a volume: the separator, then the relative path
// with every '/' written as the separator. A backslash within a component is
// kept as it is in either form.
std::string EventName(const std::string& relative, NameForm form);
// "backslash" or "slash", as the command line and the control channel name
// the forms; false for any other text.
bool ParseNameForm(const std::string& text, NameForm* form);

}  // namespace nss_standin

#endif  // QUVEX_TESTS_STANDINS_NSS_STANDIN_XML_H_
