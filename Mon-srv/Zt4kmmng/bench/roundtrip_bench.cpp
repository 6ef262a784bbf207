// The message round trip through the running service against the bare
// mailslot round trip that bounds its mailslot legs: a sender's SNDM goes
// through the message-control slot and the client's notice session to the
// client, whose answer comes back to the sender as the RSLT reply; the bare
// trip is one message to an echoing reader and back. The ratio of the two is
// printed at the end of the run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Mon-srv/Zt4kmmng/tests/alarm_pages.h"
#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/tests/notice_client.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "Mon-srv/msgfmt/sndm.h"
#include "platform/base/byte_order.h"
#include "platform/base/paths.h"
#include "platform/ipc/mailslot.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"

namespace {

// The limit for the waits on the service's state and for the reads of the mailslots on which the
// benchmarks await replies.
constexpr DWORD kWait = 60000;

// Plays the service control inside the benchmark process. ServiceMain runs on a thread of its own
// and reports its state here, which the benchmark sees as the two events; Send delivers controls
// the other way.
class BenchControl : public zt4k::ServiceControl {
 public:
  bool RegisterHandler(std::function<void(DWORD)> h) override {
    std::lock_guard lock(lock_);
    handler_ = std::move(h);
    return true;
  }
  bool SetStatus(const zt4k::SvcStatus& s) override {
    // Both events are manual-reset, so a state reported before the benchmark starts to wait is not
    // lost.
    if (s.currentState == zt4k::kSvcRunning) running.Set();
    if (s.currentState == zt4k::kSvcStopped) stopped.Set();
    return true;
  }
  void DropHandler() override {
    std::lock_guard lock(lock_);
    handler_ = nullptr;
  }
  // The handler runs with the lock held, so DropHandler returns only after a running handler has
  // finished. A handler that itself called RegisterHandler or DropHandler would deadlock, as the
  // mutex is not recursive. After DropHandler a control is ignored.
  void Send(DWORD c) {
    std::lock_guard lock(lock_);
    if (handler_) handler_(c);
  }
  ktr::Event running{ktr::EventReset::Manual};
  ktr::Event stopped{ktr::EventReset::Manual};

