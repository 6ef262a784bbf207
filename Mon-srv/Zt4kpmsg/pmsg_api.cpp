/*
 * Passes the client's API calls on to the C exports of the library, one export per call. The
 * object behind the interface has no state, so handles, blocks and error details stay with the
 * caller and results come back unchanged. The one conversion is on opening a session, where UTF-16
 * strings become raw pointers.
 */
#include "Mon-srv/Zt4kpmsg/pmsg_api.h"

namespace zt4kpmsg {
namespace {

// The pointer is valid while the string lives unchanged; an empty string gives a pointer to its
// terminator, not null.
const uint16_t* W(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }
// An empty optional field goes to the library as null; the host is passed through W and so is
// never null.
const uint16_t* WOrNull(const std::u16string& s) { return s.empty() ? nullptr : W(s); }

class LibraryApi final : public NoticeApi {
 public:
  int Open(KLORPNTC_HANDLE* handle, const OpenArgs& a, uint32_t* detail) override {
    return KlorPntcOpenW(handle, a.type, 0, W(a.host), WOrNull(a.serverAddress), WOrNull(a.user),
                         a.hasIdentity ? a.identity : nullptr, WOrNull(a.clientAddress), a.port, a.logMode,
                         WOrNull(a.logFile), a.logSize, detail);
  }
  int Close(KLORPNTC_HANDLE handle, uint32_t type, uint32_t* detail) override {
    return KlorPntcClose(handle, type, detail);
  }
  int Recv(KLORPNTC_HANDLE handle, uint32_t waitMs, uint32_t* words, KLORPNTC_NOTICE* notice,
           uint32_t* detail) override {
    return KlorPntcRecvW(handle, 2, waitMs, words, notice, detail);
  }
  int Send(KLORPNTC_HANDLE handle, uint32_t type, const KLORPNTC_ANSWER* answer, const KLORPNTC_NOTICE* notice,
           uint32_t* detail) override {
    return KlorPntcSend(handle, type, answer, notice, detail);
  }
  int GetList(KLORPNTC_HANDLE handle, const KLORPNTC_REQUEST* request, KLORPNTC_LIST** block,
              uint32_t* detail) override {
    return KlorPntcGetListInfoW(handle, request, block, detail);
  }
  int ReplyNotices(KLORPNTC_HANDLE handle, const KLORPNTC_REQUEST* request, KLORPNTC_LIST** block,
                   uint32_t* detail) override {
    return KlorPntcReplyNoticeMsgW(handle, request, block, detail);
  }
  int GetDetail(KLORPNTC_HANDLE handle, const KLORPNTC_DETAIL_REQUEST* request, KLORPNTC_DETAIL** block,
                uint32_t* detail) override {
    return KlorPntcGetDetailInfoW(handle, request, block, detail);
  }
  int GetReqList(KLORPNTC_HANDLE handle, KLORPNTC_REQUEST_LIST** block, uint32_t* detail) override {
    return KlorPntcGetReqListInfoW(handle, block, detail);
  }
  int FreeInfo(void* block, uint32_t* detail) override { return KlorPntcFreeInfo(block, detail); }
};

}  // namespace

// The caller owns the object. It must outlive blocks from HoldBlock, whose deleters call it by
// reference.
std::unique_ptr<NoticeApi> MakeLibraryApi() { return std::make_unique<LibraryApi>(); }

}  // namespace zt4kpmsg
