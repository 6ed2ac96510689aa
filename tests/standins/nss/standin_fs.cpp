// The FUSE operations of the stand-in NSS (see standin_fs.h).
#define FUSE_USE_VERSION 312

#include "standin_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/qx_descriptor.h"
#include "standin_service.h"

namespace nss_standin {
namespace {

// The only extended attribute served; sizeof includes the terminating NUL that a listxattr name
// list needs.
const char kMetadataName[] = "netware.metadata";
const char kControlName[] = "control";
// Used both as the cap on worker threads and as the number of idle workers kept, so workers are
// never ended.
const unsigned kMaxWorkers = 64;

// There is one per process, static in ServeFileSystem and passed to fuse_new as private data, so
// every operation reaches it through fuse_get_context. ready_fd is written and closed once in
// Init. session is set in Init for Read's exit check. started stamps the times of the virtual
// entries.
struct Context {
  Service* service;
  int ready_fd;
  fuse* session = nullptr;
  time_t started;
};

Context& Ctx() { return *static_cast<Context*>(fuse_get_context()->private_data); }
Service& Svc() { return *Ctx().service; }

// ---- the tree ------------------------------------------------------------

enum class Kind {
  kNone, kRoot, kControl, kManage, kFilesCmd, kManageVolumes, kManageVolume,
  kFileEvents, kVolumes, kVolumeFile,
};

// Only the volume kinds fill `file`; an unknown volume name leaves kind kNone, which the
// operations turn into ENOENT.
struct Node {
  Kind kind = Kind::kNone;
  VolumeFile file;  // kManageVolume, kFileEvents, kVolumeFile
};

// The part of `path` below `prefix`; false when it is not below it.
bool Below(const std::string& path, const std::string& prefix, std::string* rest) {
  // Comparing against prefix plus "/" keeps "/volumesX/a" and the bare "/volumes" from counting as
  // below it; "/volumes/VOL1/a/b" gives rest "VOL1/a/b".
  if (path.compare(0, prefix.size() + 1, prefix + "/") != 0) return false;
  *rest = path.substr(prefix.size() + 1);
  return true;
}

// Matches the fixed paths first, then the two trees whose first component names a volume. It does
// not check that the backing entry exists; that is left to the system call made on it.
Node Resolve(const char* raw) {
  const std::string path = raw;
  Node node;
  if (path == "/") node.kind = Kind::kRoot;
  else if (path == std::string("/") + kControlName) node.kind = Kind::kControl;
  else if (path == "/manage") node.kind = Kind::kManage;
  else if (path == "/manage/files.cmd") node.kind = Kind::kFilesCmd;
  else if (path == "/manage/Volume") node.kind = Kind::kManageVolumes;
  else if (path == "/volumes") node.kind = Kind::kVolumes;
  if (node.kind != Kind::kNone) return node;

  std::string rest;
  // "/manage/Volume/VOL1/FileEvents.xml" resolves to kFileEvents of VOL1, while any other or
  // deeper name under a volume here stays kNone.
  if (Below(path, "/manage/Volume", &rest)) {
    const std::string::size_type slash = rest.find('/');
    node.file.volume = Svc().FindVolume(rest.substr(0, slash));
    if (node.file.volume == nullptr) return node;
    if (slash == std::string::npos) node.kind = Kind::kManageVolume;
    else if (rest.substr(slash + 1) == "FileEvents.xml") node.kind = Kind::kFileEvents;
  } else if (Below(path, "/volumes", &rest)) {
    const std::string::size_type slash = rest.find('/');
    node.file.volume = Svc().FindVolume(rest.substr(0, slash));
    if (node.file.volume == nullptr) return node;
    // "/volumes/VOL1" gives relative "" (the volume root), and "/volumes/VOL1/a/b" gives "a/b".
    node.file.relative = slash == std::string::npos ? "" : rest.substr(slash + 1);
    node.kind = Kind::kVolumeFile;
  }
  return node;
}

// These files have no backing entry: a request is written to them and its reply read back.
bool IsExchange(Kind kind) {
  return kind == Kind::kControl || kind == Kind::kFilesCmd || kind == Kind::kFileEvents;
}

// FUSE wants a negated errno, so this must be called before any later call can overwrite errno.
int Errno() { return -errno; }

// ---- open handles --------------------------------------------------------

struct Handle {
  // The virtual destructor lets OpenHandles own both kinds of handle, and lets the operations tell
  // them apart with dynamic_cast.
  virtual ~Handle() = default;
};

// A volume file: the backing descriptor, and whether the file was changed
// through this handle (an event is recorded at its close).
struct FileHandle : Handle {
  explicit FileHandle(int descriptor) : backing(descriptor) {}
  int fd() const { return backing.Get(); }
  quvex::base::Descriptor backing;
  // The flag is atomic because the writes and flushes of one handle can run on different worker
  // threads.
  std::atomic<bool> changed{false};  // written by writers, taken by flushes
};

// A management or control file: the request being written and its reply.
struct ExchangeHandle : Handle {
  // Read and Write lock `mutex` around the other members. `request` collects the writes, `pending`
  // marks a request whose reply is not computed yet, and `reply` is served at the offsets read.
  std::string where;  // "files.cmd", a volume name, or "control"
  std::mutex mutex;
  std::string request;
  bool pending = false;
  std::string reply;
};

// Every open handle, owned here: a release the kernel had not sent when the
// file system stopped must not leak its handle.
class OpenHandles {
 public:
  // The map, keyed by the raw pointer, owns the handle, and fi->fh carries the same pointer to
  // later calls, where HandleOf casts it back.
  void Keep(fuse_file_info* fi, Handle* handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handles[handle].reset(handle);
    fi->fh = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  }
  // Destroys the handle, so fi->fh must not be used after the release that calls this.
  void Drop(Handle* handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handles.erase(handle);
  }
  void DropAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handles.clear();
  }

