// The messages between the client functions in other processes and the
// spooler daemon, over a Unix stream socket in the runtime folder. A message
// is a u32 length (little-endian) and that many bytes; a request starts with
// its operation code (u16), an answer with the Windows error code (u32, 0 on
// success) followed, on success, by the operation's reply.
//
// Every request and every reply is a record below whose fields are listed
// once, in a Fields function: the client encodes and the daemon decodes
// (and the other way round for the replies) through that one list.
// Little-endian numbers; a text is its length in characters (u32) and its
// UTF-16LE characters; bytes are their count (u32) and themselves (a
// `ByteSpan` field refers to bytes held elsewhere: the caller's buffer when
// encoding, the received message when decoding); a flag is one byte; an optional value is a flag and, when set, the value; a list is
// its count (u32, at most kMaxViews) and its items.
#pragma once
#include <concepts>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/ipc/local_socket.h"
#include "platform/spooler/bytes.h"
#include "platform/spooler/records.h"

namespace ktr::spooler::wire {

enum class Op : WORD {
  Ping = 1,
  Open = 2,
  Close = 3,
  XcvData = 4,
  GetPrinter = 5,
  EnumPrinters = 6,
  EnumPorts = 7,
  GetJob = 8,
  EnumJobs = 9,
  SetJob = 10,
  AddPrinter = 11,
  DeletePrinter = 12,
  StartDoc = 13,
  Write = 14,
  EndDoc = 15,
  AddMonitor = 16,
  Shutdown = 17,
  WaitForChange = 18,
};

// Limits: a message, the data of one WritePrinter piece, an Xcv buffer, a list.
inline constexpr DWORD kMaxMessage = 8u << 20;
inline constexpr DWORD kMaxWritePiece = 1u << 20;
inline constexpr DWORD kMaxXcvBuffer = 4u << 20;
inline constexpr DWORD kMaxViews = 100000;

// The daemon's socket: "spooler.sock" in the runtime folder.
inline constexpr char kSocketName[] = "spooler.sock";
std::filesystem::path SocketDir();

// `R` is the record type T, const or not: one Fields function serves both
// the encoding (of a const record) and the decoding.
using ByteSpan = std::span<const BYTE>;

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// --- The values the replies carry -----------------------------------------------

template <RecordOf<PrinterView> R, class F>
void Fields(R& v, F& f) {
  f(v.serverName), f(v.name), f(v.port), f(v.driver), f(v.comment), f(v.location), f(v.datatype);
  f(v.attributes), f(v.priority), f(v.status), f(v.jobs);
}

template <RecordOf<PortView> R, class F>
void Fields(R& v, F& f) {
  f(v.name), f(v.monitor), f(v.description), f(v.type);
}

template <RecordOf<JobView> R, class F>
void Fields(R& v, F& f) {
  f(v.id), f(v.printer), f(v.machine), f(v.user), f(v.document), f(v.datatype), f(v.statusText), f(v.driver);
  f(v.status), f(v.priority), f(v.position), f(v.totalPages), f(v.pagesPrinted), f(v.size), f(v.time);
  f(v.submitted);
}

template <RecordOf<JobChange> R, class F>
void Fields(R& v, F& f) {
  f(v.document), f(v.statusText), f(v.status), f(v.priority), f(v.position), f(v.totalPages), f(v.pagesPrinted);
}

// --- Requests and their replies ---------------------------------------------------
// A request names its operation (kOp) and its reply type. `handle` is the
// daemon's number for a handle the same connection opened.

struct NoReply {};
template <RecordOf<NoReply> R, class F>
void Fields(R&, F&) {}

struct HandleReply {
  DWORD handle = 0;
};
template <RecordOf<HandleReply> R, class F>
void Fields(R& v, F& f) {
  f(v.handle);
}

struct PingRequest {
  static constexpr Op kOp = Op::Ping;
  using Reply = NoReply;
};
template <RecordOf<PingRequest> R, class F>
void Fields(R&, F&) {}

struct OpenRequest {
  static constexpr Op kOp = Op::Open;
  using Reply = HandleReply;
  std::u16string name;
  std::optional<DWORD> desiredAccess;  // the PRINTER_DEFAULTS, when given
};
template <RecordOf<OpenRequest> R, class F>
void Fields(R& v, F& f) {
  f(v.name), f(v.desiredAccess);
}

// The operations that take nothing but a handle.
template <Op op>
struct HandleRequest {
  static constexpr Op kOp = op;
  using Reply = NoReply;
  DWORD handle = 0;
};
template <Op op, class F>
void Fields(const HandleRequest<op>& v, F& f) {
  f(v.handle);
}
template <Op op, class F>
void Fields(HandleRequest<op>& v, F& f) {
  f(v.handle);
}
using CloseRequest = HandleRequest<Op::Close>;
using DeletePrinterRequest = HandleRequest<Op::DeletePrinter>;
using EndDocRequest = HandleRequest<Op::EndDoc>;

struct XcvDataReply {
  std::vector<BYTE> output;  // no more than the request's outputSize
  DWORD needed = 0;
  DWORD status = 0;
};
template <RecordOf<XcvDataReply> R, class F>
void Fields(R& v, F& f) {
  f(v.output), f(v.needed), f(v.status);
}

struct XcvDataRequest {
  static constexpr Op kOp = Op::XcvData;
  using Reply = XcvDataReply;
  DWORD handle = 0;
  std::u16string command;
  std::vector<BYTE> input;
  DWORD outputSize = 0;  // at most kMaxXcvBuffer
};
template <RecordOf<XcvDataRequest> R, class F>
void Fields(R& v, F& f) {
  f(v.handle), f(v.command), f(v.input), f(v.outputSize);
}

struct PrinterReply {
  PrinterView printer;
};
template <RecordOf<PrinterReply> R, class F>
void Fields(R& v, F& f) {
  f(v.printer);
}

struct GetPrinterRequest {
  static constexpr Op kOp = Op::GetPrinter;
  using Reply = PrinterReply;
  DWORD handle = 0;
};
template <RecordOf<GetPrinterRequest> R, class F>
void Fields(R& v, F& f) {
  f(v.handle);
}

struct PrintersReply {
  std::vector<PrinterView> printers;
};
template <RecordOf<PrintersReply> R, class F>
void Fields(R& v, F& f) {
  f(v.printers);
}

struct EnumPrintersRequest {
  static constexpr Op kOp = Op::EnumPrinters;
  using Reply = PrintersReply;
  DWORD flags = 0;
  std::optional<std::u16string> name;
};
template <RecordOf<EnumPrintersRequest> R, class F>
void Fields(R& v, F& f) {
  f(v.flags), f(v.name);
}

struct PortsReply {
  std::vector<PortView> ports;
};
template <RecordOf<PortsReply> R, class F>
void Fields(R& v, F& f) {
  f(v.ports);
}

struct EnumPortsRequest {
  static constexpr Op kOp = Op::EnumPorts;
  using Reply = PortsReply;
  std::optional<std::u16string> server;
};
template <RecordOf<EnumPortsRequest> R, class F>
void Fields(R& v, F& f) {
  f(v.server);
}

struct JobReply {
  JobView job;
};
template <RecordOf<JobReply> R, class F>
void Fields(R& v, F& f) {
  f(v.job);
}

struct GetJobRequest {
  static constexpr Op kOp = Op::GetJob;
  using Reply = JobReply;
  DWORD handle = 0;
  DWORD jobId = 0;
};
template <RecordOf<GetJobRequest> R, class F>
void Fields(R& v, F& f) {
  f(v.handle), f(v.jobId);
}

struct JobsReply {
  std::vector<JobView> jobs;
};
template <RecordOf<JobsReply> R, class F>
void Fields(R& v, F& f) {
  f(v.jobs);
}

struct EnumJobsRequest {
  static constexpr Op kOp = Op::EnumJobs;
  using Reply = JobsReply;
  DWORD handle = 0;
  DWORD first = 0;
  DWORD count = 0;
};
template <RecordOf<EnumJobsRequest> R, class F>
void Fields(R& v, F& f) {
  f(v.handle), f(v.first), f(v.count);
}

struct SetJobRequest {
  static constexpr Op kOp = Op::SetJob;
  using Reply = NoReply;
  DWORD handle = 0;
  DWORD jobId = 0;
  DWORD command = 0;
  std::optional<JobChange> change;
};
template <RecordOf<SetJobRequest> R, class F>
void Fields(R& v, F& f) {
  f(v.handle), f(v.jobId), f(v.command), f(v.change);
}

struct AddPrinterRequest {
  static constexpr Op kOp = Op::AddPrinter;
  using Reply = HandleReply;
  std::optional<std::u16string> server;
  PrinterView printer;
};
template <RecordOf<AddPrinterRequest> R, class F>
void Fields(R& v, F& f) {
  f(v.server), f(v.printer);
}

struct JobIdReply {
  DWORD jobId = 0;
};
template <RecordOf<JobIdReply> R, class F>
void Fields(R& v, F& f) {
  f(v.jobId);
}

struct StartDocRequest {
  static constexpr Op kOp = Op::StartDoc;
  using Reply = JobIdReply;
  DWORD handle = 0;
  std::u16string document;
  std::u16string datatype;
};
template <RecordOf<StartDocRequest> R, class F>
void Fields(R& v, F& f) {
  f(v.handle), f(v.document), f(v.datatype);
}

struct WrittenReply {
  DWORD written = 0;  // no more than the request's data
};
template <RecordOf<WrittenReply> R, class F>
void Fields(R& v, F& f) {
  f(v.written);
}

struct WriteRequest {
  static constexpr Op kOp = Op::Write;
  using Reply = WrittenReply;
  DWORD handle = 0;
  ByteSpan data;  // at most kMaxWritePiece; the last field, so that it is sent from where it lies
};
template <RecordOf<WriteRequest> R, class F>
void Fields(R& v, F& f) {
  f(v.handle), f(v.data);
}

struct AddMonitorRequest {
  static constexpr Op kOp = Op::AddMonitor;
  using Reply = NoReply;
  std::u16string name;
  std::u16string library;
};
template <RecordOf<AddMonitorRequest> R, class F>
void Fields(R& v, F& f) {
  f(v.name), f(v.library);
}

// Asks the daemon to stop (administrators only); the answer comes first.
struct ShutdownRequest {
  static constexpr Op kOp = Op::Shutdown;
  using Reply = NoReply;
};
template <RecordOf<ShutdownRequest> R, class F>
void Fields(R&, F&) {}

// Waits at most `timeoutMs` (kMaxChangeWaitMs at most) until a job of the
// spooler changes after the change numbered `seen`; the reply carries the
// number of the latest change (a change counter's low 32 bits).
inline constexpr DWORD kMaxChangeWaitMs = 10000;
struct StampReply {
  DWORD stamp = 0;
};
template <RecordOf<StampReply> R, class F>
void Fields(R& v, F& f) {
  f(v.stamp);
}
struct WaitForChangeRequest {
  static constexpr Op kOp = Op::WaitForChange;
  using Reply = StampReply;
  DWORD handle = 0;
  DWORD seen = 0;
  DWORD timeoutMs = 0;
};
template <RecordOf<WaitForChangeRequest> R, class F>
void Fields(R& v, F& f) {
  f(v.handle), f(v.seen), f(v.timeoutMs);
}

// --- Encoding and decoding through the field lists ---------------------------------

class Encoder {
 public:
  // With `tail`, the bytes of a ByteSpan that is the record's last field are
  // not copied: its count is written and the span given back in *tail.
  explicit Encoder(ByteWriter& out, ByteSpan* tail = nullptr) : out_(out), tail_(tail) {}
  void operator()(DWORD v) { Field(), out_.U32(v); }
  void operator()(bool v) { Field(), out_.U8(v ? 1 : 0); }
  void operator()(const std::u16string& v) { Field(), out_.Str(v); }
  void operator()(const std::vector<BYTE>& v) { Field(), out_.Blob(v); }
  void operator()(ByteSpan v) {
    Field();
    if (tail_) {
      out_.U32(static_cast<DWORD>(v.size()));
      *tail_ = v;
      tailTaken_ = true;
    } else {
      out_.Blob(v);
    }
  }
  // False when a field followed a span left out of the written bytes.
  bool ok() const { return ok_; }
  void operator()(const SYSTEMTIME& v) { out_.Time(v); }
  template <class T>
  void operator()(const std::optional<T>& v) {
    (*this)(v.has_value());
    if (v) (*this)(*v);
  }
  template <class T>
  void operator()(const std::vector<T>& items) {
    (*this)(static_cast<DWORD>(items.size()));
    for (const T& item : items) (*this)(item);
  }
  template <class R>
    requires(!std::is_arithmetic_v<R>)
  void operator()(const R& record) {
    Fields(record, *this);
  }

