/* The notification API (library Zt4kpntc): an application opens a notice
 * session (type 1) or a query session (type 5 or 6) with a message
 * management service over MSCP, receives the messages the service pushes
 * to it, answers them, and lists and reads the messages the service holds.
 *
 * Every function returns a result and writes a 32-bit detail word to its
 * last argument:
 *    0  success (1, 3, 5 and 6: success of a kind, see the functions)
 *   -1  socket failure (detail: the Windows Sockets error)
 *   -2  the server refused the session
 *   -3  the server's answer to the opening was not usable
 *   -4  mailslot, thread or memory failure (detail: the Win32 error)
 *   -5  no memory for the session
 *   -6  a bad argument (detail 0x06xx0000), -6 without detail when the detail pointer is null
 *   -7  the session is in the wrong state (detail 0x07xx0000)
 *   -8  conversion or protocol failure (detail 0x08xx0000)
 *   -9  the server's name could not be resolved
 *  -10  a type-6 session to a server below level 3
 *  -11  a notice session to a server below level 5 (the handle is valid)
 *
 * Records with text pointers have the machine's natural pointer size; on a
 * 32-bit build their offsets are those the records have always had (the
 * notice record is 152 bytes there). */
#ifndef KTR_KLORPNTC_H
#define KTR_KLORPNTC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ZT4KPNTC_BUILD)
#define KLORPNTC_API __attribute__((visibility("default")))
#else
#define KLORPNTC_API
#endif

typedef void* KLORPNTC_HANDLE;

/* Session types. */
#define KLORPNTC_NOTICE_SESSION 1
#define KLORPNTC_QUERY_SESSION 5
#define KLORPNTC_QUERY_SESSION_LEVEL3 6

/* KlorPntcSend types. */
#define KLORPNTC_SEND_ANSWER 4
#define KLORPNTC_SEND_CHANGE 7

/* KlorPntcRecvW event kinds. */
#define KLORPNTC_EVENT_NONE 0
#define KLORPNTC_EVENT_NEW 1
#define KLORPNTC_EVENT_RELEASED 3
#define KLORPNTC_EVENT_AGAIN 6

/* Detail words. */
#define KLORPNTC_E_NO_HANDLE 0x06010000u
#define KLORPNTC_E_NO_RECORD 0x06020000u
#define KLORPNTC_E_BUTTON 0x06030000u
#define KLORPNTC_E_PAGE 0x06040000u
#define KLORPNTC_E_CHOICE 0x06050000u
#define KLORPNTC_E_HOST_NAME 0x06060000u
#define KLORPNTC_E_SESSION_TYPE 0x06080000u
#define KLORPNTC_E_USER_NAME 0x06090000u
#define KLORPNTC_E_ADDRESS_TEXT 0x060A0000u
#define KLORPNTC_E_PORT 0x060B0000u
#define KLORPNTC_E_REQUEST_KIND 0x060C0000u
#define KLORPNTC_E_NO_REQUEST_TEXT 0x060D0000u
#define KLORPNTC_E_REQUEST_TEXT 0x060E0000u
#define KLORPNTC_E_SERVER_ADDRESS 0x060F0000u
#define KLORPNTC_E_NOT_OPEN 0x07010000u
#define KLORPNTC_E_NO_MESSAGE 0x07030000u
#define KLORPNTC_E_FAILED_BEFORE 0x07040000u
#define KLORPNTC_E_CONVERSION 0x08010000u
#define KLORPNTC_E_PACKET 0x08020000u
#define KLORPNTC_E_SERVER_STATUS 0x08030000u /* + the server's status */
#define KLORPNTC_E_INTERNAL_CODE 0x08040000u /* + the code received */
#define KLORPNTC_E_UNKNOWN_PUSH 0x08050000u
#define KLORPNTC_E_NOT_SUPPORTED 0x08060000u

/* The notice record that KlorPntcRecvW fills. Its texts point into an area
 * of the handle and stay valid until the next receive. */
