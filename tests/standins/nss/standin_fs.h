// The stand-in NSS as a FUSE file system. The mount holds:
//   control                          the tests' control channel
//   manage/files.cmd                 file information and attributes
//   manage/Volume/<VOL>/FileEvents.xml   the file-event epochs of a volume
//   volumes/<VOL>/...                a passthrough of the volume's backing
//                                    directory
// The management and control files keep one pending reply per open handle:
// a write at offset 0 starts a request (later writes append to it), and the
// next read from offset 0 carries it out and returns its reply; they are
// opened with direct_io, so no page cache stands between the writer and the
// stand-in.
//
// Changes through volumes/ are recorded as file events (action 1 for a
// created or written file, when the writer closes it, and for a truncation; 2 for a
// deletion; 4 for a change of mode, owner, times, attributes or metadata;
// 5 for a rename; "directory" for directories), named in the form the
// service writes (backslash or slash, standin_xml.h). The attributes take effect:
// a readOnly file cannot be opened for writing or truncated, a deleteInhibit
// file cannot be unlinked, a copyInhibit file cannot be opened for reading.
// The extended attribute "netware.metadata" is kept per file.
#ifndef QUVEX_TESTS_STANDINS_NSS_STANDIN_FS_H_
#define QUVEX_TESTS_STANDINS_NSS_STANDIN_FS_H_

namespace nss_standin {

class Service;

// Mounts and serves until unmounted or until SIGTERM, SIGINT or SIGHUP;
// argv holds the FUSE arguments (program name, mount point, options). When
// ready_fd is not negative, "ready\n" is written to it once the kernel has
// connected, and it is closed. Returns the process's exit status.
int ServeFileSystem(Service* service, int argc, char** argv, int ready_fd);

}  // namespace nss_standin

#endif  // QUVEX_TESTS_STANDINS_NSS_STANDIN_FS_H_
