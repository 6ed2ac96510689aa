// Seeds of the policy layer's targets: quarantine records as the store
// saves them, values for the report command's templates, and the tool's
// command lines.
#include <string>
#include <vector>

#include "fuzz/seeds/seed_sink.h"
#include "nss/policy/quarantine_info.h"

namespace quvex {
namespace fuzz {

void WriteRecordSeeds(SeedSink& sink) {
  nss::QuarantineInfo plain;
  plain.m_original_path = "/media/nss/VOL1/dir/report.doc";
  plain.m_code = 0x20;
  plain.m_viruses = {"EICAR-Test-File"};
  plain.m_daemon_report = {"report.doc: infected: EICAR-Test-File"};
  plain.m_size = 68;
  plain.m_put_time = 1299229507;
  plain.m_mode = 0100644;
  sink.Write("quarantine_record", "plain", nss::SaveQuarantineRecord(plain));

  nss::QuarantineInfo odd;
  odd.m_original_path = "/media/nss/VOL1/new\nline \"quoted\" 22 chars";
  odd.m_nss_metadata = std::string("\0\x01\xff meta\n", 8);
  odd.m_code = -1;
  odd.m_viruses = {"", "A", "B with blanks"};
  odd.m_size = ~0ULL;
  odd.m_put_time = -1;
  odd.m_mode = 0104755;
  sink.Write("quarantine_record", "odd-values", nss::SaveQuarantineRecord(odd));
  sink.Write("quarantine_record", "empty", nss::SaveQuarantineRecord(nss::QuarantineInfo()));
}

void WriteReportSeeds(SeedSink& sink) {
  // The report command target: the template choice, then the file name, two
  // virus names, two report lines and the hostmaster, each with its length.
  const std::vector<std::string> values = {
      "media/nss/VOL1/it's a \"file\" $(id) `id` \\ \n.txt",
      "Evil\r\nBcc: x@y", "it's $(id)",
      "a \"b\" `c` $HOME", "line\n\n",
      "admin@example.org"};
  std::string chunks;
  for (const std::string& value : values) chunks += Byte(static_cast<int>(value.size())) + value;
  for (int choice = 0; choice < 7; ++choice) {
    sink.Write("report_command", "template-" + std::to_string(choice), Byte(choice) + chunks);
  }
  // Any template: the hostile part of the name (bytes below 0x20 choose
  // pieces: 0 ', 1 ", 2 `, 3 \, 4 $(, 5 ), 7 newline, 8 ;, 10 #, 12 "rec INJ ",
  // 13 ">S ", 14 backslash-newline), then the template text.
  // One name tries every way out in turn; one without quotes runs at once
  // wherever it stands bare.
  const std::vector<std::string> hostile = {
      std::string("\x00\x08\x0c\x08\x01\x08\x0c\x08\x07\x0c\x07\x04\x0c\x05"
                  "\x02\x0c\x02\x03\x0a\x0d\x0e\x0c",
                  22),
      "\x08\x0c\x08\x07\x0c\x07\x04\x0c\x05\x0d",
  };
  const char* const texts[] = {
      "rec y \"$SIZE$ in $FILE$\" '$FILE$' $FILE$ $FILE$$FILE$",
      "rec y \"$(rec y $FILE$)\" $(rec y \"$FILE$\") ($FILE$)",
      "rec y \"$(( $SIZE$ ))\" `rec y $SIZE$` $SIZE$ # $SIZE$",
      "rec y $()#'\n$FILE$'",
      "rec y \\\n#'\nrec y $FILE$ '",
      "rec y $\\\n()#'\n$FILE$'",
      "rec y <<E\n$FILE$\nE\n",
      "rec y `$FILE$` ${$FILE$} \\$FILE$",
      "rec y $(case y in y) rec y $FILE$;; esac)",
  };
  int n = 0;
  for (const char* text : texts) {
    for (const std::string& name : hostile) {
      sink.Write("report_command", "any-text-" + std::to_string(n++),
                 Byte(7) + Byte(static_cast<int>(name.size())) + name + text);
    }
  }
}

void WriteToolSeeds(SeedSink& sink) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> lines = {
      {"version", {"--version"}},
      {"show", {"--agent=", "--show", ".*", "--level", "debug"}},
      {"restore", {"--agent=local:/tmp/a", "--restore=doc$", "--restore-dir=/tmp", "--answer=YES"}},
      {"remove-rescan", {"--remove", "x", "--rescan", "y", "--timeout=5"}},
      {"bad-answer", {"--answer=y"}},
      {"ambiguous", {"--rest=x"}},
      {"log", {"-i", "error", "--log-filename", "syslog", "--syslogfacility", "local0"}},
  };
  for (const auto& line : lines) {
    sink.Write("tool_command_line", line.first, ZeroJoined(line.second));
  }
}

void WritePolicySeeds(SeedSink& sink) {
  WriteRecordSeeds(sink);
  WriteReportSeeds(sink);
  WriteToolSeeds(sink);
}

}  // namespace fuzz
}  // namespace quvex
