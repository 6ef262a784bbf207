/*
 * Carries the retry settings between the port record and one page's controls. Create fills the
 * choice lists, Load turns record words into list positions, ticks and enabled states, Changed
 * keeps dependent controls in step with the user's choices, and Check writes everything back and
 * refuses numbers out of range. A list position stands for follow, notify or silent; in class 1
 * its meaning shifts with ExAutoRetryPurge, so that list goes through Class1Action and
 * Class1Position. The local kind skips class 2 throughout, which leaves those record words as they
 * were unless defaults are loaded.
 */
#include "MonEnv/ktrmonui/pages/retry_page.h"

#include "MonEnv/ktrmonui/pages/page_defaults.h"
#include "MonEnv/ktrmonui/pages/page_util.h"

namespace ktrmonui::pages {

using namespace Retry;

namespace {
constexpr DWORD kAuto = 1, kFollowReply = 2;
// Values of the MsgDisp words: the third is the notify choice with its "undelivered" box ticked.
constexpr DWORD kWithMessage = 1, kWithoutMessage = 2, kWithMessageAlways = 3;
// Class 3 reads its action word by bits. kAuto equals kRetryBit, so automatic retry with the
// non-resumable tick is stored as 0x11, while kFollowReply (2) has the retry bit clear and reads
// as follow.
constexpr DWORD kRetryBit = 0x1, kNonResumableBit = 0x10;
constexpr DWORD kDefaultInterval = 300, kDefaultTimes = 0;
}  // namespace

// Changes the record only, so Load calls it before it reads any word. ExAutoRetryPurge is left
// alone because it decides what the class 1 list holds. Class 2 words are set for the local kind
// too.
void SetRetryDefaults(PortUiRecord& rec) {
  rec.SetWord(Ofs::ExAutoRetry, kAuto);
  rec.SetWord(Ofs::ExAutoRetryMsgDisp, kWithMessage);
  rec.SetWord(Ofs::ExAutoRetryHIDE3010, 1);
  rec.SetWord(Ofs::ExAutoRetryTimeOut, 0);
  rec.SetWord(Ofs::ExAutoRetry3000, kFollowReply);
  rec.SetWord(Ofs::ExAutoRetry3000MsgDisp, kWithMessage);
  rec.SetWord(Ofs::ExAutoRetry3000Interval, kDefaultInterval);
  rec.SetWord(Ofs::ExAutoRetry3000Times, kDefaultTimes);
  rec.SetWord(Ofs::ExAutoRetry3020, kFollowReply);
  rec.SetWord(Ofs::ExAutoRetry3020MsgDisp, kWithMessage);
  rec.SetWord(Ofs::ExAutoRetry3020Interval, kDefaultInterval);
  rec.SetWord(Ofs::ExAutoRetry3020Times, kDefaultTimes);
}

DWORD RetryPage::Purge() { return Rec().Word(Ofs::ExAutoRetryPurge); }

// With Purge 1 the positions 0, 1, 2 mean follow, notify, silent; with Purge 2 the list starts at
// notify, so position 1 is silent. No selection (-1) counts as notify.
RetryPage::Action RetryPage::Class1Action(int position) {
  if (Purge() == 1) return position == 0 ? Action::Follow : position == 2 ? Action::Silent : Action::Notify;
  if (Purge() == 2 && position == 1) return Action::Silent;
  return Action::Notify;
}

// Notify and silent move down one place when follow heads the list: silent is 2 with Purge 1 and 1
// otherwise.
int RetryPage::Class1Position(Action a) {
  const int shift = Purge() == 1 ? 1 : 0;
  switch (a) {
    case Action::Follow: return Purge() == 1 ? 0 : -1;
    case Action::Notify: return shift;
    case Action::Silent: return 1 + shift;
  }
  return -1;
}

bool RetryPage::Create() {
  Controls& c = Ctl();
  // Four digits are enough for 1440 and three for 600 and 999. The lengths only limit typing;
  // Check still tests the ranges.
  c[kWatch].maxLength = 4;
  for (int id : {kInterval2, kTimes2, kInterval3, kTimes3}) c[id].maxLength = 3;
  // The lists are sorted: their texts sort in this order.
  c[kClass1].items.clear();
  // Class1Action and Class1Position rely on this order and on follow being present only with Purge
  // 1, so a change here must be made there too.
  if (Purge() == 1) c[kClass1].items.push_back(U16(RetryText::kFollow));
  c[kClass1].items.push_back(U16(RetryText::kNotify));
  c[kClass1].items.push_back(U16(RetryText::kSilent));
  for (int list : {kClass2, kClass3}) {
    if (list == kClass2 && Rec().IsLocal()) continue;
    c[list].items = {U16(RetryText::kFollow), U16(RetryText::kNotify), U16(RetryText::kSilent)};
  }
  // Runs after the lists are filled, so that a selection made from here on finds its entries.
  return PageRules::Create();
}

void RetryPage::EnableClass2(bool interval, bool times) {
  Controls& c = Ctl();
  for (int id : {kInterval2, kInterval2UpDown}) c[id].enabled = interval;
  for (int id : {kTimes2, kTimes2UpDown}) c[id].enabled = times;
}

// Interval and times are switched apart because the local kind can have the interval open while
// the times stay closed.
void RetryPage::EnableClass3(bool interval, bool times) {
  Controls& c = Ctl();
  for (int id : {kInterval3, kInterval3UpDown}) c[id].enabled = interval;
  for (int id : {kTimes3, kTimes3UpDown}) c[id].enabled = times;
}

bool RetryPage::Load(LoadMode mode) {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  const bool local = rec.IsLocal();
  if (mode == LoadMode::Defaults) SetRetryDefaults(rec);

  // Class 1.
  c[kNoInUseMsg].checked = c[kRetry1Undelivered].checked = false;
  auto enableWatch = [&](bool on) { c[kWatch].enabled = c[kWatchUpDown].enabled = on; };
  // With Purge 2 the action word is not consulted, as that list has no follow entry; the message
  // word alone decides between notify and silent.
  if (Purge() != 2 && rec.Word(Ofs::ExAutoRetry) != kAuto) {
    c[kClass1].index = Class1Position(Action::Follow);
    c[kNoInUseMsg].enabled = c[kRetry1Undelivered].enabled = false;
    enableWatch(false);
  } else if (rec.Word(Ofs::ExAutoRetryMsgDisp) == kWithoutMessage) {
    c[kClass1].index = Class1Position(Action::Silent);
    // Both boxes refine the notice, so they are closed when none is shown. The watch time still
    // applies to a silent retry and stays open.
    c[kNoInUseMsg].enabled = c[kRetry1Undelivered].enabled = false;
    enableWatch(true);
  } else {
    c[kClass1].index = Class1Position(Action::Notify);
    c[kNoInUseMsg].enabled = c[kRetry1Undelivered].enabled = true;
    c[kRetry1Undelivered].checked = rec.Word(Ofs::ExAutoRetryMsgDisp) == kWithMessageAlways;
    c[kNoInUseMsg].checked = rec.Word(Ofs::ExAutoRetryHIDE3010) == 2;
    enableWatch(true);
  }
  // Filled in even when the edit is disabled, because Check reads it in every case.
  c[kWatch].text = Decimal(rec.Word(Ofs::ExAutoRetryTimeOut));

  // Class 2.
  if (!local) {
    // Starts from the state for follow; only an automatic retry opens the controls again.
    c[kRetry2Undelivered].checked = false;
    c[kRetry2Undelivered].enabled = false;
    EnableClass2(false, false);
    if (rec.Word(Ofs::ExAutoRetry3000) == kAuto) {
      EnableClass2(true, true);
      const DWORD disp = rec.Word(Ofs::ExAutoRetry3000MsgDisp);
      if (disp == kWithMessage || disp == kWithMessageAlways) {
        c[kClass2].index = 1;
        c[kRetry2Undelivered].enabled = true;
        c[kRetry2Undelivered].checked = disp == kWithMessageAlways;
      } else {
        // Any display word other than 1 or 3 shows as silent.
        c[kClass2].index = 2;
      }
    } else {
      c[kClass2].index = 0;
    }
    c[kInterval2].text = Decimal(rec.Word(Ofs::ExAutoRetry3000Interval));
    c[kTimes2].text = Decimal(rec.Word(Ofs::ExAutoRetry3000Times));
  }

  // Class 3.
  c[kRetry3Undelivered].checked = c[kNonResumable].checked = false;
  c[kRetry3Undelivered].enabled = c[kNonResumable].enabled = false;
  EnableClass3(false, false);
  const DWORD retry3 = rec.Word(Ofs::ExAutoRetry3020);
  if (retry3 & kRetryBit) {
    // The full kind has the times open whenever class 3 retries. The local kind needs the
    // non-resumable bit as well: 0x01 opens only the interval, 0x11 opens both.
    EnableClass3(true, !(local && !(retry3 & kNonResumableBit)));
    c[kNonResumable].enabled = true;
    c[kNonResumable].checked = retry3 & kNonResumableBit;
    const DWORD disp = rec.Word(Ofs::ExAutoRetry3020MsgDisp);
    if (disp == kWithMessage || disp == kWithMessageAlways) {
      c[kClass3].index = 1;
      c[kRetry3Undelivered].enabled = true;
      c[kRetry3Undelivered].checked = disp == kWithMessageAlways;
    } else {
      c[kClass3].index = 2;
    }
  } else {
    c[kClass3].index = 0;
  }
  c[kInterval3].text = Decimal(rec.Word(Ofs::ExAutoRetry3020Interval));
  c[kTimes3].text = Decimal(rec.Word(Ofs::ExAutoRetry3020Times));
  return true;
}

// A class set to follow the reply message: its edits get back valid values
// and the record the defaults.
void RetryPage::ResetFollowEdits(int interval, int times, std::size_t intervalOfs, std::size_t timesOfs) {
  Controls& c = Ctl();
  // Check tests these edits even while they are disabled, so a bad text left here would refuse the
  // page over a field the user cannot enter. "abc" becomes 300, but a valid "60" stays, and Check
  // later stores that 60 over the default set below.
  if (!ReadNumberIn(c.Text(interval), 1, 600)) c[interval].text = Decimal(kDefaultInterval);
  if (!ReadNumberIn(c.Text(times), 0, 999)) c[times].text = Decimal(kDefaultTimes);
  Rec().SetWord(intervalOfs, kDefaultInterval);
  Rec().SetWord(timesOfs, kDefaultTimes);
}

// Command forwards here as well, so button clicks and list changes share this switch. Controls
// without a case need no follow-up.
void RetryPage::Changed(int control) {
  Controls& c = Ctl();
  const bool local = Rec().IsLocal();
  switch (control) {
    case kClass1: {
      const Action a = Class1Action(c[kClass1].index);
      if (a == Action::Notify) {
        c[kNoInUseMsg].enabled = c[kRetry1Undelivered].enabled = true;
      } else {
        // The ticks are cleared as well as disabled, so a return to notify starts with both off.
        c[kNoInUseMsg].checked = c[kRetry1Undelivered].checked = false;
        c[kNoInUseMsg].enabled = c[kRetry1Undelivered].enabled = false;
      }
      c[kWatch].enabled = c[kWatchUpDown].enabled = a != Action::Follow;
      break;
    }
    case kClass2: {
      if (local) break;
      const int position = c[kClass2].index;
      if (position == 1) {
        c[kRetry2Undelivered].enabled = true;
        EnableClass2(true, true);
      } else if (position == 2) {
        c[kRetry2Undelivered].checked = false;
        c[kRetry2Undelivered].enabled = false;
        EnableClass2(true, true);
      } else {
        c[kRetry2Undelivered].checked = false;
        c[kRetry2Undelivered].enabled = false;
        ResetFollowEdits(kInterval2, kTimes2, Ofs::ExAutoRetry3000Interval, Ofs::ExAutoRetry3000Times);
        EnableClass2(false, false);
      }
      break;
    }
    case kClass3: {
      const int position = c[kClass3].index;
      if (position == 1 || position == 2) {
        c[kRetry3Undelivered].enabled = position == 1;
        if (position == 2) c[kRetry3Undelivered].checked = false;
        c[kNonResumable].enabled = true;
        // The same rule as in Load: for the local kind the times follow the non-resumable tick.
        EnableClass3(true, !local || c.Checked(kNonResumable));
      } else {
        c[kRetry3Undelivered].checked = c[kNonResumable].checked = false;
        c[kRetry3Undelivered].enabled = c[kNonResumable].enabled = false;
        ResetFollowEdits(kInterval3, kTimes3, Ofs::ExAutoRetry3020Interval, Ofs::ExAutoRetry3020Times);
        EnableClass3(false, false);
      }
      break;
    }
    case kNonResumable:
      // In the full kind the times do not depend on this tick.
      if (!local) break;
      if (!c.Checked(kNonResumable)) {
        // The times edit is about to close but Check will still read it, so only an invalid text
        // is replaced; a valid number is kept.
        if (!ReadNumberIn(c.Text(kTimes3), 0, 999)) {
          c[kTimes3].text = Decimal(kDefaultTimes);
          Rec().SetWord(Ofs::ExAutoRetry3020Times, kDefaultTimes);
        }
        c[kTimes3].enabled = c[kTimes3UpDown].enabled = false;
      } else {
        c[kTimes3].enabled = c[kTimes3UpDown].enabled = true;
      }
      break;
    default:
      break;
  }
}

// Gives the control to focus on a refusal and no value on success. The record is written along the
// way: after a refusal the choices and the numbers before the bad one are already stored.
std::optional<int> RetryPage::Check(CheckMode) {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  const bool local = rec.IsLocal();
  // Set first for every choice; only follow replaces it below.
  rec.SetWord(Ofs::ExAutoRetry, kAuto);
  // A form without the class 1 list gives -1, which is taken as notify.
  switch (Class1Action(c.Find(kClass1) ? c.Find(kClass1)->index : -1)) {
    case Action::Silent:
      rec.SetWord(Ofs::ExAutoRetryMsgDisp, kWithoutMessage);
      rec.SetWord(Ofs::ExAutoRetryHIDE3010, 1);
      break;
    case Action::Follow:
      rec.SetWord(Ofs::ExAutoRetry, kFollowReply);
      rec.SetWord(Ofs::ExAutoRetryMsgDisp, kWithMessage);
      break;
    case Action::Notify:
      rec.SetWord(Ofs::ExAutoRetryMsgDisp, c.Checked(kRetry1Undelivered) ? kWithMessageAlways : kWithMessage);
      rec.SetWord(Ofs::ExAutoRetryHIDE3010, c.Checked(kNoInUseMsg) ? 2 : 1);
      break;
  }
  // Positions 1 and 2 are automatic retry with and without the message; anything else, no
  // selection included, is follow. `extra` is joined only to an automatic retry, so follow drops
  // the non-resumable bit.
  auto store = [&](int position, bool undelivered, std::size_t actionOfs, std::size_t dispOfs, DWORD extra) {
    if (position == 1) {
      rec.SetWord(actionOfs, kAuto | extra);
      rec.SetWord(dispOfs, undelivered ? kWithMessageAlways : kWithMessage);
    } else if (position == 2) {
      rec.SetWord(actionOfs, kAuto | extra);
      rec.SetWord(dispOfs, kWithoutMessage);
    } else {
      rec.SetWord(actionOfs, kFollowReply);
      rec.SetWord(dispOfs, kWithMessage);
    }
  };
  if (!local)
    store(c[kClass2].index, c.Checked(kRetry2Undelivered), Ofs::ExAutoRetry3000, Ofs::ExAutoRetry3000MsgDisp, 0);
  store(c[kClass3].index, c.Checked(kRetry3Undelivered), Ofs::ExAutoRetry3020, Ofs::ExAutoRetry3020MsgDisp,
        c.Checked(kNonResumable) ? kNonResumableBit : 0);

  const auto watch = ReadNumberIn(c.Text(kWatch), 0, 1440);
  if (!watch) return RefuseField(Box(), RetryText::kWatch, kWatch);
  rec.SetWord(Ofs::ExAutoRetryTimeOut, *watch);
  // Reads, tests and stores one number. Interval and times share one message, so the returned
  // control is what shows which of them was wrong.
  auto interval = [&](int id, std::size_t ofs, std::int64_t low, std::int64_t high) -> std::optional<int> {
    const auto v = ReadNumberIn(c.Text(id), low, high);
    if (!v) return RefuseField(Box(), RetryText::kIntervalTimes, id);
    rec.SetWord(ofs, *v);
    return std::nullopt;
  };
  if (!local) {
    if (auto r = interval(kInterval2, Ofs::ExAutoRetry3000Interval, 1, 600)) return r;
    if (auto r = interval(kTimes2, Ofs::ExAutoRetry3000Times, 0, 999)) return r;
  }
  if (auto r = interval(kInterval3, Ofs::ExAutoRetry3020Interval, 1, 600)) return r;
  if (auto r = interval(kTimes3, Ofs::ExAutoRetry3020Times, 0, 999)) return r;
  return std::nullopt;
}

std::unique_ptr<PageRules> MakeRetryPage(PageEnv env) { return std::make_unique<RetryPage>(env); }

}  // namespace ktrmonui::pages
