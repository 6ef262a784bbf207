// Port settings read at monitor start: defaults, limits, encodings and the
// port key's overrides of Common values, field by field over registry fixtures.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mon-lib/settings.h"
#include "platform/registry/registry.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

using namespace ktr::grtest;
using ktr::mon::PortInfo;

namespace {

// A registry value of the fixture.
struct Val {
  bool common;  // Common key, else the port key of GR01
  std::u16string name;
  DWORD type;  // REG_SZ or REG_DWORD
  // Read only for REG_SZ. Num leaves it empty, as Text leaves number at 0, so a Val carries one
  // payload and type says which.
  std::u16string text;
  DWORD number;
};
// The braces fill Val's members in their declared order here and in Num, so the members cannot be
// reordered without changing both helpers.
Val Text(bool common, std::u16string name, std::u16string text) { return {common, std::move(name), REG_SZ, std::move(text), 0}; }
Val Num(bool common, std::u16string name, DWORD n) { return {common, std::move(name), REG_DWORD, u"", n}; }

// One start of the monitor with the given values in the registry. No Val can address GR02's key,
// so the second port passed to check shows what defaults and Common values give by themselves.
struct Case {
  const char* what;
  std::vector<Val> values;
  std::function<void(PortInfo* gr01, PortInfo* gr02)> check;
};

// The type picks the SetValue overload through its third argument: a string is stored as text, a
// DWORD as a number. This lets a case store a value under the type its reader does not expect.
void Apply(const Val& v) {
  std::u16string key = v.common ? CommonKey() : PortKey(u"GR01");
  if (v.type == REG_SZ)
    SetValue(key, v.name, v.text);
  else
    SetValue(key, v.name, v.number);
}

// Copies the field into a string so that EXPECT_EQ compares characters, not addresses. The cap
// goes with the field: 8, 256 or 260 below.
std::u16string T(const char16_t* field, std::size_t cap) { return std::u16string(ktr::mon::TextOf(field, cap)); }

// Built on the first call and kept until the program ends, so references into it stay valid. The
// tests pick a case by its index; a new case also needs the range and the count at the end of the
// suite raised.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"defaults of an empty port key",
       {},
       [](PortInfo* p, PortInfo*) {
         auto& s = p->Port();
         auto& c = p->Common();
         EXPECT_EQ(s.ChgPrtValid, 2u);
         EXPECT_EQ(s.MsgButton, 1u);
         EXPECT_EQ(s.MsgPrtResp, 3u);
         EXPECT_EQ(s.ExAutoRetry, 1u);
         EXPECT_EQ(s.ExAutoRetryMsgDisp, 1u);
         EXPECT_EQ(s.ExAutoRetryHIDE3010, 1u);
         EXPECT_EQ(s.ExAutoRetry3000, 2u);
         EXPECT_EQ(s.ExAutoRetry3000Interval, 300u);
         EXPECT_EQ(s.ExAutoRetry3020, 2u);
         EXPECT_EQ(s.ExAutoRetry3020MsgDisp, 1u);
         EXPECT_EQ(s.ExAutoRetry3020Interval, 300u);
         EXPECT_EQ(s.ExAutoRetry3020Times, 0u);
         EXPECT_EQ(s.MsgLogOn, 1u);
         EXPECT_EQ(s.MsgLogSize, 512u);
         EXPECT_EQ(s.JobLogOn, 1u);
         EXPECT_EQ(s.JobLogSize, 512u);
         EXPECT_EQ(s.MsgJobHoldToDel, 2u);
         EXPECT_EQ(s.NoRecoveryErr, 1u);
         EXPECT_EQ(s.ContSendJobMax, 10u);
         EXPECT_EQ(s.DelaySupportPrt, 3u);
         EXPECT_EQ(s.FinishPrtRecovery, 1u);
         EXPECT_EQ(s.PrivateFunc, 0x1000u);
         EXPECT_EQ(s.PpnPrintingHold, 1u);
         EXPECT_EQ(s.BannerFont, 1u);
         EXPECT_EQ(s.BannerChSize, 12u);
         EXPECT_EQ(s.BannerCPI, 12u);
         EXPECT_EQ(s.BannerLPI, 5u);
         EXPECT_EQ(s.BannerPriority, 1u);
         EXPECT_EQ(s.ExAutoRetryPurge, 2u);
         EXPECT_EQ(s.JobAttribute, 1u);
         EXPECT_EQ(T(s.BannerPaperSize, 8), u"A4");
         EXPECT_EQ(s.Banner2UP, 2u);
         EXPECT_EQ(s.SoftNupCount, 1u);
         EXPECT_EQ(s.HardNupCount, 1u);
         EXPECT_EQ(s.RecFileAttribute, 2u);
         EXPECT_EQ(c.AutoContinueON, 2u);
         EXPECT_EQ(c.AutoContinueTime, 300u);
         EXPECT_EQ(c.ResetTime, 300u);
         EXPECT_EQ(c.MsgJobCnt, 2u);
         EXPECT_EQ(c.MsgDisp1200, 1u);
         EXPECT_EQ(c.PpnJobNormalEnd, 1u);
         EXPECT_EQ(c.RespMsgSkip, 2u);
         EXPECT_EQ(c.MsgPrtNameEmphasis, 2u);
         // No bit is set because the port key holds nothing that could replace a Common value.
         EXPECT_EQ(p->Extra().PortKeyOverrides, 0u);
         EXPECT_EQ(T(c.SpoolDir, 256), u"C:\\KTR\\COMP\\KTRMON");  // the default base folder
         // With no values set, the path is the default base folder, then the port's name, then the
         // file name.
         EXPECT_EQ(T(s.TrcFile, 260), u"C:\\KTR\\COMP\\KTRMON\\GR01\\KTRTRC.LOG");
       }},
      {"3000 interval 0 and no 3020 values",
       {Text(false, u"ExAutoRetry3000Interval", u"0"), Num(false, u"ExAutoRetry3000", 1),
        Text(false, u"ExAutoRetry3000Times", u"4")},
       [](PortInfo* p, PortInfo*) {
         // The text "0" is present but out of range, so it gives way to the default and is not
         // kept as 0.
         EXPECT_EQ(p->Port().ExAutoRetry3000Interval, 300u);
         // The refused 0 must not reach the 3020 interval either.
         EXPECT_EQ(p->Port().ExAutoRetry3020Interval, 300u);
         // Without a 3020 value of its own the port takes the 3000 one: 1 here, where the empty
         // key gave 2. The count below follows in the same way, 4 in place of 0.
         EXPECT_EQ(p->Port().ExAutoRetry3020, 1u);
         EXPECT_EQ(p->Port().ExAutoRetry3020Times, 4u);
       }},
      {"3020 values of the port key are kept",
       {Num(false, u"ExAutoRetry3000", 1), Num(false, u"ExAutoRetry3020", 2), Text(false, u"ExAutoRetry3020Interval", u"45")},
       [](PortInfo* p, PortInfo*) {
         // The 3000 value is 1 here, so a 2 shows that a 3020 value that is present is not
         // overwritten by it.
         EXPECT_EQ(p->Port().ExAutoRetry3020, 2u);
         EXPECT_EQ(p->Port().ExAutoRetry3020Interval, 45u);
       }},
      {"ResetTime 59 in Common becomes 300",
       {Text(true, u"ResetTime", u"59")},
       [](PortInfo* p, PortInfo* q) {
         // 60 is accepted in the next case, so 59 is just below the limit. It becomes the default
         // 300 and is not raised to 60. Both ports see this, as the value stands in Common.
         EXPECT_EQ(p->Common().ResetTime, 300u);
         EXPECT_EQ(q->Common().ResetTime, 300u);
       }},
      {"ResetTime 60 in Common, 120 in the port key",
       {Text(true, u"ResetTime", u"60"), Text(false, u"ResetTime", u"120"), Text(true, u"Port Number", u"9100"),
        Text(false, u"Port Number", u"9200")},
       [](PortInfo* p, PortInfo* q) {
         // The port key's value lands in GR01's own view of the Common settings. GR02 keeps 60,
         // which also shows that the lower limit itself is accepted.
         EXPECT_EQ(p->Common().ResetTime, 120u);
         EXPECT_EQ(q->Common().ResetTime, 60u);
         EXPECT_EQ(p->Common().PortNumber, 9200u);
         EXPECT_EQ(q->Common().PortNumber, 9100u);
         // 0x11 is 0x10 and 0x01 together: two bits for the two Common values that GR01's key
         // replaces. GR02 reads the same Common values and has none set.
         EXPECT_EQ(p->Extra().PortKeyOverrides, 0x11u);
         EXPECT_EQ(q->Extra().PortKeyOverrides, 0u);
       }},
      {"Auto Continue Time limits",
       {Text(true, u"Auto Continue Time", u"86401")},
       [](PortInfo* p, PortInfo*) { EXPECT_EQ(p->Common().AutoContinueTime, 300u); }},
      {"Auto Continue Time upper bound kept",
       {Text(true, u"Auto Continue Time", u"86400")},
       [](PortInfo* p, PortInfo*) { EXPECT_EQ(p->Common().AutoContinueTime, 86400u); }},
      {"Auto Continue Time 0",
       {Text(true, u"Auto Continue Time", u"0")},
       [](PortInfo* p, PortInfo*) { EXPECT_EQ(p->Common().AutoContinueTime, 300u); }},
      {"MsgButton 0 and Msgkind 1",
       {Num(false, u"MsgButton", 0), Num(false, u"Msgkind", 1)},
       [](PortInfo* p, PortInfo*) {
         EXPECT_EQ(p->Port().MsgButton, 1u);
         // A Msgkind without the 0x80 bit is not kept as it stands: 1 becomes 0x83, while 0 in the
         // next case becomes 0x80.
         EXPECT_EQ(p->Port().Msgkind, 0x83u);
       }},
      {"MsgButton 11 and Msgkind 0",
       {Num(false, u"MsgButton", 11), Num(false, u"Msgkind", 0)},
       [](PortInfo* p, PortInfo*) {
         EXPECT_EQ(p->Port().MsgButton, 1u);
         EXPECT_EQ(p->Port().Msgkind, 0x80u);
       }},
      {"MsgButton 10 and Msgkind 0x8C",
       {Num(false, u"MsgButton", 10), Num(false, u"Msgkind", 0x8C)},
       [](PortInfo* p, PortInfo*) {
         // 10 is the highest MsgButton accepted; the 11 of the case before fell back to 1.
         EXPECT_EQ(p->Port().MsgButton, 10u);
         // 0x8C has the 0x80 bit already, so it is stored unchanged.
         EXPECT_EQ(p->Port().Msgkind, 0x8Cu);
       }},
      {"Msgkind 0x0104: only the low byte's 0x80 counts",
       {Num(false, u"Msgkind", 0x0104)},
       [](PortInfo* p, PortInfo*) { EXPECT_EQ(p->Port().Msgkind, 0x80u); }},
      {"banner limits",
       {Text(false, u"BannerChSize", u"11"), Num(false, u"BannerPrint", 7), Text(false, u"BannerCPI", u"0"),
        Num(false, u"BannerFont", 3), Num(false, u"SoftNupCount", 17), Num(false, u"HardNupCount", 16),
        Num(false, u"PaperOutRecovery", 2), Num(false, u"NoResendCtrlData", 3)},
       [](PortInfo* p, PortInfo*) {
         // A value out of range takes a fixed fallback, not the nearest limit: SoftNupCount 17
         // below becomes 1, although its neighbour HardNupCount accepts 16.
         EXPECT_EQ(p->Port().BannerChSize, 12u);
         EXPECT_EQ(p->Port().BannerPrint, 3u);
         EXPECT_EQ(p->Port().BannerCPI, 12u);
         EXPECT_EQ(p->Port().BannerFont, 1u);
         EXPECT_EQ(p->Port().SoftNupCount, 1u);
         EXPECT_EQ(p->Port().HardNupCount, 16u);
         EXPECT_EQ(p->Port().PaperOutRecovery, 0u);
         EXPECT_EQ(p->Port().NoResendCtrlData, 0u);
       }},
      {"BannerChSize 24 kept",
       {Text(false, u"BannerChSize", u"24")},
       [](PortInfo* p, PortInfo*) { EXPECT_EQ(p->Port().BannerChSize, 24u); }},
      {"number-text: blanks, sign and trailing characters",
       {Text(false, u"TrcSize", u"  42abc"), Text(false, u"MsgLogSize", u"-1"), Text(false, u"JobLogSize", u"x9")},
       [](PortInfo* p, PortInfo*) {
         // Leading blanks are skipped and reading stops at the first character that is not a
         // digit, so "  42abc" gives 42.
         EXPECT_EQ(p->Port().TrcSize, 42u);
         // The sign is honoured and the result wraps into 32 bits: -1 becomes 0xFFFFFFFF.
         EXPECT_EQ(p->Port().MsgLogSize, 0xFFFFFFFFu);
         // Text without a leading number counts as 0. The default of 512 applies to a missing
         // value, not to this one.
         EXPECT_EQ(p->Port().JobLogSize, 0u);
       }},
      {"number-text stored as DWORD reads as its number",
       {Num(false, u"ExAutoRetry3020Interval", 45), Num(false, u"JobLogSize", 512),
        Num(false, u"TrcSize", 0x00350034),  // bytes 34 00 35 00, which as text would spell "45"
        Num(true, u"Port Number", 9200)},
       [](PortInfo* p, PortInfo*) {
         EXPECT_EQ(p->Port().ExAutoRetry3020Interval, 45u);
         EXPECT_EQ(p->Port().JobLogSize, 512u);
         // The number must come back whole; a reader that took the stored bytes for characters
         // would return 45.
         EXPECT_EQ(p->Port().TrcSize, 0x00350034u);
         EXPECT_EQ(p->Common().PortNumber, 9200u);
       }},
      {"number-text stored as DWORD is held to its range as text is",
       {Num(false, u"ExAutoRetry3000Interval", 0), Num(false, u"BannerChSize", 11), Num(true, u"ResetTime", 59)},
       [](PortInfo* p, PortInfo*) {
         // The range is checked after the conversion, so DWORDs 0, 11 and 59 end up where the
         // texts "0", "11" and "59" do.
         EXPECT_EQ(p->Port().ExAutoRetry3000Interval, 300u);
         EXPECT_EQ(p->Port().BannerChSize, 12u);
         EXPECT_EQ(p->Common().ResetTime, 300u);
       }},
      {"word and dword stored as text read as the number it spells",
       {Text(false, u"TrcOn", u"1"), Text(false, u"LogicalPrint", u"65539"), Text(false, u"PrivateFunc", u"131328"),
        Text(false, u"MsgButton", u"11")},
       [](PortInfo* p, PortInfo*) {
         EXPECT_EQ(p->Port().TrcOn, 1u);
         // 65539 is 0x10003, and its low 16 bits are 3.
         EXPECT_EQ(p->Port().LogicalPrint, 3u) << "a word is the low half";
         // 131328 is 0x20100; a dword field keeps the upper half that a word field drops.
         EXPECT_EQ(p->Port().PrivateFunc, 0x00020100u);
         EXPECT_EQ(p->Port().MsgButton, 1u) << "and held to its range as a DWORD is";
       }},
      {"word takes the low half of a DWORD, dword all of it",
       {Num(false, u"LogicalPrint", 0x00020003), Num(false, u"PrivateFunc", 0x00020100)},
       [](PortInfo* p, PortInfo*) {
         EXPECT_EQ(p->Port().LogicalPrint, 3u);
         EXPECT_EQ(p->Port().PrivateFunc, 0x00020100u);
       }},
      {"ChgPrtName slots",
       {Text(false, u"ChgPrtName3", u"10.0.0.3"), Text(false, u"ChgPrtName03", u"x"), Text(false, u"ChgPrtName9", u"y"),
        Text(false, u"ChgPrtName1x", u"z")},
       [](PortInfo* p, PortInfo*) {
         // The names count from 1 and the array from 0, so ChgPrtName3 fills index 2.
         EXPECT_EQ(T(p->Port().ChgPrtName[2], 256), u"10.0.0.3");
         // Only the exact names fill a slot. Were the suffix read as a number, "03" would put "x"
         // over index 2 and "1x" would put "z" into index 0.
         for (int i : {0, 1, 3, 4, 5, 6, 7}) EXPECT_EQ(T(p->Port().ChgPrtName[i], 256), u"") << i;
       }},
      {"IP Address of 300 characters is refused",
       {Text(false, u"IP Address", std::u16string(300, u'9'))},
       [](PortInfo* p, PortInfo*) {
         // The text is longer than the field's 256 characters and is dropped whole; a shortened
         // address would name another host.
         EXPECT_EQ(T(p->Port().IPAddress, 256), u"");
         bool found = false;
         // Other events may carry code 1000 too, so the one wanted is found by its 32 bytes of
         // data, which begin with the value's name. The size is tested first, so taking 10
         // characters stays within the data.
         for (const auto& e : EventsWithCode(1000))
           if (e.data.size() == 32 && std::string(e.data.begin(), e.data.begin() + 10) == "IP Address") {
             found = true;
             EXPECT_EQ(e.strings[0], u"0");
           }
         EXPECT_TRUE(found);
       }},
      {"SpoolDir of 440 bytes taken, LogDir over 494 bytes refused",
       {Text(true, u"SpoolDir", u"C:\\" + std::u16string(216, u's')), Text(true, u"LogDir", std::u16string(248, u'l'))},
       [](PortInfo* p, PortInfo*) {
         // 3 + 216 characters are 219, and with the terminator 220 characters or 440 bytes.
         EXPECT_EQ(T(p->Common().SpoolDir, 256).size(), 219u);
         // 248 characters and the terminator are 498 bytes, over the limit of 494, so the field
         // stays empty.
         EXPECT_EQ(T(p->Common().LogDir, 256), u"");
       }},
      {"Common values the port key replaces",
       {Num(true, u"PpnPrintingHold", 2), Num(true, u"MsgContents", 2), Num(false, u"MsgContents", 5),
        Num(true, u"ExAutoRetryPurge", 1), Text(true, u"ExAutoRetryMsgDispInterval", u"30"),
        Num(true, u"RecFileAttribute", 1), Num(false, u"RecFileAttribute", 7)},
       [](PortInfo* p, PortInfo* q) {
         // The port key has no such value, so Common's 2 takes the place of the port default 1.
         EXPECT_EQ(p->Port().PpnPrintingHold, 2u);
         EXPECT_EQ(p->Port().MsgContents, 5u);
         // Unlike ResetTime, the port's 5 goes into the port settings alone and leaves the Common
         // copy at 2.
         EXPECT_EQ(p->Common().MsgContents, 2u);
         EXPECT_EQ(q->Port().MsgContents, 2u);
         EXPECT_EQ(p->Port().ExAutoRetryPurge, 1u);
         EXPECT_EQ(p->Port().ExAutoRetryMsgDispInterval, 30u);
         EXPECT_EQ(p->Common().ExAutoRetryMsgDispInterval, 30u);
         // The port key's 7 is out of range and gives the default 2. It does not fall back to
         // Common's valid 1, which GR02 shows below.
         EXPECT_EQ(p->Port().RecFileAttribute, 2u);
         EXPECT_EQ(q->Port().RecFileAttribute, 1u);
       }},
      {"PrtRelsDelayTime fills both fields; ContSendJobMax below 1",
       {Text(false, u"PrtRelsDelayTime", u"30"), Text(false, u"ContSendJobMax", u"0")},
       [](PortInfo* p, PortInfo*) {
         // One registry value feeds two fields, and both must hold it after the start.
         EXPECT_EQ(p->Port().PrtRelsDelayTime, 30u);
         EXPECT_EQ(p->Port().PrtRelsDelayTimeConf, 30u);
         EXPECT_EQ(p->Port().ContSendJobMax, 10u);
       }},
  };
  return cases;
}

