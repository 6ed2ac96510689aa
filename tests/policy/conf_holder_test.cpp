// The daemon's configuration holder loaded from the stand-in agent: every
// key's default, good and refused values with their exact lines, the
// directories, the template file, and what it answers as scan settings.
#include "nss/policy/conf_holder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "base/support/log_capture.h"
#include "framework/conf_parser.h"
#include "ipc/protocols/scan_proto.h"
#include "policy/support/actions_hostile_names.h"
#include "policy/support/policy_conf.h"
#include "policy/support/policy_log.h"

namespace quvex {
namespace nss {
namespace {

using test_support::LoadPolicyConf;
using test_support::PolicyAgent;
using test_support::PolicyConf;
using test_support::PolicyLogMessages;
using test_support::PolicyTree;
using test_support::SyslogCapture;
using namespace std::string_literals;

// Brackets around the items joined by '|': {"a", "b"} gives "[a|b]" and an empty list gives "[]".
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "|" : "") + items[i];
  return "[" + out + "]";
}
std::string Flag(bool value) { return value ? "yes" : "no"; }
std::string Number(int64_t value) { return std::to_string(value); }
// A leading "0" followed by the octal digits, so 0660 reads "0660", 4 reads "04" and 0 reads "00",
// as the FilesMode rows expect.
std::string Octal(int value) {
  std::ostringstream out;
  out << "0" << std::oct << value;
  return out.str();
}

// Every own key of the holder, read back as text.
struct Key {
  // The exact "Section/Key" text that the cases name, matched in Read by plain string equality.
  const char* name;
  std::function<std::string(const ConfHolder&)> read;
};
// Built once on first call; ConstructedWithEveryBuiltInDefault requires its size to equal the
// defaults list, so a key added here needs a default row too.
const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = {
      {"DaemonCommunication/Address", [](const ConfHolder& c) { return Join(c.m_daemon_address); }},
      {"DaemonCommunication/Timeout",
       [](const ConfHolder& c) { return Number(c.m_daemon_timeout); }},
      {"NSS/CheckPoolOptions", [](const ConfHolder& c) { return c.m_check_pool_options; }},
      {"NSS/HeuristicAnalysis", [](const ConfHolder& c) { return Flag(c.m_heuristic_analysis); }},
      {"NSS/NSSVolumesMountDir", [](const ConfHolder& c) { return c.m_nss_volumes_mount_dir; }},
      {"NSS/ProtectedVolumes", [](const ConfHolder& c) { return Join(c.m_protected_volumes); }},
      {"NSS/MaxFileSizeToScan",
       [](const ConfHolder& c) { return Number(c.m_max_file_size_to_scan); }},
      {"NSS/IncludedPaths", [](const ConfHolder& c) { return Join(c.m_included_paths); }},
      {"NSS/ExcludedPaths", [](const ConfHolder& c) { return Join(c.m_excluded_paths); }},
      {"Actions",
       [](const ConfHolder& c) {
         std::string out;
         // Each event prints as name=action_text/action name followed by a space, so the text
         // keeps a trailing blank, as kDefaultActions does.
         for (const QxCheckEvent* e : c.m_check_events.m_events) {
           out += e->m_name + "=" + e->m_action_text + "/" + e->m_action->Name() + " ";
         }
         return out;
       }},
      {"Quarantine/Path", [](const ConfHolder& c) { return c.m_quarantine_path; }},
      {"Quarantine/FilesMode",
       [](const ConfHolder& c) { return Octal(c.m_quarantine_files_mode); }},
      {"Logging/LogProtocol", [](const ConfHolder& c) { return Flag(c.m_log_protocol); }},
      {"NSS/RemoveAllEpochesAtStart",
       [](const ConfHolder& c) { return Flag(c.m_remove_all_epoches_at_start); }},
      {"Stat/SendToAgent", [](const ConfHolder& c) { return Flag(c.m_send_to_agent); }},
      {"Stat/SendPeriod", [](const ConfHolder& c) { return Number(c.m_send_period); }},
      {"Notifications/ExternalProgram", [](const ConfHolder& c) { return c.m_external_program; }},
      {"Notifications/SendMail", [](const ConfHolder& c) { return Flag(c.m_send_mail); }},
      {"Notifications/Templates", [](const ConfHolder& c) { return c.m_templates; }},
      {"Notifications/Hostmaster", [](const ConfHolder& c) { return c.m_hostmaster; }},
      {"Notifications/MailCommand", [](const ConfHolder& c) { return c.m_mail_command; }},
  };
  return keys;
}

