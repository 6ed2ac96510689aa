#include "standin_service.h"

#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "standin_requests.h"
#include "standin_xml.h"

namespace nss_standin {
namespace {

const char kFilesCmd[] = "files.cmd";

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// The operation names a rule selector may give for this request.
RequestKind KindOf(const std::string& where, const std::string& text) {
  // A request that fails to parse gets no operation names, so only "*" rules match it.
  RequestKind kind;
  kind.where = where;
  ParsedRequest request;
  std::string error;
  if (ParseRequest(text, &request, &error)) {
    kind.operations.push_back(request.operation);
    if (!request.info_type.empty()) kind.operations.push_back(request.info_type);
  }
  return kind;
}

// '/'-separated components without empty ones and "."; false on "..".
bool Normalise(const std::string& path, std::string* normal) {
  // Example: "VOL//a/./b/" gives "VOL/a/b" and "VOL/../x" fails. The condition begin <= size lets
  // the last part be handled; an empty path gives "".
  normal->clear();
  std::string::size_type begin = 0;
  while (begin <= path.size()) {
    std::string::size_type end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(begin, end - begin);
    if (part == "..") return false;
    if (!part.empty() && part != ".") {
      if (!normal->empty()) *normal += '/';
      *normal += part;
    }
    begin = end + 1;
  }
  return true;
}

// The request was carried out; its caller learns nothing of it, or nothing
// it can parse.
void LoseReply(Rule::Loss loss, Answer* answer) {
  switch (loss) {
    case Rule::kLoseAll:
      answer->bytes.clear();
      break;
    case Rule::kCutShort:
      // Cutting short keeps the first half and a new zero byte: a 41-byte reply, its zero byte
      // included, becomes 20 bytes plus a zero byte.
      answer->bytes.resize(answer->bytes.size() / 2);
      answer->bytes += '\0';
      break;
    case Rule::kReadError:
      answer->bytes.clear();
      answer->error = EIO;
      break;
  }
}

}  // namespace

std::string VolumeFile::Backing() const {
  // An empty relative path names the volume's backing directory itself.
  return relative.empty() ? volume->backing : volume->backing + "/" + relative;
}

void LstatCount::Start(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_text = text;
  m_counted = 0;
  m_on = true;
}

void LstatCount::Note(const std::string& relative) {
  // Counts each lstat whose relative path contains the text given to Start.
  if (!m_on) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (relative.find(m_text) != std::string::npos) ++m_counted;
}

uint64_t LstatCount::Counted() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_counted;
}

