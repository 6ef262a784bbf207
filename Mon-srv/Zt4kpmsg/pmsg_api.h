// The notification API as the message client's workers call it: one
// interface over the exports of Zt4kpntc, so that a test can put a scripted
// server in its place.
#pragma once
#include <memory>
#include <string>

#include "Mon-srv/Zt4kpntc/klorpntc.h"
#include "platform/base/types.h"

namespace zt4kpmsg {

// What a session is opened with.
struct OpenArgs {
  uint32_t type = KLORPNTC_NOTICE_SESSION;
  std::u16string host;
  std::u16string serverAddress;
  std::u16string user;  // empty: none
  bool hasIdentity = false;
  uint8_t identity[16] = {};
  std::u16string clientAddress;
  uint32_t port = 0;
  uint32_t logMode = 0;
  std::u16string logFile;
  uint32_t logSize = 0;
};

class NoticeApi {
 public:
  virtual ~NoticeApi() = default;
  virtual int Open(KLORPNTC_HANDLE* handle, const OpenArgs& args, uint32_t* detail) = 0;
  virtual int Close(KLORPNTC_HANDLE handle, uint32_t type, uint32_t* detail) = 0;
  virtual int Recv(KLORPNTC_HANDLE handle, uint32_t waitMs, uint32_t* words, KLORPNTC_NOTICE* notice,
                   uint32_t* detail) = 0;
  virtual int Send(KLORPNTC_HANDLE handle, uint32_t type, const KLORPNTC_ANSWER* answer,
                   const KLORPNTC_NOTICE* notice, uint32_t* detail) = 0;
  virtual int GetList(KLORPNTC_HANDLE handle, const KLORPNTC_REQUEST* request, KLORPNTC_LIST** block,
                      uint32_t* detail) = 0;
  virtual int ReplyNotices(KLORPNTC_HANDLE handle, const KLORPNTC_REQUEST* request, KLORPNTC_LIST** block,
                           uint32_t* detail) = 0;
  virtual int GetDetail(KLORPNTC_HANDLE handle, const KLORPNTC_DETAIL_REQUEST* request, KLORPNTC_DETAIL** block,
                        uint32_t* detail) = 0;
  virtual int GetReqList(KLORPNTC_HANDLE handle, KLORPNTC_REQUEST_LIST** block, uint32_t* detail) = 0;
  virtual int FreeInfo(void* block, uint32_t* detail) = 0;
};

// The library's exports.
std::unique_ptr<NoticeApi> MakeLibraryApi();

// A block of the API, freed through it when the last holder lets it go.
template <typename T>
std::shared_ptr<T> HoldBlock(NoticeApi& api, T* block) {
  if (!block) return nullptr;
  return std::shared_ptr<T>(block, [&api](T* b) {
    uint32_t d = 0;
    api.FreeInfo(b, &d);
  });
}

}  // namespace zt4kpmsg
