// Macro expansion of notification templates.
#include "nss/policy/template_parser.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <locale>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <boost/algorithm/string/join.hpp>

#include "base/qx_local_time.h"
#include "base/qx_log.h"
#include "framework/version.h"
#include "ipc/protocols/scan_proto.h"
#include "nss/policy/conf_holder.h"
#include "nss/policy/qx_check_event.h"
#include "nss/policy/shell_quote.h"

namespace quvex {
namespace nss {

namespace {

using base::Log;

typedef std::string (*MacroHandler)(const macros_instance_t& facts);

// A macro of the table. A plain one can only give digits or fixed words
// (its values are listed in the header): nothing in them means anything to a
// shell, so a command may hold it where no quoting would survive, for
// example in arithmetic.
struct Macro {
  MacroHandler handler;
  bool plain;
};

// Local time as "2011-Mar-04 09:05:07", with English month names whatever
// the process's locale.
std::string LocalTimeText() {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                        "May", "Jun", "Jul", "Aug",
                                        "Sep", "Oct", "Nov", "Dec"};
  const time_t now = time(nullptr);
  struct tm local;
  base::LocalTime(now, &local);
  char text[32];
  snprintf(text, sizeof(text), "%04d-%s-%02d %02d:%02d:%02d",
           local.tm_year + 1900, kMonths[local.tm_mon], local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::unordered_map<std::string, Macro> InitTemplateParserUnit() {
  return {
      {"HOSTMASTER",
       {[](const macros_instance_t& f) { return f.m_conf.m_hostmaster; },
        false}},
      {"REASON",
       {[](const macros_instance_t& f) {
          return f.m_event ? f.m_event->m_name : std::string();
        },
        true}},
      {"ACTION",
       {[](const macros_instance_t& f) {
          return f.m_event && f.m_event->m_action
                     ? std::string(f.m_event->m_action->Name())
                     : std::string();
        },
        true}},
      {"VERSION", {[](const macros_instance_t&) { return GetVersion(); }, true}},
      {"FILE",
       {[](const macros_instance_t& f) { return f.m_request->m_filename; },
        false}},
      {"SIZE",
       {[](const macros_instance_t& f) {
          return std::to_string(f.m_request->m_size);
        },
        true}},
      {"TIME", {[](const macros_instance_t&) { return LocalTimeText(); }, true}},
      {"DAEMON_REPORT",
       {[](const macros_instance_t& f) {
          return boost::algorithm::join(f.m_reply.GetReport(), "\n");
        },
        false}},
      {"VIRUSES",
       {[](const macros_instance_t& f) {
          return boost::algorithm::join(f.m_reply.GetViruses(), ", ");
        },
        false}},
  };
}

const std::unordered_map<std::string, Macro>& Macros() {
  static const std::unordered_map<std::string, Macro> macros =
      InitTemplateParserUnit();
  return macros;
}

const boost::regex& MacroExpression() {
  static const boost::regex expression("(\\$\\S+?\\$)", boost::regex::perl);
  return expression;
}

std::string MacroName(const std::string& macro) {
  const size_t first = macro.find_first_not_of('$');
  if (first == std::string::npos) return std::string();
  std::string name = macro.substr(first, macro.find_last_not_of('$') + 1 - first);
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  for (char& c : name) c = ctype.toupper(c);
  return name;
}

// Copies text with every macro replaced by what replace(match, out) appends
// to out; the text between macros is copied unchanged.
template <typename Replace>
std::string ForEachMacro(const std::string& text, Replace replace) {
  std::string out;
  std::string::const_iterator copied = text.begin();
  const boost::sregex_iterator end;
  for (boost::sregex_iterator it(text.begin(), text.end(), MacroExpression());
       it != end; ++it) {
    out.append(copied, (*it)[0].first);
    replace(*it, out);
    copied = (*it)[0].second;
  }
  out.append(copied, text.end());
  return out;
}

// True from the first empty line of a mail text on.
bool InMailBody(const std::string& mail) {
  return mail.compare(0, 1, "\n") == 0 || mail.compare(0, 2, "\r\n") == 0 ||
         mail.find("\n\n") != std::string::npos ||
         mail.find("\n\r\n") != std::string::npos;
}

std::invalid_argument UnquotableMacro(const std::string& macro) {
  return std::invalid_argument("macro " + macro +
                               " stands where the shell cannot take it quoted");
}

bool IsPlainMacro(const std::string& macro) {
  const auto found = Macros().find(MacroName(macro));
  return found != Macros().end() && found->second.plain;
}

// What a plain macro gives, checked once more at each expansion: letters,
// digits and the separators of a version or a time, beginning and ending
// with a letter or digit. Empty is not plain: after a backslash it would let
// the backslash escape the template's next byte instead.
bool IsPlainValue(const std::string& value) {
  const auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
  };
  if (value.empty() || !alnum(value.front()) || !alnum(value.back())) {
    return false;
  }
  return std::all_of(value.begin(), value.end(), [&](char c) {
    return alnum(c) || c == '.' || c == ':' || c == '-' || c == ' ';
  });
}

// Reads the command up to a known macro and passes over it. Returns how its
// value is quoted there; kUnsafe only for a plain macro, which then goes in
// as it is; a place where another macro cannot go throws.
ShellQuoting PlaceOfMacro(ShellQuoteTracker& tracker, const std::string& text,
                          const boost::smatch& match, bool plain) {
  const ShellQuoting where = tracker.At(match[0].first - text.begin());
  if (where == ShellQuoting::kUnsafe && !plain) {
    throw UnquotableMacro(match.str(0));
  }
  tracker.SkipValue(match[0].length());
  return where;
}

}  // namespace

macros_instance_t::macros_instance_t(request_t request,
                                     const ipc::ScanProto& reply,
                                     const ConfHolder& conf,
                                     const QxCheckEvent* event)
    : m_request(std::move(request)), m_reply(reply), m_conf(conf), m_event(event) {}

bool macros_instance_t::Value(const std::string& macro, std::string* value) const {
  const std::string name = MacroName(macro);
  const auto found = Macros().find(name);
  if (found == Macros().end()) {
    if (Log.IsDebugEnabled()) {
      Log.Write(base::kLogDebug, ("Ignore unknown macros " + macro).c_str());
    }
    return false;
  }
  *value = found->second.handler(*this);
  if (Log.IsDebugEnabled()) {
    Log.Write(base::kLogDebug,
              ("process " + name + " to " + *value + " ...").c_str());
  }
  return true;
}

std::string macros_instance_t::operator()(const boost::smatch& match) const {
  std::string value;
  return Value(match.str(1), &value) ? value : match.str(0);
}

std::string ExpandTemplate(const std::string& text, request_t request,
                           const ipc::ScanProto& reply, const ConfHolder& conf,
                           const QxCheckEvent* event) {
  const macros_instance_t macros(std::move(request), reply, conf, event);
  return ForEachMacro(text, [&](const boost::smatch& match, std::string& out) {
    out += macros(match);
  });
}

std::string ExpandMailTemplate(const std::string& text, request_t request,
                               const ipc::ScanProto& reply,
                               const ConfHolder& conf,
                               const QxCheckEvent* event) {
  const macros_instance_t macros(std::move(request), reply, conf, event);
  return ForEachMacro(text, [&](const boost::smatch& match, std::string& out) {
    std::string value;
    if (!macros.Value(match.str(1), &value)) {
      out += match.str(0);
      return;
    }
    if (!InMailBody(out)) {
      for (char& c : value) {
        if (c == '\r' || c == '\n') c = ' ';
      }
    }
    out += value;
  });
}

std::string ExpandCommandTemplate(const std::string& text, request_t request,
                                  const ipc::ScanProto& reply,
                                  const ConfHolder& conf,
                                  const QxCheckEvent* event) {
  const macros_instance_t macros(std::move(request), reply, conf, event);
  ShellQuoteTracker tracker(text);
  return ForEachMacro(text, [&](const boost::smatch& match, std::string& out) {
    std::string value;
    if (!macros.Value(match.str(1), &value)) {
      out += match.str(0);
      return;
    }
    const bool plain = IsPlainMacro(match.str(1)) && IsPlainValue(value);
    const ShellQuoting where = PlaceOfMacro(tracker, text, match, plain);
    // Quoted wherever quoting is possible, so that a time stays one word.
    out += where == ShellQuoting::kUnsafe ? value : ShellQuote(value, where);
  });
}

void CheckCommandTemplate(const std::string& text) {
  ShellQuoteTracker tracker(text);
  ForEachMacro(text, [&](const boost::smatch& match, std::string&) {
    if (Macros().count(MacroName(match.str(1))) == 0) return;
    PlaceOfMacro(tracker, text, match, IsPlainMacro(match.str(1)));
  });
}

}  // namespace nss
}  // namespace quvex
