// A printer condition during a job, through the printer simulator: the
// printer reports paper out, the operator is asked through a stand-in
// sender, answers continue, and the printer conversation goes on.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "mon-lib/conn/tests/conn_fixture.h"
#include "mon-lib/converse/converse.h"
#include "platform/base/root.h"

namespace ktr::mon::testing {
namespace {

using Names = std::vector<std::string>;

class ConverseSimTest : public ConnTest {
 protected:
  ConnPort port;
};

TEST_F(ConverseSimTest, PaperOutAsksTheOperatorAndContinueGoesOn) {
  setenv("KTR_CONVPEER_REPLIES", "10000", 1);
  SimPrinter printer("at ICTL/QURY#1 paper-out for 1\n");
  port.Aim(u"127.0.0.1", printer.Port(), 30);
  ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);

  EXPECT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);
  const std::vector<DWORD> asked = MessagesAsked(port.get());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(port.State().Decision, Decision::Continue);
  // The sender was given the message with the printer's status.
  auto rec = std::make_unique<SndMsgRec>();
  std::ifstream sent(ktr::SystemRoot() / "convpeer.rec", std::ios::binary);
  ASSERT_TRUE(sent.read(reinterpret_cast<char*>(rec->Bytes), sizeof rec->Bytes));
  EXPECT_EQ(rec->Word(SndMsgOfs::ErrKind), asked[0]);
  EXPECT_EQ(rec->Word(SndMsgOfs::StatusLength), 8u);
  // After the continue the conversation is opened again and ready for data.
  const Names names = printer.Names();
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(Names(names.begin(), names.begin() + 4), (Names{"ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}));
  EXPECT_EQ(Names(names.end() - 2, names.end()), (Names{"OPEN", "ICTL QURY"}));
}

}  // namespace
}  // namespace ktr::mon::testing
