// The daemon as a process, end to end: which listed file events reach quvexd,
// under which path and with which modifier in the agent's records.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "daemon/support/collect_nss.h"
#include "daemon/support/e2e_scene.h"

namespace quvex {
namespace {

using test_support::E2eScene;

TEST(E2eFileEventsTest, EachListedEventEndsInAScanOrIsLeftAlone) {
  QX_SKIP_WITHOUT_FUSE();
  E2eScene::Options options;
  // Every file holds the marker: a suspicious finding that is only reported,
  // so that each scanned file leaves one record naming its modifier.
  options.scanner_rules = {"FLAG code=0x40 virus=Flag short=Flag,S ext=0x40:1"};
  options.config = {"Actions/Suspicious=report"};
  E2eScene scene(options);
  auto daemon = scene.Start();
  ASSERT_TRUE(daemon->Started()) << scene.Digest();

  const std::string own = test_support::OwnModifier();
  const struct {
    std::string made;      // a file made behind the volume, if any
    std::string modifier;  // what NSS reports as its modifier, if set
    std::string event;     // the "file" element
    std::string scanned;   // the path quvexd gets, "" for none
    std::string user;      // the record's user
    std::string error;     // the ERROR line's reason
  } cases[] = {
      {"", "", "<file><name>\\d</name><directory/><action>1</action></file>", "", "", ""},
      {"a.txt", "", "<file><name>\\a.txt</name><action>1</action><size>4</size></file>",
       "a.txt", own, ""},
      {"", "", "<file><name>\\a.txt</name><action>2</action></file>", "", "", ""},
      {"", "", "<file><name>\\a.txt</name><action>4</action></file>", "", "", ""},
      {"dir/new.txt", "",
       "<file><name>\\old.txt</name><action>5</action><newName>\\dir\\new.txt</newName>"
       "<size>4</size></file>",
       "dir/new.txt", own, ""},
      {"", "", "<file><name>\\a.txt</name><action>1</action></file>", "", "",
       "Can`t find size node in VFS xml answer"},
      {"c&d <e>.txt", "",
       "<file><name><![CDATA[\\c&d <e>.txt]]></name><action>1</action><size>4</size></file>",
       "c&d <e>.txt", own, ""},
      {"", "",
       "<file><name>\\..\\..\\etc\\passwd</name><action>1</action><size>4</size></file>", "", "",
       "wrong file name '/../../etc/passwd': outside the volume"},
      {"", "", "<file><name></name><action>1</action><size>4</size></file>", "", "",
       "can`t find filename in name"},
      {"dn.txt", ".CN=jsmith.OU=staff.O=corp",
       "<file><name>\\dn.txt</name><action>1</action><size>4</size></file>", "dn.txt", "jsmith",
       ""},
      {"sv.txt", "[Supervisor]",
       "<file><name>\\sv.txt</name><action>1</action><size>4</size></file>", "sv.txt",
       "Supervisor", ""},
      // Listed empty: never queued.
      {"empty.txt", "", "<file><name>\\empty.txt</name><action>1</action><size>0</size></file>",
       "", "", ""},
  };
  std::vector<std::string> expected_scans;
  std::vector<std::string> expected_users;
  std::vector<std::string> expected_errors;
  for (const auto& c : cases) {
    if (!c.made.empty()) {
      boost::filesystem::create_directories(
          boost::filesystem::path(scene.Backing(c.made)).parent_path());
      scene.WriteBehind(c.made, "FLAG");
      if (!c.modifier.empty()) scene.Nss().SetModifier(scene.Vol(c.made), c.modifier);
    }
    scene.Nss().InjectEvent("VOL1", c.event);
    if (!c.scanned.empty()) {
      expected_scans.push_back(scene.Vol(c.scanned));
      expected_users.push_back("object=\"" + scene.Vol(c.scanned) + "\" number=0 user=\"" +
                               c.user + "\"");
    }
    if (!c.error.empty()) {
      expected_errors.push_back("Error in processing some file on VOL1 volume: " + c.error);
    }
  }
  ASSERT_TRUE(scene.WaitForMessage("WARN", "setting=Suspicious action=report",
                                   static_cast<int>(expected_scans.size())))
      << scene.Digest();
  ASSERT_TRUE(scene.WaitForMessage("INFO", "[" + scene.Vol("empty.txt") +
                                               "] size=0; max_size=0 -> skip check"));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(0, daemon->Wait().code);

  // Workers take the files in order but finish in any order.
  std::vector<std::string> scans = scene.ScanRequests();
  std::sort(scans.begin(), scans.end());
  std::sort(expected_scans.begin(), expected_scans.end());
  EXPECT_EQ(expected_scans, scans);
  std::vector<std::string> users;
  for (const std::string& record : scene.Records("virstatex")) {
    const std::string::size_type begin = record.find("object=");
    users.push_back(record.substr(begin, record.find(" virus=") - begin));
  }
  std::sort(users.begin(), users.end());
  std::sort(expected_users.begin(), expected_users.end());
  EXPECT_EQ(expected_users, users);
  EXPECT_EQ(expected_errors, scene.Messages("ERROR"));
}

}  // namespace
}  // namespace quvex