 private:
  void Field() {
    if (tailTaken_) ok_ = false;
  }
  ByteWriter& out_;
  ByteSpan* tail_;
  bool tailTaken_ = false;
  bool ok_ = true;
};

class Decoder {
 public:
  explicit Decoder(ByteReader& in) : in_(in) {}
  void operator()(DWORD& v) { v = in_.U32(); }
  void operator()(bool& v) {
    const BYTE b = in_.U8();
    if (b > 1) in_.Fail();
    v = b != 0;
  }
  void operator()(std::u16string& v) { v = in_.Str(); }
  void operator()(std::vector<BYTE>& v) { v = in_.Blob(); }
  void operator()(ByteSpan& v) { v = in_.BlobView(); }
  void operator()(SYSTEMTIME& v) { v = in_.Time(); }
  template <class T>
  void operator()(std::optional<T>& v) {
    bool present = false;
    (*this)(present);
    v.reset();
    if (present) (*this)(v.emplace());
  }
  template <class T>
  void operator()(std::vector<T>& items) {
    DWORD count = 0;
    (*this)(count);
    if (count > kMaxViews) in_.Fail();
    items.clear();
    if (!in_.ok()) return;
    items.resize(count);
    for (T& item : items) {
      (*this)(item);
      if (!in_.ok()) return;
    }
  }
  template <class R>
    requires(!std::is_arithmetic_v<R>)
  void operator()(R& record) {
    Fields(record, *this);
  }

