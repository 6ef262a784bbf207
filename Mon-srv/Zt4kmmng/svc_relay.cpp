#include "Mon-srv/Zt4kmmng/svc_relay.h"

namespace zt4k {

DWORD Zt4kSendMsgSvrInfo(MsgCtlSlot&, MsgCtlBlock&, DWORD, const ClientIdentity&, BYTE, DWORD, WORD& count,
                         DWORD& error) {
  count = 0;
  error = 50;
  return kRelayFailed;
}

}  // namespace zt4k
