// What a listing of a churn of temporary files costs the collector: the
// listed deletions of followed names, which count only where the volume
// shows nothing at the name deleted (VolumeFiles::BeginListing).
//
// One listing of N files, each changed and then deleted (made and removed
// between two passes, as a build's temporary files are), is taken up by a
// VolumeFiles on the stand-in NSS's volume, the files gone by then, in three
// forms of the names: plain ("/tmp/tN": one reading each); with a backslash
// ("\tmp\tN", which a Linux user's file "tmp\tN" could be too), all in one
// directory; and with a backslash, one to a directory ("\sp\dN\t", where no
// read of a directory is shared). Figures, per deletion: the system calls of
// the collector's thread (counted in a child process of its own,
// SyscallCounter: all, and the lstats and directory reads among them), and
// the time with the volume as it is and with each lstat of a volume entry
// waiting first (the stand-in's lstat delay, a busy NSS). The forms and the
// delays alternate round by round; each figure is the median of the rounds
// with the lowest and highest beside it (bench_figures.h says why).
//
// Usage: listing_bench [--files N] [--rounds N] [--lstat-delay-us N]
//   defaults: 2,000 files, 5 rounds, 1,000 us.
// Needs /dev/fuse.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include "base/qx_log.h"
#include "bench_figures.h"
#include "bench_processes.h"
#include "nss/daemon/volume_files.h"
#include "syscall_counter.h"

namespace quvex {
namespace {

using Clock = std::chrono::steady_clock;

struct Form {
  const char* what;
  // The name of file `i`, and the directory behind the volume it lies in.
  std::string (*name)(int i);
  std::string (*directory)(int i);
};

const Form kForms[] = {
    {"plain names, one directory", [](int i) { return "/tmp/t" + std::to_string(i); },
     [](int) { return std::string("tmp"); }},
    {"names with a backslash, one directory", [](int i) { return "\\tmp\\t" + std::to_string(i); },
     [](int) { return std::string("tmp"); }},
    {"names with a backslash, one to a directory", [](int i) { return "\\sp\\d" + std::to_string(i) + "\\t"; },
     [](int i) { return "sp/d" + std::to_string(i); }},
};
constexpr size_t kFormCount = sizeof kForms / sizeof kForms[0];

// The listing of `files` of `form`, each changed and then deleted.
std::string Listing(const Form& form, int files) {
  std::string text = "<listFileEvents>";
  for (int i = 0; i < files; ++i) {
    const std::string name = form.name(i);
    text += "<file><name>" + name + "</name><action>1</action><size>5</size></file>";
    text += "<file><name>" + name + "</name><action>2</action></file>";
  }
  return text + "</listFileEvents>";
}

// A listing parsed, and a volume's files to take it up.
class Scene {
 public:
  Scene(const bench::NssProcess& nss, const Form& form, int files)
      : m_text(Listing(form, files)), m_files(nss.Volume()) {
    m_document.parse<0>(&m_text[0]);
    m_list = m_document.first_node("listFileEvents");
  }
  void TakeUp() {
    m_files.BeginListing(m_list);
    m_files.EndListing();
  }

 private:
  std::string m_text;
  rapidxml::xml_document<> m_document;
  const rapidxml::xml_node<>* m_list = nullptr;
  nss::VolumeFiles m_files;
};

void MakeDirectories(const bench::NssProcess& nss, int files) {
  for (const Form& form : kForms) {
    for (int i = 0; i < files; ++i) {
      const std::string directory = nss.Backing() + "/" + form.directory(i);
      ::mkdir(directory.substr(0, directory.rfind('/')).c_str(), 0755);
      ::mkdir(directory.c_str(), 0755);
    }
  }
}

// Seconds per deletion of one listing taken up.
double TimePerDeletion(const bench::NssProcess& nss, const Form& form, int files) {
  Scene scene(nss, form, files);
  const auto start = Clock::now();
  scene.TakeUp();
  return std::chrono::duration<double>(Clock::now() - start).count() / files;
}

// The calls of one listing per deletion, of every form, in this (forked,
// single-threaded) process: for each form a line "all lstat getdents".
std::string CountInThisProcess(const bench::NssProcess& nss, int files) {
  std::vector<std::unique_ptr<Scene>> scenes;
  for (const Form& form : kForms) scenes.emplace_back(new Scene(nss, form, files));
  // Static: its supervisor answers until the process ends.
  static bench::SyscallCounter counter;
  counter.Install();
  std::string lines;
  for (const std::unique_ptr<Scene>& scene : scenes) {
    const bench::SyscallCounter::Counts before = counter.Snapshot();
    scene->TakeUp();
    const bench::SyscallCounter::Counts after = counter.Snapshot();
    double all = 0;
    const auto made = [&](long number) { return static_cast<double>(after[number] - before[number]); };
    for (size_t number = 0; number < after.size(); ++number) all += made(static_cast<long>(number));
    char line[128];
    std::snprintf(line, sizeof line, "%.3f %.3f %.3f\n", all / files,
                  (made(SYS_newfstatat) + made(SYS_lstat) + made(SYS_statx)) / files, made(SYS_getdents64) / files);
    lines += line;
  }
  return lines;
}

// The counter's filter stays for the life of a process and slows every
// call: the count runs in a child of its own, which reports through a pipe.
std::vector<std::string> CountSyscalls(const bench::NssProcess& nss, int files) {
  const std::string text = bench::TextOfAChild([&] { return CountInThisProcess(nss, files); });
  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  if (lines.size() != kFormCount) throw std::runtime_error("system calls not counted: " + text);
  return lines;
}

}  // namespace
}  // namespace quvex

int main(int argc, char** argv) {
  using namespace quvex;
  int files = 2000;
  int rounds = 5;
  unsigned lstat_delay_us = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--lstat-delay-us") == 0 && i + 1 < argc) {
      lstat_delay_us = static_cast<unsigned>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: listing_bench [--files N] [--rounds N] [--lstat-delay-us N]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  base::Log.SetLevel(base::kLogError);
  try {
    bench::NssProcess nss;
    MakeDirectories(nss, files);
    const std::vector<std::string> calls = CountSyscalls(nss, files);
    const unsigned delays[] = {0, lstat_delay_us};
    bench::Rounds times[kFormCount][2];
    for (int round = 0; round < rounds; ++round) {
      for (size_t turn = 0; turn < 2 * kFormCount; ++turn) {
        // Each round starts with another form: none always runs first.
        const size_t at = (turn + static_cast<size_t>(round)) % (2 * kFormCount);
        const size_t form = at / 2;
        const size_t delay = at % 2;
        nss.Control("lstat-delay\n" + std::to_string(delays[delay]));
        times[form][delay].Add(TimePerDeletion(nss, kForms[form], files) * 1e6);
      }
      nss.Control("lstat-delay\n0");
      std::printf("round %d of %d done\n", round + 1, rounds);
      std::fflush(stdout);
    }
    std::printf("\n== a listing of %d files changed and deleted, taken up by the collector: per deletion, "
                "medians of %d interleaved rounds (lowest-highest)\n",
                files, rounds);
    for (size_t form = 0; form < kFormCount; ++form) {
      double all = 0, lstats = 0, getdents = 0;
      std::sscanf(calls[form].c_str(), "%lf %lf %lf", &all, &lstats, &getdents);
      std::printf("%-44s system calls %.3f (lstat %.3f, getdents %.3f)  time %s us, with an lstat delay of %u us "
                  "%s us\n",
                  kForms[form].what, all, lstats, getdents, times[form][0].Text("%.1f").c_str(), lstat_delay_us,
                  times[form][1].Text("%.1f").c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "listing_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