int VolumeFile::Lstat(struct stat* st) const {
  // Each lstat is counted before the configured delay, so delayed calls are counted too.
  volume->lstats.Note(relative);
  const unsigned delay = volume->lstat_delay_us;
  if (delay != 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
  return At([st](int dir, const char* name) {
    // AT_SYMLINK_NOFOLLOW stats a symbolic link itself, not its target.
    return fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
  });
}

quvex::base::Descriptor VolumeFile::OpenDeepParent(std::string* leaf) const {
  const quvex::base::Descriptor backing = quvex::base::OpenBaseDirectory(volume->backing);
  if (!backing.IsValid()) return quvex::base::Descriptor();
  return quvex::base::OpenParentBeneath(backing.Get(), relative, leaf);
}

bool KeyOf(const VolumeFile& file, FileKey* key, struct stat* st) {
  struct stat own;
  // The stat result is optional; a local buffer is used when the caller passes none.
  if (st == nullptr) st = &own;
  if (file.Lstat(st) != 0) return false;
  *key = FileKey(st->st_dev, st->st_ino);
  return true;
}

Service::Service(const Options& options)
    : m_mount_dir(options.mount_dir), m_log(options.log_file), m_event_names(options.event_names) {
  // The mount's volumes/ prefix comes first, then each alias; all of them end in a slash, so
  // "/mnt/volumesX" does not match.
  m_volume_prefixes.push_back(WithSlash(m_mount_dir) + "volumes/");
  for (const std::string& alias : options.aliases) {
    m_volume_prefixes.push_back(WithSlash(alias));
  }
  for (const auto& entry : options.volumes) {
    std::unique_ptr<Volume> volume(new Volume);
    volume->name = entry.first;
    volume->backing = entry.second;
    volume->lstat_delay_us = options.lstat_delay_us;
    m_volumes[entry.first] = std::move(volume);
  }
}

void Service::SetLstatDelay(unsigned microseconds) {
  for (const auto& entry : m_volumes) entry.second->lstat_delay_us = microseconds;
}

void Service::CountLstats(const std::string& text) {
  for (const auto& entry : m_volumes) entry.second->lstats.Start(text);
}

uint64_t Service::LstatsCounted() const {
  uint64_t counted = 0;
  for (const auto& entry : m_volumes) counted += entry.second->lstats.Counted();
  return counted;
}

Volume* Service::FindVolume(const std::string& name) {
  auto found = m_volumes.find(name);
  return found == m_volumes.end() ? nullptr : found->second.get();
}

std::vector<std::string> Service::VolumeNames() const {
  std::vector<std::string> names;
  for (const auto& entry : m_volumes) names.push_back(entry.first);
  return names;
}

bool Service::FindByFullPath(const std::string& path, VolumeFile* file) {
  for (const std::string& prefix : m_volume_prefixes) {
    // The first prefix that matches decides: if the rest is empty or contains "..", the result is
    // false and later prefixes are not tried.
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest;
    // Example: prefix "/mnt/volumes/" and path "/mnt/volumes/VOL/a/b" give volume VOL and relative
    // "a/b"; "/mnt/volumes/VOL" gives relative "".
    if (!Normalise(path.substr(prefix.size()), &rest) || rest.empty()) return false;
    const std::string::size_type slash = rest.find('/');
    file->volume = FindVolume(rest.substr(0, slash));
    file->relative = slash == std::string::npos ? "" : rest.substr(slash + 1);
    return file->volume != nullptr;
  }
  return false;
}

void Service::Record(const VolumeFile& file, EventAction action,
                     const struct stat* st, bool directory,
                     const std::string& new_relative) {
  // One form for both names of a rename, even when the form changes meanwhile.
  const NameForm form = m_event_names;
  std::string element = "<file><name>" + XmlText(EventName(file.relative, form)) + "</name>";
  if (directory) element += "<directory/>";
  element += "<action>" + std::to_string(action) + "</action>";
  if (action == kActionRename) {
    element += "<newName>" + XmlText(EventName(new_relative, form)) + "</newName>";
  }
  // A size is written only for non-directories, and only when stat data was given.
  if (st != nullptr && !directory) {
    element += "<size>" + std::to_string(st->st_size) + "</size>";
  }
  file.volume->epochs.Record(element + "</file>");
}

int Service::WriteRefusal(const std::string& where, const std::string& request) {
  Rule rule;
  // Takes one use of a matching errno-write rule and returns its errno, or 0 when none matches.
  return m_rules.Take(KindOf(where, request), Rule::kWriteErrno, &rule) ? rule.error : 0;
}

Answer Service::Respond(const std::string& where, const std::string& request,
                        const std::function<bool()>& exiting) {
  // Every request is logged before any rule applies, including requests that are stalled or
  // failed.
  m_log.Add(where, request);
  const RequestKind kind = KindOf(where, request);
  Rule rule;
  while (m_rules.Take(kind, Rule::kStall, &rule)) m_rules.Stall(exiting);
  Answer answer;
  // A read errno rule wins over everything else: the request is neither carried out nor answered.
  if (m_rules.Take(kind, Rule::kReadErrno, &rule)) {
    answer.error = rule.error;
    return answer;
  }
  bool zero_byte = true;
  const bool file_request = where == kFilesCmd;
  // A raw reply comes before a failure, which comes before the normal answer. Only a raw reply can
  // leave out the closing zero byte.
  if (m_rules.Take(kind, Rule::kReply, &rule)) {
    answer.bytes = rule.text;
    zero_byte = rule.zero_byte;
  } else if (m_rules.Take(kind, Rule::kFail, &rule)) {
    // The failure is placed under the first operation name, or at the top level when the request
    // did not parse.
    answer.bytes = FailureReply(file_request,
                                kind.operations.empty() ? "" : kind.operations[0],
                                rule.code, rule.text);
  } else if (file_request) {
    answer.bytes = AnswerFileRequest(request);
  } else {
    answer.bytes = AnswerEventRequest(FindVolume(where), request);
  }
  if (zero_byte) answer.bytes += '\0';
  // Loss applies after the request was carried out, so its effects remain even though the reply is
  // lost.
  if (m_rules.Take(kind, Rule::kLoseReply, &rule)) LoseReply(rule.loss, &answer);
  return answer;
}

}  // namespace nss_standin
