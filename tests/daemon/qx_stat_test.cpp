// QxStat against the stand-in agent: the counters and infection records the
// agent records, field by field, for files really scanned by the stand-in
// scanner; failed and refused exports; statistics switched off.
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/support/log_capture.h"
#include "daemon/support/stat_scans.h"
#include "nss/daemon/qx_stat.h"
#include "nss/policy/conf_holder.h"
#include "protocols/support/agent_loopback.h"
#include "protocols/support/agent_standin_process.h"
#include "protocols/support/connections.h"

namespace quvex {
namespace {

using nss::ConfHolder;
using nss::QxStat;
using test_support::AgentStandinProcess;
using test_support::FinishedScan;
using test_support::StatScanner;

// Passed to every QxStat here as its IPC timeout. The refusal test passes 1 instead, so its call
// against the stopped agent gives up sooner.
const int kIpcTimeoutSeconds = 10;

// What the stand-in agent records for an export: all 45 counters in code
// order, the ones not listed at 0.
std::string GlobalstatRecord(const std::map<int, int64_t>& counts,
                             const std::string& reply = "1") {
  // Every export carries all 45 codes, so the expected line lists each code in order and fills the
  // unlisted ones with 0.
  std::string line = "globalstat pairs=45";
  for (int code = 0; code < 45; ++code) {
    const auto found = counts.find(code);
    const int64_t count = found == counts.end() ? 0 : found->second;
    // The cast to uint32_t and back to int32_t wraps a count modulo 2^32 and shows values above
    // 2^31-1 as negative, as the agent records them. For example, 2^32+5 becomes 5 and 2^31
    // becomes -2147483648.
    line += " " + std::to_string(code) + "=" +
            std::to_string(static_cast<int32_t>(static_cast<uint32_t>(count)));
  }
  // The agent's reply is appended last. It is "1" by default, and the refusal test expects "0".
  return line + " reply=" + reply;
}

std::vector<std::string> Scanner() {
  return {
      // A known virus, counted once.
      "KNOWN code=0x20 short=Eicar,K ext=0x20:1",
      // Several findings in one object; a clean code and a zero number add
      // nothing.
      "MIXED code=0x400041 short=Ads,A short=Sus,S ext=0x400000:1 ext=0x40:2 "
      "ext=0x1:1 ext=0x100000:4 ext=0x20:0",
      // Cured: treatment flags come from the result code.
      "CURED code=0x121 short=Eicar,K ext=0x100:1",
      // A read error names no virus.
      "UNREADABLE code=0x1 ext=0x1:1",
  };
}

// Each test gets a fresh ConfHolder, a scanner built from the four objects above, and a syslog
// capture that lasts for the whole test, so log lines can be checked after QxStat is gone.
class QxStatTest : public ::testing::Test {
 protected:
  QxStatTest() : m_scanner(Scanner()) {}

  std::unique_ptr<FinishedScan> Scan(const std::string& contents) {
    return m_scanner.Scan(contents);
  }

