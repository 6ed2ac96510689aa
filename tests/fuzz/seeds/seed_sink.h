// Where the seed maker writes: one file per seed under
// <corpus>/<target>/seed-<name>, replacing an older seed of that name.
//
// Thread-safety: used by the maker's one thread.
#ifndef QUVEX_TESTS_FUZZ_SEEDS_SEED_SINK_H_
#define QUVEX_TESTS_FUZZ_SEEDS_SEED_SINK_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quvex {
namespace fuzz {

class SeedSink {
 public:
  explicit SeedSink(const std::string& corpus) : m_corpus(corpus) {}

  void Write(const std::string& target, const std::string& name, const std::string& bytes);
  int Count() const { return m_count; }

 private:
  std::string m_corpus;
  int m_count = 0;
};

// Encoding pieces for the seeds' leading choice bytes and joined parts.
std::string Byte(int value);
std::string BigEndian32(uint32_t value);
// The parts with a zero byte between each two: a command line's arguments.
std::string ZeroJoined(const std::vector<std::string>& parts);

// A file of the maker's scratch directory (the working directory) now
// holding `bytes`; its name relative to that directory.
std::string ScratchFileWith(const std::string& name, const std::string& bytes);

// The seeds of each group of targets.
void WriteScanSeeds(SeedSink& sink);
void WriteAgentSeeds(SeedSink& sink);
void WriteTextSeeds(SeedSink& sink);
void WriteNssSeeds(SeedSink& sink);
void WritePolicySeeds(SeedSink& sink);

}  // namespace fuzz
}  // namespace quvex

#endif  // QUVEX_TESTS_FUZZ_SEEDS_SEED_SINK_H_