 private:
  ByteReader& in_;
};

template <class Request>
std::vector<BYTE> EncodeRequest(const Request& request) {
  ByteWriter w;
  w.U16(static_cast<WORD>(Request::kOp));
  Encoder e(w);
  e(request);
  return std::move(w.bytes());
}

// A request in two parts: its bytes up to the data of a last ByteSpan
// field, and those data where they lie (empty when it has none). Sent
// together they are the bytes of EncodeRequest.
struct GatheredRequest {
  std::vector<BYTE> head;
  ByteSpan tail;
};

template <class Request>
GatheredRequest GatherRequest(const Request& request) {
  ByteWriter w;
  w.U16(static_cast<WORD>(Request::kOp));
  GatheredRequest out;
  Encoder e(w, &out.tail);
  e(request);
  if (!e.ok()) return {EncodeRequest(request), {}};
  out.head = std::move(w.bytes());
  return out;
}

template <class Record>
void Encode(ByteWriter& out, const Record& record) {
  Encoder e(out);
  e(record);
}

// Reads the record's fields from what is left of `in`; false when they do
// not fill it exactly or a count or flag is out of bounds.
template <class Record>
bool Decode(ByteReader& in, Record& record) {
  Decoder d(in);
  d(record);
  return in.ok() && in.AtEnd();
}

// Sends one message; false when the peer is gone or the send took too long.
bool SendMessage(int fd, std::span<const BYTE> payload);
// Sends one message made of two parts, the second from where it lies; by
// the deadline when one is given, else within the transfer bound.
bool SendMessage(int fd, std::span<const BYTE> head, std::span<const BYTE> tail,
                 std::optional<ipc::Deadline> deadline = std::nullopt);

// A message buffer kept from one message to the next: it grows to the
// largest message and is neither cleared nor zero-filled between messages.
class MessageBuffer {
 public:
  std::span<const BYTE> bytes() const { return {data_.get(), size_}; }
  std::span<BYTE> Resize(std::size_t size);

 private:
  std::unique_ptr<BYTE[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
// Receives one message. Its start is awaited until `start` (or until
// `stopFd` becomes readable); the rest must follow within the transfer
// bound. False on a closed or broken connection, a time-out, a stop or an
// oversized length.
bool ReceiveMessage(int fd, std::vector<BYTE>& payload, ipc::Deadline start, int stopFd = -1);
bool ReceiveMessage(int fd, MessageBuffer& payload, ipc::Deadline start, int stopFd = -1);

}  // namespace ktr::spooler::wire