// A name missing from Keys() throws logic_error, so a misspelt key in a case stops the test
// instead of comparing against nothing.
std::string Read(const ConfHolder& conf, const std::string& key) {
  for (const Key& k : Keys()) {
    if (key == k.name) return k.read(conf);
  }
  throw std::logic_error("no key " + key);
}

// Written text and created action agree for every default event; the second event is Suspicious,
// which is why other tests read m_events[1].
const char kDefaultActions[] =
    "Incurable=quarantine/quarantine Suspicious=quarantine/quarantine "
    "Infected=cure/cure "
    "Adware=quarantine/quarantine Dialers=quarantine/quarantine "
    "Jokes=report/report "
    "Riskware=report/report Hacktools=report/report "
    "ArchiveRestriction=quarantine/quarantine "
    "DaemonError=quarantine/quarantine "
    "SkipObject=report/report ProcessingError=report/report ";

// The built-in defaults, as a holder is constructed.
std::vector<std::pair<std::string, std::string>> BuiltInDefaults() {
  // Lookup is by name, so the order need not follow Keys(); the mount dir and quarantine path
  // appear here without the trailing slash that validation adds after a load.
  return {
      {"DaemonCommunication/Address", "[pid:/var/quvex/run/quvexd.pid]"},
      {"DaemonCommunication/Timeout", "120"},
      {"NSS/CheckPoolOptions", "2-20"},
      {"NSS/HeuristicAnalysis", "yes"},
      {"NSS/NSSVolumesMountDir", "/media/nss"},
      {"NSS/ProtectedVolumes", "[]"},
      {"NSS/MaxFileSizeToScan", "0"},
      {"NSS/IncludedPaths", "[]"},
      {"NSS/ExcludedPaths", "[]"},
      {"Actions", kDefaultActions},
      {"Quarantine/Path", "/var/quvex/infected/nss"},
      {"Quarantine/FilesMode", "0660"},
      {"Logging/LogProtocol", "no"},
      {"NSS/RemoveAllEpochesAtStart", "no"},
      {"Stat/SendToAgent", "yes"},
      {"Stat/SendPeriod", "300"},
      {"Notifications/ExternalProgram", ""},
      {"Notifications/SendMail", "yes"},
      {"Notifications/Templates", "/etc/quvex/templates/nss"},
      {"Notifications/Hostmaster", "root@localhost"},
      {"Notifications/MailCommand", "/usr/sbin/sendmail -i -bm -f quvex-nss -- %s"},
  };
}

TEST(ConfHolder, ConstructedWithEveryBuiltInDefault) {
  const ConfHolder conf;
  const auto defaults = BuiltInDefaults();
  // Guards against a key read in Keys() but absent from the defaults, which the loop below would
  // not notice.
  ASSERT_EQ(Keys().size(), defaults.size());
  for (const auto& key : defaults) {
    EXPECT_EQ(key.second, Read(conf, key.first)) << key.first;
  }
  // Before any load the NSS keys sit under the "NSS" section and no mail template text has been
  // read.
  EXPECT_EQ("NSS", conf.m_nss_section);
  EXPECT_EQ("", conf.m_mail_template);
}

