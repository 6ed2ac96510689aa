// Reading the requests written to the management files, with a real XML
// parser, so that escaped characters are decoded as any XML peer decodes
// them.
#ifndef QUVEX_TESTS_STANDINS_NSS_STANDIN_REQUESTS_H_
#define QUVEX_TESTS_STANDINS_NSS_STANDIN_REQUESTS_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nss_standin {

struct ParsedRequest {
  enum Kind { kFileRequest, kEventRequest };
  Kind kind = kFileRequest;
  std::string operation;  // getFileInfo, setFileInfo, listEpochs, ...
  // getFileInfo and setFileInfo:
  std::string info_type;  // standardInfo or idInfo (getFileInfo)
  bool has_file_name = false;
  std::string file_name;
  std::vector<std::pair<std::string, std::string>> attributes;  // name, enabled
  // Event requests: the operation element's attributes.
  std::map<std::string, std::string> arguments;
};

// False with a description when the text is not XML or not a request.
bool ParseRequest(const std::string& text, ParsedRequest* request,
                  std::string* error);

// The reply of a request made to fail: the result code and description at
// the level of `operation`, or at the top when the operation is empty.
std::string FailureReply(bool file_request, const std::string& operation,
                         int code, const std::string& description);

}  // namespace nss_standin

#endif  // QUVEX_TESTS_STANDINS_NSS_STANDIN_REQUESTS_H_