typedef struct KLORPNTC_NOTICE {
  uint16_t MsgNumber;       /* +0 */
  uint8_t Reserved0[2];
  uint8_t NoticeFlag;       /* +4: 1 a notice, 0 a message that wants an answer */
  uint8_t ClassByte;        /* +5 */
  uint8_t HeadByte6;        /* +6 */
  uint8_t AnswerStyle;      /* +7: 1 "operation" is among the buttons, else 2 (always 2 for a notice) */
  uint8_t HeadByte8;        /* +8 */
  uint8_t HeadByte9;        /* +9 */
  uint8_t Reserved1[6];
  const uint16_t* Product;  /* +16 (32-bit offsets) */
  const uint16_t* Text;     /* +20 */
  const void* Reserved2;    /* +24 */
  const uint16_t* Printer;  /* +28: a message that wants an answer only */
  const uint16_t* Document; /* +32 */
  const uint16_t* Owner;    /* +36 */
  uint8_t ButtonCount;      /* +40 */
  uint8_t DefaultButton;    /* +41 */
  uint8_t Reserved3[6];
  uint8_t Buttons[8];       /* +48: 1 continue, 2 operation, 3 delete, 4 hold, 6 choice, 8 acknowledge */
  uint8_t ChoiceButtonCount; /* +56 */
  uint8_t ChoiceDefault;    /* +57 */
  uint8_t Reserved4[6];
  uint8_t ChoiceButtons[8]; /* +64 */
  uint32_t PageWords[6];    /* +72: AllPage, StpPage and four further words */
  uint32_t ChoiceCount;     /* +96 */
  uint32_t Reserved5;
  const uint16_t* Choices[8]; /* +104 */
  uint8_t MessageId[16];    /* +136: u32 slot word, u32 serial, six time bytes, u16 ms (little-endian) */
} KLORPNTC_NOTICE;

/* The answer record of KlorPntcSend type 4. For type 7 its first 32-bit
 * word is the change (1 the notice after this one, 2 the one before). */
typedef struct KLORPNTC_ANSWER {
  uint8_t Answered;         /* +0: 0 a bare acknowledgement, else 1 */
  uint8_t Form;             /* +1: 1 one of the message's buttons, else one of its choice list's */
  uint8_t Button;           /* +2 */
  uint8_t WithParameters;   /* +3: 1 page and choice are given */
  uint32_t Reserved;        /* +4 */
  int32_t Page;             /* +8 */
  uint32_t Page2;           /* +12 */
  uint32_t Page3;           /* +16: 0 taken from the message */
  uint16_t Choice;          /* +20 */
  uint16_t Reserved2;
} KLORPNTC_ANSWER;

/* The request record of KlorPntcGetListInfoW and KlorPntcReplyNoticeMsgW. */
typedef struct KLORPNTC_REQUEST {
  uint32_t Kind;            /* +0: the number of records wanted, 20 at most */
  uint32_t First;           /* +4: the first record number */
  uint32_t TextFlag;        /* +8: 1 when a text follows (the requester filter) */
  uint32_t Reserved;        /* +12 */
  uint16_t TextType;        /* +16: the text item's type (the requester index) */
  uint16_t Reserved2;
  uint32_t Reserved3;
  const uint16_t* Text;     /* +24: UTF-16, at most 64 characters */
} KLORPNTC_REQUEST;

/* The detail request of KlorPntcGetDetailInfoW. */
typedef struct KLORPNTC_DETAIL_REQUEST {
  uint32_t Word;            /* +0 */
  uint8_t MessageId[16];    /* +4 */
} KLORPNTC_DETAIL_REQUEST;

/* Blocks the library allocates; the caller frees each with KlorPntcFreeInfo. */
typedef struct KLORPNTC_LIST_ENTRY {
  uint8_t MessageId[16];    /* the id's time bytes are the message's occurrence time */
  uint16_t MsgNumber;
  uint8_t NoticeFlag;
  uint8_t ClassByte;        /* the icon kind */
  uint8_t AnswerForm;       /* the answer summary's first four bytes */
  uint8_t ReplyCode;        /* the release reason: 0 while the message waits */
  uint8_t AnswerByte2;
  uint8_t AnswerByte3;
  uint8_t AnswerTime[8];    /* year % 100, month, day, hour, minute, second, u16 ms; 0 until answered */
  uint32_t AnswerPage;
  uint32_t AnswerPage2;
  uint16_t AnswerChoice;
  uint16_t AnswerFromQuery;
  const uint16_t* Name;     /* 20 characters and a terminator */
  const uint16_t* Text;     /* 50 characters and a terminator */
} KLORPNTC_LIST_ENTRY;

typedef struct KLORPNTC_LIST {
  uint32_t Kind;            /* the answer's four head words: matches, */
  uint32_t Count;           /* entries, */
  uint32_t First;           /* first record number (1 when 0) */
  const KLORPNTC_LIST_ENTRY* Entries;
} KLORPNTC_LIST;

