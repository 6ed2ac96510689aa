// NSS's replies on its management file "files.cmd" as the policy layer reads
// them: ReadVfsReply and the XML parse of the exchange, then the walk of the
// request that was made (an attribute query for each attribute, the setting
// of an attribute).
//
// Besides "no fault", the request texts are checked: any file name (it is
// chosen by a user of the file server) must come back unchanged from the
// request's fileName element when an XML parser reads the request, or, when
// XML cannot carry it, be refused by the request builders.
//
// Input: one byte choosing the request (its value modulo 4: readOnly,
// deleteInhibit, copyInhibit queried; an attribute set); the file name up
// to the first zero byte; then NSS's replies, each ended by a zero byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include "fuzz/support/fuzz_environment.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/management_file.h"
#include "nss/policy/nss_attributes.h"
#include "nss/policy/vfs_exchange.h"
#include "nss/policy/vfs_requests.h"

namespace {

namespace nss = quvex::nss;

// The fileName text of a request, as an XML peer reads it. rapidxml drops
// element contents made of white space only (a conforming parser keeps
// them), so such names are not compared.
void CheckNameTravels(const std::string& request, const char* operation,
                      const std::string& name) {
  if (name.find_first_not_of(" \t\r\n") == std::string::npos) return;
  std::vector<char> text(request.begin(), request.end());
  text.push_back('\0');
  rapidxml::xml_document<> document;
  std::string got;
  try {
    document.parse<0>(text.data());
    const rapidxml::xml_node<>* file_name = document.first_node("fileRequest")
                                                ->first_node("fileInfo")
                                                ->first_node(operation)
                                                ->first_node("fileName");
    got.assign(file_name->value(), file_name->value_size());
  } catch (const rapidxml::parse_error& e) {
    std::fprintf(stderr, "the request for [%s] is not XML: %s\n%s\n", name.c_str(), e.what(),
                 request.c_str());
    std::abort();
  }
  if (got != name) {
    std::fprintf(stderr, "the file name [%s] travels as [%s]\n%s\n", name.c_str(), got.c_str(),
                 request.c_str());
    std::abort();
  }
}

// A name XML cannot carry is refused by every builder, never sent mangled.
void CheckNameRefused(const std::string& name) {
  for (int builder = 0; builder < 2; ++builder) {
    try {
      if (builder == 0) {
        nss::GetStandardInfoRequest(name);
      } else {
        nss::SetAttributeRequest(name, nss::kReadOnly, true);
      }
    } catch (const std::domain_error&) {
      continue;
    }
    std::fprintf(stderr, "a request was built for the name [%s]\n", name.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvex::fuzz::SetUpFuzzEnvironment();
  quvex::fuzz::SilenceAtDebug(nss::VfsLog);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  quvex::fuzz::FuzzInput input(data, size);
  const int request = input.TakeByte() % 4;
  std::string name;
  while (input.RestSize() > 0) {
    const char c = static_cast<char>(input.TakeByte());
    if (c == '\0') break;
    name += c;
  }
  if (nss::XmlCanCarry(name)) {
    CheckNameTravels(nss::GetStandardInfoRequest(name), "getFileInfo", name);
    CheckNameTravels(nss::SetAttributeRequest(name, nss::kReadOnly, true), "setFileInfo", name);
  } else {
    CheckNameRefused(name);
  }

  quvex::fuzz::ManagementFile files_cmd(input.RestData(), input.RestSize());
  try {
    if (request < 3) {
      nss::HasAttribute(name, files_cmd, static_cast<nss::NssAttribute>(request));
    } else {
      nss::VfsReply reply;
      nss::RunVfsExchange(files_cmd, nss::SetAttributeRequest(name, nss::kDeleteInhibit, false),
                          &reply);
      nss::CheckFileReply(reply.document, "setFileInfo");
    }
  } catch (const std::exception&) {
    // Every malformed or negative reply is refused with an exception
    // (rapidxml's parse_error derives from std::exception).
  }
  return 0;
}