// The parameter is an index into Cases(), so a test's name carries just a number; the trace
// message in the body adds the case's description.
class PortSettings : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PortSettings, ReadAtMonitorStart) {
  const Case& c = Cases()[GetParam()];
  SCOPED_TRACE(c.what);
  InstallProduct();
  // The keys are made even for a case without values, so that both ports exist when the monitor
  // starts.
  CreateKey(CommonKey());
  CreateKey(PortKey(u"GR01"));
  CreateKey(PortKey(u"GR02"));
  // The values must be in place before Start, since the settings are read there.
  for (const Val& v : c.values) Apply(v);
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  PortInfo* gr01 = monitor.Port(u"GR01");
  PortInfo* gr02 = monitor.Port(u"GR02");
  // The checks dereference both pointers without a test of their own, so the test has to stop here
  // on a null one.
  ASSERT_NE(gr01, nullptr);
  ASSERT_NE(gr02, nullptr);
  c.check(gr01, gr02);
}

// The end of the range is exclusive: indices 0 to 23 run.
INSTANTIATE_TEST_SUITE_P(Fixtures, PortSettings, ::testing::Range<std::size_t>(0, 24));

// Fails when a case is added or removed without the range above being adjusted; a 25th case would
// otherwise be left out silently.
TEST(PortSettingsFixtures, EveryFixtureRuns) { EXPECT_EQ(Cases().size(), 24u); }

TEST(PortSettingsProductKey, MsgPrtNameEmphasisForcesMsgContents) {
  InstallProduct();
  SetValue(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004\\KTRMON", u"MsgPrtNameEmphasis", 1);
  // The default is 2, so reading 1 back shows that this key is read into the Common settings.
  SetValue(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004\\KTRMON", u"RespMsgSkip", 1);
  SetValue(PortKey(u"GR01"), u"MsgContents", 3);
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  PortInfo* p = monitor.Port(u"GR01");
  EXPECT_EQ(p->Common().RespMsgSkip, 1u);
  EXPECT_EQ(p->Common().MsgPrtNameEmphasis, 1u);
  // The port key asks for 3, yet the emphasis setting forces 1, in the port's settings and in the
  // Common ones alike.
  EXPECT_EQ(p->Port().MsgContents, 1u);
  EXPECT_EQ(p->Common().MsgContents, 1u);
}

}  // namespace