 private:
  std::mutex m_mutex;
  std::map<Handle*, std::unique_ptr<Handle>> m_handles;
};

OpenHandles g_handles;

Handle* HandleOf(const fuse_file_info* fi) {
  return reinterpret_cast<Handle*>(static_cast<uintptr_t>(fi->fh));
}

void Keep(fuse_file_info* fi, Handle* handle) { g_handles.Keep(fi, handle); }

// ---- events and facts ----------------------------------------------------

void RecordAt(const Node& node, EventAction action, bool with_size) {
  if (node.kind != Kind::kVolumeFile || node.file.relative.empty()) return;
  struct stat st;
  const bool known = node.file.Lstat(&st) == 0;
  Svc().Record(node.file, action, with_size && known ? &st : nullptr,
               known && S_ISDIR(st.st_mode));
}

// The caller becomes the file's modifier; new entries become its own.
void TakeOwnership(const VolumeFile& file, bool created) {
  const fuse_context* caller = fuse_get_context();
  FileKey key;
  if (!KeyOf(file, &key)) return;
  Svc().Facts().Modified(key, caller->uid);
  if (created && geteuid() == 0) {
    if (file.At([caller](int dir, const char* name) {
          return fchownat(dir, name, caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW);
        }) != 0) {
      // The entry stays the stand-in's own; nothing else depends on it.
    }
  }
}

unsigned AttributesOf(const VolumeFile& file) {
  FileKey key;
  return KeyOf(file, &key) ? Svc().Facts().Attributes(key) : 0;
}

// The attributes' effect on an open with these flags.
int CheckOpen(const VolumeFile& file, int flags) {
  const unsigned attributes = AttributesOf(file);
  const int access = flags & O_ACCMODE;
  const bool writing = access != O_RDONLY || (flags & O_TRUNC);
  if ((attributes & kReadOnly) && writing) return -EACCES;
  if ((attributes & kCopyInhibit) && access != O_WRONLY) return -EACCES;
  return 0;
}

// openat(2) of the backing entry; -1 with errno set on failure.
int OpenBacking(const VolumeFile& file, int flags, mode_t mode = 0) {
  return file.At([flags, mode](int dir, const char* name) {
    return openat(dir, name, flags, mode);
  });
}

// Runs `call(from_dir, from, to_dir, to)`, a system call on two entries
// (linkat, renameat2), with each entry as VolumeFile::At gives it.
template <typename Call>
int BetweenEntries(const VolumeFile& source, const VolumeFile& target, Call call) {
  return source.At([&](int from_dir, const char* from) {
    return target.At([&](int to_dir, const char* to) { return call(from_dir, from, to_dir, to); });
  });
}

// ---- operations ----------------------------------------------------------

void* Init(fuse_conn_info*, fuse_config* config) {
  Context& context = Ctx();
  // Attributes, sizes and names change behind the kernel's back (epochs,
  // attribute requests), so nothing is cached.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->use_ino = 1;
  config->hard_remove = 1;
  context.session = fuse_get_context()->fuse;
  if (context.ready_fd >= 0) {
    const char ready[] = "ready\n";
    if (write(context.ready_fd, ready, sizeof ready - 1) < 0) {
      // The waiting side has gone; serving goes on.
    }
    close(context.ready_fd);
    context.ready_fd = -1;
  }
  return &context;
}

void FillVirtual(struct stat* st, bool directory, mode_t mode) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = (directory ? S_IFDIR : S_IFREG) | mode;
  st->st_nlink = directory ? 2 : 1;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_atime = st->st_mtime = st->st_ctime = Ctx().started;
}

