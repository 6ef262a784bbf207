// The form of a LAN-option job: the job header's PCODE against the one the
// printer has loaded (the port's PCODE file). A job of another form raises
// message 1110 at its first page; the operator's continue gives the printer
// the job's form, the session starts again, every page is printed once, and
// the port's PCODE file keeps the new form, so that its next job raises
// nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "mon-lib/converse/converse.h"
#include "mon-lib/lanopt/tests/lan_linked_fixture.h"
#include "mon-lib/profile.h"
#include "platform/base/paths.h"
#include "platform/spooler/winspool.h"
#include "platform/testing/helpers.h"
#include "tests/page_check.h"

namespace ktr::lantest {
namespace {

std::string PcodeFile(const std::string& form) {
  std::string value(65, '\0');
  value[0] = 2;
  value.replace(1, form.size(), form);
  return "PORTNUM=1\nPCODE=" + value + "\n";
}

struct FormCase {
  const char* name;
  const char* loaded;  // the form in the port's PCODE file before the job
  const char* form;    // the job's form
  DWORD formCode;      // the port's FormCode (0: the default)
  const char* script;  // the printer (type, the host it names as its last user)
  const char16_t* formChk;  // the port's FormChk list (null: the default)
  bool asked;          // message 1110 is raised
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
constexpr char16_t kForms[] = u"A3,A4,B4 (JIS),Letter";
class LanFormChange : public LanLinkedJob, public ::testing::WithParamInterface<FormCase> {};

TEST_P(LanFormChange, AJobOfAnotherFormAsksOnceAndPrintsWhole) {
  const FormCase& c = GetParam();
  LanJobOptions o;
  o.replies = "10000";
  o.script = c.script;
  if (c.formCode) o.portNumbers = {{u"FormCode", c.formCode}};
  if (c.formChk) o.portTexts = {{u"FormChk", c.formChk}};
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  // The printer's form as the port's file holds it (read when the job opens).
  const std::filesystem::path file = ktr::MapWindowsPath(ktr::mon::PcodeFilePath(Port()));
  ASSERT_FALSE(file.empty());
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << PcodeFile(c.loaded);

  const LanJob job = MakeJob(4, 500, "", c.form);
  Write(job.stream);
  ASSERT_FALSE(HasFatalFailure());
  End();
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(Port());
  EXPECT_EQ(std::count(asked.begin(), asked.end(), DWORD{1110}), c.asked ? 1 : 0);
  EXPECT_EQ(ktr::grtest::CheckPrinted(sim_->Printed(), job.pages), "")
      << ktr::grtest::DescribePrinted(sim_->Printed(), job.pages) << " " << CommandsText();
  EXPECT_EQ(sim_->Printed().size(), job.pages.size()) << "no page twice";
  const DWORD status = SpoolStatus();
  EXPECT_TRUE(status == ~DWORD{0} || (status & JOB_STATUS_DELETING)) << std::hex << status;
  // The printer's form afterwards: the job's once the operator gave it.
  EXPECT_EQ(ktr::testing::ReadFile(file), PcodeFile(c.asked ? c.form : c.loaded));
}
INSTANTIATE_TEST_SUITE_P(
    Forms, LanFormChange,
    ::testing::Values(FormCase{"SameForm", "FORM-A", "FORM-A", 0, "", nullptr, false},
                      FormCase{"OtherForm", "FORM-B", "FORM-A", 0, "", nullptr, true},
                      // FormCode 3: the port does not check forms.
                      FormCase{"OtherFormUnchecked", "FORM-B", "FORM-A", 3, "", nullptr, false},
                      // A form of the FormChk list: a printer of type 0x81
                      // loads it by itself, one of type 0x82 does not, and
                      // FormCode 4 asks for every form.
                      FormCase{"ListedForm", "FORM-B", "B4 (JIS)", 0, "", kForms, false},
                      FormCase{"UnlistedForm", "FORM-B", "B4", 0, "", kForms, true},
                      FormCase{"ListedFormType82", "FORM-B", "A4", 0, "printer-type 0x82\n", kForms, true},
                      FormCase{"ListedFormFormCode4", "FORM-B", "A4", 4, "", kForms, true},
                      // FormCode 1: the same form is asked for once when the
                      // printer names another host as its last user, who may
                      // have loaded another form; not when it names this one.
                      FormCase{"SameFormOtherHost", "FORM-A", "FORM-A", 1, "holder 127.0.0.9\n", nullptr, true},
                      FormCase{"SameFormThisHost", "FORM-A", "FORM-A", 1, "", nullptr, false},
                      FormCase{"SameFormOtherHostFormCode2", "FORM-A", "FORM-A", 2, "holder 127.0.0.9\n", nullptr,
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ktr::lantest
