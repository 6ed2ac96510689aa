// The holder bases: their keys and built-in defaults, and what validation
// does with the General and Logging values (in this process: the start-up
// only daemonising and the account switch have tests of their own).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/qx_log.h"
#include "base/support/log_capture.h"
#include "framework/conf_holder_shared.h"
#include "framework/conf_parser.h"
#include "framework/support/conf_test_holder.h"

namespace quvex {
namespace {

using test_support::ConfLogGuard;
using test_support::ReadWholeFile;
using test_support::ScratchDir;

TEST(ConfHolderTest, DefaultsAreTheBuiltInOnes) {
  ConfHolderShared holder;
  EXPECT_EQ("Debug", holder.m_level);
  EXPECT_EQ("Daemon", holder.m_syslog_facility);
  EXPECT_EQ("%-7r [%t] %-5p %x - %m%n", holder.m_layout);
  EXPECT_FALSE(holder.m_print_to_console);
  EXPECT_EQ("Debug", holder.m_ipc_level);
  EXPECT_EQ("syslog", holder.m_file_name);
  EXPECT_TRUE(holder.m_run_foreground);
  EXPECT_EQ("", holder.m_filter_account);
  EXPECT_EQ("", holder.m_chdir);
  EXPECT_EQ("/var/quvex/", holder.m_base_dir);
  EXPECT_EQ(120, holder.m_max_timeout_for_thread_activity);
  EXPECT_EQ(120, holder.m_ipc_timeout);
  EXPECT_EQ("", holder.m_hostname);
  EXPECT_EQ(-1, holder.GetPeriod());
  EXPECT_EQ(120, holder.GetMaxTimeoutForThreadActivity());
}

// A blank value regains the built-in default, whatever the holder held.
TEST(ConfHolderTest, EveryKeyIsRegisteredAndBlankValuesRegainTheDefault) {
  // Every field set here differs from its default, so the blank values below must visibly restore
  // each one.
  ConfHolderShared holder;
  holder.m_run_foreground = false;
  holder.m_print_to_console = true;
  holder.m_max_timeout_for_thread_activity = 1;
  holder.m_ipc_timeout = 2;
  const boost::shared_ptr<ConfParser> parser =
      boost::make_shared<ConfParser>(nullptr);
  // The keys must be registered before SetNewVal can find them; the parser is built with a null
  // log.
  ASSERT_TRUE(holder.RegisterOptions(parser));
  // The keys come in mixed case, and each still resolves to its registered entry.
  for (const char* key :
       {"logging/level", "LOGGING/SYSLOGFACILITY", "Logging/PrintToConsole",
        "Logging/Layout", "Logging/IpcLevel", "Logging/FileName",
        "General/BaseDir", "General/ChDir", "General/RunForeground",
        "General/FilterAccount", "General/MaxTimeoutForThreadActivity",
        "General/IpcTimeout", "General/Hostname"}) {
    EXPECT_TRUE(parser->SetNewVal(key, "")) << key;
  }
  EXPECT_TRUE(holder.m_run_foreground);
  EXPECT_FALSE(holder.m_print_to_console);
  EXPECT_EQ(120, holder.m_max_timeout_for_thread_activity);
  EXPECT_EQ(120, holder.m_ipc_timeout);
  // A suffixed duration is converted: "2m" is 2 × 60 = 120 seconds.
  EXPECT_TRUE(parser->SetNewVal("General/IpcTimeout", "2m"));
  EXPECT_EQ(120, holder.m_ipc_timeout);
  // A boolean key refuses a word it cannot read as true or false.
  EXPECT_FALSE(parser->SetNewVal("General/RunForeground", "maybe"));
}

TEST(ConfHolderTest, ValidationAppliesTheGeneralAndLoggingValues) {
  ConfLogGuard log_guard;
  ScratchDir dir;
  ConfHolderShared holder;
  holder.m_base_dir = dir.Path();
  // The timeouts are negative and the layout empty, to see how validation treats out-of-range
  // values.
  holder.m_max_timeout_for_thread_activity = -3;
  holder.m_ipc_timeout = -1;
  holder.m_layout = "";
  holder.m_file_name = dir / "main.log";
  holder.m_level = "Info";
  // The lowercase "error" is still accepted as a level name.
  holder.m_ipc_level = "error";
  // Validate turns the negative timeouts into 0, restores the built-in layout in place of the
  // empty one, and adds a trailing slash to the base directory.
  ASSERT_TRUE(holder.Validate(nullptr));

  EXPECT_EQ(dir.Path() + "/", holder.m_base_dir);
  EXPECT_EQ(0, holder.m_max_timeout_for_thread_activity);
  EXPECT_EQ(0, holder.m_ipc_timeout);
  EXPECT_EQ("%-7r [%t] %-5p %x - %m%n", holder.m_layout);
  EXPECT_EQ(base::kLogInfo, base::Log.GetLevel());
  EXPECT_EQ(base::kLogError, base::IpcLog().GetLevel());
  EXPECT_EQ(24, base::Log.GetFacility());  // Daemon
  // The IPC log takes the main log's name with ".ipc" appended.
  EXPECT_EQ(base::Log.GetName() + ".ipc", base::IpcLog().GetName());
  // A line written after validation lands in the configured file.
  base::Log.Write(base::kLogInfo, "to the configured file");
  EXPECT_NE(std::string::npos,
            ReadWholeFile(dir / "main.log").find("to the configured file"));

  // Validated again (a reload): still one slash.
  ASSERT_TRUE(holder.Validate(nullptr));
  // A second validation, as on a reload, adds no further slash.
  EXPECT_EQ(dir.Path() + "/", holder.m_base_dir);
}

TEST(ConfHolderTest, BaseDirThatIsNoDirectoryFailsValidation) {
  ConfLogGuard log_guard;
  ScratchDir dir;
  test_support::WriteWholeFile(dir / "file", "");
  // One path is a regular file and the other does not exist; both must be refused.
  for (const std::string& path : {dir / "file", dir / "missing"}) {
    ConfHolderShared holder;
    holder.m_base_dir = path;
    try {
      holder.Validate(nullptr);
      // ADD_FAILURE is used rather than an ASSERT, so the loop still tries the second path.
      ADD_FAILURE() << "no error for " << path;
    } catch (const std::domain_error& e) {
      // The slash is added before the check, which is why the message names the path with it.
      EXPECT_EQ("Wrong General/BaseDir option '" + path + "/': Not a directory",
                std::string(e.what()));
    }
  }
}

TEST(ConfHolderTest, LevelsAndFacilitiesTheLogRefusesFailValidation) {
  ConfLogGuard log_guard;
  ScratchDir dir;
  ConfHolderShared holder;
  holder.m_base_dir = dir.Path();
  // An unknown level name is refused with invalid_argument.
  holder.m_level = "verbose";
  EXPECT_THROW(holder.Validate(nullptr), std::invalid_argument);
  // "alert" is an accepted level, so the only refused value left is the facility.
  holder.m_level = "alert";
  holder.m_syslog_facility = "Local9";
  EXPECT_THROW(holder.Validate(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace quvex
