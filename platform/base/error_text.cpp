/*
 * Gives English texts for Windows and Winsock error numbers from one constant table. ErrorText
 * finds a number's entry by binary search and answers with a view of its text, or an empty view
 * when the table lacks the number. DescribeError builds on it, writing the number first and the
 * text, if there is one, in parentheses. The search needs the table in strictly rising order;
 * Sorted checks that during compilation, so a misplaced entry stops the build instead of making
 * lookups miss. The table never changes, so lookups need no set-up and no lock.
 */
#include "platform/base/error_text.h"

#include <algorithm>

namespace ktr {
namespace {

// Both members can be built at compile time, which lets the whole table be constexpr and so be
// checked by Sorted.
struct Entry {
  // The search key. Names that share a number share one entry: 8 serves ERROR_NOT_ENOUGH_MEMORY
  // and WSA_NOT_ENOUGH_MEMORY, and 259 serves ERROR_NO_MORE_ITEMS and STILL_ACTIVE.
  DWORD error;
  // Points to a string literal, so it owns nothing and stays valid for the whole run. It must not
  // be empty, because an empty text is how ErrorText says that there is no entry. A text split
  // over two lines is joined by the compiler, so the space between the words has to stand inside
  // one of the literals.
  std::string_view text;
};

// Sorted by number (checked at compile time below), so that a lookup is a
// binary search.
constexpr Entry kTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {32, "The process cannot access the file because it is being used by another process."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {63, "Your file waiting to be printed was deleted."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {124, "The system call level is not correct."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {193, "The program is not a valid application."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {298, "Too many posts were made to a semaphore."},
    {574, "An exception occurred in the called function and was not handled there."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1056, "An instance of the service is already running."},
    {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices "
           "associated with it."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1067, "The process terminated unexpectedly."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1077, "No attempts to start the service have been made since the last boot."},
    {1083, "The executable program that this service is configured to run in does not implement the service."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1168, "Element not found."},
    {1223, "The operation was canceled by the user."},
    {1460, "This operation returned because the timeout period expired."},
    {1705, "The string universal unique identifier (UUID) is invalid."},
    {1722, "The RPC server is unavailable."},
    {1723, "The RPC server is too busy to complete this operation."},
    {1796, "The specified port is unknown."},
    {1797, "The printer driver is unknown."},
    {1801, "The printer name is invalid."},
    {1802, "The printer already exists."},
    {1804, "The specified datatype is invalid."},
    {1824, "A UUID that is valid only on this computer has been allocated."},
    {1905, "The printer has been deleted."},
    {1920, "The file cannot be accessed by the system."},
    {3003, "A StartDocPrinter call was not issued."},
    {3006, "The specified print monitor has already been installed."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10039, "A required address was omitted from an operation on a socket."},
    {10040, "A message sent on a datagram socket was larger than the internal message buffer or some other network "
            "limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10041, "A protocol was specified in the socket function call that does not support the semantics of the socket "
            "type requested."},
    {10042, "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {10043, "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {10044, "The support for the specified socket type does not exist in this address family."},
    {10045, "The attempted operation is not supported for the type of object referenced."},
    {10046, "The protocol family has not been configured into the system or no implementation for it exists."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10052, "The connection has been broken due to keep-alive activity detecting a failure while the operation was "
            "in progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space or "
            "because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057, "A request to send or receive data was disallowed because the socket is not connected and (when sending "
            "on a datagram socket using a sendto call) no address was supplied."},
    {10058, "A request to send or receive data was disallowed because the socket had already been shut down in that "
            "direction with a previous shutdown call."},
    {10060, "A connection attempt failed because the connected party did not properly respond after a period of "
            "time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10063, "A name component or a name was too long."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {10092, "The Windows Sockets version requested is not supported."},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {10107, "A system call that should never fail has failed."},
    {10109, "The specified class was not found."},
    {11001, "No such host is known."},
    {11002, "This is usually a temporary error during hostname resolution and means that the local server did not "
            "receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
};

// Comparing neighbours is enough: if each number is greater than the one before it, the whole
// table rises. It has to stay constexpr for the assertion below to use it.
constexpr bool Sorted() {
  // Starts at 1 because each step looks back at the entry before. An entry for 1803 placed after
  // 1804 fails, as 1804 >= 1803; a second entry for 1804 fails too, since the search would only
  // ever find the first.
  for (std::size_t i = 1; i < std::size(kTexts); ++i)
    if (kTexts[i - 1].error >= kTexts[i].error) return false;
  return true;
}
// The check costs nothing at run time; to add a text, insert it at its place by number.
static_assert(Sorted(), "the error texts are kept sorted by number, each number once");

}  // namespace

// The view refers to the constant table, so the caller may keep it without copying. An unknown
// number is no failure: the answer is empty and the last error is left alone.
std::string_view ErrorText(DWORD error) {
  // Finds the first entry whose number is not below the one asked for, which need not be a match:
  // 7 lands on the entry for 8, and a number above 11004 lands on the end. The comparison takes an
  // entry on the left and a plain number on the right, the order in which lower_bound calls it.
  const auto it = std::lower_bound(std::begin(kTexts), std::end(kTexts), error,
                                   [](const Entry& e, DWORD n) { return e.error < n; });
  // The end is tested first, since it must not be dereferenced; the equality test then turns a
  // near miss such as 7 into the empty view.
  return it != std::end(kTexts) && it->error == error ? it->text : std::string_view();
}

// For messages and logs: 5 gives "5 (Access is denied.)", while 203, which has no entry, gives
// just "203". Unlike ErrorText it builds a string, so it can throw std::bad_alloc.
std::string DescribeError(DWORD error) {
  // The number is written in decimal and used as it stands. An HRESULT such as 0x80070002 is not
  // reduced to the 2 inside it: it comes out as 2147942402, without a text.
  std::string out = std::to_string(error);
  const std::string_view text = ErrorText(error);
  // Without this test an unknown number would be followed by an empty pair of parentheses.
  if (!text.empty()) {
    out += " (";
    out += text;
    out += ")";
  }
  return out;
}

}  // namespace ktr
