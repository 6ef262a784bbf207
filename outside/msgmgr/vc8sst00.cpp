// Stand-in for the message manager library VC8SST00: records every call with
// what it was handed and answers as its settings say. It shows nothing to
// anybody: a message "sent" is kept in this process only, and its answer is
// the scripted one.
//
// Settings [VC8SST00] in <root>/outside/VC8SST00.ini (read at every call):
//   SetEnv       the result of MsgmiSetEnv_d (default 0)
//   Send         the result of every MsgmiSendMessage_d; when not set,
//   Send.<host>  the result for sends to that destination; when neither,
//                the next message id (FirstId, default 1, then counting up)
//   Receive      the result of MsgmiReceiveMessage_d (default 0)
//   Button       the index of the pressed button (default 0)
//   Answer       the answer text (code page 932)
//   Dialog       1: when the pressed button opens the dialog of a choice-list
//                message, run the dialog program named in the message from
//                the manager's folder (the folder in the mapping VC8SSTMMF)
//                and take its answer text instead of Answer
//   Hold         1: the receive waits until the message is cancelled (the
//                cancel program leaves VC8SST00.cancel.<id> in the outside
//                folder: result -10) or released (VC8SST00.release.<id>:
//                answered as scripted), at most HoldLimitMs (default 600000;
//                then result 1)
//   Throw        not 0: every entry fails inside (result -1, last error 1359)
//
// Log lines (fields separated by a tab, texts escaped with EscapeField):
//   MsgmiSetEnv_d  linkage  host  owner  printer  job id  host flags (hex)  PrtClt  result
//   MsgmiSendMessage_d  code  number  send mode  product  block kind
//                       buttons (kind:letter:label, ";" between)  program  dialog text  text  result
//   MsgmiReceiveMessage_d  message id  button index  answer text  result
// A block whose fixed words are not those of the ABI is refused with -87.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "outside/common/standin.h"
#include "outside/msgmgr/msgmgr.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/ipc/file_mapping.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"

namespace fs = std::filesystem;
using namespace ktr::msgmgr;