TEST(ConfHolder, KeysTheAgentDoesNotSendKeepTheirDefaults) {
  // Only the directories are sent: they must exist for the load to validate.
  PolicyConf loaded;
  ASSERT_TRUE(loaded.Load());
  const ConfHolder& conf = loaded.Holder();
  // The three directories come from the tree's configuration, so only they are skipped; everything
  // else must still equal its built-in default.
  for (const auto& key : BuiltInDefaults()) {
    if (key.first == "NSS/NSSVolumesMountDir" || key.first == "Quarantine/Path" ||
        key.first == "Notifications/Templates") {
      continue;
    }
    EXPECT_EQ(key.second, Read(conf, key.first)) << key.first;
  }
  // Validation appends one '/' to the mount dir and the quarantine path but leaves the templates
  // directory as sent.
  EXPECT_EQ(loaded.Tree().MountDir() + "/", conf.m_nss_volumes_mount_dir);
  EXPECT_EQ(loaded.Tree().QuarantineDir() + "/", conf.m_quarantine_path);
  EXPECT_EQ(loaded.Tree().TemplatesDir(), conf.m_templates);  // no '/' added
  EXPECT_EQ(test_support::kPolicyMailTemplate, conf.m_mail_template);
  // The name limit is taken with pathconf on the quarantine directory during the load, so it
  // matches what the system reports for that directory.
  EXPECT_EQ(::pathconf(conf.m_quarantine_path.c_str(), _PC_NAME_MAX), conf.m_quarantine_name_max);
}

// kLoaded: the load returns true; kRefused: it returns false and logs a line; kThrows:
// invalid_argument escapes the load.
enum Outcome { kLoaded, kRefused, kThrows };

struct ValueCase {
  std::string lines;  // "{root}" stands for the tree's root
  Outcome outcome;
  std::string key;      // the key read back, or empty
  std::string value;    // its text afterwards
  std::string level;    // log level of the expected line, or empty
  std::string message;  // the expected line, or the exception's text
};

// Replaces every occurrence; 6 is the length of "{root}", so expected messages can name the
// temporary tree.
std::string Substitute(std::string text, const std::string& root) {
  for (std::string::size_type at; (at = text.find("{root}")) != std::string::npos;) {
    text.replace(at, 6, root);
  }
  return text;
}

