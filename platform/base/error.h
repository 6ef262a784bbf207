// Windows and Winsock error numbers that the system reports and tests.
#pragma once
#include "platform/base/types.h"

// A number added to this header also needs an entry in kTexts of error_text.cpp if DescribeError
// is to show words with it; without one it gives the bare number. The order here is free, while
// the table there must be sorted.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
// WSA_NOT_ENOUGH_MEMORY below has the same value, so code that holds only the number cannot tell
// the two apart.
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
// A different number from ERROR_ALREADY_EXISTS (183): a test for one does not catch the other.
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
// Timeouts have three numbers here: this one, ERROR_TIMEOUT (1460) and WSAETIMEDOUT (10060). Code
// that waits in more than one way has to test each that can reach it.
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
// The conversions in codepage.cpp set this before they copy anything, so the caller's buffer is
// unchanged. GetEnvironmentVariableA reports a short buffer by its result alone.
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_INVALID_LEVEL = 124;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
// A path that the system does not take where it names a file or code (a
// setting without its drive, "..", a share for a library).
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
// Shares 259 with ERROR_NO_MORE_ITEMS but is a process's exit code, not an error, so ErrorText
// would answer "No more data is available." for it. A process that itself ends with 259 looks as
// if it were still running.
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_INVALID_PRINTER_NAME = 1801;
inline constexpr DWORD ERROR_UNKNOWN_PORT = 1796;
// The conversions set this only when the caller passes the flag that refuses invalid characters;
// otherwise a replacement goes into the text and the call succeeds.
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
// A file opened to be changed whose name, or a folder on its way, is a
// symbolic link: no writer follows one.
inline constexpr DWORD ERROR_CANT_ACCESS_FILE = 1920;

// Results of the RPC UUID functions.
inline constexpr DWORD RPC_S_OK = 0;
inline constexpr DWORD RPC_S_INVALID_STRING_UUID = 1705;
inline constexpr DWORD RPC_S_UUID_LOCAL_ONLY = 1824;

// Winsock numbers are 10000 plus the classic BSD errno, not the host's: would-block is 35 there
// but 11 on Linux, so adding 10000 to a host errno can give a wrong number.
inline constexpr DWORD WSAEINTR = 10004;
inline constexpr DWORD WSAEBADF = 10009;
inline constexpr DWORD WSAEACCES = 10013;
inline constexpr DWORD WSAEFAULT = 10014;
inline constexpr DWORD WSAEINVAL = 10022;
inline constexpr DWORD WSAEMFILE = 10024;
inline constexpr DWORD WSAEWOULDBLOCK = 10035;
inline constexpr DWORD WSAEINPROGRESS = 10036;
inline constexpr DWORD WSAENOTSOCK = 10038;
inline constexpr DWORD WSAEMSGSIZE = 10040;
inline constexpr DWORD WSAEAFNOSUPPORT = 10047;
inline constexpr DWORD WSAEADDRINUSE = 10048;
inline constexpr DWORD WSAEADDRNOTAVAIL = 10049;
inline constexpr DWORD WSAENETDOWN = 10050;
inline constexpr DWORD WSAENETUNREACH = 10051;
inline constexpr DWORD WSAECONNABORTED = 10053;
inline constexpr DWORD WSAECONNRESET = 10054;
inline constexpr DWORD WSAENOBUFS = 10055;
inline constexpr DWORD WSAEISCONN = 10056;
inline constexpr DWORD WSAENOTCONN = 10057;
inline constexpr DWORD WSAESHUTDOWN = 10058;
inline constexpr DWORD WSAETIMEDOUT = 10060;
inline constexpr DWORD WSAECONNREFUSED = 10061;
inline constexpr DWORD WSAEHOSTUNREACH = 10065;
inline constexpr DWORD WSANOTINITIALISED = 10093;
inline constexpr DWORD WSATYPE_NOT_FOUND = 10109;
// The numbers 11001 to 11004 answer a name lookup, not an operation on a socket.
inline constexpr DWORD WSAHOST_NOT_FOUND = 11001;
inline constexpr DWORD WSATRY_AGAIN = 11002;
inline constexpr DWORD WSANO_RECOVERY = 11003;
inline constexpr DWORD WSANO_DATA = 11004;

// Service control.
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_SERVICE_NEVER_STARTED = 1077;
inline constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;

// Further Winsock numbers.
inline constexpr DWORD WSAEALREADY = 10037;
inline constexpr DWORD WSAEDESTADDRREQ = 10039;
inline constexpr DWORD WSAEPROTOTYPE = 10041;
inline constexpr DWORD WSAENOPROTOOPT = 10042;
inline constexpr DWORD WSAEPROTONOSUPPORT = 10043;
inline constexpr DWORD WSAESOCKTNOSUPPORT = 10044;
inline constexpr DWORD WSAEOPNOTSUPP = 10045;
inline constexpr DWORD WSAEPFNOSUPPORT = 10046;
inline constexpr DWORD WSAENETRESET = 10052;
inline constexpr DWORD WSAENAMETOOLONG = 10063;
inline constexpr DWORD WSAEHOSTDOWN = 10064;
inline constexpr DWORD WSAVERNOTSUPPORTED = 10092;
inline constexpr DWORD WSASYSCALLFAILURE = 10107;
inline constexpr DWORD WSA_NOT_ENOUGH_MEMORY = 8;

// Synchronisation and processes.
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
inline constexpr DWORD ERROR_DIRECTORY = 267;
// A call ended by an exception that the barrier of an entry point caught.
inline constexpr DWORD ERROR_UNHANDLED_EXCEPTION = 574;
