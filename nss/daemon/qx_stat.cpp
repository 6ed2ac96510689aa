// QxStat: counting under one short lock, exports without it.
#include "nss/daemon/qx_stat.h"

#include <boost/thread/locks.hpp>
#include <exception>
#include <stdexcept>

#include "base/qx_log.h"
#include "base/qx_time.h"
#include "ipc/protocols/qx_virstat_ex_protocol.h"
#include "ipc/protocols/scan_proto.h"
#include "ipc/protocols/scan_result_codes.h"
#include "ipc/sessions/session.h"
#include "nss/policy/conf_holder.h"

namespace quvex {
namespace nss {

namespace {

const int32_t kCounterCount = mobex::kSS_End;

// Counts are kept as int32 on the wire but add and subtract modulo 2^32.
int32_t Wrapped(uint32_t value) { return static_cast<int32_t>(value); }

// Adds in unsigned arithmetic, so a count past INT32_MAX wraps to negative on the wire instead of
// overflowing a signed int.
void Add(mobex::GlobalstatPair& counter, uint32_t amount) {
  counter.second = Wrapped(static_cast<uint32_t>(counter.second) + amount);
}

// Undoes an earlier Add modulo 2^32. For example, a counter copied at -1 (0xFFFFFFFF) that then
// gained 5 holds 4, and 4 - 0xFFFFFFFF mod 2^32 leaves the 5.
void Subtract(mobex::GlobalstatPair& counter, int32_t amount) {
  counter.second = Wrapped(static_cast<uint32_t>(counter.second) -
                           static_cast<uint32_t>(amount));
}

void LogLine(int level, const std::string& text) {
  base::Log.Write(level, text.c_str());
}

}  // namespace

QxStat::QxStat(ipc::QxIfSession* session, int ipc_timeout_seconds,
               const ConfHolder& conf)
    : m_disabled(!conf.m_send_to_agent),
      m_session(session),
      m_ipc_timeout(ipc_timeout_seconds, base::QxTimeout::Seconds) {
  m_counters.reserve(kCounterCount);
  // Pair i is created with code i, so the counters can be indexed directly by QxScanStatName.
  for (int32_t code = 0; code < kCounterCount; ++code) {
    m_counters.emplace_back(code, 0);
  }
}

// ExportTotalStat catches std::exception, so a failed last send is logged rather than thrown from
// the destructor.
QxStat::~QxStat() { ExportTotalStat(); }

bool QxStat::PeriodicalCall(bool first) {
  if (!first) ExportTotalStat();
  return true;
}

void QxStat::UpdateTotalStat(uintmax_t size, ipc::ScanProto& scan) {
  if (m_disabled) return;
  boost::lock_guard<boost::mutex> lock(m_mutex);
  // Only the low 32 bits of the size are added. That gives the same count modulo 2^32: 5 GiB adds
  // 1 GiB.
  Add(m_counters[mobex::kSS_BytesChecked], static_cast<uint32_t>(size));
  Add(m_counters[mobex::kSS_FilesChecked], 1);
  for (const auto& ext : scan.GetExtCodes()) {
    int result_code = ext.first;
    const mobex::QxScanStatName code = ipc::QxStatInfo(result_code);
    // kSS_End marks a result code with no counter. Checking for it keeps the index inside the
    // vector, and non-positive counts are skipped.
    if (code != mobex::kSS_End && ext.second > 0) {
      Add(m_counters[code], static_cast<uint32_t>(ext.second));
    }
  }
  // The lines are written while m_mutex is held, so other workers wait for the debug output.
  if (base::Log.IsDebugEnabled()) LogTotalStat(m_counters);
}

void QxStat::ExportTotalStat() {
  if (m_disabled) return;
  try {
    // Without this lock, two overlapping exports could copy the same counts and both subtract
    // them.
    boost::lock_guard<boost::mutex> exporting(m_export_mutex);
    mobex::GlobalstatPairs sent;
    {
      boost::lock_guard<boost::mutex> lock(m_mutex);
      sent = m_counters;
    }
    // Only the copy gets the period's file count; the live counter is zeroed after a successful
    // send instead of being decremented.
    sent[mobex::kSS_CheckedInPeriod].second =
        sent[mobex::kSS_FilesChecked].second;

    mobex::QxGlobalstatClient client(sent);
    // Throwing here jumps to the catch before the subtraction below, so a failed send keeps every
    // count.
    if (!m_session->Execute(&client, base::QxDeadline(m_ipc_timeout))) {
      throw std::logic_error("communication error");
    }
    // The agent's answer is not looked at: a refusal still empties the counts.
    if (base::Log.IsDebugEnabled()) {
      LogLine(base::kLogDebug, "Success send to agent:");
      LogTotalStat(sent);
    }
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_counters[mobex::kSS_CheckedInPeriod].second = 0;
    for (int32_t code = 0; code < kCounterCount; ++code) {
      if (code != mobex::kSS_CheckedInPeriod) {
        // Subtracting, rather than zeroing, keeps whatever workers added while the send was in
        // flight.
        Subtract(m_counters[code], sent[code].second);
      }
    }
  } catch (const std::exception& e) {
    if (base::Log.IsErrorEnabled()) {
      LogLine(base::kLogError,
              std::string("Error in total stat export to agent: ") + e.what());
    }
  }
}

void QxStat::UpdateBlockStat(const std::string& filename,
                             const std::string& modifier,
                             ipc::ScanProto& scan) {
  if (m_disabled) return;
  const ipc::ScanProto::Infections& infections = scan.GetInfections();
  // A file with a name but no infections still sends an empty record list.
  if (infections.empty() && filename.empty()) return;

  mobex::VirstatExRecords records;
  records.reserve(infections.size());
  for (const ipc::QxInfection& infection : infections) {
    mobex::VirstatExRecord record;
    record.object = filename;
    record.number = 0;
    record.user = modifier;
    record.virus = infection.name;
    record.infection_type = infection.kind;
    record.treatment = infection.treatment;
    records.push_back(record);
  }

  mobex::QxVirstatExClient client(records);
  bool sent = false;
  try {
    sent = m_session->Execute(&client, base::QxDeadline(m_ipc_timeout));
  } catch (const std::exception&) {
    // The session has logged the cause; an agent that cannot be reached is
    // reported like one that refused.
  }
  // A false return and a caught exception both end in this same exception for the caller.
  if (!sent) throw std::logic_error("UpdateBlockStat: execute error");
  if (base::Log.IsDebugEnabled()) {
    LogLine(base::kLogDebug, "UpdateBlockStat: success send stat about msg");
  }
}

void QxStat::LogTotalStat(const mobex::GlobalstatPairs& counters) {
  LogLine(base::kLogDebug, "current total stat:");
  for (const mobex::GlobalstatPair& counter : counters) {
    // Zero counters are left out to keep the debug output short.
    if (counter.second == 0) continue;
    LogLine(base::kLogDebug,
            "  " + std::to_string(static_cast<uint32_t>(counter.first)) + ": " +
                std::to_string(static_cast<uint32_t>(counter.second)));
  }
}

}  // namespace nss
}  // namespace quvex
