// A server as the notification API shows it to the client's windows: one
// notice to push, 45 messages to list page by page, their details and two
// printer servers that hold them; it records the answers and what it was asked.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kpmsg/pmsg_api.h"
#include "Mon-srv/Zt4kpmsg/pmsg_settings.h"
#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"

namespace zt4kpmsg::testutil {

inline constexpr std::u16string_view kText = u"用紙がありません。用紙を補給してください。\nプリンタ名：GR1\n";

// The client's threads and the test may call in at the same time, so lock guards the pushed flag,
// the answers and the records of blocks and requests. Blocks handed out are allocated here and
// must come back through FreeInfo, but their strings stay owned by this object.
class FakeServer : public NoticeApi {
 public:
  FakeServer() {
    for (int i = 0; i < 45; ++i) {
      names[i] = Utf16("GR" + std::to_string(i + 1));
      texts[i] = u"用紙切れ " + Utf16(std::to_string(i + 1));
      // Entries point into names and texts, so those strings must not change once the constructor
      // has run.
      KLORPNTC_LIST_ENTRY& e = entries[i];
      e.MsgNumber = static_cast<uint16_t>(3000 + i);
      // Only the last byte differs, running from 0 to 44, which gives each message its own id.
      const uint8_t time[6] = {25, 6, 1, 10, 20, static_cast<uint8_t>(i)};
      std::memcpy(e.MessageId + 8, time, 6);
      // Every third entry, starting with the first, carries reply code 1: 15 of the 45.
      e.ReplyCode = i % 3 == 0 ? 1 : 0;
      e.Name = reinterpret_cast<const uint16_t*>(names[i].c_str());
      e.Text = reinterpret_cast<const uint16_t*>(texts[i].c_str());
    }
  }
  // The handle is this object itself; the other calls ignore the handle they receive.
  int Open(KLORPNTC_HANDLE* h, const OpenArgs&, uint32_t* d) override {
    *h = this;
    *d = 0;
    return 0;
  }
  int Close(KLORPNTC_HANDLE, uint32_t, uint32_t*) override { return 0; }
  int Recv(KLORPNTC_HANDLE, uint32_t, uint32_t* words, KLORPNTC_NOTICE* n, uint32_t* d) override {
    std::lock_guard guard(lock);
    *d = 0;
    // The notice is delivered once. Later calls return 0 at once, without an event and without
    // waiting.
    if (pushed) return 0;
    pushed = true;
    n->MsgNumber = 3000;
    n->ClassByte = 2;
    n->ButtonCount = 4;
    const BYTE buttons[4] = {1, 2, 4, 3};
    std::memcpy(n->Buttons, buttons, 4);
    n->DefaultButton = 1;
    n->ChoiceButtonCount = 4;
    const BYTE choice[4] = {1, 3, 4, 6};
    std::memcpy(n->ChoiceButtons, choice, 4);
    n->PageWords[0] = 20;
    n->PageWords[1] = 10;
    n->Product = product;
    // The notice points at the member text and not at a copy, so a test that wants other wording
    // must set it before the first Recv and leave it alone afterwards.
    n->Text = reinterpret_cast<const uint16_t*>(text.c_str());
    n->Printer = reinterpret_cast<const uint16_t*>(u"GR1");
    n->Document = reinterpret_cast<const uint16_t*>(u"月次報告書");
    n->Owner = reinterpret_cast<const uint16_t*>(u"alice");
    words[0] = 3;
    words[1] = 1;
    return KLORPNTC_EVENT_NEW;
  }
  int Send(KLORPNTC_HANDLE, uint32_t type, const KLORPNTC_ANSWER* a, const KLORPNTC_NOTICE*, uint32_t* d) override {
    std::lock_guard guard(lock);
    *d = 0;
    // Only answers are kept, as copies; other send types succeed without a trace.
    if (type == KLORPNTC_SEND_ANSWER) answers.push_back(*a);
    return 0;
  }
  int GetList(KLORPNTC_HANDLE, const KLORPNTC_REQUEST* r, KLORPNTC_LIST** block, uint32_t* d) override {
    *d = 0;
    // In the request, Kind holds the page size and First the number of the first message wanted.
    ++lists;
    *block = Page(r->First, r->Kind);
    return 0;
  }
  int ReplyNotices(KLORPNTC_HANDLE, const KLORPNTC_REQUEST* r, KLORPNTC_LIST** block, uint32_t* d) override {
    *d = 0;
    // The reply is counted and answered with a page, but the entries keep their reply codes.
    ++replies;
    *block = Page(r->First, r->Kind);
    return 0;
  }
  int GetDetail(KLORPNTC_HANDLE, const KLORPNTC_DETAIL_REQUEST* r, KLORPNTC_DETAIL** block, uint32_t* d) override {
    *d = 0;
    // Word counts from 1, so 45 means entries[44]. A refusal returns -8, leaves the block pointer
    // unset and is not recorded in detailAsked.
    if (refuseDetail || r->Word < 1 || r->Word > 45) return -8;
    const KLORPNTC_LIST_ENTRY& e = entries[r->Word - 1];
    auto* detail = new KLORPNTC_DETAIL{};
    std::memcpy(detail->MessageId, e.MessageId, 16);
    detail->MsgNumber = e.MsgNumber;
    detail->ReplyCode = e.ReplyCode;
    detail->ClassByte = 2;
    detail->Text = e.Text;
    detail->Requester = reinterpret_cast<const uint16_t*>(u"PS1");
    std::lock_guard guard(lock);
    details.insert(detail);
    detailAsked.push_back(r->Word);
    *block = detail;
    return 0;
  }
  int GetReqList(KLORPNTC_HANDLE, KLORPNTC_REQUEST_LIST** block, uint32_t* d) override {
    *d = 0;
    auto* list = new KLORPNTC_REQUEST_LIST{};
    list->Count = 2;
    list->Entries = requesters;
    std::lock_guard guard(lock);
    requestLists.insert(list);
    *block = list;
    return 0;
  }
  // The pointer arrives without a type, so the two sets tell which struct to delete; a block in
  // neither set is taken for a list page. Erasing it first also keeps the sets down to the blocks
  // still in use.
  int FreeInfo(void* block, uint32_t*) override {
    std::lock_guard guard(lock);
    if (details.erase(block)) {
      delete static_cast<KLORPNTC_DETAIL*>(block);
    } else if (requestLists.erase(block)) {
      delete static_cast<KLORPNTC_REQUEST_LIST*>(block);
    } else {
      delete static_cast<KLORPNTC_LIST*>(block);
    }
    return 0;
  }
  KLORPNTC_LIST* Page(uint32_t first, uint32_t size) {
    // total is read once so that Kind and Count agree even if a test changes it meanwhile.
    const uint32_t all = total;
    auto* list = new KLORPNTC_LIST{};
    // In the returned page Kind carries the total number of messages, not the page size.
    list->Kind = all;
    list->First = first;
    // first counts from 1 and must not be 0. With first 41, size 20 and total 45 the page holds
    // min(20, 45 - 40) = 5 entries, starting at entries[40]; first 46 gives an empty page.
    list->Count = first > all ? 0 : std::min<uint32_t>(size, all - (first - 1));
    list->Entries = entries + (first - 1);
    return list;
  }
  // Returns a copy made under the lock, so a test can look at it while the client is still asking.
  std::vector<DWORD> DetailAsked() {
    std::lock_guard guard(lock);
    return detailAsked;
  }

  // These are atomic because they are used without the lock.
  std::atomic<int> lists{0}, replies{0};
  std::atomic<bool> refuseDetail{false};
  std::atomic<uint32_t> total{45};
  std::set<void*> details, requestLists;
  std::vector<DWORD> detailAsked;
  const KLORPNTC_REQUEST_ENTRY requesters[2] = {{1, 8, reinterpret_cast<const uint16_t*>(u"PS1")},
                                                {2, 8, reinterpret_cast<const uint16_t*>(u"PS2")}};
  std::mutex lock;
  bool pushed = false;
  std::vector<KLORPNTC_ANSWER> answers;
  std::u16string text{kText};
  // The closing 0 is needed, since the notice passes only a pointer and no length.
  const uint16_t product[15] = {'Q', 'u', 'i', 'l', 'l', 's', 't', 'r', 'e', 'a', 'm', '/', 'N', 'X', 0};
  std::u16string names[45], texts[45];
  KLORPNTC_LIST_ENTRY entries[45] = {};
};

}  // namespace zt4kpmsg::testutil
