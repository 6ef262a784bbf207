#include "platform/spooler/tool/spooler_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "mon-lib/sndmsg/sndmsg_record.h"
#include "platform/base/codepage.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/ipc/file_mapping.h"
#include "platform/spooler/records.h"

namespace ktr::spooler::tool {
namespace {

namespace fs = std::filesystem;

// Milliseconds since 1970 (UTC) of a local time as the spooler stamps jobs.
std::int64_t LocalTimeMs(const SYSTEMTIME& t) {
  std::tm tm{};
  tm.tm_year = t.wYear - 1900;
  tm.tm_mon = t.wMonth - 1;
  tm.tm_mday = t.wDay;
  tm.tm_hour = t.wHour;
  tm.tm_min = t.wMinute;
  tm.tm_sec = t.wSecond;
  tm.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&tm);
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds) * 1000 + t.wMilliseconds;
}

// Blanks, line ends and runs of them become one blank; the ends are trimmed.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Event data that are a short text (as the monitors' "CntOver 3000-00"),
// without the zero bytes that fill it out; empty for binary data.
std::string DataText(const std::vector<BYTE>& data) {
  std::size_t end = data.size();
  while (end > 0 && data[end - 1] == 0) --end;
  if (end == 0) return {};
  for (std::size_t i = 0; i < end; ++i)
    if (data[i] < 0x20 || data[i] >= 0x7F) return {};
  return std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end));
}

const char* TypeWord(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    default: return "information";
  }
}

std::string JobIdText(DWORD job) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(job));
  return text;
}

}  // namespace

std::optional<unsigned> DaemonProcess() {
  const std::string lockPath = (ktr::RuntimeDir() / "spooler.lock").string();
  const ktr::UniqueFd fd(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char text[32] = {};
  const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
  const unsigned long pid = n > 0 ? std::strtoul(text, nullptr, 10) : 0;
  if (pid == 0) return std::nullopt;
  // The process noted there is a spooler daemon, and the lock is held: a
  // daemon that has ended leaves its number behind. The lock is only
  // tried once a daemon's process is there, so that a look never keeps a
  // daemon that is starting from taking it.
  std::string name;
  if (std::FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, comm)) name = line;
    std::fclose(comm);
  }
  if (name != "ktrspoold\n") return std::nullopt;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;
  return static_cast<unsigned>(pid);
}

JobReasons::JobReasons(const std::vector<const JOB_INFO_2W*>& jobs) {
  if (jobs.empty()) return;
  // A monitor in the daemon names the record of a message after the thread
  // that raised it: the daemon's threads are looked at in turn.
  if (const std::optional<unsigned> daemon = DaemonProcess()) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(*daemon) + "/task", ec)) {
      const unsigned long tid = std::strtoul(task.path().filename().c_str(), nullptr, 10);
      if (tid == 0) continue;
      const FileMapping mapping = FileMapping::Open(sndmsg::MapName(static_cast<DWORD>(tid)), MapAccess::Read);
      if (!mapping.Valid() || mapping.Size() < sndmsg::kRecordSize) continue;
      const MappedView view = mapping.Map(MapAccess::Read);
      if (!view.Valid() || view.Data().size() < sndmsg::kRecordSize) continue;
      sndmsg::SndMsgRec rec;
      std::memcpy(rec.Bytes, view.Data().data(), sndmsg::kRecordSize);
      const DWORD jobId = rec.Word(sndmsg::Ofs::JobID);
      if (jobId == 0) continue;
      const auto* text = reinterpret_cast<const char*>(rec.Bytes + sndmsg::Ofs::MsgText);
      const std::size_t length = strnlen(text, sndmsg::Width::MsgText);
      messages_[jobId] = Message{rec.Word(sndmsg::Ofs::ErrKind), OneLine(AnsiToUtf8(std::string_view(text, length)))};
    }
  }
  // The events since the oldest job came.
  std::int64_t since = LocalTimeMs(jobs.front()->Submitted);
  for (const JOB_INFO_2W* job : jobs) since = std::min(since, LocalTimeMs(job->Submitted));
  eventlog::Filter filter;
  filter.sinceMs = since - 1000;
  try {
    events_ = eventlog::ReadRecords(filter);
  } catch (const std::exception&) {
    events_.clear();  // no event log to tell from
  }
}

std::string JobReasons::Of(const JOB_INFO_2W& job) const {
  if (auto it = messages_.find(job.JobId); it != messages_.end()) {
    std::string text = "operator message " + std::to_string(it->second.number) + " waiting";
    if (!it->second.text.empty()) text += ": " + it->second.text;
    return text;
  }
  // The monitors name a job in their events by its id in hexadecimal, beside
  // the printer's and the document's names.
  const std::string idText = JobIdText(job.JobId);
  const std::int64_t since = LocalTimeMs(job.Submitted) - 1000;
  for (auto r = events_.rbegin(); r != events_.rend(); ++r) {
    if (r->TimeWrittenMs < since) break;
    bool named = false;
    for (std::size_t i = 0; i < r->Strings.size() && !named; ++i) named = r->StringUtf8(i) == idText;
    if (!named) continue;
    const std::time_t at = static_cast<std::time_t>(r->TimeWrittenMs / 1000);
    std::tm tm{};
    localtime_r(&at, &tm);
    char head[128];
    std::snprintf(head, sizeof head, "last event %u (%s) at %02d:%02d:%02d from ", static_cast<unsigned>(r->EventCode()),
                  TypeWord(r->EventType), tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string text = head + r->SourceUtf8();
    // What happened, as the source's message file words it; else the data
    // when they are a short text.
    if (const std::optional<std::string> said = texts_.Of(*r)) {
      text += ": " + OneLine(*said);
    } else if (const std::string data = DataText(r->Data); !data.empty()) {
      text += ": " + data;
    }
    return text;
  }
  return {};
}

}  // namespace ktr::spooler::tool