// A row's key is read back even when refused: grammar refusals keep the default (Timeout stays
// 120), while a validation refusal leaves the stored value (FilesMode stays 0200).
TEST(ConfHolder, ValuesFromTheAgentAreConvertedValidatedOrRefused) {
  // Worked conversions: 2m is 120 seconds, 1h is 3600, 10M is 10*1024*1024 = 10485760; decimal 416
  // is octal 0640; 04640 keeps only 0640 and 07000 keeps nothing, so mask 0 is refused; an empty
  // Quarantine/Path becomes "/"; a path already ending in '/' or "//" is kept unchanged; the
  // report command loses its outer blanks and tabs; an empty item between commas counts as the
  // path "[]". IpcTimeout 0 is refused only while SendToAgent is on, and a NUL in a value is
  // logged as \x00.
  const ValueCase cases[] = {
      // Accepted values, written as configuration authors may write them.
      {"DaemonCommunication/Address=local:/tmp/q.sock, "
       "\"inet:3000@127.0.0.1\"\n",
       kLoaded, "DaemonCommunication/Address", "[local:/tmp/q.sock|inet:3000@127.0.0.1]", "", ""},
      {"DaemonCommunication/Timeout=2m\n", kLoaded, "DaemonCommunication/Timeout", "120", "", ""},
      {"NSS/CheckPoolOptions=\"5-50\"\n", kLoaded, "NSS/CheckPoolOptions", "5-50", "", ""},
      {"nss/heuristicanalysis=OFF\n", kLoaded, "NSS/HeuristicAnalysis", "no", "", ""},
      {"NSS/ProtectedVolumes=VOL1,VOL2\n", kLoaded, "NSS/ProtectedVolumes", "[VOL1|VOL2]", "", ""},
      {"NSS/MaxFileSizeToScan=10M\n", kLoaded, "NSS/MaxFileSizeToScan", "10485760", "", ""},
      {"NSS/IncludedPaths=VOL1/data\n", kLoaded, "NSS/IncludedPaths", "[VOL1/data]", "", ""},
      {"NSS/ExcludedPaths=VOL1/tmp, VOL2\n", kLoaded, "NSS/ExcludedPaths", "[VOL1/tmp|VOL2]", "",
       ""},
      {"Quarantine/FilesMode=04640\n", kLoaded, "Quarantine/FilesMode", "0640", "", ""},
      {"Quarantine/FilesMode=0004\n", kLoaded, "Quarantine/FilesMode", "04", "", ""},
      {"Quarantine/FilesMode=416\n", kLoaded, "Quarantine/FilesMode", "0640", "", ""},
      {"Quarantine/Path=\n", kLoaded, "Quarantine/Path", "/", "", ""},
      {"Quarantine/Path={root}/quarantine/\n", kLoaded, "Quarantine/Path", "{root}/quarantine/", "",
       ""},
      {"NSS/NSSVolumesMountDir={root}/nss//\n", kLoaded, "NSS/NSSVolumesMountDir", "{root}/nss//",
       "", ""},
      {"Logging/LogProtocol=yes\n", kLoaded, "Logging/LogProtocol", "yes", "", ""},
      {"NSS/RemoveAllEpochesAtStart=on\n", kLoaded, "NSS/RemoveAllEpochesAtStart", "yes", "", ""},
      {"Stat/SendToAgent=false\n", kLoaded, "Stat/SendToAgent", "no", "", ""},
      {"Stat/SendPeriod=1h\n", kLoaded, "Stat/SendPeriod", "3600", "", ""},
      {"Notifications/ExternalProgram=  \t/usr/bin/logger -t av $FILE$ \t \n", kLoaded,
       "Notifications/ExternalProgram", "/usr/bin/logger -t av $FILE$", "", ""},
      {"Notifications/ExternalProgram=logger \"size $(( $SIZE$ / 1024 )) KiB\"\n", kLoaded,
       "Notifications/ExternalProgram", "logger \"size $(( $SIZE$ / 1024 )) KiB\"", "", ""},
      {"Notifications/ExternalProgram=logger \"virus in $(basename $FILE$)\"\n", kLoaded,
       "Notifications/ExternalProgram", "logger \"virus in $(basename $FILE$)\"", "", ""},
      {"Notifications/ExternalProgram=" + test_support::ReadmeReportCommand("/var/log/av.txt") + "\n",
       kLoaded, "Notifications/ExternalProgram",
       test_support::ReadmeReportCommand("/var/log/av.txt"), "", ""},
      {"Notifications/SendMail=No\n", kLoaded, "Notifications/SendMail", "no", "", ""},
      {"Notifications/Hostmaster=av@example.org\n", kLoaded, "Notifications/Hostmaster",
       "av@example.org", "", ""},
      {"Notifications/MailCommand=/usr/bin/msmtp -- %s\n", kLoaded, "Notifications/MailCommand",
       "/usr/bin/msmtp -- %s", "", ""},
      // Refused by the value grammar: the load fails before validation.
      {"DaemonCommunication/Timeout=-1\n", kRefused, "DaemonCommunication/Timeout", "120", "WARN",
       "Wrong value [-1] in time variable DaemonCommunication/Timeout"},
      {"NSS/HeuristicAnalysis=1\n", kRefused, "NSS/HeuristicAnalysis", "yes", "WARN",
       "Wrong value [1] in bool variable NSS/HeuristicAnalysis"},
      {"NSS/MaxFileSizeToScan=1.5m\n", kRefused, "NSS/MaxFileSizeToScan", "0", "WARN",
       "Wrong value [1.5m] in size variable NSS/MaxFileSizeToScan"},
      {"Quarantine/FilesMode=12abc\n", kRefused, "Quarantine/FilesMode", "0660", "WARN",
       "Wrong value [12abc] in integer variable Quarantine/FilesMode"},
      {"NSS/Bogus=1\n", kRefused, "", "", "ERROR", "unknown variable name NSS/Bogus"},
      // Refused by validation.
      {"Quarantine/FilesMode=0200\n", kRefused, "Quarantine/FilesMode", "0200", "ERROR",
       "quaranine access mask 200 is invalid"},
      {"Quarantine/FilesMode=07000\n", kRefused, "Quarantine/FilesMode", "00", "ERROR",
       "quaranine access mask 0 is invalid"},
      {"Actions/Infected=PASS\n", kThrows, "", "", "", "you can`t use PASS action in Infected"},
      {"Actions/Suspicious=cure\n", kThrows, "", "", "", "you can`t use cure action in Suspicious"},
      {"Actions/Jokes= report\n", kThrows, "", "", "", "wrong action value:  report"},
      {"NSS/ExcludedPaths={root}/nss/VOL1/tmp\n", kThrows, "", "", "",
       "invalid absolute path [{root}/nss/VOL1/tmp]. Please, use path relative "
       "to {root}/nss/ "
       "directory."},
      {"NSS/IncludedPaths=VOL1,,VOL2\n", kThrows, "", "", "",
       "invalid absolute path []. Please, use path relative to {root}/nss/ "
       "directory."},
      {"NSS/NSSVolumesMountDir={root}/missing\n", kThrows, "", "", "",
       "Wrong NSSVolumesMountDir: '{root}/missing' not a directory"},
      {"NSS/NSSVolumesMountDir={root}/templates/email.templ\n", kThrows, "", "", "",
       "Wrong NSSVolumesMountDir: '{root}/templates/email.templ' not a "
       "directory"},
      {"Quarantine/Path={root}/missing\n", kThrows, "", "", "",
       "Wrong Quarantine/Path: '{root}/missing/' not a directory"},
      {"Notifications/Templates={root}/missing\n", kThrows, "", "", "",
       "Wrong Templates: '{root}/missing' not a directory"},
      // A limit of 0 has passed before the exchange starts: nothing would
      // ever be scanned, or reported to the agent.
      {"DaemonCommunication/Timeout=0\n", kThrows, "", "", "",
       "Wrong DaemonCommunication/Timeout: '0' leaves no time for a scan"},
      {"DaemonCommunication/Timeout=0m\n", kThrows, "", "", "",
       "Wrong DaemonCommunication/Timeout: '0' leaves no time for a scan"},
      {"General/IpcTimeout=0\n", kThrows, "", "", "",
       "Wrong General/IpcTimeout: '0' leaves no time for an exchange with the agent"},
      {"General/IpcTimeout=0\nStat/SendToAgent=no\n", kLoaded, "Stat/SendToAgent", "no", "", ""},
      {"DaemonCommunication/Timeout=1\n", kLoaded, "DaemonCommunication/Timeout", "1", "", ""},
      {"Notifications/ExternalProgram=logger `basename $FILE$`\n", kThrows, "", "", "",
       "Wrong Notifications/ExternalProgram: macro $FILE$ stands where the shell cannot take "
       "it quoted"},
      // A NUL ends the text that the system calls see: the directory tests
      // would pass on the part before it, while the daemon builds every
      // path from the whole text.
      {"NSS/NSSVolumesMountDir={root}/nss\0/elsewhere\n"s, kRefused,
       "NSS/NSSVolumesMountDir", "/media/nss", "WARN",
       "Wrong value [{root}/nss\\x00/elsewhere] in variable NSS/NSSVolumesMountDir: a value "
       "cannot hold a NUL character"},
      {"Quarantine/Path={root}/quarantine\0x\n"s, kRefused, "Quarantine/Path",
       "/var/quvex/infected/nss", "WARN",
       "Wrong value [{root}/quarantine\\x00x] in variable Quarantine/Path: a value cannot "
       "hold a NUL character"},
  };
  // One tree and one agent; a fresh holder per row.
  const PolicyTree tree;
  // One agent serves every row: Serve replaces what it answers, and the row's lines follow the
  // tree's so a repeated key such as NSSVolumesMountDir takes the row's value.
  PolicyAgent agent("");
  const std::string& root = tree.Root();
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.lines);
    agent.Serve(tree.ConfigLines() + Substitute(c.lines, root));
    // A new holder each row keeps values and events of an earlier row from leaking into the next.
    ConfHolder conf;
    // Created before the load so that only this row's log lines are collected.
    SyslogCapture log;
    if (c.outcome == kThrows) {
      try {
        LoadPolicyConf(conf, agent.Address());
        ADD_FAILURE() << "loaded";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(Substitute(c.message, root), e.what());
      }
      // A thrown row has no key or log line to check, so the remaining checks are skipped.
      continue;
    }
    EXPECT_EQ(c.outcome == kLoaded, LoadPolicyConf(conf, agent.Address()));
    if (!c.key.empty()) {
      EXPECT_EQ(Substitute(c.value, root), Read(conf, c.key));
    }
    // The expected line need only appear among the lines of that level; other lines of the same
    // level are allowed.
    if (!c.level.empty()) {
      const auto lines = PolicyLogMessages(log, c.level);
      EXPECT_NE(lines.end(),
                std::find(lines.begin(), lines.end(), Substitute(c.message, root)))
          << c.level << " lines: " << ::testing::PrintToString(lines);
    }
  }
}