typedef struct KLORPNTC_DETAIL {
  uint8_t MessageId[16];
  uint16_t MsgNumber;
  uint8_t NoticeFlag;
  uint8_t ClassByte;
  uint8_t AnswerForm;
  uint8_t ReplyCode;
  uint8_t AnswerByte2;
  uint8_t AnswerByte3;
  uint8_t AnswerTime[8];
  uint32_t AnswerPage;
  uint32_t AnswerPage2;
  uint16_t AnswerChoice;
  uint16_t AnswerFromQuery;
  uint16_t RequesterIndex;
  uint16_t Reserved;
  const uint16_t* Product;
  const uint16_t* Text;
  const uint16_t* Requester; /* the printer server's host name */
} KLORPNTC_DETAIL;

typedef struct KLORPNTC_REQUEST_ENTRY {
  uint32_t Index;           /* the requester index of the list requests */
  uint32_t NameBytes;
  const uint16_t* Name;
} KLORPNTC_REQUEST_ENTRY;

typedef struct KLORPNTC_REQUEST_LIST {
  uint32_t Count;
  uint32_t Reserved;
  const KLORPNTC_REQUEST_ENTRY* Entries;
} KLORPNTC_REQUEST_LIST;

KLORPNTC_API int KlorPntcOpenW(KLORPNTC_HANDLE* handle, uint32_t type, uint16_t clientNumber,
                               const uint16_t* hostName, const uint16_t* serverAddress, const uint16_t* userName,
                               const uint8_t* identityId, const uint16_t* addressText, uint32_t port,
                               uint32_t logMode, const uint16_t* logFile, uint32_t logSize, uint32_t* detail);
KLORPNTC_API int KlorPntcOpenA(KLORPNTC_HANDLE* handle, uint32_t type, uint16_t clientNumber, const char* hostName,
                               const char* serverAddress, const char* userName, const uint8_t* identityId,
                               const char* addressText, uint32_t port, uint32_t logMode, const char* logFile,
                               uint32_t logSize, uint32_t* detail);
KLORPNTC_API int KlorPntcClose(KLORPNTC_HANDLE handle, uint32_t type, uint32_t* detail);
KLORPNTC_API int KlorPntcRecvW(KLORPNTC_HANDLE handle, uint32_t unused, uint32_t waitMs, uint32_t* words,
                               KLORPNTC_NOTICE* notice, uint32_t* detail);
KLORPNTC_API int KlorPntcRecvA(KLORPNTC_HANDLE handle, uint32_t unused, uint32_t waitMs, uint32_t* words,
                               void* notice, uint32_t* detail);
KLORPNTC_API int KlorPntcSend(KLORPNTC_HANDLE handle, uint32_t type, const KLORPNTC_ANSWER* answer,
                              const KLORPNTC_NOTICE* notice, uint32_t* detail);
KLORPNTC_API int KlorPntcGetListInfoW(KLORPNTC_HANDLE handle, const KLORPNTC_REQUEST* request,
                                      KLORPNTC_LIST** block, uint32_t* detail);
KLORPNTC_API int KlorPntcReplyNoticeMsgW(KLORPNTC_HANDLE handle, const KLORPNTC_REQUEST* request,
                                         KLORPNTC_LIST** block, uint32_t* detail);
KLORPNTC_API int KlorPntcGetDetailInfoW(KLORPNTC_HANDLE handle, const KLORPNTC_DETAIL_REQUEST* request,
                                        KLORPNTC_DETAIL** block, uint32_t* detail);
KLORPNTC_API int KlorPntcGetReqListInfoW(KLORPNTC_HANDLE handle, KLORPNTC_REQUEST_LIST** block, uint32_t* detail);
KLORPNTC_API int KlorPntcGetReqListInfoA(KLORPNTC_HANDLE handle, void** block, uint32_t* detail);
/* One function, exported under three names, for the ANSI forms of the list,
 * detail and reply requests. */
KLORPNTC_API int KlorPntcGetListInfoA(KLORPNTC_HANDLE handle, const void* request, void** block, uint32_t* detail);
KLORPNTC_API int KlorPntcGetDetailInfoA(KLORPNTC_HANDLE handle, const void* request, void** block, uint32_t* detail);
KLORPNTC_API int KlorPntcReplyNoticeMsgA(KLORPNTC_HANDLE handle, const void* request, void** block, uint32_t* detail);
KLORPNTC_API int KlorPntcFreeInfo(void* block, uint32_t* detail);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* KTR_KLORPNTC_H */
