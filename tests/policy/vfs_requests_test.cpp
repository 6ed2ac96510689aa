// The bytes of every request written to the NSS management files, and the
// escaping of every value inserted into them.
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "nss/policy/nss_attribute_name.h"
#include "nss/policy/vfs_requests.h"

namespace quvex {
namespace nss {
namespace {

// Holds each character the builders must escape in inserted text: the five XML specials, a closing
// fileName tag, TAB, CR and LF. kHostileEscaped is what must reach the wire: the predefined
// entities for the specials and numeric references for TAB, CR and LF. The references keep XML
// line-end and whitespace handling from altering those characters when NSS reads the name back.
const std::string kHostile = "/v/a&b<c>d\"e'f</fileName>\t\r\n\r.txt";
const std::string kHostileEscaped =
    "/v/a&amp;b&lt;c&gt;d&quot;e&apos;f&lt;/fileName&gt;&#9;&#13;&#10;&#13;.txt";

// The expected requests are spelled out whole, so a change in element order, quoting or escaping
// shows as a mismatch. The file-info requests all start with the same command prefix. The
// event-list requests use an nssRequest envelope with no prefix.
TEST(VfsRequests, EveryRequestByteForByte) {
  const std::string command =
      "<virtualIO><datastream name=\"command\"/></virtualIO><fileRequest><fileInfo>";
  // builder is only a label, streamed with a failed expectation to name the request that differs.
  struct Case {
    const char* builder;
    std::string request;
    std::string expected;
  };
  // setFileInfo puts attributes before fileName, while getFileInfo puts fileName first. Epoch
  // numbers are strings escaped as attribute values ("a\"b" becomes a&quot;b). The inactive-epoch
  // interval is an integer written in decimal.
  const Case cases[] = {
      {"standardInfo", GetStandardInfoRequest("/media/nss/VOL1/a.txt"),
       command + "<getFileInfo><fileName>/media/nss/VOL1/a.txt</fileName><typeOfInfo>"
                 "<standardInfo/></typeOfInfo></getFileInfo></fileInfo></fileRequest>"},
      {"idInfo", GetIdInfoRequest(kHostile),
       command + "<getFileInfo><fileName>" + kHostileEscaped + "</fileName><typeOfInfo>"
                 "<idInfo/></typeOfInfo></getFileInfo></fileInfo></fileRequest>"},
      {"set readOnly", SetAttributeRequest("/v/x", kReadOnly, true),
       command + "<setFileInfo><attributes><readOnly enabled=\"yes\"/></attributes>"
                 "<fileName>/v/x</fileName></setFileInfo></fileInfo></fileRequest>"},
      {"clear deleteInhibit", SetAttributeRequest(kHostile, kDeleteInhibit, false),
       command + "<setFileInfo><attributes><deleteInhibit enabled=\"no\"/></attributes>"
                 "<fileName>" + kHostileEscaped + "</fileName></setFileInfo></fileInfo>"
                 "</fileRequest>"},
      {"clear copyInhibit", SetAttributeRequest("/v/x", kCopyInhibit, false),
       command + "<setFileInfo><attributes><copyInhibit enabled=\"no\"/></attributes>"
                 "<fileName>/v/x</fileName></setFileInfo></fileInfo></fileRequest>"},
      {"listEpochs", ListEpochsRequest(),
       "<nssRequest><fileEventList><listEpochs/></fileEventList></nssRequest>"},
      {"resetEventList", ResetEventListRequest(),
       "<nssRequest><fileEventList><resetEventList/></fileEventList></nssRequest>"},
      {"setInactiveEpochInterval", SetInactiveEpochIntervalRequest(10),
       "<nssRequest><fileEventList><setInactiveEpochInterval value=\"10\"/>"
       "</fileEventList></nssRequest>"},
      {"startEventEpoch", StartEventEpochRequest(),
       "<nssRequest><fileEventList><startEventEpoch/></fileEventList></nssRequest>"},
      {"changeEventEpoch", ChangeEventEpochRequest("17"),
       "<nssRequest><fileEventList><changeEventEpoch epochNumber=\"17\"/>"
       "</fileEventList></nssRequest>"},
      {"listFileEvents", ListFileEventsRequest("a\"b"),
       "<nssRequest><fileEventList><listFileEvents epochNumber=\"a&quot;b\"/>"
       "</fileEventList></nssRequest>"},
      {"removeEventEpoch", RemoveEventEpochRequest("<&>"),
       "<nssRequest><fileEventList><removeEventEpoch epochNumber=\"&lt;&amp;&gt;\"/>"
       "</fileEventList></nssRequest>"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every builder that differs.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, c.request) << c.builder;
  }
}

// XML 1.0 has no place for other control characters, not even as
// references, nor for bytes that are not UTF-8: such a name is refused by
// every builder, never sent in a form NSS would misread.
TEST(VfsRequests, NamesXmlCannotCarryAreRefused) {
  // carried is both the answer expected from XmlCanCarry and whether every builder must succeed or
  // refuse.
  const struct {
    const char* what;
    std::string name;
    bool carried;
  } cases[] = {
      {"TAB, LF, CR", "/v/a\tb\nc\rd", true},
      {"DEL and C1 controls", "/v/a\x7f\xc2\x85\xc2\x9f", true},
      {"UTF-8 up to the last plane", "/v/\xc3\xa4\xe2\x82\xac\xf4\x8f\xbf\xbd", true},
      {"U+FFFD", "/v/\xef\xbf\xbd", true},
      {"ESC", "/v/a\x1b[31m", false},
      {"SOH", "/v/a\x01", false},
      {"U+FFFE", "/v/\xef\xbf\xbe", false},
      {"U+FFFF", "/v/\xef\xbf\xbf", false},
      {"Latin-1 byte", "/v/f\xe4r", false},
      {"surrogate", "/v/\xed\xa0\x80", false},
      {"overlong", "/v/\xc0\xaf", false},
      {"cut short", "/v/a\xe2\x82", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The predicate is checked directly as well as through the builders, so the two cannot
    // disagree unnoticed.
    EXPECT_EQ(c.carried, XmlCanCarry(c.name));
    // ListFileEventsRequest is fed the same name as an epoch number, so attribute values are
    // refused by the same rule as fileName text.
    const std::function<std::string()> builders[] = {
        [&] { return GetStandardInfoRequest(c.name); },
        [&] { return GetIdInfoRequest(c.name); },
        [&] { return SetAttributeRequest(c.name, kDeleteInhibit, false); },
        [&] { return ListFileEventsRequest(c.name); },
    };
    for (const auto& build : builders) {
      // A name XML can carry must build without throwing. continue skips the refusal check meant
      // for the other names.
      if (c.carried) {
        EXPECT_NO_THROW(build());
        continue;
      }
      // A refused name must raise std::domain_error carrying the raw name in brackets. Any other
      // exception type escapes and fails the test, and a return is reported as "built".
      try {
        build();
        ADD_FAILURE() << "built";
      } catch (const std::domain_error& e) {
        EXPECT_EQ("an XML request cannot carry [" + c.name + "]", std::string(e.what()));
      }
    }
  }
}

// AttributeName gives the element name each NssAttribute takes inside the attributes element of
// setFileInfo.
TEST(VfsRequests, AttributeNames) {
  EXPECT_STREQ("readOnly", AttributeName(kReadOnly));
  EXPECT_STREQ("deleteInhibit", AttributeName(kDeleteInhibit));
  EXPECT_STREQ("copyInhibit", AttributeName(kCopyInhibit));
  // -1 and 3 are cast into NssAttribute as values with no name. Each must throw
  // std::invalid_argument with the fixed message rather than return a name.
  for (int unknown : {-1, 3}) {
    try {
      AttributeName(static_cast<NssAttribute>(unknown));
      ADD_FAILURE() << unknown;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ("AttributeName: unknown attribute!", e.what());
    }
  }
}

}  // namespace
}  // namespace nss
}  // namespace quvex