// The daemon scans what is written in a protected volume: a quarantine there
// would have its own entries quarantined again, pass after pass. Refused as
// written and as reached through a link; outside the protected volumes fine.
TEST(ConfHolder, AQuarantineInsideAProtectedVolumeIsRefused) {
  const PolicyTree tree;
  const std::string& root = tree.Root();
  // VOL1 and VOL2 each get a q subdirectory so the quarantine paths below exist and pass the
  // directory test before the volume check.
  for (const char* dir : {"/nss/VOL1", "/nss/VOL1/q", "/nss/VOL2", "/nss/VOL2/q"}) {
    ASSERT_EQ(0, mkdir((root + dir).c_str(), 0755));
  }
  // A link to VOL1: the second row shows the refusal names the resolved volume '{root}/nss/VOL1',
  // so the check follows links rather than comparing text.
  ASSERT_EQ(0, symlink((root + "/nss/VOL1").c_str(), (root + "/link").c_str()));
  const struct {
    std::string lines;
    std::string refusal;  // "" when the configuration loads
  } cases[] = {
      {"Quarantine/Path={root}/nss/VOL1/q\n",
       "Wrong Quarantine/Path: '{root}/nss/VOL1/q/' lies inside the protected volume "
       "'{root}/nss/VOL1'"},
      {"Quarantine/Path={root}/link/q\n",
       "Wrong Quarantine/Path: '{root}/link/q/' lies inside the protected volume "
       "'{root}/nss/VOL1'"},
      {"NSS/ProtectedVolumes=VOL2\nQuarantine/Path={root}/nss/VOL2/q\n",
       "Wrong Quarantine/Path: '{root}/nss/VOL2/q/' lies inside the protected volume "
       "'{root}/nss/VOL2'"},
      {"NSS/ProtectedVolumes=VOL2\nQuarantine/Path={root}/nss/VOL1/q\n", ""},
      {"Quarantine/Path={root}/nss\n", ""},
  };
  PolicyAgent agent("");
  // Listing only VOL2 lets VOL1/q load, and the mount dir itself, above every volume, loads too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    agent.Serve(tree.ConfigLines() + Substitute(c.lines, root));
    ConfHolder conf;
    try {
      // A row that loads must have an empty refusal; a row that throws compares the message, so an
      // unexpected throw fails against "".
      EXPECT_TRUE(LoadPolicyConf(conf, agent.Address()));
      EXPECT_EQ("", c.refusal) << "loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(Substitute(c.refusal, root), e.what());
    }
  }
}

