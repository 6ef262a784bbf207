// The outside message manager of the TLOW linkage as the sender ktrsndmg
// calls it: the library VC8SST00 with its three entries, the named mapping
// that its base process keeps, and the dialog program it runs for messages
// with a choice list.
//
// ABI: C entries of the platform's calling convention, one argument each (the
// address of the argument block), int results (32 bits). Where the manager's
// blocks hold 32-bit addresses on Windows, these blocks hold native pointers
// in the same order; the numbers keep their widths and their order, and the
// offsets below are the ones of this native form. Texts are code page 932
// (Shift-JIS) ending with a zero byte.
//
// Library: "VC8SST00.dll" in the system's install folder (the install key's
// "Directory"); the built stand-in is bin/outside/VC8SST00.so.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ktr::msgmgr {

inline constexpr char kLibraryName[] = "VC8SST00.dll";
inline constexpr char kSetEnvEntry[] = "MsgmiSetEnv_d";
inline constexpr char kSendMessageEntry[] = "MsgmiSendMessage_d";
inline constexpr char kReceiveMessageEntry[] = "MsgmiReceiveMessage_d";

// The manager's mapping: machine-wide, read-only for the sender. Its first
// 260 bytes hold the manager's folder (a Windows path ending in "\"); bytes
// 272 to 311 hold words of the manager's own.
inline constexpr char kMappingName[] = "Global\\VC8SSTMMF";
inline constexpr std::size_t kMappingSize = 312;
inline constexpr std::size_t kMappingFolderSize = 260;

// The base process whose presence the sender checks, unless KTRSTRS.INI
// [MSG] TLOWNM names another.
inline constexpr char kBaseProcessName[] = "TLBASE.EXE";
// The dialog program named in the button block of a choice-list message.
inline constexpr char kDialogProgram[] = "ktrdlg.exe";

// Codes of MsgmiSendMessage_d.
inline constexpr std::uint32_t kCodeReply = 3874;   // a message that wants an answer (and notice pass 3)
inline constexpr std::uint32_t kCodeNotice = 2850;  // other notices

// Results of MsgmiReceiveMessage_d besides 0 (answered).
inline constexpr int kReceiveFailed = 1;
inline constexpr int kReceiveCancelled = -10;

// The message head: the message number (0 with the numbered text form), the
// record's send-mode word, the product name (none with the numbered form).
struct MsgmiHead {
  std::uint16_t number;
  std::uint16_t sendMode;
  const char* product;
};
static_assert(offsetof(MsgmiHead, number) == 0 && offsetof(MsgmiHead, sendMode) == 2 &&
              offsetof(MsgmiHead, product) == 8 && sizeof(MsgmiHead) == 16);

// What the environment block points at.
struct MsgmiRequestDetails {
  std::uint32_t kind;       // 3
  std::uint32_t size;       // 28: the size of this record with 32-bit addresses
  const char* printer;      // the printer name as shown, whole
  std::uint32_t jobId;
  std::uint32_t hostFlags;  // HostFlag bits
  std::uint32_t two;        // 2
  const char* prtClt;       // the job's client host
};
static_assert(offsetof(MsgmiRequestDetails, printer) == 8 && offsetof(MsgmiRequestDetails, jobId) == 16 &&
              offsetof(MsgmiRequestDetails, hostFlags) == 20 && offsetof(MsgmiRequestDetails, two) == 24 &&
              offsetof(MsgmiRequestDetails, prtClt) == 32 && sizeof(MsgmiRequestDetails) == 40);

namespace HostFlag {
inline constexpr std::uint32_t MsgClient = 0x01;  // MsgClt1 or MsgClt2
inline constexpr std::uint32_t OwnHost = 0x02;    // this computer
inline constexpr std::uint32_t PrtClt = 0x04;     // the job's client
inline constexpr std::uint32_t Last = 0x10000;    // the last destination of a send
}  // namespace HostFlag

// The environment of the next send (MsgmiSetEnv_d): the destination.
inline constexpr std::size_t kEnvHostSize = 20;
inline constexpr std::size_t kEnvOwnerSize = 12;
struct MsgmiEnv {
  std::uint8_t reserved0;   // 0
  std::uint8_t linkage;     // the linkage bit passed on (bit 0 for a reply, bit 1 for a notice)
  std::uint8_t one;         // 1
  std::uint8_t reserved3;
  char host[kEnvHostSize];  // the destination, at most 19 bytes
  std::uint8_t reserved24[4];
  char owner[kEnvOwnerSize];  // the job's owner, at most 11 bytes
  std::uint8_t reserved40[4];  // 0
  const MsgmiRequestDetails* details;
  std::uint8_t reserved56[16];
};
static_assert(offsetof(MsgmiEnv, linkage) == 1 && offsetof(MsgmiEnv, one) == 2 && offsetof(MsgmiEnv, host) == 4 &&
              offsetof(MsgmiEnv, owner) == 28 && offsetof(MsgmiEnv, reserved40) == 40 &&
              offsetof(MsgmiEnv, details) == 48 && sizeof(MsgmiEnv) == 72);

