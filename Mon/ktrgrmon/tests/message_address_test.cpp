// Where a GR job's operator messages go: to the job's own client, as the
// spooler names it. A job-attribute header's "MSG=" address is taken when it
// is an address of that client; an address of another computer, or a
// "MSG2=NAME," name, never sends the job's messages elsewhere. The header's
// third "MSG=" field is the messages' user text either way.
#include <gtest/gtest.h>

#include <string>

#include "mon-lib/monitor.h"
#include "platform/base/codepage.h"
#include "platform/net/net.h"
#include "tests/gr_job_fixture.h"

using namespace ktr::grtest;
namespace SndMsg = ktr::mon::SndMsg;

namespace {

// The first IPv4 address this computer's name resolves to ("" none).
std::string OwnAddress() {
  char host[256] = {};
  if (ktr::winsock::gethostname(host, sizeof host) != 0) return {};
  ktr::winsock::ADDRINFOA hints{};
  hints.ai_family = ktr::winsock::AF_INET;
  ktr::winsock::PADDRINFOA list = nullptr;
  if (ktr::winsock::getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return {};
  char text[32] = {};
  const auto* in = reinterpret_cast<const ktr::winsock::sockaddr_in*>(list->ai_addr);
  ktr::winsock::inet_ntop(ktr::winsock::AF_INET, &in->sin_addr, text, sizeof text);
  ktr::winsock::freeaddrinfo(list);
  return text;
}

class MessageAddress : public GrJobFixture {
 protected:
  // The job's messages' client and user after its first data.
  void Run(const std::string& lines) {
    StartJob({.script = "model KTR-GR7\nbuffer-size 4096\n"});
    ASSERT_FALSE(HasFatalFailure());
    before_ = Text(SndMsg::PrtClt, 256);
    Write(Header("%%%=PjI,JOB,SJIS\n" + lines) + Body(100) + "\f", {4096});
  }
  std::u16string Text(std::size_t ofs, std::size_t chars) {
    return std::u16string(ktr::mon::TextOf(port_->MsgRec->Text(ofs), chars));
  }
  std::u16string before_;
};

TEST_F(MessageAddress, AnAddressOfTheJobsClientIsTaken) {
  const std::string own = OwnAddress();
  if (own.empty()) GTEST_SKIP() << "this computer's name does not resolve";
  Run("MSG=01," + own + ",operator\n");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Text(SndMsg::PrtClt, 256), ktr::Utf8ToWide(own));
  EXPECT_EQ(Text(SndMsg::UserName, 57), u"operator");
}

TEST_F(MessageAddress, AnotherComputersAddressIsNotTaken) {
  Run("MSG=01,127.0.0.77,operator\n");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(before_.empty());
  EXPECT_EQ(Text(SndMsg::PrtClt, 256), before_);
  EXPECT_EQ(Text(SndMsg::UserName, 57), u"operator");
}

TEST_F(MessageAddress, ANameOfTheHeaderGivesWayToTheJobsMachine) {
  Run("MSG2=NAME,elsewhere.example\n");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Text(SndMsg::PrtClt, 256), before_);
}

}  // namespace
