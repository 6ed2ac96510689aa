// The modifier lookup: the short name of the NSS user who last changed a file.
//
// GetModifierName asks NSS through the management file "files.cmd" (a
// getFileInfo request for the file's idInfo) and shortens the answer with
// ParseModifierName. NSS names a user either by its directory form
// (".CN=jsmith.OU=staff.O=corp") or in square brackets ("[Supervisor]").
//
// Thread-safety: GetModifierName keeps one "files.cmd" stream per calling
// thread (the collector's, in the daemon), left at offset 0 with a clear
// state by every exchange and reopened after a failed one; so calls may run
// on any thread, alongside the attribute requests of the check workers.
// ParseModifierName keeps no state.
#ifndef QUVEX_NSS_DAEMON_MODIFIER_H_
#define QUVEX_NSS_DAEMON_MODIFIER_H_

#include <stdexcept>
#include <string>

namespace quvex {
namespace nss {

// A lookup that failed because the file is gone; what() is the lookup's own
// error text.
class FileGoneError : public std::domain_error {
 public:
  using std::domain_error::domain_error;
};

// The user's short name for the file at `path` (the full Linux path). Throws
// std::invalid_argument "can`t open file " + name + ": " + reason when
// "files.cmd" cannot be opened, "can`t get modifier name" when the reply's
// "name" element is empty, and the exchange's and reply walk's errors. When
// the exchange fails on a stream kept from earlier lookups, the request is
// sent once more on a freshly opened one before its error counts.
//
// A path that no NSS request can carry (XmlCanCarry, vfs_requests.h) is not
// looked up: one ERROR line on Log ("Can`t get the modifier of [" + path +
// "]: its name cannot travel in an NSS request; the file is checked without
// it") and an empty name, so that the file is still checked.
std::string GetModifierName(const std::string& path);

// GetModifierName for a file that is to be checked. The name only tells who
// changed the file, so a failed lookup keeps no file that is still there
// from its check: one ERROR line on Log ("Can`t get the modifier of [" +
// path + "]: " + the error's text + "; the file is checked without it") and
// an empty name. Only when the file is gone (IsGoneFile) does the error
// leave, as a FileGoneError with its text.
std::string GetModifierNameForCheck(const std::string& path);

// ".CN=" + x + ["." ...] gives x (case-sensitive prefix); any other text loses
// every leading and trailing '[' and ']'. Never fails.
std::string ParseModifierName(const std::string& text);

}  // namespace nss
}  // namespace quvex

#endif  // QUVEX_NSS_DAEMON_MODIFIER_H_