// A button of a message that wants an answer.
namespace ButtonKind {
inline constexpr std::uint8_t Delete = 0;
inline constexpr std::uint8_t Continue = 1;  // also hold
inline constexpr std::uint8_t Operate = 5;   // opens the dialog of a choice-list message
}  // namespace ButtonKind
struct MsgmiButton {
  std::uint8_t kind;
  char shortcut;           // the shortcut letter
  const char* label;       // at most 13 bytes
  std::uint32_t labelLength;
};
static_assert(offsetof(MsgmiButton, shortcut) == 1 && offsetof(MsgmiButton, label) == 8 &&
              offsetof(MsgmiButton, labelLength) == 16 && sizeof(MsgmiButton) == 24);

// The buttons, and for a choice list the dialog program and its parameter text.
struct MsgmiButtonList {
  std::uint32_t count;
  const MsgmiButton* buttons;
  const char* program;     // kind 3 only: "ktrdlg.exe"
  const char* dialogText;  // kind 3 only: the dialog's parameter text, lines ending in "\n"
};
static_assert(offsetof(MsgmiButtonList, buttons) == 8 && offsetof(MsgmiButtonList, program) == 16 &&
              offsetof(MsgmiButtonList, dialogText) == 24 && sizeof(MsgmiButtonList) == 32);

namespace BlockKind {
inline constexpr std::uint32_t None = 0;    // a notice: all zero
inline constexpr std::uint32_t Plain = 1;
inline constexpr std::uint32_t Choice = 3;
}  // namespace BlockKind
struct MsgmiButtonBlock {
  std::uint32_t kind;
  const MsgmiButtonList* list;
  std::uint8_t reserved[8];
};
static_assert(offsetof(MsgmiButtonBlock, list) == 8 && sizeof(MsgmiButtonBlock) == 24);

// MsgmiSendMessage_d: the result is the manager's message id (0 or more) or a
// negative error.
struct MsgmiSendArgs {
  std::uint32_t code;  // kCodeReply or kCodeNotice
  MsgmiHead head;
  std::uint32_t reserved;              // 0
  const MsgmiButtonBlock* buttons;     // a notice's block is all zero
  const char* text;                    // the message text
};
static_assert(offsetof(MsgmiSendArgs, head) == 8 && offsetof(MsgmiSendArgs, reserved) == 24 &&
              offsetof(MsgmiSendArgs, buttons) == 32 && offsetof(MsgmiSendArgs, text) == 40 &&
              sizeof(MsgmiSendArgs) == 48);

// The answer the manager fills: the index of the pressed button within the
// message's buttons, and the dialog's answer text in the caller's buffer of
// kAnswerTextSize bytes (always ending with a zero byte).
inline constexpr std::size_t kAnswerTextSize = 512;
struct MsgmiAnswer {
  std::uint32_t reserved0;
  std::uint32_t buttonIndex;
  char* answerText;
  std::uint8_t reserved16[8];
};
static_assert(offsetof(MsgmiAnswer, buttonIndex) == 4 && offsetof(MsgmiAnswer, answerText) == 8 &&
              sizeof(MsgmiAnswer) == 24);

// MsgmiReceiveMessage_d: waits for the operator's answer to a message sent
// by this process: 0 answered, kReceiveFailed, kReceiveCancelled or another error.
struct MsgmiReceiveArgs {
  std::int32_t messageId;
  MsgmiAnswer* answer;
};
static_assert(offsetof(MsgmiReceiveArgs, answer) == 8 && sizeof(MsgmiReceiveArgs) == 16);

using PFN_MsgmiSetEnv = int (*)(MsgmiEnv* env);
using PFN_MsgmiSendMessage = int (*)(MsgmiSendArgs* args);
using PFN_MsgmiReceiveMessage = int (*)(MsgmiReceiveArgs* args);

}  // namespace ktr::msgmgr

extern "C" {
int MsgmiSetEnv_d(ktr::msgmgr::MsgmiEnv* env);
int MsgmiSendMessage_d(ktr::msgmgr::MsgmiSendArgs* args);
int MsgmiReceiveMessage_d(ktr::msgmgr::MsgmiReceiveArgs* args);
}