namespace {

constexpr char kLibrary[] = "VC8SST00";
constexpr int kBadBlock = -87;
constexpr int kUnknownMessage = -3;

struct SentMessage {
  std::uint32_t blockKind = BlockKind::None;
  std::vector<std::uint8_t> buttonKinds;
  std::string program;
  std::string dialogText;
};

std::mutex g_mutex;
std::string g_host;  // the destination of the last environment
std::optional<int> g_nextId;
std::map<int, SentMessage> g_sent;

std::string Text(const char* text, std::size_t max = 8192) {
  if (!text) return "(null)";
  return ktr::outside::EscapeField(ktr::AnsiToUtf8(std::string_view(text, strnlen(text, max))));
}
std::string Fixed(const char* text, std::size_t size) { return Text(text, size); }
std::string Number(long long n) { return std::to_string(n); }

// The manager's folder as its base process keeps it in the mapping.
std::optional<fs::path> ManagerFolder() {
  ktr::FileMapping mapping = ktr::FileMapping::Open(kMappingName, ktr::MapAccess::Read);
  if (!mapping.Valid() || mapping.Size() < kMappingFolderSize) return std::nullopt;
  ktr::MappedView view = mapping.Map(ktr::MapAccess::Read, 0, kMappingFolderSize);
  if (!view.Valid()) return std::nullopt;
  const char* folder = reinterpret_cast<const char*>(view.Data().data());
  const std::string ansi(folder, strnlen(folder, kMappingFolderSize));
  if (ansi.empty()) return std::nullopt;
  return ktr::MapWindowsPath(ktr::AnsiToUtf8(ansi));
}

// Runs the dialog program with the parameter text; its answer text, or none
// when it could not run or did not answer.
std::optional<std::string> RunDialog(const SentMessage& m, int id) {
  // A program name only: the manager runs it from its own folder.
  if (m.program.empty() || m.program.find_first_of("\\/:") != std::string::npos) return std::nullopt;
  const auto folder = ManagerFolder();
  if (!folder) return std::nullopt;
  const fs::path program = ktr::ProgramPath(*folder, ktr::AnsiToUtf8(m.program));
  const fs::path answerFile =
      ktr::outside::Folder() / ("ktrdlg.answer." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(id));
  const std::vector<std::string> args = {m.dialogText, answerFile.string()};
  ktr::Process dialog = ktr::Process::Start(program, args);
  if (!dialog.Valid()) return std::nullopt;
  const DWORD limit = static_cast<DWORD>(ktr::outside::SettingInt(kLibrary, "DialogLimitMs", 60000));
  if (dialog.Wait(limit) != WAIT_OBJECT_0) {
    dialog.Terminate(1);
    return std::nullopt;
  }
  if (dialog.ExitCode() != 0) return std::nullopt;
  std::string answer;
  if (FILE* f = std::fopen(answerFile.c_str(), "rb")) {
    char buffer[kAnswerTextSize] = {};
    const std::size_t got = std::fread(buffer, 1, kAnswerTextSize - 1, f);
    std::fclose(f);
    answer.assign(buffer, got);
  }
  std::error_code ec;
  fs::remove(answerFile, ec);
  return answer;
}

// Waits for the message's cancel or release: -10, 0 released, 1 the limit passed.
int Hold(int id) {
  const fs::path cancel = ktr::outside::Folder() / ("VC8SST00.cancel." + std::to_string(id));
  const fs::path release = ktr::outside::Folder() / ("VC8SST00.release." + std::to_string(id));
  const auto limit = std::chrono::milliseconds(ktr::outside::SettingInt(kLibrary, "HoldLimitMs", 600000));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::error_code ec;
    if (fs::exists(cancel, ec)) return kReceiveCancelled;
    if (fs::exists(release, ec)) return 0;
    if (std::chrono::steady_clock::now() - start >= limit) return kReceiveFailed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int MsgmiSetEnv_d(MsgmiEnv* env) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    ktr::outside::ThrowWhenAsked(kLibrary);
    std::lock_guard lock(g_mutex);
    if (!env) return kBadBlock;
    const MsgmiRequestDetails* d = env->details;
    int result = ktr::outside::SettingInt(kLibrary, "SetEnv", 0);
    if (env->reserved0 != 0 || env->one != 1 || !d || d->kind != 3 || d->size != 28 || d->two != 2) result = kBadBlock;
    char hostFlags[16];
    std::snprintf(hostFlags, sizeof hostFlags, "0x%x", d ? d->hostFlags : 0u);
    ktr::outside::LogCall(kLibrary, {"MsgmiSetEnv_d", Number(env->linkage), Fixed(env->host, kEnvHostSize),
                                     Fixed(env->owner, kEnvOwnerSize), d ? Text(d->printer) : "(null)",
                                     Number(d ? d->jobId : 0), hostFlags, d ? Text(d->prtClt) : "(null)",
                                     Number(result)});
    g_host = std::string(env->host, strnlen(env->host, kEnvHostSize));
    return result;
  });
}