 private:
  std::mutex lock_;
  std::function<void(DWORD)> handler_;
};

// The result is dereferenced unchecked, so pass only arguments from which BuildMslotMessage can
// build a message.
std::vector<BYTE> Mail(WORD code, WORD argument, WORD src, WORD dst, const std::vector<BYTE>& payload) {
  return *ktr::msg::BuildMslotMessage(code, argument, src, dst, payload);
}

// The message record: data head and a main item with one text.
std::vector<BYTE> Record() {
  std::vector<BYTE> r = {0, 0, 10, 0, 0, 0, 0, 1, 0x80, 1, 2, 0, 1, 0, 0, 0, 1, 3, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  const std::u16string text = u"Paper out";
  r.push_back(0xD5);
  r.push_back(0);
  // This length counts itself, the text and the closing zero word, but not the two bytes before
  // it: for the nine characters of "Paper out", 2 * 9 + 4 = 22.
  ktr::bytes::AppendLe16(r, static_cast<WORD>(2 * text.size() + 4));
  ktr::bytes::AppendUtf16Le(r, text);
  ktr::bytes::AppendLe16(r, 0);
  // Can be set only once the record is complete. It counts from its own position: 28 fixed bytes
  // and 24 for the text make 52, so 52 - 14 = 38 is stored.
  ktr::bytes::PutLe16(r.data() + 14, static_cast<WORD>(r.size() - 14));
  return r;
}

// Times one write and one read on the calling thread, with a second thread sending each message
// back. Opening the slots and ending the echo lie outside the timed loop.
void BareMailslotRoundTrip(benchmark::State& state) {
  const char* kThere = "\\\\.\\mailslot\\zt4kktr\\bench.there";
  const char* kBack = "\\\\.\\mailslot\\zt4kktr\\bench.back";
  HANDLE thereRead = nullptr, backRead = nullptr, thereWrite = nullptr, backWrite = nullptr;
  // The echo's slot waits without limit, as the stop message ends that thread; the way back has a
  // limit, so a lost echo cannot hang the run.
  if (KLOR_CreateMailslot(kThere, MAILSLOT_WAIT_FOREVER, &thereRead) != 0 ||
      KLOR_CreateMailslot(kBack, kWait, &backRead) != 0 || KLOR_OpenMailslot(kThere, &thereWrite) != 0 ||
      KLOR_OpenMailslot(kBack, &backWrite) != 0)
    return state.SkipWithError("mailslots");
  std::thread echo([&] {
    std::vector<BYTE> buf(8192);
    for (;;) {
      DWORD got = 0, n = 0;
      // A message of one byte is the stop signal, so the benchmark's own size must not be 1.
      if (KLOR_ReadMailslot(thereRead, buf.data(), static_cast<DWORD>(buf.size()), &got) != 0 || got == 1) break;
      KLOR_WriteMailslot(backWrite, buf.data(), got, &n);
    }
  });
  std::vector<BYTE> msg(static_cast<std::size_t>(state.range(0)), 7), buf(8192);
  for (auto _ : state) {
    DWORD n = 0;
    KLOR_WriteMailslot(thereWrite, msg.data(), static_cast<DWORD>(msg.size()), &n);
    KLOR_ReadMailslot(backRead, buf.data(), static_cast<DWORD>(buf.size()), &n);
    benchmark::DoNotOptimize(n);
  }
  const BYTE stop = 0;
  DWORD n = 0;
  KLOR_WriteMailslot(thereWrite, &stop, 1, &n);
  // The echo thread uses two of the handles, so it must have ended before they are closed.
  echo.join();
  for (HANDLE h : {thereRead, backRead, thereWrite, backWrite}) KLOR_CloseMailslot(h);
}

// Runs the whole service on a thread, connects a notice client that answers from another, and then
// acts as the sender. The sender announces its inbox on the main slot, gets a slot number back and
// sends the timed messages to that slot. Setup failures are gathered in `ok`, so that the shutdown
// at the end runs in either case.
void ServiceMessageRoundTrip(benchmark::State& state) {
  BenchControl control;
  std::thread service([&] { zt4k::ServiceMain(control); });
  zt4k::ServiceContext* ctx = nullptr;
  USHORT port = 0;
  if (control.running.Wait(kWait) == WAIT_OBJECT_0) {
    ctx = zt4k::CurrentContext();
    // Running can be reported before the port is known, so the port is polled up to 6000 times, 10
    // ms apart, about a minute. If it stays 0, the benchmark is skipped.
    for (int i = 0; i < 6000 && ctx && (port = zt4k::ListeningPort(*ctx)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The client: answers every message it is shown.
  std::atomic<bool> stopClient{false};
  ktr::ntcpeer::ClientOptions o;
  o.port = port;
  auto client = std::make_unique<ktr::ntcpeer::NoticeClient>(o);
  const auto open = client->Open();
  std::thread answering([&] {
    while (!stopClient) {
      const auto e = client->Wait();
      // Wait gives no event once the session has ended, which is how the thread leaves a blocked
      // wait; the flag alone would not wake it.
      if (!e) break;
      if (e->kind == ktr::ntcpeer::Event::Kind::Notice) client->Reply(e->notice, ktr::ntcpeer::Answer::Continue());
    }
  });

  const char* kInbox = "\\\\.\\mailslot\\zt4kktr\\bench.snd";
  HANDLE inbox = nullptr, main = nullptr, slot = nullptr;
  bool ok = port != 0 && open && open->status == 0 && KLOR_CreateMailslot(kInbox, kWait, &inbox) == 0 &&
            KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &main) == 0;
  std::vector<BYTE> buf(8192);
  // Reads on until a message with the wanted code arrives, dropping others and those shorter than
  // the 16 bytes before the payload. False means that a read failed or timed out. The message
  // stays in `buf`, where the caller takes its payload from offset 16.
  auto read = [&](WORD code) {
    for (;;) {
      DWORD got = 0;
      if (KLOR_ReadMailslot(inbox, buf.data(), static_cast<DWORD>(buf.size()), &got) != 0) return false;
      if (got >= 16 && ktr::bytes::GetLe16(buf.data() + 4) == code) return true;
    }
  };
  DWORD slotNumber = 0;
  if (ok) {
    const auto start = Mail(0x1000, 0, 48, 2, ktr::msg::EncodeStartPayload(kInbox, "benchhost"));
    DWORD n = 0;
    KLOR_WriteMailslot(main, start.data(), static_cast<DWORD>(start.size()), &n);
    ok = read(0x1080);
    slotNumber = ktr::bytes::GetLe32(buf.data() + 16);
    char name[64];
    std::snprintf(name, sizeof name, ktr::msg::kSvcMsgctlSlotFormat, static_cast<int>(slotNumber));
    // The number is used only if the reply came and it is not 0; otherwise `buf` holds no valid
    // answer.
    ok = ok && slotNumber != 0 && KLOR_OpenMailslot(name, &slot) == 0;
  }
  if (!ok) {
    state.SkipWithError("service");
  } else {
    ktr::msg::SndmRequest r;
    r.routing.slotWord = slotNumber;
    r.routing.destinations.push_back({0x7F000001, {}});
    r.record = Record();
    const auto sndm = Mail(0x1010, 0, 48, 16, ktr::msg::EncodeSndmPayload(r));
    for (auto _ : state) {
      DWORD n = 0;
      KLOR_WriteMailslot(slot, sndm.data(), static_cast<DWORD>(sndm.size()), &n);
      // The order counts: waiting for 0x1082 would throw away a 0x1084 that came first. The
      // iteration ends with the second message.
      if (!read(0x1082) || !read(0x1084)) {
        state.SkipWithError("no answer");
        break;
      }
    }
    const auto end = ktr::msg::MakeWordMessage(ktr::msg::MslotCode::End, 0, ktr::msg::MslotClass::SNDMG,
                                               ktr::msg::MslotClass::SMAIN, slotNumber);
    DWORD n = 0;
    KLOR_WriteMailslot(main, end.data(), static_cast<DWORD>(end.size()), &n);
    // Waits for the answer to the end message before the service is stopped below. The result does
    // not matter, as the measuring is over.
    read(0x1002);
  }
  // Set before the stop is sent, so that the answering thread does not go back to waiting once it
  // is woken.
  stopClient = true;
  control.Send(zt4k::kCtrlStop);  // ends the client's session and its wait
  control.stopped.Wait(kWait);
  // Both threads hold references to locals of this function and must be joined before it returns.
  service.join();
  answering.join();
  for (HANDLE h : {inbox, main, slot}) KLOR_CloseMailslot(h);
}

// Real time is needed because much of the work is done on other threads, which the calling
// thread's CPU time would leave out. It also adds "/real_time" to the names, and the argument adds
// "/200"; main looks the results up by these full names.
BENCHMARK(BareMailslotRoundTrip)->Arg(200)->UseRealTime();
BENCHMARK(ServiceMessageRoundTrip)->UseRealTime();

// Keeps each benchmark's real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Failed runs are left out, so a skipped benchmark yields no ratio. The console output is still
  // the base class's.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// Must run before the benchmarks, since the service started there works from these values. Port 0
// lets the system choose, which is why the benchmark asks for the port afterwards.
void SetSettings() {
  HKEY key = nullptr;
  zt4k::testing::InstallAlarmPages();
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, zt4k::kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  const DWORD port = 0, logMode = 0;
  RegSetValueExA(key, "PortNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), 4);
  RegSetValueExA(key, "LogMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&logMode), 4);
  const std::string path = "C:\\KTR\\SvcLog";
  RegSetValueExA(key, "LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 static_cast<DWORD>(path.size() + 1));
  RegCloseKey(key);
  std::filesystem::create_directories(ktr::MapWindowsPath(path));
}

}  // namespace

int main(int argc, char** argv) {
  // A private system root, so that the run meets no other system's mailslots or service.
  const auto root = std::filesystem::temp_directory_path() / "ktr_roundtrip_bench";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  // Set before SetSettings, so that the registry values and pages it writes land in the private
  // root.
  setenv("KTR_ROOT", root.c_str(), 1);
  ktr::winsock::WSADATA wsa{};
  ktr::winsock::WSAStartup(ktr::winsock::MAKEWORD(2, 2), &wsa);
  SetSettings();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto bare = reporter.times.find("BareMailslotRoundTrip/200/real_time");
  const auto road = reporter.times.find("ServiceMessageRoundTrip/real_time");
  // A filter on the command line or a failed run can leave either time out; the ratio is then not
  // printed.
  if (bare != reporter.times.end() && road != reporter.times.end() && bare->second > 0)
    std::printf("message round trip / bare mailslot round trip = %.1f\n", road->second / bare->second);
  ktr::winsock::WSACleanup();
  std::filesystem::remove_all(root);
  return 0;
}