// Two loads and a direct Validate over already validated values still leave exactly one trailing
// '/', not "//".
TEST(ConfHolder, ValidatingAgainKeepsOneTrailingSlash) {
  PolicyConf loaded("Actions/Suspicious=remove\n");
  ASSERT_TRUE(loaded.Load());
  ASSERT_TRUE(loaded.Load());  // a reload over the values of the first load
  ConfHolder& conf = loaded.Holder();
  ASSERT_TRUE(conf.Validate(&loaded.Loader()));
  EXPECT_EQ(loaded.Tree().MountDir() + "/", conf.m_nss_volumes_mount_dir);
  EXPECT_EQ(loaded.Tree().QuarantineDir() + "/", conf.m_quarantine_path);
  EXPECT_EQ("remove", conf.m_check_events.m_events[1]->m_action_text);
}

TEST(ConfHolder, AReloadPicksUpChangedValues) {
  PolicyConf loaded("Stat/SendPeriod=10\n");
  ASSERT_TRUE(loaded.Load());
  EXPECT_EQ(10, loaded.Holder().GetPeriod());
  // Serve replaces the lines, so the second load sees the new period and Infected=quarantine,
  // which withdraws cure.
  loaded.Serve("Stat/SendPeriod=20\nActions/Infected=quarantine\n");
  ASSERT_TRUE(loaded.Load());
  EXPECT_EQ(20, loaded.Holder().GetPeriod());
  EXPECT_FALSE(loaded.Holder().IsCureAllowed());
}