  ConfHolder m_conf;
  StatScanner m_scanner;
  test_support::SyslogCapture m_log;
};

TEST_F(QxStatTest, CountersReachTheAgentFieldByField) {
  AgentStandinProcess agent("", {});
  ASSERT_TRUE(agent.Started());
  auto session = test_support::OpenAgentSession(agent.SocketPath());
  auto clean = Scan("nothing here");
  auto known = Scan("KNOWN");
  auto mixed = Scan("MIXED");
  // 5 << 30 is 5368709120, which is 4 GiB plus 1 GiB, so only 1 GiB survives the 32-bit wrap.
  const uint64_t kFiveGiB = 5ULL << 30;
  {
    QxStat stat(session.get(), kIpcTimeoutSeconds, m_conf);
    // The framework's first call, right after start-up, sends nothing.
    EXPECT_TRUE(stat.PeriodicalCall(true));
    stat.UpdateTotalStat(10, clean->Scan());
    stat.UpdateTotalStat(20, known->Scan());
    stat.UpdateTotalStat(kFiveGiB + 7, mixed->Scan());
    // This export takes the three files counted so far. Code 18 gets 3 and code 17 gets 10+20+1
    // GiB+7.
    EXPECT_TRUE(stat.PeriodicalCall(false));
    // This file is counted after the last periodic export, so only the destructor sends it, as the
    // second record.
    stat.UpdateTotalStat(1, clean->Scan());
  }  // the last export

  // Bytes wrap modulo 2^32: 5 GiB adds 1 GiB.
  const int64_t bytes = 10 + 20 + (1LL << 30) + 7;
  // There are exactly two records, so PeriodicalCall(true) sent nothing, and the order shows the
  // periodic export first and the destructor's export second.
  EXPECT_EQ(std::vector<std::string>({
                GlobalstatRecord({{0, 3}, {1, 1}, {3, 2}, {10, 1}, {12, 1},
                                  {17, bytes}, {18, 3}}),
                GlobalstatRecord({{0, 1}, {17, 1}, {18, 1}}),
            }),
            agent.Records());
  EXPECT_TRUE(m_log.HasLineEndingWith("DEBUG Success send to agent:"));
  // The debug dump after a successful send lists each code with its count, here code 18 with 3.
  EXPECT_TRUE(m_log.HasLineEndingWith("DEBUG   18: 3"));
}

TEST_F(QxStatTest, AFailedExportKeepsTheCountsAndARefusedOneEmptiesThem) {
  test_support::ScratchDir dir;
  const std::string socket = dir / "agent.sock";
  auto known = Scan("KNOWN");
  // The session and the stat are declared outside the block so that they outlive the dropping
  // agent and are used again against the refusing one on the same socket path.
  std::unique_ptr<ipc::QxClientSession> session;
  std::unique_ptr<QxStat> stat;
  {
    AgentStandinProcess dropping("", {"--unix", socket, "--drop", "globalstat"});
    ASSERT_TRUE(dropping.Started());
    session = test_support::OpenAgentSession(socket);
    stat.reset(new QxStat(session.get(), kIpcTimeoutSeconds, m_conf));
    stat->UpdateTotalStat(100, known->Scan());
    stat->ExportTotalStat();
    // This waits until the agent has logged the dropped exchange before the block ends and the
    // process goes away, so the failure happened against a running agent.
    EXPECT_TRUE(dropping.WaitForRecord("reply=dropped"));
  }
  // Exactly one error line is expected, for the one failed export.
  EXPECT_EQ(1u, test_support::LinesContaining(
                    m_log, "ERROR Error in total stat export to agent: ")
                    .size());

  // The 100 bytes and one file from the failed export are still held, so the next export sends 2
  // files and 105 bytes.
  stat->UpdateTotalStat(5, known->Scan());
  AgentStandinProcess refusing("", {"--unix", socket, "--refuse", "globalstat"});
  ASSERT_TRUE(refusing.Started());
  stat->ExportTotalStat();  // everything counted so far, refused
  // Both later exports are recorded empty, so the refused export emptied the counts just as a
  // successful one would.
  stat->ExportTotalStat();  // a refusal counts as sent: nothing is left
  // Destroying the stat makes the third export, which is the third empty record.
  stat.reset();
  EXPECT_EQ(std::vector<std::string>({
                GlobalstatRecord({{0, 2}, {1, 2}, {17, 105}, {18, 2}}, "0"),
                GlobalstatRecord({}, "0"),
                GlobalstatRecord({}, "0"),
            }),
            refusing.Records());
}

// Each UpdateBlockStat call gives one virstatex exchange right away. A finding adds one record to
// it, and UNREADABLE adds none, so its exchange carries 0 records.
TEST_F(QxStatTest, InfectionRecordsForEveryFileThatIsNotClean) {
  AgentStandinProcess agent("", {});
  ASSERT_TRUE(agent.Started());
  auto session = test_support::OpenAgentSession(agent.SocketPath());
  QxStat stat(session.get(), kIpcTimeoutSeconds, m_conf);

  // '@' stands for the scanned file's path, as the agent quotes it.
  const struct {
    const char* contents;
    const char* modifier;
    const char* records;
  } cases[] = {
      {"KNOWN", "jsmith",
       "1 {object=@ number=0 user=\"jsmith\" virus=\"Eicar\" type=1 "
       "treatment=0}"},
      {"CURED", "",
       "1 {object=@ number=0 user=\"\" virus=\"Eicar\" type=1 treatment=40}"},
      {"MIXED", "admin",
       "2 {object=@ number=0 user=\"admin\" virus=\"Ads\" type=5 "
       "treatment=32} {object=@ number=0 user=\"admin\" virus=\"Sus\" "
       "type=4 treatment=32}"},
      {"UNREADABLE", "admin", "0"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto scan = Scan(c.contents);
    stat.UpdateBlockStat(scan->Path(), c.modifier, scan->Scan());
    std::string records = c.records;
    for (size_t at; (at = records.find('@')) != std::string::npos;) {
      records.replace(at, 1, "\"" + scan->Path() + "\"");
    }
    // Every case is expected in call order, each with the agent's reply 1.
    expected.push_back("virstatex records=" + records + " reply=1");
  }
  EXPECT_EQ(expected, agent.Records());
  EXPECT_TRUE(m_log.HasLineEndingWith(
      "DEBUG UpdateBlockStat: success send stat about msg"));
}

TEST_F(QxStatTest, RecordsTheAgentDoesNotTakeFailTheFile) {
  auto known = Scan("KNOWN");
  AgentStandinProcess refusing("", {"--refuse", "virstatex"});
  ASSERT_TRUE(refusing.Started());
  auto session = test_support::OpenAgentSession(refusing.SocketPath());
  // The stat uses a 1-second timeout for the pass where the agent has been stopped.
  QxStat stat(session.get(), 1, m_conf);
  for (const bool agent_up : {true, false}) {
    SCOPED_TRACE(agent_up);
    // Once the agent is stopped, a lost connection must give the same logic_error as a refusal.
    if (!agent_up) refusing.Stop();
    try {
      stat.UpdateBlockStat(known->Path(), "jsmith", known->Scan());
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ("UpdateBlockStat: execute error", e.what());
    }
  }
}

TEST_F(QxStatTest, SwitchedOffNothingIsCountedOrSent) {
  AgentStandinProcess agent("", {});
  ASSERT_TRUE(agent.Started());
  auto session = test_support::OpenAgentSession(agent.SocketPath());
  auto known = Scan("KNOWN");
  // The setting is false only while QxStat is built. Switching it back right after proves that the
  // value is read at creation.
  m_conf.m_send_to_agent = false;
  {
    QxStat stat(session.get(), kIpcTimeoutSeconds, m_conf);
    m_conf.m_send_to_agent = true;  // read once, at creation
    stat.UpdateTotalStat(10, known->Scan());
    stat.UpdateBlockStat(known->Path(), "jsmith", known->Scan());
    stat.ExportTotalStat();
    stat.PeriodicalCall(false);
  }
  EXPECT_TRUE(agent.Records().empty());
  // No "current total stat:" line appears, so nothing was counted even locally.
  EXPECT_TRUE(test_support::LinesContaining(m_log, "current total stat:").empty());
}

}  // namespace
}  // namespace quvex
