// Macro expansion of notification templates.
#include "nss/policy/template_parser.h"

#include <time.h>

#include <cstdio>
#include <locale>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <boost/algorithm/string/join.hpp>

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

// Local time as "2011-Mar-04 09:05:07", with English month names whatever
// the process's locale.
std::string LocalTimeText() {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                        "May", "Jun", "Jul", "Aug",
                                        "Sep", "Oct", "Nov", "Dec"};
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[32];
  snprintf(text, sizeof(text), "%04d-%s-%02d %02d:%02d:%02d",
           local.tm_year + 1900, kMonths[local.tm_mon], local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::unordered_map<std::string, MacroHandler> InitTemplateParserUnit() {
  return {
      {"HOSTMASTER",
       [](const macros_instance_t& f) { return f.m_conf.m_hostmaster; }},
      {"REASON",
       [](const macros_instance_t& f) {
         return f.m_event ? f.m_event->m_name : std::string();
       }},
      {"ACTION",
       [](const macros_instance_t& f) {
         return f.m_event && f.m_event->m_action
                    ? std::string(f.m_event->m_action->Name())
                    : std::string();
       }},
      {"VERSION", [](const macros_instance_t&) { return GetVersion(); }},
      {"FILE",
       [](const macros_instance_t& f) { return f.m_request->m_filename; }},
      {"SIZE",
       [](const macros_instance_t& f) {
         return std::to_string(f.m_request->m_size);
       }},
      {"TIME", [](const macros_instance_t&) { return LocalTimeText(); }},
      {"DAEMON_REPORT",
       [](const macros_instance_t& f) {
         return boost::algorithm::join(f.m_reply.GetReport(), "\n");
       }},
      {"VIRUSES",
       [](const macros_instance_t& f) {
         return boost::algorithm::join(f.m_reply.GetViruses(), ", ");
       }},
  };
}

const std::unordered_map<std::string, MacroHandler>& Macros() {
  static const std::unordered_map<std::string, MacroHandler> macros =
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
  *value = found->second(*this);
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
    const ShellQuoting where = tracker.At(match[0].first - text.begin());
    if (where == ShellQuoting::kUnsafe) throw UnquotableMacro(match.str(0));
    out += ShellQuote(value, where);
    tracker.SkipValue(match[0].length());
  });
}

void CheckCommandTemplate(const std::string& text) {
  ShellQuoteTracker tracker(text);
  ForEachMacro(text, [&](const boost::smatch& match, std::string&) {
    if (Macros().count(MacroName(match.str(1))) == 0) return;
    if (tracker.At(match[0].first - text.begin()) == ShellQuoting::kUnsafe) {
      throw UnquotableMacro(match.str(0));
    }
    tracker.SkipValue(match[0].length());
  });
}

}  // namespace nss
}  // namespace quvex