// With an open handle the backing descriptor is fstat'ed, which still works after the entry was
// unlinked or renamed; without one the entry is lstat'ed, so symbolic links are reported as links.
int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  const Node node = Resolve(path);
  switch (node.kind) {
    case Kind::kNone: return -ENOENT;
    case Kind::kVolumeFile:
      if (fi != nullptr && dynamic_cast<FileHandle*>(HandleOf(fi))) {
        return fstat(static_cast<FileHandle*>(HandleOf(fi))->fd(), st) == 0 ? 0 : Errno();
      }
      return node.file.Lstat(st) == 0 ? 0 : Errno();
    case Kind::kControl: FillVirtual(st, false, 0600); return 0;
    case Kind::kFilesCmd:
    case Kind::kFileEvents: FillVirtual(st, false, 0666); return 0;
    default: FillVirtual(st, true, 0755); return 0;
  }
}

// Volume directories are listed from the backing directory, its "." and ".." included; virtual
// directories list fixed names. Every entry is passed with offset 0, so the whole listing comes in
// one call and the offset argument is ignored.
int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t,
            fuse_file_info*, fuse_readdir_flags) {
  const Node node = Resolve(path);
  const auto add = [&](const std::string& name) {
    fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  };
  if (node.kind == Kind::kVolumeFile) {
    quvex::base::Descriptor listed(OpenBacking(node.file, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listed.IsValid() ? fdopendir(listed.Get()) : nullptr;
    if (dir == nullptr) return Errno();
    // fdopendir has taken over the descriptor, so the Descriptor gives it up to avoid closing it
    // twice.
    listed.Release();  // closedir closes it
    while (dirent* entry = readdir(dir)) add(entry->d_name);
    closedir(dir);
    return 0;
  }
  add(".");
  add("..");
  switch (node.kind) {
    case Kind::kRoot: add(kControlName); add("manage"); add("volumes"); return 0;
    case Kind::kManage: add("files.cmd"); add("Volume"); return 0;
    case Kind::kManageVolume: add("FileEvents.xml"); return 0;
    case Kind::kManageVolumes:
    case Kind::kVolumes:
      for (const std::string& name : Svc().VolumeNames()) add(name);
      return 0;
    case Kind::kNone: return -ENOENT;
    default: return -ENOTDIR;
  }
}

// direct_io keeps the kernel from caching these files and sends every read here; without it the
// size 0 that GetAttr reports would end reads before any reply.
int OpenExchange(const Node& node, fuse_file_info* fi) {
  ExchangeHandle* handle = new ExchangeHandle;
  handle->where = node.kind == Kind::kControl ? kControlName
                  : node.kind == Kind::kFilesCmd ? "files.cmd"
                                                 : node.file.volume->name;
  Keep(fi, handle);
  fi->direct_io = 1;
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  const Node node = Resolve(path);
  if (IsExchange(node.kind)) return OpenExchange(node, fi);
  // The remaining known kinds are all virtual directories.
  if (node.kind != Kind::kVolumeFile) return node.kind == Kind::kNone ? -ENOENT : -EISDIR;
  if (const int refused = CheckOpen(node.file, fi->flags)) return refused;
  // O_CREAT and O_EXCL are stripped, so open never creates; a new file goes through Create.
  const int fd = OpenBacking(node.file, fi->flags & ~(O_CREAT | O_EXCL));
  if (fd < 0) return Errno();
  FileHandle* handle = new FileHandle(fd);
  // A truncating open is a change: it is recorded at the flush, and the caller becomes the
  // modifier.
  if (fi->flags & O_TRUNC) {
    handle->changed = true;
    TakeOwnership(node.file, false);
  }
  Keep(fi, handle);
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  const Node node = Resolve(path);
  if (node.kind != Kind::kVolumeFile || node.file.relative.empty()) return -EACCES;
  if (const int refused = CheckOpen(node.file, fi->flags)) return refused;
  const int fd = OpenBacking(node.file, fi->flags | O_CREAT, mode);
  if (fd < 0) return Errno();
  FileHandle* handle = new FileHandle(fd);
  handle->changed = true;
  TakeOwnership(node.file, true);
  Keep(fi, handle);
  return 0;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (FileHandle* file = dynamic_cast<FileHandle*>(HandleOf(fi))) {
    // The cut is applied here, so reads stop early while stat still reports the full size: with a
    // limit of 100, a read of 4096 at offset 90 gets 10 bytes and one at offset 100 gets end of
    // file.
    const uint64_t limit = Svc().Faults().ReadLimit(path != nullptr ? path : "");
    if (static_cast<uint64_t>(offset) >= limit) return 0;
    size = static_cast<size_t>(std::min<uint64_t>(size, limit - static_cast<uint64_t>(offset)));
    const ssize_t got = pread(file->fd(), buffer, size, offset);
    return got < 0 ? Errno() : static_cast<int>(got);
  }
  ExchangeHandle* exchange = static_cast<ExchangeHandle*>(HandleOf(fi));
  std::lock_guard<std::mutex> lock(exchange->mutex);
  // The reply is computed by the first read at offset 0 after a write; reads at higher offsets
  // page through it, and a new read at 0 with nothing pending returns the same reply. Respond is
  // given a test of whether the session is exiting. After an error nothing is pending and the
  // reply stays empty until the next write.
  if (offset == 0 && exchange->pending) {
    exchange->pending = false;
    if (exchange->where == kControlName) {
      exchange->reply = Svc().Control(exchange->request);
    } else {
      fuse* session = Ctx().session;
      const Answer answer = Svc().Respond(exchange->where, exchange->request, [session] {
        return fuse_session_exited(fuse_get_session(session)) != 0;
      });
      if (answer.error) return -answer.error;
      exchange->reply = answer.bytes;
    }
  }
  const std::string& reply = exchange->reply;
  if (offset >= static_cast<off_t>(reply.size())) return 0;
  const size_t count = std::min(size, reply.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, reply.data() + offset, count);
  return static_cast<int>(count);
}

// The handle is marked changed only when pwrite succeeded.
int Write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  if (FileHandle* file = dynamic_cast<FileHandle*>(HandleOf(fi))) {
    const ssize_t put = pwrite(file->fd(), data, size, offset);
    if (put < 0) return Errno();
    file->changed = true;
    return static_cast<int>(put);
  }
  ExchangeHandle* exchange = static_cast<ExchangeHandle*>(HandleOf(fi));
  std::lock_guard<std::mutex> lock(exchange->mutex);
  // Offset 0 starts a new request, and later offsets extend it: 4096 bytes at 0 and then 100 at
  // 4096 make a 4196-byte request, and a gap before the offset is filled with NULs. Any write
  // drops the old reply and marks the request pending.
  if (offset == 0) exchange->request.clear();
  const size_t end = static_cast<size_t>(offset) + size;
  if (exchange->request.size() < end) exchange->request.resize(end);
  exchange->request.replace(static_cast<size_t>(offset), size, data, size);
  exchange->pending = true;
  exchange->reply.clear();
  // Only the management files check the request as it grows; on refusal the request is discarded
  // and the write fails with that errno.
  if (exchange->where != kControlName) {
    if (const int refused = Svc().WriteRefusal(exchange->where, exchange->request)) {
      exchange->pending = false;
      exchange->request.clear();
      return -refused;
    }
  }
  return static_cast<int>(size);
}

// A file changed through a handle is recorded when the handle is flushed:
// close(2) waits for the flush (the release comes later, asynchronously), so
// once a writer's close has returned its event is in the epoch.
void RecordChanged(const char* path, FileHandle* file) {
  if (file == nullptr || path == nullptr || !file->changed.exchange(false)) return;
  const Node node = Resolve(path);
  struct stat st;
  if (node.kind == Kind::kVolumeFile && fstat(file->fd(), &st) == 0) {
    Svc().Record(node.file, kActionChange, &st, false);
  }
}

int Flush(const char* path, fuse_file_info* fi) {
  RecordChanged(path, dynamic_cast<FileHandle*>(HandleOf(fi)));
  return 0;
}

int Release(const char* path, fuse_file_info* fi) {
  Handle* handle = HandleOf(fi);
  RecordChanged(path, dynamic_cast<FileHandle*>(handle));
  g_handles.Drop(handle);
  return 0;
}

// Exchange handles have nothing to sync. A sync fault is taken before the real sync and replaces
// it, so a failed fsync does not sync anything.
int Fsync(const char* path, int data_only, fuse_file_info* fi) {
  FileHandle* file = dynamic_cast<FileHandle*>(HandleOf(fi));
  if (file == nullptr) return 0;
  if (const int error = Svc().Faults().TakeSyncError(path != nullptr ? path : "", false)) {
    return -error;
  }
  return (data_only ? fdatasync(file->fd()) : fsync(file->fd())) == 0 ? 0 : Errno();
}

// Only volume directories are synced; virtual ones succeed at once. The backing directory is
// opened for the duration of the sync.
int FsyncDir(const char* path, int data_only, fuse_file_info*) {
  const Node node = Resolve(path);
  if (node.kind != Kind::kVolumeFile) return 0;
  if (const int error = Svc().Faults().TakeSyncError(path, true)) return -error;
  const quvex::base::Descriptor dir(OpenBacking(node.file, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.IsValid()) return Errno();
  return (data_only ? fdatasync(dir.Get()) : fsync(dir.Get())) == 0 ? 0 : Errno();
}

// Truncating an exchange file succeeds and changes nothing, and readOnly refuses it for a volume
// file. An open handle is truncated directly; otherwise the entry is opened write-only, and
// O_NONBLOCK keeps that open from waiting on a FIFO. Unlike writes, the event is recorded at once,
// with the new size.
int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  const Node node = Resolve(path);
  if (node.kind != Kind::kVolumeFile) return IsExchange(node.kind) ? 0 : -EACCES;
  if (AttributesOf(node.file) & kReadOnly) return -EACCES;
  FileHandle* file = fi ? dynamic_cast<FileHandle*>(HandleOf(fi)) : nullptr;
  // No truncate call takes a directory and a name: the entry opened for it.
  const quvex::base::Descriptor opened(
      file ? -1 : OpenBacking(node.file, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  const int done = file ? ftruncate(file->fd(), size)
                        : opened.IsValid() ? ftruncate(opened.Get(), size) : -1;
  if (done != 0) return Errno();
  TakeOwnership(node.file, false);
  RecordAt(node, kActionChange, true);
  return 0;
}

// Runs a change of one volume entry, `change(directory, name)` as
// VolumeFile::At takes it, and records it.
template <typename Change>
int ChangeEntry(const char* path, EventAction action, bool created, Change change) {
  const Node node = Resolve(path);
  if (node.kind != Kind::kVolumeFile) return node.kind == Kind::kNone ? -ENOENT : -EACCES;
  if (node.kind == Kind::kVolumeFile && node.file.relative.empty() && created) return -EEXIST;
  if (node.file.At(change) != 0) return Errno();
  if (created) TakeOwnership(node.file, true);
  RecordAt(node, action, action != kActionDelete);
  return 0;
}

// Mkdir, Mknod and Symlink record a change event on the new entry, and its caller becomes owner
// and modifier.
int Mkdir(const char* path, mode_t mode) {
  return ChangeEntry(path, kActionChange, true,
                     [mode](int dir, const char* name) { return mkdirat(dir, name, mode); });
}

int Mknod(const char* path, mode_t mode, dev_t device) {
  return ChangeEntry(path, kActionChange, true, [mode, device](int dir, const char* name) {
    return mknodat(dir, name, mode, device);
  });
}

int Symlink(const char* target, const char* path) {
  return ChangeEntry(path, kActionChange, true,
                     [target](int dir, const char* name) { return symlinkat(target, dir, name); });
}

// Chmod, Chown and Utimens record metadata events and leave the modifier unchanged.
int Chmod(const char* path, mode_t mode, fuse_file_info*) {
  return ChangeEntry(path, kActionMetadata, false,
                     [mode](int dir, const char* name) { return fchmodat(dir, name, mode, 0); });
}

int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return ChangeEntry(path, kActionMetadata, false, [uid, gid](int dir, const char* name) {
    return fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW);
  });
}

int Utimens(const char* path, const timespec times[2], fuse_file_info*) {
  return ChangeEntry(path, kActionMetadata, false, [times](int dir, const char* name) {
    return utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
  });
}

// Unlink and rmdir: the entry's key is read while it still exists; the
// event is recorded once the removal succeeded.
int Remove(const char* path, bool directory) {
  const Node node = Resolve(path);
  if (node.kind != Kind::kVolumeFile) return node.kind == Kind::kNone ? -ENOENT : -EACCES;
  if (node.file.relative.empty()) return -EBUSY;
  FileKey key;
  struct stat st;
  if (!KeyOf(node.file, &key, &st)) return Errno();
  if (!directory && (Svc().Facts().Attributes(key) & kDeleteInhibit)) return -EACCES;
  if (node.file.At([directory](int dir, const char* name) {
        return unlinkat(dir, name, directory ? AT_REMOVEDIR : 0);
      }) != 0) {
    return Errno();
  }
  // The facts go only with the last link: unlinking one of two names keeps them for the other,
  // since st_nlink was read before the unlink.
  if (directory || st.st_nlink <= 1) Svc().Facts().Forget(key);
  Svc().Record(node.file, kActionDelete, nullptr, directory);
  return 0;
}

int Unlink(const char* path) { return Remove(path, false); }
int Rmdir(const char* path) { return Remove(path, true); }

// Virtual entries are never links. At most size - 1 bytes are read, which leaves room for the NUL,
// so a longer target comes back cut.
int Readlink(const char* path, char* buffer, size_t size) {
  const Node node = Resolve(path);
  if (node.kind != Kind::kVolumeFile) return -EINVAL;
  const ssize_t length = node.file.At([buffer, size](int dir, const char* name) {
    return readlinkat(dir, name, buffer, size - 1);
  });
  if (length < 0) return Errno();
  buffer[length] = '\0';
  return 0;
}

int Link(const char* from, const char* to) {
  const Node source = Resolve(from);
  const Node target = Resolve(to);
  if (source.kind != Kind::kVolumeFile || target.kind != Kind::kVolumeFile) return -EACCES;
  // A link cannot join two volumes; the event is a change on the new name.
  if (source.file.volume != target.file.volume) return -EXDEV;
  if (BetweenEntries(source.file, target.file, [](int from_dir, const char* from, int to_dir,
                                                  const char* to) {
        return linkat(from_dir, from, to_dir, to, 0);
      }) != 0) {
    return Errno();
  }
  RecordAt(target, kActionChange, true);
  return 0;
}

// Neither side may be outside a volume or be a volume root. flags go to renameat2 unchanged, so
// RENAME_NOREPLACE and RENAME_EXCHANGE work as on the backing file system.
int Rename(const char* from, const char* to, unsigned int flags) {
  const Node source = Resolve(from);
  const Node target = Resolve(to);
  if (source.kind != Kind::kVolumeFile || target.kind != Kind::kVolumeFile ||
      source.file.relative.empty() || target.file.relative.empty()) {
    return -EACCES;
  }
  if (source.file.volume != target.file.volume) return -EXDEV;
  FileKey replaced_key;
  struct stat replaced;
  // The replaced entry's key and link count must be read before the rename overwrites it.
  const bool replaces = KeyOf(target.file, &replaced_key, &replaced);
  if (BetweenEntries(source.file, target.file, [flags](int from_dir, const char* from,
                                                       int to_dir, const char* to) {
        return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
      }) != 0) {
    return Errno();
  }
  // With RENAME_EXCHANGE the target survives under the source name, so its facts stay; otherwise
  // they go when it was a directory or its last link.
  if (replaces && !(flags & RENAME_EXCHANGE) &&
      (S_ISDIR(replaced.st_mode) || replaced.st_nlink <= 1)) {
    Svc().Facts().Forget(replaced_key);
  }
  struct stat st;
  const bool known = target.file.Lstat(&st) == 0;
  // One rename event is recorded under the source name, with the new name and the stat of the
  // entry now at the target.
  Svc().Record(source.file, kActionRename, known ? &st : nullptr,
               known && S_ISDIR(st.st_mode), target.file.relative);
  return 0;
}

// Paths outside the volumes report the root file system; volume entries report the file system of
// their backing entry, through a descriptor opened just for it.
int Statfs(const char* path, struct statvfs* st) {
  const Node node = Resolve(path);
  if (node.kind != Kind::kVolumeFile) return statvfs("/", st) == 0 ? 0 : Errno();
  const quvex::base::Descriptor entry(OpenBacking(node.file, O_PATH | O_CLOEXEC));
  return entry.IsValid() && fstatvfs(entry.Get(), st) == 0 ? 0 : Errno();
}

// ---- the metadata attribute ----------------------------------------------

// The key of a volume entry for an extended-attribute call, or an errno.
int XattrKey(const char* path, const char* name, FileKey* key, Node* node) {
  *node = Resolve(path);
  if (node->kind == Kind::kNone) return -ENOENT;
  if (node->kind != Kind::kVolumeFile || std::strcmp(name, kMetadataName) != 0) {
    return -ENODATA;
  }
  return KeyOf(node->file, key) ? 0 : Errno();
}

int SetXattr(const char* path, const char* name, const char* value, size_t size,
             int flags) {
  FileKey key;
  Node node;
  const int found = XattrKey(path, name, &key, &node);
  if (found == -ENODATA) return -ENOTSUP;
  if (found != 0) return found;
  std::string old;
  const bool exists = Svc().Facts().Metadata(key, &old);
  // XATTR_CREATE fails on an existing value and XATTR_REPLACE on a missing one, as setxattr(2)
  // defines them.
  if ((flags & XATTR_CREATE) && exists) return -EEXIST;
  if ((flags & XATTR_REPLACE) && !exists) return -ENODATA;
  Svc().Facts().SetMetadata(key, std::string(value, size));
  RecordAt(node, kActionMetadata, true);
  return 0;
}

int GetXattr(const char* path, const char* name, char* value, size_t size) {
  FileKey key;
  Node node;
  if (const int found = XattrKey(path, name, &key, &node)) return found;
  std::string metadata;
  if (!Svc().Facts().Metadata(key, &metadata)) return -ENODATA;
  // A size of 0 asks only for the length, as with getxattr(2).
  if (size == 0) return static_cast<int>(metadata.size());
  if (size < metadata.size()) return -ERANGE;
  std::memcpy(value, metadata.data(), metadata.size());
  return static_cast<int>(metadata.size());
}

int ListXattr(const char* path, char* list, size_t size) {
  FileKey key;
  Node node;
  // The metadata name is listed only when a value is set; otherwise the list is empty.
  if (XattrKey(path, kMetadataName, &key, &node) != 0) return 0;
  std::string metadata;
  if (!Svc().Facts().Metadata(key, &metadata)) return 0;
  const size_t needed = sizeof kMetadataName;
  if (size == 0) return static_cast<int>(needed);
  if (size < needed) return -ERANGE;
  std::memcpy(list, kMetadataName, needed);
  return static_cast<int>(needed);
}

int RemoveXattr(const char* path, const char* name) {
  FileKey key;
  Node node;
  if (const int found = XattrKey(path, name, &key, &node)) return found;
  if (!Svc().Facts().RemoveMetadata(key)) return -ENODATA;
  RecordAt(node, kActionMetadata, true);
  return 0;
}

// Frees the handles whose releases never arrived before the file system stopped.
void Destroy(void*) { g_handles.DropAll(); }

fuse_operations MakeOperations() {
  fuse_operations ops;
  // Operations not set here stay null, which libfuse treats as not implemented.
  std::memset(&ops, 0, sizeof ops);
  ops.init = Init;
  ops.destroy = Destroy;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.fsyncdir = FsyncDir;
  ops.truncate = Truncate;
  ops.mkdir = Mkdir;
  ops.mknod = Mknod;
  ops.symlink = Symlink;
  ops.readlink = Readlink;
  ops.link = Link;
  ops.unlink = Unlink;
  ops.rmdir = Rmdir;
  ops.rename = Rename;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.utimens = Utimens;
  ops.statfs = Statfs;
  ops.setxattr = SetXattr;
  ops.getxattr = GetXattr;
  ops.listxattr = ListXattr;
  ops.removexattr = RemoveXattr;
  return ops;
}

}  // namespace