TEST(ConfHolder, AMissingTemplateFileFailsAfterActionsAndPathListsWereApplied) {
  // Actions and the excluded paths are set so the test can show they are applied before the
  // template file fails to load.
  PolicyConf loaded("Actions/Suspicious=remove\nNSS/ExcludedPaths=VOL1\n");
  // A directory name with the characters that quoting escapes.
  const std::string templates = loaded.Tree().Root() + "/t&\"x";
  ASSERT_EQ(0, ::mkdir(templates.c_str(), 0700));
  // The templates directory exists but holds no email.templ, so the directory check passes and
  // only the file load fails.
  loaded.Serve(
      "Actions/Suspicious=remove\nNSS/ExcludedPaths=VOL1\nNotifications/"
      "Templates=" +
      templates + "\n");
  SyslogCapture log;
  EXPECT_FALSE(loaded.Load());
  // In the quoted name each & is doubled and each '"' gets an & before it, so t&"x appears as
  // t&&&"x.
  const std::string quoted = "\"" + loaded.Tree().Root() + "/t&&&\"x/email.templ\"";
  const auto errors = PolicyLogMessages(log, "ERROR");
  ASSERT_EQ(2u, errors.size()) << ::testing::PrintToString(errors);
  // Only the start of the first error is fixed; text after the quoted name may vary.
  EXPECT_EQ(0u, errors[0].find("can`t load file " + quoted)) << errors[0];
  EXPECT_EQ("Can`t load template e-mail file " + quoted, errors[1]);
  const ConfHolder& conf = loaded.Holder();
  // Despite the false return, the holder keeps the applied action and path list while the mail
  // template stays empty.
  EXPECT_EQ(QxAction::Create("remove"), conf.m_check_events.m_events[1]->m_action);
  EXPECT_EQ(std::vector<std::string>{"VOL1"}, conf.m_excluded_paths);
  EXPECT_EQ("", conf.m_mail_template);
}

TEST(ConfHolder, ValidateTrimsTheReportCommandOfEveryBlankAndNewline) {
  // The agent's file cannot carry a newline inside a value: set the field as
  // the parser would and validate directly.
  PolicyConf loaded;
  ASSERT_TRUE(loaded.Load());
  ConfHolder& conf = loaded.Holder();
  // Blanks, tabs and newlines go from both ends, but the two-space runs inside the command stay.
  conf.m_external_program = " \t /bin/report  a  b \t\n \n";
  ASSERT_TRUE(conf.Validate(&loaded.Loader()));
  EXPECT_EQ("/bin/report  a  b", conf.m_external_program);
}

TEST(ConfHolder, ValidateRefusesAReportCommandWhoseMacroCannotBeQuoted) {
  PolicyConf loaded;
  ASSERT_TRUE(loaded.Load());
  ConfHolder& conf = loaded.Holder();
  // $FILE$ inside a single-quoted span that crosses a newline is accepted; the here-document body
  // after it is not.
  conf.m_external_program = "true $(echo a)#'\n$FILE$'\n";
  EXPECT_TRUE(conf.Validate(&loaded.Loader()));
  conf.m_external_program = "cat <<EOF\n$VIRUSES$\nEOF";
  try {
    conf.Validate(&loaded.Loader());
    ADD_FAILURE() << "validated";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(
        "Wrong Notifications/ExternalProgram: macro $VIRUSES$ stands where the shell cannot "
        "take it quoted",
        e.what());
  }
}

TEST(ConfHolder, RegistersTheBuiltInDefaultsWhateverTheHolderHolds) {
  // Each field is set away from its default first, so storing the default afterwards is visible.
  ConfHolder conf;
  conf.m_daemon_timeout = 5;
  conf.m_heuristic_analysis = false;
  conf.m_max_file_size_to_scan = 7;
  conf.m_quarantine_files_mode = 0600;
  auto parser = boost::make_shared<ConfParser>(nullptr);
  // Registration binds defaults from the built-in values, not from what the holder holds at that
  // moment.
  ASSERT_TRUE(conf.RegisterOptions(parser));
  // A blank number, flag, time or size stores the registered default.
  for (const char* key : {"DaemonCommunication/Timeout", "NSS/HeuristicAnalysis",
                          "NSS/MaxFileSizeToScan", "Quarantine/FilesMode"}) {
    EXPECT_TRUE(parser->SetNewVal(key, " ")) << key;
  }
  EXPECT_EQ(120, conf.m_daemon_timeout);
  EXPECT_TRUE(conf.m_heuristic_analysis);
  EXPECT_EQ(0, conf.m_max_file_size_to_scan);
  EXPECT_EQ(0660, conf.m_quarantine_files_mode);
}