extern "C" __attribute__((visibility("default"))) int MsgmiSendMessage_d(MsgmiSendArgs* args) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    ktr::outside::ThrowWhenAsked(kLibrary);
    std::lock_guard lock(g_mutex);
    if (!args) return kBadBlock;
    SentMessage m;
    std::string buttons;
    bool good = args->reserved == 0 && args->buttons && args->text &&
                (args->code == kCodeReply || args->code == kCodeNotice);
    if (args->buttons) {
      m.blockKind = args->buttons->kind;
      const MsgmiButtonList* list = args->buttons->list;
      if (m.blockKind == BlockKind::None) {
        good = good && !list;
      } else if (!list || (m.blockKind != BlockKind::Plain && m.blockKind != BlockKind::Choice) || list->count > 8 ||
                 (list->count && !list->buttons)) {
        good = false;
      } else {
        for (std::uint32_t i = 0; i < list->count; ++i) {
          const MsgmiButton& b = list->buttons[i];
          if (i) buttons += ";";
          buttons += Number(b.kind) + ":" + std::string(1, b.shortcut ? b.shortcut : '-') + ":" +
                     (b.label ? Text(b.label, b.labelLength) : "(null)");
          good = good && b.label && strnlen(b.label, b.labelLength + 1) == b.labelLength;
          m.buttonKinds.push_back(b.kind);
        }
        if (m.blockKind == BlockKind::Choice) {
          good = good && list->program && list->dialogText;
          if (list->program) m.program = list->program;
          if (list->dialogText) m.dialogText = list->dialogText;
        }
      }
    }
    int result = 0;
    char key[64];
    std::snprintf(key, sizeof key, "Send.%s", g_host.c_str());
    const int unset = -0x7FFFFFFF;
    const int all = ktr::outside::SettingInt(kLibrary, "Send", unset);
    const int forHost = ktr::outside::SettingInt(kLibrary, key, unset);
    if (!good) {
      result = kBadBlock;
    } else if (all != unset) {
      result = all;
    } else if (forHost != unset) {
      result = forHost;
    } else {
      if (!g_nextId) g_nextId = ktr::outside::SettingInt(kLibrary, "FirstId", 1);
      result = (*g_nextId)++;
    }
    ktr::outside::LogCall(
        kLibrary, {"MsgmiSendMessage_d", Number(args->code), Number(args->head.number), Number(args->head.sendMode),
                   args->head.product ? Text(args->head.product) : "(null)", Number(m.blockKind), buttons,
                   ktr::outside::EscapeField(ktr::AnsiToUtf8(m.program)),
                   ktr::outside::EscapeField(ktr::AnsiToUtf8(m.dialogText)), Text(args->text), Number(result)});
    if (result >= 0) g_sent[result] = std::move(m);
    return result;
  });
}

extern "C" __attribute__((visibility("default"))) int MsgmiReceiveMessage_d(MsgmiReceiveArgs* args) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    ktr::outside::ThrowWhenAsked(kLibrary);
    if (!args || !args->answer || !args->answer->answerText) return kBadBlock;
    SentMessage m;
    {
      std::lock_guard lock(g_mutex);
      auto it = g_sent.find(args->messageId);
      if (it == g_sent.end()) {
        ktr::outside::LogCall(kLibrary, {"MsgmiReceiveMessage_d", Number(args->messageId), "-", "",
                                         Number(kUnknownMessage)});
        return kUnknownMessage;
      }
      m = it->second;
    }
    int result = 0;
    if (ktr::outside::SettingInt(kLibrary, "Hold", 0) == 1) result = Hold(args->messageId);
    if (result == 0) result = ktr::outside::SettingInt(kLibrary, "Receive", 0);
    const int button = ktr::outside::SettingInt(kLibrary, "Button", 0);
    std::string answer = ktr::outside::SettingAnsi(kLibrary, "Answer");
    const bool operate = button >= 0 && static_cast<std::size_t>(button) < m.buttonKinds.size() &&
                         m.buttonKinds[static_cast<std::size_t>(button)] == ButtonKind::Operate;
    if (result == 0 && m.blockKind == BlockKind::Choice && operate &&
        ktr::outside::SettingInt(kLibrary, "Dialog", 0) == 1) {
      const auto dialogAnswer = RunDialog(m, args->messageId);
      if (dialogAnswer) answer = *dialogAnswer;
      else result = kReceiveFailed;
    }
    MsgmiAnswer& out = *args->answer;
    out.buttonIndex = static_cast<std::uint32_t>(button);
    const std::size_t n = std::min(answer.size(), kAnswerTextSize - 1);
    std::memcpy(out.answerText, answer.data(), n);
    out.answerText[n] = '\0';
    std::lock_guard lock(g_mutex);
    ktr::outside::LogCall(kLibrary, {"MsgmiReceiveMessage_d", Number(args->messageId), Number(button),
                                     Text(out.answerText, kAnswerTextSize), Number(result)});
    return result;
  });
}
