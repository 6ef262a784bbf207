// The paper-form check of a GR job through the printer simulator: the
// operator is asked (message 1110) to put in the job's form when the port
// checks forms and the printer holds another; a form of the port's form list
// ("FormChk") asks for no change; a port that checks by the printer's holder
// asks when another host used the printer since; before the message the
// printer is given what precedes it (a page-split job's print file ends,
// the jobs queued ahead are finished); and the job's pages all come out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "engine/gr_kind.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/recovery.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/ipc/named_mutex.h"
#include "platform/profile/profile.h"
#include "platform/testing/helpers.h"
#include "sim/page_model.h"
#include "tests/gr_job_fixture.h"
#include "tests/page_check.h"

using namespace ktr::grtest;

namespace {

std::string PlainPages(int count) {
  std::string data;
  for (int p = 1; p <= count; ++p) data += "page " + std::to_string(p) + ":" + Body(1500) + "\f";
  return data;
}

std::string Frame(char kind, const std::string& data) {
  char len[16];
  std::snprintf(len, sizeof len, "%08zu", data.size() + 10);
  return std::string("\x1bQ") + kind + ";" + len + "/a" + data;
}

class FormCheck : public GrJobFixture {
 protected:
  // The printer's form as the recovery store keeps it for the port's
  // printer, as the end of an earlier job on the printer leaves it.
  void SavePrinterForm(std::u16string_view form) {
    const std::u16string folder(ktr::mon::TextOf(port_->Common().SpoolDir, 256));
    const std::u16string key(ktr::mon::TextOf(port_->Job->Target.TargetAddress, 256));
    std::byte detail[16] = {};
    ASSERT_TRUE(ktr::mon::AddRecoveryPort(port_, folder.c_str(), key.c_str(), detail));
    std::memset(port_->State.PrinterCode, 0, sizeof port_->State.PrinterCode);
    std::memcpy(port_->State.PrinterCode, form.data(), form.size() * sizeof(char16_t));
    ASSERT_TRUE(ktr::mon::WriteRecoveryIni(port_, folder.c_str(), key.c_str()));
  }
  void End() {
    ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
    ended_ = true;
  }
  std::size_t Count(const char* name) {
    const auto names = sim_->Commands();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  std::string Trace() {
    return ktr::testing::ReadFile(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON\\GR02\\KTRTRC.LOG")));
  }
};

struct FormCase {
  const char* name;
  DWORD formCode;
  const char16_t* formList;  // the port's FormChk ("" none)
  const char* jobForm;       // the header's FRM= ("" none)
  const char16_t* printerForm;
  bool asked;
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
class FormCases : public FormCheck, public ::testing::WithParamInterface<FormCase> {};

TEST_P(FormCases, TheOperatorIsAskedForThePaperOnlyWhenItMustChange) {
  const FormCase& c = GetParam();
  GrJobOptions o;
  o.script = "pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\n";
  o.replies = "10000";
  o.formCode = c.formCode;
  if (c.formList[0]) o.portTexts.emplace_back(u"FormChk", c.formList);
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  SavePrinterForm(c.printerForm);
  ASSERT_FALSE(HasFatalFailure());
  const std::string head = c.jobForm[0] ? Header(std::string("%%%=PjI,JOB,SJIS\nFRM=") + c.jobForm + "\n") : "";
  const std::string data = head + PlainPages(3);
  Write(data, {1000});
  ASSERT_FALSE(HasFatalFailure());
  End();
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(port_);
  EXPECT_EQ(asked, c.asked ? std::vector<DWORD>{1110} : std::vector<DWORD>{});
  if (c.asked) {
    EXPECT_EQ(std::u16string(ktr::mon::TextOf(port_->MsgRec->Text(ktr::mon::SndMsg::PaperName), 256)),
              ktr::Utf8ToWide(c.jobForm));
  }
  const auto pages = ktr::sim::SplitPages(data);
  EXPECT_EQ(CheckPrinted(sim_->Printed(), pages), "") << DescribePrinted(sim_->Printed(), pages);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FormCases,
    ::testing::Values(FormCase{"AnotherForm", 1, u"", "A3", u"A4", true},
                      FormCase{"ThePrintersForm", 1, u"", "A4", u"A4", false},
                      FormCase{"NoFormNamed", 1, u"", "", u"A4", false},
                      FormCase{"NoFormCheck", 3, u"", "A3", u"A4", false},
                      FormCase{"AlwaysChecked", 4, u"", "B5", u"A4", true},
                      FormCase{"AFormOfTheList", 1, u"A4,B5", "B5", u"A4", false},
                      FormCase{"AFormNotInTheList", 1, u"A4,B5", "B4", u"A4", true},
                      FormCase{"AListEntryIsComparedWhole", 1, u"A4,B", "B5", u"A4", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A port that checks the form by the printer's holder (FormCode 1): the job
// names the form the printer was left with, but the printer says another
// host used it since (its information block names that host), so the paper
// may have changed: the operator is asked before anything of the job goes
// out. When the printer names this host, nobody is asked.
class HolderCheck : public FormCheck, public ::testing::WithParamInterface<bool> {};

TEST_P(HolderCheck, AnotherHolderAsksForThePaperBeforeTheJobsData) {
  const bool another = GetParam();
  GrJobOptions o;
  o.script = std::string("pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\n") + (another ? "holder 127.0.0.9\n" : "");
  o.replies = "10000";
  o.formCode = 1;
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  SavePrinterForm(u"A4");
  ASSERT_FALSE(HasFatalFailure());
  const std::string data = Header("%%%=PjI,JOB,SJIS\nFRM=A4\n") + PlainPages(3);
  // The header cut over two calls: its first part is held, and goes out
  // only once the paper is settled.
  Write(data, {20, 1000});
  ASSERT_FALSE(HasFatalFailure());
  End();
  EXPECT_EQ(ktr::mon::MessagesAsked(port_), another ? std::vector<DWORD>{1110} : std::vector<DWORD>{});
  const auto pages = ktr::sim::SplitPages(data);
  EXPECT_EQ(CheckPrinted(sim_->Printed(), pages), "") << DescribePrinted(sim_->Printed(), pages);
  EXPECT_TRUE(PrinterData() == data);
}

INSTANTIATE_TEST_SUITE_P(Holders, HolderCheck, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Another") : std::string("ThisHost"); });

// A page-split job whose second page names another form (a header inside
// the job): page 1 goes out and the printer's print data end (ICTL TERM)
// before the operator is asked for the paper, so that nothing of page 1
// waits in the printer while the paper changes; then the pages behind it.
TEST_F(FormCheck, APageSplitJobEndsItsPrintDataBeforeThePaperChanges) {
  GrJobOptions o;
  o.script = "pages frames\nmodel KTR-GR7\nbuffer-size 8192\n";
  o.replies = "10000";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  std::string data = Header("%%%=PjI,JOB,SJIS\nEMU=FNP\n") + Frame('2', "one:" + Body(1500));
  data += Header("%%%=PjI,JOB,SJIS\nFRM=B5\n") + Frame('2', "two:" + Body(1500)) + Frame('2', "three:" + Body(1500));
  Write(data, {data.size()});
  ASSERT_FALSE(HasFatalFailure());
  End();
  EXPECT_EQ(ktr::mon::MessagesAsked(port_), std::vector<DWORD>{1110});
  // One TERM before the message, one at the job's end.
  EXPECT_EQ(Count("ICTL TERM"), 2u);
  std::vector<std::string> printed;
  for (const auto& p : sim_->Printed()) printed.push_back(p.bytes);
  EXPECT_EQ(printed, ktr::sim::SplitFramePages(data));
}

// Under the release delay the jobs queued ahead of the job that needs
// another paper are finished at the printer (their print data ended, ICTL
// TERM) before the operator is asked for it, so that none of their pages
// waits in the printer while the paper changes: the port's trace shows the
// TERM before message 1110. (The printer holds the first job's pages
// unreported, its status keeping the counters still, until it is told the
// print data end.)
TEST_F(FormCheck, TheJobsQueuedAheadAreFinishedBeforeThePaperChanges) {
  GrJobOptions o;
  o.script = "pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\n"
             "at WRT#1 status 0x1002 0x0001 0 0 flags 0 0 0 until ICTL/TERM\n";
  o.replies = "10000";
  o.relsDelay = u"30";
  o.formCode = 4;
  o.trace = true;
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  HANDLE spooling = nullptr;
  DWORD next = 0;
  const std::string first = PlainPages(2);
  const std::string second = Header("%%%=PjI,JOB,SJIS\nFRM=B5\n") + PlainPages(2);
  FirstThenNextJob(first, u"second.prn", second, &spooling, &next);
  ASSERT_FALSE(HasFatalFailure());
  End();
  if (spooling) ClosePrinter(spooling);
  EXPECT_EQ(ktr::mon::MessagesAsked(port_), std::vector<DWORD>{1110});
  const std::string trace = Trace();
  const std::size_t term = trace.find("ICTLTERM");
  const std::size_t message = trace.find("MsgConverse No:1110");
  ASSERT_NE(message, std::string::npos) << trace;
  EXPECT_LT(term, message) << trace;
}


// The form a job leaves at the printer is saved after the job: its end does
// not wait for the recovery file (held here by another holder of its mutex,
// so the save cannot run: the file still shows the old form when EndDocPort
// has returned), and the port's next job reads the form the last one left
// (it names that form and is not asked for paper).
TEST_F(FormCheck, TheFormIsSavedAfterTheJobAndTheNextJobReadsIt) {
  GrJobOptions o;
  o.script = "pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\n";
  o.replies = "10000";
  o.formCode = 1;
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  SavePrinterForm(u"A4");
  ASSERT_FALSE(HasFatalFailure());
  const std::u16string path = ktr::mon::RecoveryFilePath(port_, port_->Common().SpoolDir,
                                                         port_->Job->Target.TargetAddress);
  auto storedForm = [&] {
    char16_t value[64] = {};
    GetPrivateProfileStringW(u"1", u"PCODE", u"", value, 64, path.c_str());
    return std::u16string(value);
  };
  const std::string first = Header("%%%=PjI,JOB,SJIS\nFRM=A3\n") + PlainPages(2);
  Write(first, {first.size()});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ktr::mon::MessagesAsked(port_), std::vector<DWORD>{1110});
  {
    ktr::NamedMutex holder = ktr::NamedMutex::Create(ktr::mon::RecoveryMutexName(path), false);
    ASSERT_TRUE(holder.Valid());
    ASSERT_EQ(holder.Wait(0), static_cast<DWORD>(WAIT_OBJECT_0));
    auto ended = std::async(std::launch::async, [&] { return monitor_.table()->pfnEndDocPort(handle_); });
    const bool returned = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the job's end waited for the recovery file";
    EXPECT_EQ(storedForm(), u"A4");
    holder.Release();
    EXPECT_TRUE(ended.get());
    ended_ = true;
  }
  ktr::mon::ForgetConversations(port_);
  HANDLE spooling = nullptr;
  DWORD next = 0;
  StartNextJob(u"second.prn", &spooling, &next);
  ASSERT_FALSE(HasFatalFailure());
  const std::string second = Header("%%%=PjI,JOB,SJIS\nFRM=A3\n") + PlainPages(2);
  ended_ = false;
  Write(second, {second.size()});
  ASSERT_FALSE(HasFatalFailure());
  End();
  if (spooling) ClosePrinter(spooling);
  EXPECT_EQ(ktr::mon::MessagesAsked(port_), std::vector<DWORD>{});
  ktr::mon::WaitRecoverySaves();
  EXPECT_EQ(storedForm(), u"A3");
}

}  // namespace
