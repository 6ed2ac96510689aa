// nss-standin: a stand-in of the NSS management interface and volumes, as a
// FUSE file system, for tests and demos. See kUsage.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "standin_fs.h"
#include "standin_service.h"

namespace {

// Printed to stdout for --help or -h, with exit status 0, and to stderr, with status 2, when no
// mount point or no volume is given.
const char kUsage[] =
    "Usage: nss-standin MOUNTPOINT --volume NAME=DIR [--volume ...] [options]\n"
    "Mounts a stand-in NSS at MOUNTPOINT:\n"
    "  MOUNTPOINT/manage             the management directory (QX_NSS_MANAGE):\n"
    "                                files.cmd, Volume/NAME/FileEvents.xml\n"
    "  MOUNTPOINT/volumes/NAME       volume NAME, a passthrough of DIR whose\n"
    "                                changes are recorded as file events\n"
    "  MOUNTPOINT/control            the control channel for tests\n"
    "Options:\n"
    "  --volume NAME=DIR   a volume and its backing directory (repeatable)\n"
    "  --alias DIR         another directory through which callers name the\n"
    "                      volumes in requests (a link to MOUNTPOINT/volumes)\n"
    "  --log FILE          append every request received, one per line\n"
    "  --event-names FORM  the separator of the names in recorded file events:\n"
    "                      backslash (\\dir\\a.txt, the default) or slash\n"
    "                      (/dir/a.txt)\n"
    "  --lstat-delay-us N  every lstat of a volume entry, the kernel's (getattr)\n"
    "                      and NSS's own, waits N microseconds first (a slow\n"
    "                      volume; the control command lstat-delay changes it)\n"
    "  --ready-fd N        write \"ready\\n\" to descriptor N once mounted\n"
    "  -f                  stay in the foreground; -d adds FUSE debugging\n"
    "  -o OPTIONS          further FUSE mount options\n"
    "SIGTERM, SIGINT or SIGHUP unmounts and ends it.\n";

// Exits with status 2, the same status as the missing-argument case in main. It never returns, so
// callers need no path after it.
[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "nss-standin: %s\n", text.c_str());
  std::exit(2);
}

std::string Absolute(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    Fail("cannot resolve " + path + ": " + std::strerror(errno));
  }
  return resolved;
}

}  // namespace

int main(int argc, char** argv) {
  nss_standin::Service::Options options;
  std::vector<std::string> fuse_args = {argv[0]};
  int ready_fd = -1;
  std::string mount_point;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // These options take a value. Checking here that one follows keeps every argv[++i] below
    // within argc; -o does its own check.
    const bool ours = arg == "--volume" || arg == "--alias" || arg == "--log" ||
                      arg == "--ready-fd" || arg == "--event-names" ||
                      arg == "--lstat-delay-us";
    if (ours && i + 1 >= argc) Fail(arg + " needs a value (see --help)");
    if (arg == "--volume") {
      const std::string value = argv[++i];
      const std::string::size_type equals = value.find('=');
      // Rejects "=DIR" (equals at 0), a value without '=', and a NAME holding '/'. For example,
      // "a/b=/x" has find('/') = 1 < 3 and fails, while "vol=/srv/x" has its first '/' at 4, after
      // the '=' at 3, and passes. Only the first '=' splits, so DIR may hold more.
      if (equals == 0 || equals == std::string::npos ||
          value.find('/') < equals) {
        Fail("--volume wants NAME=DIR, got " + value);
      }
      options.volumes.emplace_back(value.substr(0, equals),
                                   Absolute(value.substr(equals + 1)));
    } else if (arg == "--alias") {
      options.aliases.push_back(argv[++i]);
    } else if (arg == "--log") {
      options.log_file = argv[++i];
    } else if (arg == "--event-names") {
      const std::string form = argv[++i];
      if (!nss_standin::ParseNameForm(form, &options.event_names)) {
        Fail("--event-names wants backslash or slash, got " + form);
      }
    } else if (arg == "--lstat-delay-us") {
      char* end = nullptr;
      const unsigned long delay = std::strtoul(argv[++i], &end, 10);
      // Rejects an empty value, trailing text (for "5ms", end points at 'm') and more than 60
      // seconds. "-1" is parsed by strtoul as ULONG_MAX, so it fails the limit.
      if (*argv[i] == '\0' || *end != '\0' || delay > 60000000) {
        Fail(std::string("--lstat-delay-us wants microseconds, got ") + argv[i]);
      }
      options.lstat_delay_us = static_cast<unsigned>(delay);
    } else if (arg == "--ready-fd") {
      ready_fd = std::atoi(argv[++i]);
    } else if (arg == "-o") {
      if (i + 1 >= argc) Fail("-o needs a value");
      fuse_args.push_back(arg);
      fuse_args.push_back(argv[++i]);
    } else if (!arg.empty() && arg[0] == '-') {
      fuse_args.push_back(arg);
    } else if (mount_point.empty()) {
      mount_point = Absolute(arg);
    } else {
      Fail("unexpected argument " + arg + " (see --help)");
    }
  }
  if (mount_point.empty() || options.volumes.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  options.mount_dir = mount_point;
  fuse_args.push_back(mount_point);
  // Every caller reaches the management files: the daemon may run under
  // another account than the stand-in. The kernel checks the modes.
  fuse_args.push_back("-o");
  // allow_other is added only when running as root. Otherwise FUSE lets only the mounting user
  // reach the mount.
  fuse_args.push_back(std::string("fsname=nss-standin,subtype=nss-standin,"
                                  "default_permissions") +
                      (geteuid() == 0 ? ",allow_other" : ""));
  // The kernel has applied the caller's umask already.
  umask(0);

  nss_standin::Service service(options);
  // The pointers point into fuse_args' strings, which live until main returns, so they stay valid
  // through ServeFileSystem. The trailing nullptr follows the argv convention and is not counted
  // in argc.
  std::vector<char*> raw;
  for (std::string& arg : fuse_args) raw.push_back(&arg[0]);
  raw.push_back(nullptr);
  return nss_standin::ServeFileSystem(&service, static_cast<int>(raw.size() - 1),
                                      raw.data(), ready_fd);
}