TEST(ConfHolder, NssKeysAreRegisteredUnderTheNssSection) {
  ConfHolder conf;
  // The section name is read when the options are registered, so it must be set before
  // RegisterOptions.
  conf.m_nss_section = "Volumes";
  auto parser = boost::make_shared<ConfParser>(nullptr);
  conf.RegisterOptions(parser);
  EXPECT_TRUE(parser->SetNewVal("Volumes/RemoveAllEpochesAtStart", "yes"));
  EXPECT_TRUE(conf.m_remove_all_epoches_at_start);
  // Under the changed section the "NSS/" name is unknown and SetNewVal answers false.
  EXPECT_FALSE(parser->SetNewVal("NSS/RemoveAllEpochesAtStart", "yes"));
}

TEST(ConfHolder, NameLimitOfTheQuarantineDirectory) {
  const PolicyTree tree;
  ConfHolder conf;
  conf.m_quarantine_path = tree.QuarantineDir();
  conf.UpdateNameMax();
  EXPECT_EQ(::pathconf(tree.QuarantineDir().c_str(), _PC_NAME_MAX), conf.m_quarantine_name_max);
  conf.m_quarantine_path = tree.Root() + "/missing";
  // Without a directory to ask, the limit falls back to 256.
  conf.UpdateNameMax();
  EXPECT_EQ(256, conf.m_quarantine_name_max);
}

struct ScanCase {
  std::string lines;
  // Expected result of ScanProto's GetFlags for a holder loaded with these lines.
  uint32_t flags;  // of a scan with the options both programs use
  bool heuristic;
  bool cure;
};

TEST(ConfHolder, AnswersTheScanSettingsScanProtoReads) {
  // Cure is allowed only while Infected keeps its default cure action; quarantine or remove
  // withdraw it, independently of the heuristic setting.
  const ScanCase cases[] = {
      {"", 0x8040004F, true, true},
      {"Actions/Infected=quarantine\n", 0x8040000F, true, false},
      {"NSS/HeuristicAnalysis=no\nActions/Infected=remove\n", 0x80400007, false, false},
      {"NSS/HeuristicAnalysis=no\n", 0x80400047, false, true},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.lines);
    PolicyConf loaded(c.lines);
    ASSERT_TRUE(loaded.Load());
    const ConfHolder& conf = loaded.Holder();
    // Read through the ScanConf base, as ScanProto sees the holder; bit 26, report size 0 and the
    // Auto scan type do not depend on any row.
    const ipc::ScanConf& settings = conf;
    EXPECT_EQ(c.heuristic, settings.IsHeuristicAnalysis());
    EXPECT_EQ(c.cure, settings.IsCureAllowed());
    EXPECT_FALSE(settings.UseRequestBit26());
    EXPECT_EQ(0, settings.GetReportMaxSize());
    EXPECT_EQ(ipc::Auto, settings.GetScanType());
    EXPECT_EQ(c.flags, ipc::ScanProto(&conf, 30).GetFlags());
  }
}

TEST(ConfHolder, AnswersTheFrameworkParameters) {
  // 5m converts to 300 seconds for the period; the thread-activity timeout is a General key read
  // through the FrameworkParamsHolder base.
  PolicyConf loaded("Stat/SendPeriod=5m\nGeneral/MaxTimeoutForThreadActivity=7\n");
  ASSERT_TRUE(loaded.Load());
  const FrameworkParamsHolder& params = loaded.Holder();
  EXPECT_EQ(300, params.GetPeriod());
  EXPECT_EQ(7, params.GetMaxTimeoutForThreadActivity());
}

}  // namespace
}  // namespace nss
}  // namespace quvex
