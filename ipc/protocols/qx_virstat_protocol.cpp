// The statistics protocol (id 8196): QxVirstatClient and QxVirstatServer.
#include "ipc/protocols/qx_virstat_protocol.h"

#include <string>

#include "base/qx_exception.h"
#include "base/qx_log.h"
#include "ipc/protocols/qx_agent_log.h"
#include "ipc/protocols/qx_agent_wire.h"
#include "ipc/protocols/qx_protocol_ids.h"
#include "ipc/protocols/qx_wire_reading.h"
#include "ipc/sessions/qx_pdu.h"

namespace quvex {
namespace mobex {

namespace {

// The version before URLs were added; still accepted from older senders.
constexpr int32_t kVirstatProtoVersionWithoutUrls = 3;
constexpr int32_t kServerReply = 1;

}  // namespace

// ---------------------------------------------------------------------------
// QxVirstatClient

QxVirstatClient::QxVirstatClient(const std::string& name,
                                 const VirstatObjects& objects,
                                 const VirstatUrls& urls)
    : m_name(name), m_objects(objects), m_urls(urls) {}

QxVirstatClient::~QxVirstatClient() = default;

int QxVirstatClient::GetProtocolId() const { return ipc::kProtocolIdVirstat; }

bool QxVirstatClient::BuildRequest(ipc::QxPDU* request) {
  // The client always sends version 4, so the URL part below must always follow, even when the
  // list is empty.
  if (!request->AddInt32(QxVirstatProtoVersion) ||
      !request->AddString(m_name) ||
      !request->AddInt32(static_cast<int32_t>(m_objects.size()))) {
    return false;
  }
  // Each object is written as its string, then its int32 count.
  for (const VirstatObject& object : m_objects) {
    if (!request->AddString(object.first) || !request->AddInt32(object.second))
      return false;
  }
  LogAgentProtocol(base::kLogDebug, "StatClient: sending an update for " +
                                        UnsignedText(m_objects.size()) +
                                        " blocked objects");
  // Written even when there are no URLs (as 0), because a version-4 server always reads this
  // count.
  if (!request->AddInt32(static_cast<int32_t>(m_urls.size()))) return false;
  for (const VirstatUrl& url : m_urls) {
    // Each URL is nested: the string, then the number of its texts, then the texts. For example, a
    // URL with two texts becomes string, 2, string, string.
    if (!request->AddString(url.first) ||
        !request->AddInt32(static_cast<int32_t>(url.second.size()))) {
      return false;
    }
    for (const std::string& text : url.second) {
      if (!request->AddString(text)) return false;
    }
  }
  LogAgentProtocol(base::kLogDebug, "StatClient: sending an update for " +
                                        UnsignedText(m_urls.size()) +
                                        " blocked url");
  return true;
}

bool QxVirstatClient::ParseResponse(ipc::QxPDU* response) {
  const int32_t value = response->GetInt32();
  LogAgentProtocol(base::kLogDebug, "QxVirstatClient: got result code -> " +
                                        UnsignedText(value));
  return value != 0;
}

// ---------------------------------------------------------------------------
// QxVirstatServer

QxVirstatServer::QxVirstatServer(const Handler& handler) : m_handler(handler) {}

QxVirstatServer::~QxVirstatServer() = default;

int QxVirstatServer::GetProtocolId() const { return ipc::kProtocolIdVirstat; }

bool QxVirstatServer::BuildResponse(ipc::QxPDU* request, ipc::QxPDU* response) {
  VirstatServerRequest query;
  query.handle = ConnectionHandle(request);

  // The version is read first because it decides whether the URL part is read at all.
  query.version = request->GetInt32();
  // Any other version, such as 5, is refused before the rest of the request is read. The handler
  // is not called and nothing is answered.
  if (query.version != kVirstatProtoVersionWithoutUrls &&
      query.version != QxVirstatProtoVersion) {
    const std::string text = "StatServer: got unsupported version(" +
                             std::to_string(query.version) +
                             ") of stat-proto, supported version -> " +
                             std::to_string(QxVirstatProtoVersion);
    LogAgentProtocol(base::kLogWarn, text);
    throw base::QxException(text);
  }

  query.name = request->GetString();
  // A negative count or one above 65536 throws std::domain_error before any object is read.
  const int32_t objects =
      ipc::GetCount(request, "StatServer: invalid number of blocked objects",
                    kMaxVirstatObjects);
  query.objects.reserve(ipc::ReserveAhead(objects));
  for (int32_t i = 0; i < objects; ++i) {
    // The string is read into a local before the count. Passing both reads as arguments to
    // emplace_back would leave their order unspecified, which could swap the fields on the wire.
    std::string object = request->GetString();
    const int32_t count = request->GetInt32();
    query.objects.emplace_back(std::move(object), count);
  }
  LogAgentProtocol(base::kLogDebug, "StatServer: got info about " +
                                        UnsignedText(objects) +
                                        " blocked objects");

  // A version-3 request ends after the objects, so query.urls stays empty.
  if (query.version == QxVirstatProtoVersion) {
    const int32_t urls =
        ipc::GetCount(request, "StatServer: invalid number of blocked url",
                      kMaxVirstatUrls);
    query.urls.reserve(ipc::ReserveAhead(urls));
    for (int32_t i = 0; i < urls; ++i) {
      VirstatUrl url;
      url.first = request->GetString();
      // Each URL's texts are capped separately at 65536. The total of all lists is held down by
      // the unit's receive limit, not by the product of these caps.
      const int32_t texts =
          ipc::GetCount(request, "StatServer: invalid number of url strings",
                        kMaxVirstatUrlTexts);
      url.second.reserve(ipc::ReserveAhead(texts));
      for (int32_t j = 0; j < texts; ++j)
        url.second.push_back(request->GetString());
      query.urls.push_back(std::move(url));
    }
    LogAgentProtocol(base::kLogDebug, "StatServer: got info about " +
                                          UnsignedText(urls) + " blocked url");
  }

  // An empty handler throws boost's bad_function_call here.
  m_handler(query);
  // Answers 1 only after the handler returns; a throwing handler leaves the request unanswered.
  return response->AddInt32(kServerReply);
}

}  // namespace mobex
}  // namespace quvex
