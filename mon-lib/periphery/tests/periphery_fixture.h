// A port with a job block, a job work area and a kind engine that answers
// the job's page total, for the periphery's own tests.
#pragma once
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mon-lib/conn/conn.h"
#include "mon-lib/kind.h"
#include "mon-lib/monitor.h"
#include "mon-lib/tests/port_fixture.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/eventlog/eventlog.h"
#include "platform/testing/helpers.h"

namespace ktr::periphtest {

// A kind engine whose only job step is the page total.
class PageTotalEngine : public ktr::mon::KindEngine {
 public:
  DWORD total = 0;
  WORD PortKind() const override { return 0; }
  std::unique_ptr<ktr::mon::KindPortState> NewPortState() override { return nullptr; }
  std::unique_ptr<ktr::mon::KindJobState> NewJobState() override { return nullptr; }
  bool OpenJobResources(ktr::mon::PortInfo&) override { return true; }
  void CloseJobResources(ktr::mon::PortInfo&) override {}
  void StartDocWorker(ktr::mon::PortInfo&, const char16_t*, DWORD, DWORD, BYTE*) override {}
  void WritePortWorker(ktr::mon::PortInfo&, const BYTE*, DWORD, DWORD*) override {}
  void EndDocWorker(ktr::mon::PortInfo&) override {}
  DWORD GetJobTotalPage(ktr::mon::PortInfo&) override { return total; }
};

// The test port with its job block bound as an open port has it: the job's
// areas, a job work area, the event texts, and the engine above.
struct JobPort : ktr::montest::TestPort {
  JobPort() {
    port.Job = std::make_unique<ktr::mon::JobBlock>();
    ktr::mon::JobBlock& job = *port.Job;
    port.MsgRec = &job.MsgRec;
    port.LibWork = &job.LibWork;
    port.PageList = &job.LibWork.PageGroups;
    port.PageArea = &job.PageArea;
    port.CountArea = &job.CountArea;
    port.LoadParam = &job.LoadParam;
    port.JobWorkArea = work.get();
    port.Engine = &engine;
    ktr::mon::CopyText(cs.SpoolDir, 256, u"C:\\KTR\\SPOOL");
    port.PrinterName = u"PRN1";
    port.JobId = 12;
    ktr::mon::CopyText(port.JobIdText, 10, u"0000000c");
    port.EventStrings[0] = port.CodeText;
    port.EventStrings[1] = u"PRN1";
    port.EventStrings[2] = u"report.txt";
    port.EventStrings[3] = port.JobIdText;
    ktr::mon::CopyText(job.MsgRec.Text(ktr::mon::SndMsg::PrinterName), 260, u"PRN1");
    ktr::mon::CopyText(job.MsgRec.Text(ktr::mon::SndMsg::DocumentName), 256, u"report.txt");
    job.MsgRec.SetWord(ktr::mon::SndMsg::JobID, 12);
  }
  std::unique_ptr<ktr::mon::JobWorkArea> work = std::make_unique<ktr::mon::JobWorkArea>();
  PageTotalEngine engine;
  ktr::mon::JobBlock& job() { return *port.Job; }
  ktr::mon::SndMsgRec& rec() { return port.Job->MsgRec; }
};

inline std::filesystem::path Win(std::u16string_view path) { return ktr::MapWindowsPath(path); }

// The lines of a text file (without their line feeds).
inline std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fields of a record line, split at every comma.
inline std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == ',')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  return fields;
}

inline std::vector<ktr::eventlog::Record> MonitorEvents(DWORD id) {
  ktr::eventlog::Filter f;
  f.source = u"KTR Print Monitor";
  f.eventId = id;
  return ktr::eventlog::ReadRecords(f);
}

}  // namespace ktr::periphtest