// Returns 2 for a bad command line or a missing mountpoint, 1 when the session cannot be set up or
// the loop fails, and 0 after a clean loop exit. The context is static, so it outlives every
// request that fuse_new's private data can reach.
int ServeFileSystem(Service* service, int argc, char** argv, int ready_fd) {
  static Context context;
  context.service = service;
  context.ready_fd = ready_fd;
  context.started = time(nullptr);
  const fuse_operations ops = MakeOperations();

  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  fuse_cmdline_opts options;
  if (fuse_parse_cmdline(&args, &options) != 0 || options.mountpoint == nullptr) {
    return 2;
  }
  int status = 1;
  fuse* session = fuse_new(&args, &ops, sizeof ops, &context);
  if (session != nullptr && fuse_mount(session, options.mountpoint) == 0) {
    if (fuse_daemonize(options.foreground) == 0 &&
        fuse_set_signal_handlers(fuse_get_session(session)) == 0) {
      // Stalled requests and slow peers each hold a worker. A worker, once
      // started, stays: a volume under steady writes and scans otherwise
      // starts and ends threads by the thousand, and each end unmaps a stack
      // on every processor, which a volume in the kernel never pays.
      fuse_loop_config* loop = fuse_loop_cfg_create();
      // With the idle limit equal to the thread cap, a worker that has started is never ended.
      fuse_loop_cfg_set_max_threads(loop, kMaxWorkers);
      fuse_loop_cfg_set_idle_threads(loop, kMaxWorkers);
      status = fuse_loop_mt(session, loop) == 0 ? 0 : 1;
      fuse_loop_cfg_destroy(loop);
      fuse_remove_signal_handlers(fuse_get_session(session));
    }
    fuse_unmount(session);
  }
  if (session != nullptr) fuse_destroy(session);
  free(options.mountpoint);
  fuse_opt_free_args(&args);
  return status;
}

}  // namespace nss_standin
