// The seed maker: writes the seed corpora of the fuzz targets from the
// project's own encoders and the stand-ins' answers.
//
//   cmake --build build-asan --target fuzz_seeds   (the build scripts/run-fuzz.sh makes)
//   build-asan/tests/fuzz/fuzz_seeds tests/fuzz/corpus
//
// Run it again after a change of a wire format or a stand-in, and commit the
// corpus; inputs kept as regression cases ("regress-*") are left alone.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "base/qx_log.h"
#include "fuzz/seeds/seed_sink.h"
#include "fuzz/support/fuzz_environment.h"

namespace quvex {
namespace fuzz {

void SeedSink::Write(const std::string& target, const std::string& name,
                     const std::string& bytes) {
  const boost::filesystem::path dir = boost::filesystem::path(m_corpus) / target;
  boost::filesystem::create_directories(dir);
  std::ofstream file((dir / ("seed-" + name)).string(), std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write the seed " + target + "/" + name);
  ++m_count;
}

std::string Byte(int value) { return std::string(1, static_cast<char>(value)); }

std::string BigEndian32(uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  return out;
}

std::string ZeroJoined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\0';
    out += parts[i];
  }
  return out;
}

std::string ScratchFileWith(const std::string& name, const std::string& bytes) {
  WriteScratchFile(ScratchDirectory() + "/" + name, reinterpret_cast<const uint8_t*>(bytes.data()),
                   bytes.size(), 0600);
  return name;
}

}  // namespace fuzz
}  // namespace quvex

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  try {
    // Quiet: a debug line of a request builder would ask the (absent)
    // connection for its address.
    quvex::base::Log.SetTarget("/dev/null", quvex::base::kLogError, quvex::base::Log.GetFacility(),
                               false, false, "");
    quvex::fuzz::SeedSink sink(boost::filesystem::absolute(argv[1]).string());
    // Scanned files are named relative to the scratch directory, so that the
    // stand-in's reports in the seeds do not hold its random name.
    boost::filesystem::current_path(quvex::fuzz::ScratchDirectory());
    quvex::fuzz::WriteScanSeeds(sink);
    quvex::fuzz::WriteAgentSeeds(sink);
    quvex::fuzz::WriteTextSeeds(sink);
    quvex::fuzz::WriteNssSeeds(sink);
    quvex::fuzz::WritePolicySeeds(sink);
    std::printf("%d seeds written under %s\n", sink.Count(), argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
