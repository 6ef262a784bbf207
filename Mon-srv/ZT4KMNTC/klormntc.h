/* The older notification API (library ZT4KMNTC): one notice session per
 * handle with a message management service, the messages it pushes
 * (filtered by printer name), and their answers. Every function returns a
 * result and writes a 32-bit detail word to its last argument; the results
 * are those of the notification API (klorpntc.h), the detail words below.
 *
 * Records with text pointers have the machine's natural pointer size; on a
 * 32-bit build their offsets are those the records have always had (the
 * message record is 104 bytes there). */
#ifndef KTR_KLORMNTC_H
#define KTR_KLORMNTC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ZT4KMNTC_BUILD)
#define KLORMNTC_API __attribute__((visibility("default")))
#else
#define KLORMNTC_API
#endif

typedef void* KLORMNTC_HANDLE;

/* KlorMntcRecv and KlorMntcGetInfo results. */
#define KLORMNTC_NOTHING 0
#define KLORMNTC_MESSAGE 1
#define KLORMNTC_RELEASED 3

/* Detail words. */
#define KLORMNTC_E_NO_HANDLE 0x06010000u
#define KLORMNTC_E_NO_RECORD 0x06020000u /* the session is failed from then on */
#define KLORMNTC_E_BUTTON 0x06030000u
#define KLORMNTC_E_PAGE 0x06040000u
#define KLORMNTC_E_CHOICE 0x06050000u
#define KLORMNTC_E_HOST_NAME 0x06060000u
#define KLORMNTC_E_FILTER 0x06070000u
#define KLORMNTC_E_PORT 0x060B0000u
#define KLORMNTC_E_NOT_OPEN 0x07010000u
#define KLORMNTC_E_NO_MESSAGE 0x07020000u
#define KLORMNTC_E_FAILED_BEFORE 0x07030000u
#define KLORMNTC_E_CONVERSION 0x08010000u
#define KLORMNTC_E_PACKET 0x08020000u
#define KLORMNTC_E_SERVER_STATUS 0x08030000u /* + the server's status */
#define KLORMNTC_E_INTERNAL_CODE 0x08040000u /* + the code received */
#define KLORMNTC_E_UNKNOWN_PUSH 0x08050000u

/* The message record. Its texts point into an area of the handle and stay
 * valid until the next receive or get-info: UTF-16 for the W functions,
 * the ANSI code page (each text on a 4-byte boundary) for the A functions. */
#define KLORMNTC_MESSAGE_FIELDS(TEXT)                                                          \
  uint16_t MsgNumber;      /* +0 */                                                            \
  uint8_t Reserved0[2];                                                                        \
  uint8_t NoticeFlag;      /* +4: 1 a notice */                                                \
  uint8_t ClassByte;       /* +5 */                                                            \
  uint8_t AnswerStyle;     /* +6: 1 "operation" was among the buttons, else 2 */               \
  uint8_t Reserved1;                                                                           \
  const TEXT* Product;     /* +8 (32-bit offsets) */                                           \
  const TEXT* Text;        /* +12 */                                                           \
  const void* Reserved2;   /* +16 */                                                           \
  const TEXT* Printer;     /* +20 */                                                           \
  const TEXT* Document;    /* +24 */                                                           \
  const TEXT* Owner;       /* +28 */                                                           \
  uint8_t ButtonCount;     /* +32 */                                                           \
  uint8_t DefaultButton;   /* +33 */                                                           \
  uint8_t Reserved3[2];                                                                        \
  uint8_t Buttons[8];      /* +36: the message's buttons but "operation", then its choice      \
                              list's that are not among them (but 7) */                        \
  uint32_t PageWords[6];   /* +44: AllPage, StpPage and four further words */                  \
  uint32_t ChoiceCount;    /* +68 */                                                           \
  const TEXT* Choices[8];  /* +72 */

typedef struct KLORMNTC_MESSAGEW {
  KLORMNTC_MESSAGE_FIELDS(uint16_t)
} KLORMNTC_MESSAGEW;

typedef struct KLORMNTC_MESSAGEA {
  KLORMNTC_MESSAGE_FIELDS(char)
} KLORMNTC_MESSAGEA;

/* The answer record of KlorMntcSend. */
typedef struct KLORMNTC_ANSWER {
  uint8_t Answered;        /* +0: 0 a bare acknowledgement */
  uint8_t Button;          /* +1 */
  uint8_t WithParameters;  /* +2: 1 page and choice are given */
  uint8_t Reserved;
  int32_t Page;            /* +4 */
  uint32_t Page2;          /* +8 */
  uint32_t Page3;          /* +12 */
  uint16_t Choice;         /* +16 */
  uint16_t Reserved2;
} KLORMNTC_ANSWER;

KLORMNTC_API int KlorMntcOpenW(KLORMNTC_HANDLE* handle, uint32_t unused, const uint16_t* hostName,
                               const uint16_t* printerFilter, uint32_t port, uint32_t* detail);
KLORMNTC_API int KlorMntcOpenA(KLORMNTC_HANDLE* handle, uint32_t unused, const char* hostName,
                               const char* printerFilter, uint32_t port, uint32_t* detail);
KLORMNTC_API int KlorMntcRecvW(KLORMNTC_HANDLE handle, uint32_t unused, uint32_t waitMs, KLORMNTC_MESSAGEW* message,
                               uint32_t* detail);
KLORMNTC_API int KlorMntcRecvA(KLORMNTC_HANDLE handle, uint32_t unused, uint32_t waitMs, KLORMNTC_MESSAGEA* message,
                               uint32_t* detail);
KLORMNTC_API int KlorMntcGetInfoW(KLORMNTC_HANDLE handle, uint32_t unused, KLORMNTC_MESSAGEW* message,
                                  uint32_t* detail);
KLORMNTC_API int KlorMntcGetInfoA(KLORMNTC_HANDLE handle, uint32_t unused, KLORMNTC_MESSAGEA* message,
                                  uint32_t* detail);
KLORMNTC_API int KlorMntcSend(KLORMNTC_HANDLE handle, uint32_t unused, const KLORMNTC_ANSWER* answer,
                              uint32_t* detail);
KLORMNTC_API int KlorMntcClose(KLORMNTC_HANDLE handle, uint32_t unused, uint32_t* detail);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* KTR_KLORMNTC_H */
