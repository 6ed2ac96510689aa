// The value grammar of the configuration: how the texts that configuration
// authors write become numbers, flags, strings and lists.
//
//   integer  "0x"/"0X" + hexadecimal digits, "0" + octal digits (both read as
//            far as the digits go, the rest ignored; the 32-bit pattern is
//            stored as is), or a whole decimal 32-bit signed number
//   time     a whole decimal number, optionally followed by s, m, h or d (any
//            case): seconds, minutes, hours, days; stored in seconds
//   size     a whole unsigned decimal number, optionally followed by b, k, m
//            or g (any case): bytes, KiB, MiB, GiB; stored in bytes
//   list     items separated by a character (',' for the keys); an item may
//            be enclosed in double quotes (then the separator is an ordinary
//            character inside it) and a backslash takes the next separator,
//            backslash or double quote literally; items are trimmed and lose
//            one pair of enclosing double quotes
//
// Times and sizes are computed in 64 bits: a result that does not fit its
// storage (32-bit signed seconds, 64-bit signed bytes) is refused like any
// other bad text, and so is a hexadecimal or octal number above 32 bits.
//
// The Parse* functions report a refused text by false and one WARN line on
// the given log (none when the log is null); the "Wrong value" lines are
// written only when the variable's name is not empty. The output is written
// only on success.
//
// Thread-safety: the functions keep no state; they may run on any thread.
#ifndef QUVEX_FRAMEWORK_CONF_VALUE_GRAMMAR_H_
#define QUVEX_FRAMEWORK_CONF_VALUE_GRAMMAR_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quvex {
namespace base {
class LogClass;
}  // namespace base

// The list storage of the configuration (type code 4).
typedef std::vector<std::string> ConfStringList;

// Integer rule. Refusals: WARN "Can not recognize hex value in [" + text +
// "]", "Can not recognize oct value in [" + text + "]", or "Wrong value [" +
// text + "] in integer variable " + name.
bool ParseInt(const std::string& name, const std::string& text, int32_t& out,
              base::LogClass* log);

// Time rule. Refusal: WARN "Wrong value [" + text + "] in time variable " +
// name.
bool ParseTime(const std::string& name, const std::string& text, int32_t& out,
               base::LogClass* log);

// Size rule. Refusal: WARN "Wrong value [" + text + "] in size variable " +
// name.
bool ParseSize(const std::string& name, const std::string& text, int64_t& out,
               base::LogClass* log);

// List rule: clears `out`, then appends the items of `text` as they end
// (a trailing separator adds no empty item; an empty text gives none).
// Throws std::invalid_argument "can't find final '\"' symbol" for an unclosed
// double quote and "can't find sybol after '\\'" for a backslash at the end;
// `out` then holds the items completed before.
void Split(const std::string& text, ConfStringList& out, char separator);

// Removes one pair of enclosing double quotes from a text of at least two
// characters.
void StripQuotes(std::string& text);

// White space (the C locale's) removed from both ends.
std::string TrimBlanks(const std::string& text);

// Appends '/' unless the path already ends with one; "" becomes "/". Returns
// true.
bool AddTrailingSlash(std::string& path);

}  // namespace quvex

#endif  // QUVEX_FRAMEWORK_CONF_VALUE_GRAMMAR_H_
