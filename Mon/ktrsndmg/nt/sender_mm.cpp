/*
 * Sends a job's message through a message manager whose library is loaded at run time, and writes
 * the outcome into the sender's record. MessageManagerFlows hands out two flows: one sends a
 * notice and returns, the other sends a message with buttons and waits for the answer. Both walk
 * the routing list in order, set the environment for a host before sending to it, and stop at the
 * first host that accepts. The status notice library can then be asked whether the job's client
 * already has the message. Calls to the manager pass through CallMessageManager, which loads the
 * library and finds its entries on first use.
 */
#include "Mon/ktrsndmg/nt/sender_mm.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "Mon/ktrsndmg/nt/sender_hosts.h"
#include "Mon/ktrsndmg/nt/sender_pstd.h"
#include "Mon/ktrsndmg/nt/sender_sndm.h"
#include "Mon/ktrsndmg/nt/sender_text.h"
#include "outside/msgmgr/msgmgr.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/module.h"
#include "platform/ipc/file_mapping.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"

namespace ktr::snd {

namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;
using namespace ktr::msgmgr;

namespace {

// Detail block words.
constexpr std::size_t kDetailDelivery = 620;
constexpr std::size_t kDetailHoldRestart = 672;  // 1: a hold answer starts the sender again
constexpr std::size_t kDetailTextForm = 676;     // 1: the numbered text form

// The result area: per destination class a 16-byte host text and two words
// (the manager's destinations: the text and one word).
constexpr std::size_t kAreaMsgClient = 7924;
constexpr std::size_t kAreaLocal = 7948;
constexpr std::size_t kAreaOther = 7972;
constexpr std::size_t kAreaManager = 7996;
constexpr std::size_t kAreaHost = 16;

// These codes share the return value with the manager's own results. They are negative because the
// flows give up on a positive environment result only, so an unreachable manager still lets the
// routing list run on.
constexpr int kManagerMissing = -2;
constexpr int kManagerLoadFailed = -1;
constexpr int kBaseRunning = 2;
constexpr int kBaseNotRunning = 1;
constexpr int kBaseCheckFailed = 255;
constexpr char kProduct[] = "Quillstream/NX";
constexpr std::size_t kPstdBufferSize = 256;
constexpr std::size_t kDialogRoom = 1024;
constexpr std::size_t kChoiceKept = 256;
constexpr std::size_t kLabelMax = 13;

// tolower is undefined for negative values, so the bytes are converted to unsigned char first;
// ANSI text may have bytes above 0x7F.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Cut(std::string text, std::size_t maxBytes) {
  if (text.size() > maxBytes) text.resize(ktr::AnsiCutLength(text, maxBytes));
  return text;
}

// ---- the manager's library --------------------------------------------------

struct ManagerLibrary {
  // Guards both members below. The entries are addresses inside the module, so they must be
  // cleared whenever the module is freed.
  std::mutex lock;
  HMODULE module = nullptr;
  std::array<FARPROC, 3> entries{};
};
ManagerLibrary& Library() {
  static ManagerLibrary library;
  return library;
}

// The index selects the cache slot and also the function type in CallMessageManager's switch, so a
// new entry needs a place here, in the array and in the switch.
int EntryIndex(const char* entry) {
  if (std::strcmp(entry, kSetEnvEntry) == 0) return 0;
  if (std::strcmp(entry, kSendMessageEntry) == 0) return 1;
  if (std::strcmp(entry, kReceiveMessageEntry) == 0) return 2;
  return -1;
}

// The library, loaded while the manager's mapping exists.
int LoadManager(ManagerLibrary& lib) {
  // Must be called with the library's lock held. Once the module is loaded, the mapping is not
  // looked at again until UnloadMessageManager has run.
  if (lib.module) return 0;
  // The mapping says that the manager is there; what it holds is the
  // manager's own and names nothing that is loaded here.
  if (!ktr::FileMapping::Open(kMappingName, ktr::MapAccess::Read).Valid()) return kManagerMissing;
  const std::string folder = InstallFolder();
  if (folder.empty()) return kManagerMissing;
  const std::string path = folder + (folder.back() == '\\' ? "" : "\\") + kLibraryName;
  lib.module = LoadLibraryA(path.c_str());
  if (!lib.module) {
    const DWORD error = GetLastError();
    // Windows also reports ERROR_MOD_NOT_FOUND when a DLL that the library depends on is absent,
    // so that case counts as a missing manager too. Other errors, such as a wrong image format,
    // count as a failed load.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_MOD_NOT_FOUND ? kManagerMissing : kManagerLoadFailed;
  }
  return 0;
}

// ---- the blocks -----------------------------------------------------------------

// The texts and blocks of one destination's environment.
struct Environment {
  // The blocks below hold pointers to these texts, and env points to details. The object must
  // therefore stay in place, uncopied, until the manager's call has returned.
  std::string printer;
  std::string prtClt;
  MsgmiRequestDetails details{};
  MsgmiEnv env{};
};

// Clears the whole field first, so the text ends in a zero and nothing of an earlier value
// remains. A 16-byte field takes at most 15 bytes of text; size must be at least 1.
void CopyCut(char* out, std::size_t size, std::string_view text) {
  const std::string cut = Cut(std::string(text), size - 1);
  std::memset(out, 0, size);
  std::memcpy(out, cut.data(), cut.size());
}

// The real printer name in the detail block comes first; the record's own printer name is used
// only when that one is empty.
std::string ShownPrinter(const SenderRecord& record) {
  std::u16string_view name = record.DetailText(100, Width::RealPrinterName);
  if (name.empty()) name = const_cast<SenderRecord&>(record).Rec().TextView(Ofs::PrinterName, Width::PrinterName);
  return ktr::WideToAnsi(name);
}

// Host flags of destination `index` of the routing list.
DWORD HostFlags(const SenderContext& ctx, std::size_t index, bool answerWanted, int pass) {
  SndMsgRec& rec = ctx.Record.Rec();
  // With the pass flag at 0 the host is not compared with anything. The flows must therefore set
  // the flag before they ask for host flags.
  if (rec.Word(Ofs::PassFlag) == 0) return HostFlag::PrtClt;
  const std::string& host = ctx.Routes.Entries[index];
  const SendParams& p = ctx.Params;
  DWORD flags = 0;
  // The flags add up: a last entry that is also the print server's name gets both OwnHost and
  // Last.
  if (!host.empty() && (EqualsNoCase(host, p.MsgClt1) || EqualsNoCase(host, p.MsgClt2))) flags |= HostFlag::MsgClient;
  if (!host.empty() && EqualsNoCase(host, p.PrtSrv)) flags |= HostFlag::OwnHost;
  if (!host.empty() && EqualsNoCase(host, p.PrtClt)) flags |= HostFlag::PrtClt;
  if (index + 1 == ctx.Routes.Entries.size()) flags |= HostFlag::Last;
  // With ReplyMsgSendTo 3 the first destination counts as a message client whatever its name,
  // provided that an answer is wanted or the pass is 3.
  if (index == 0 && rec.Word(Ofs::ReplyMsgSendTo) == 3 && (answerWanted || pass == 3)) flags |= HostFlag::MsgClient;
  return flags;
}

void FillEnvironment(const SenderContext& ctx, std::string_view host, DWORD hostFlags, bool answerWanted,
                     Environment& e) {
  SndMsgRec& rec = ctx.Record.Rec();
  e.printer = ShownPrinter(ctx.Record);
  e.prtClt = ctx.Params.PrtClt;
  e.details = {3, 28, e.printer.c_str(), rec.Word(Ofs::JobID), hostFlags, 2, e.prtClt.c_str()};
  e.env = {};
  const BYTE linkage = rec.Byte(Ofs::MsgKind);
  // Bit 0 of the message kind is the linkage for messages with an answer, bit 1 the one for
  // notices. A kind of 0x02 gives 1 for a notice and 0 for a reply message.
  e.env.linkage = answerWanted ? (linkage & 0x01) : ((linkage >> 1) & 0x01);
  e.env.one = 1;
  CopyCut(e.env.host, kEnvHostSize, host);
  CopyCut(e.env.owner, kEnvOwnerSize, ctx.Params.Owner);
  e.env.details = &e.details;
}

// Where a destination's results are kept, by its host flags (the manager's
// own place when the pass flag is not set).
std::size_t AreaOf(const SndMsgRec& rec, DWORD flags) {
  // The order of the tests matters: a host that is both message client and own host is kept in the
  // client's area.
  if (rec.Word(Ofs::PassFlag) == 0) return kAreaManager;
  if (flags & HostFlag::MsgClient) return kAreaMsgClient;
  if (flags & HostFlag::OwnHost) return kAreaLocal;
  return kAreaOther;
}

// Copies at most 15 bytes into the cleared 16, so the text stays terminated.
void KeepHost(SndMsgRec& rec, std::size_t area, std::string_view host) {
  rec.Clear(area, kAreaHost);
  std::memcpy(rec.Bytes + area, host.data(), std::min<std::size_t>(host.size(), kAreaHost - 1));
}
void KeepEnvResult(SndMsgRec& rec, std::size_t area, int negated) { rec.SetInt(area + kAreaHost, negated); }
void KeepSendResult(SndMsgRec& rec, std::size_t area, int result) {
  // An area holds the host text, the environment result at +16 and the send result at +20; for the
  // local area these are 7964 and 7968. The manager's area has just one word, so there the send
  // result replaces the environment result at 8012, and adding 4 would write past the area.
  rec.SetInt(area + kAreaHost + (area == kAreaManager ? 0 : 4), result);
}

// The environment for `host`: the manager's result, kept negated in the
// result area. A manager that refuses it (a positive error) ends the sender
// with the negated error; a manager that cannot be reached (-1, -2) fails
// the send that follows as well.
int SetEnvironment(SenderContext& ctx, std::string_view host, DWORD flags, bool answerWanted, std::size_t area) {
  Environment e;
  FillEnvironment(ctx, host, flags, answerWanted, e);
  if (ctx.Log.Enabled()) {
    const std::string h(host);
    ctx.Log.Text((h.size() >= 32 ? Printf("ReqenvHost = %s \n", h.c_str()) : Printf("ReqenvHost = %-31s\n", h.c_str())) +
                 "MsgmSetEnv call                             ");
  }
  const int rc = CallMessageManager(kSetEnvEntry, &e.env);
  if (ctx.Log.Enabled()) ctx.Log.Text(Printf("MsgmSetEnv rtn [%04d]                       ", rc));
  SndMsgRec& rec = ctx.Record.Rec();
  KeepHost(rec, area, host);
  // The host and the result are kept even when the call failed. A refusal of 5 is stored as -5, an
  // unreachable manager (-2) as 2.
  KeepEnvResult(rec, area, -rc);
  return rc;
}

struct Buttons {
  // The records point into these strings, the list points to the records and the block to the
  // list. Once BuildButtons has filled the object, it must not be copied and its vectors must not
  // grow.
  std::vector<std::string> labels;
  std::vector<MsgmiButton> records;
  std::vector<BYTE> codes;
  std::string dialogText;
  MsgmiButtonList list{};
  MsgmiButtonBlock block{};
};

// Hold is shown to the manager as a button of the Continue kind. The two are told apart later by
// the button's index into Buttons::codes, not by this kind.
BYTE ManagerKind(BYTE button) {
  switch (button) {
    case Button::Continue:
    case Button::Hold:
      return ButtonKind::Continue;
    case Button::Operate:
      return ButtonKind::Operate;
    default:
      return ButtonKind::Delete;
  }
}

DWORD LabelCode(BYTE button) {
  switch (button) {
    case Button::Continue: return Label::Continue;
    case Button::Operate: return Label::Operate;
    case Button::Delete: return Label::Delete;
    default: return Label::Hold;
  }
}

void BuildButtons(const SenderContext& ctx, int pattern, Buttons& b) {
  const ButtonPattern& p = PatternOf(pattern);
  b.codes = p.buttons;
  b.labels.reserve(p.buttons.size());
  // The labels are complete before the loop below takes their addresses. Adding one afterwards
  // could move the strings and leave the records with dangling pointers.
  for (BYTE code : p.buttons) b.labels.push_back(Cut(LookupButtonLabel(LabelCode(code), ctx.Record), kLabelMax));
  for (std::size_t i = 0; i < p.buttons.size(); ++i) {
    // The label number after a button's own holds its key text, of which the first byte is used;
    // an empty text gives a zero byte, that is, no key.
    const std::string key = LookupButtonLabel(LabelCode(p.buttons[i]) + 1, ctx.Record);
    b.records.push_back({ManagerKind(p.buttons[i]), key.empty() ? '\0' : key[0], b.labels[i].c_str(),
                         static_cast<std::uint32_t>(b.labels[i].size())});
  }
  b.list.count = static_cast<std::uint32_t>(b.records.size());
  b.list.buttons = b.records.data();
  b.block.kind = p.choiceList ? BlockKind::Choice : BlockKind::Plain;
  if (p.choiceList) {
    b.dialogText = BuildDialogParameters(ctx.Record, ctx.Params);
    b.list.program = kDialogProgram;
    b.list.dialogText = b.dialogText.c_str();
  }
  b.block.list = &b.list;
}

MsgmiHead Head(const SenderRecord& record, DWORD number) {
  const SndMsgRec& rec = const_cast<SenderRecord&>(record).Rec();
  // In the numbered text form the head carries neither number nor product name. Otherwise the
  // number is cut to 16 bits.
  const bool numbered = record.DetailWord(kDetailTextForm) == 1;
  return {static_cast<std::uint16_t>(numbered ? 0 : number), rec.Byte(Ofs::MsgSendMode), numbered ? nullptr : kProduct};
}

int SendMessage(SenderContext& ctx, std::uint32_t code, const MsgmiHead& head, const MsgmiButtonBlock* block,
                const std::string& text) {
  // A message without buttons still passes a pointer to a block, an empty one, and never null.
  static const MsgmiButtonBlock kNone{};
  MsgmiSendArgs args{code, head, 0, block ? block : &kNone, text.c_str()};
  // The log wording follows the block, not the code: a pass 3 notice goes out with kCodeReply but
  // is logged as NOTICE.
  if (ctx.Log.Enabled())
    ctx.Log.Text(block ? "MsgmSendMessage [REPLY] call                " : "MsgmSendMessage [NOTICE] call               ");
  const int rc = CallMessageManager(kSendMessageEntry, &args);
  if (ctx.Log.Enabled()) ctx.Log.Text(Printf("MsgmSendMessage rtn [%04d]                  ", rc));
  return rc;
}

// The base process's state into the record: 71 follows.
void RecordBaseProcess(SenderContext& ctx) {
  DWORD error = 0;
  const int state = CheckTlowBaseProcess(error);
  SndMsgRec& rec = ctx.Record.Rec();
  rec.SetHalf(Ofs::TlowProcState, static_cast<WORD>(state));
  // The error is 0 unless the check itself failed, and in that case the log line shows the error
  // instead of the state.
  rec.SetWord(Ofs::TlowProcError, error);
  if (!ctx.Log.Enabled()) return;
  if (state == kBaseRunning) ctx.Log.Text(" TALLOW Process (ON)                         ");
  else if (state == kBaseNotRunning) ctx.Log.Text(" TALLOW Process (OFF)                        ");
  else ctx.Log.Text(Printf(" TALLOW Process (%d)                         ", static_cast<int>(error)));
}

// Whether the status notice library says that the job's client has the
// message already: 72 or 0 (for a message delivered through `delivering`).
// `host` receives the host text the library named.
int ClientHasIt(SenderContext& ctx, const std::string& delivering, std::string& host) {
  SndMsgRec& rec = ctx.Record.Rec();
  std::array<BYTE, 12> data{};
  char buffer[kPstdBufferSize] = {};
  if (ctx.Log.Enabled()) ctx.Log.Text("Pr_NeedSendNoticeMessage (1) call           ");
  const std::string printer = ShownPrinter(ctx.Record);
  const int rc = PstdNeedSendNoticeMessage(data.data(), ctx.Params.PrtClt.c_str(), printer.c_str(),
                                           rec.Word(Ofs::JobID), buffer, sizeof buffer);
  if (ctx.Log.Enabled()) ctx.Log.Text(Printf("Pr_NeedSendNoticeMessage rtn [%04d]         ", rc));
  // strnlen stops at the buffer's end, so the text is bounded even when no terminator was written.
  host.assign(buffer, strnlen(buffer, sizeof buffer));
  if (rc == 1) return Result::LetterH;
  if (rc == 0) {
    // On 0 the library leaves the decision to the host it named: the client has the message when
    // that host's address is one of the client's. Without a host or a client name nothing can be
    // compared, so the answer is Ok.
    if (host.empty() || ctx.Params.PrtClt.empty()) return Result::Ok;
    // HostToAddress gives back the name itself when it cannot be resolved. IsHostAddress refuses a
    // text that is not dotted, so an unknown host ends as Ok.
    const std::string dotted = IsDottedAddress(host) ? host : HostToAddress(host);
    return IsHostAddress(ctx.Params.PrtClt, dotted) ? Result::LetterH : Result::Ok;
  }
  // For other return codes the delivering host's name is compared with the client's, without
  // resolving either.
  return !delivering.empty() && EqualsNoCase(delivering, ctx.Params.PrtClt) ? Result::LetterH : Result::Ok;
}

// The host text the host label shows: what the library named, else the
// destination as a name.
std::string LabelHost(const SenderContext& ctx, const std::string& libraryHost, const std::string& destination) {
  if (!libraryHost.empty()) return libraryHost;
  const bool qs = ctx.Record.Rec().Byte(Ofs::MsgKind) & ktr::sndmsg::Linkage::QS;
  // A QS destination is looked up by its name without the domain part; any other is looked up in
  // reverse, which changes only a dotted address.
  return qs ? CanonicalHostName(destination) : AddressToHost(destination);
}

void PostResult(SenderContext& ctx, int result) {
  ctx.Record.Rec().SetInt(Ofs::SndResult, result);
}

// Removes what would start a line or a value of its own in the dialog text.
std::string DialogSafe(std::string text) {
  // The dialog text gives a value one line and parts choices with commas, so "A,B" becomes "AB"
  // rather than two choices.
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n' || c == ','; });
  return text;
}

}  // namespace

// ---- the manager ---------------------------------------------------------------------

int CallMessageManager(const char* entry, void* block) {
  const int index = EntryIndex(entry);
  if (index < 0 || !block) return kManagerMissing;
  ManagerLibrary& lib = Library();
  std::unique_lock lock(lib.lock);
  // Loading and finding the entry happen under the lock, so two threads cannot load the library
  // twice.
  if (const int rc = LoadManager(lib); rc != 0) return rc;
  FARPROC& cached = lib.entries[static_cast<std::size_t>(index)];
  // A failed lookup leaves the slot null, so the next call tries again.
  if (!cached) cached = GetProcAddress(lib.module, entry);
  if (!cached) return kManagerMissing;
  // The address is copied and the lock released before the call, because a receive can wait long
  // for an answer and would hold up other callers. UnloadMessageManager must therefore not run
  // while a call is under way.
  const FARPROC call = cached;
  lock.unlock();
  // The casts are unchecked: the caller must pass the block type that belongs to the entry name.
  switch (index) {
    case 0:
      return reinterpret_cast<PFN_MsgmiSetEnv>(call)(static_cast<MsgmiEnv*>(block));
    case 1:
      return reinterpret_cast<PFN_MsgmiSendMessage>(call)(static_cast<MsgmiSendArgs*>(block));
    default:
      return reinterpret_cast<PFN_MsgmiReceiveMessage>(call)(static_cast<MsgmiReceiveArgs*>(block));
  }
}

void UnloadMessageManager() {
  ManagerLibrary& lib = Library();
  std::lock_guard lock(lib.lock);
  if (lib.module) FreeLibrary(lib.module);
  lib.module = nullptr;
  // With the module and the addresses cleared, the next CallMessageManager loads the library
  // afresh.
  lib.entries = {};
}

int IsProcessRunning(std::string_view fileName, DWORD& error) {
  error = 0;
  const std::string name = ktr::AnsiToUtf8(fileName);
  // Takes a bare file name; a name with a path separator, or an empty one, gives 255 and
  // ERROR_INVALID_NAME instead of "not running".
  if (name.empty() || name.find_first_of("\\/") != std::string::npos) {
    error = ERROR_INVALID_NAME;
    return kBaseCheckFailed;
  }
  return ktr::FindProcessesByName(name).empty() ? kBaseNotRunning : kBaseRunning;
}

int CheckTlowBaseProcess(DWORD& error) {
  error = 0;
  const std::string folder = InstallFolder();
  if (folder.empty()) {
    error = ERROR_FILE_NOT_FOUND;
    return kBaseCheckFailed;
  }
  // The full path is needed: Windows looks for an INI file named without a path in its own folder.
  // When the key or the file is absent, kBaseProcessName is used.
  const std::string ini = folder + (folder.back() == '\\' ? "" : "\\") + "KTRSTRS.INI";
  char name[261] = {};
  GetPrivateProfileStringA("MSG", "TLOWNM", kBaseProcessName, name, sizeof name, ini.c_str());
  return IsProcessRunning(name, error);
}

std::string BuildDialogParameters(const SenderRecord& record, const SendParams& params) {
  const SndMsgRec& rec = const_cast<SenderRecord&>(record).Rec();
  std::string text;
  text += "P:" + DialogSafe(ShownPrinter(record)) + "\n";
  std::string document = DialogSafe(ktr::WideToAnsi(rec.TextView(Ofs::DocumentName, Width::DocumentName)));
  if (document.empty()) document = ktr::Utf8ToAnsi("無題");
  text += "D:" + document + "\n";
  text += "U:" + DialogSafe(params.Owner) + "\n";
  text += Printf("C:%u / %u\n", static_cast<unsigned>(rec.Word(Ofs::StpPage)), static_cast<unsigned>(rec.Word(Ofs::AllPage)));
  text += Printf("R:%u\n", static_cast<unsigned>(rec.Word(Ofs::RestartPage)));
  // These letters are the ones that ParseDialogAnswer expects back in its "S:" value.
  text += "S:C,H,D,T\n";
  if (rec.Word(Ofs::NoticeActive) == 1) {
    text += Printf("B:%u\n", static_cast<unsigned>(rec.Word(Ofs::NoticeFromPage)));
    text += Printf("E:%u\n", static_cast<unsigned>(rec.Word(Ofs::NoticeToPage)));
  }
  // The first choice means no change. ParseDialogAnswer compares the answer with this same text,
  // so both places must change together.
  text += "F:" + ktr::Utf8ToAnsi("（変更しない）");

  std::array<std::string, Width::ChgPrtNameCount> choices;
  std::size_t all = text.size() + 1;  // the choices and the line's end
  for (std::size_t n = 0; n < choices.size(); ++n) {
    const std::size_t at = Ofs::ChgPrtName + n * Width::ChgPrtNameEntry;
    choices[n] = Cut(DialogSafe(ktr::WideToAnsi(rec.TextView(at, Width::ChgPrtNameEntry))), kChoiceKept);
    // A choice costs one byte for its comma and, when it has a name, three more for a number such
    // as "1) ".
    all += 1 + (choices[n].empty() ? 0 : 3 + choices[n].size());
  }
  if (all > kDialogRoom) {
    // When the text would be too long, the room left is shared equally among the choices. Five
    // bytes of a share are set aside for the comma, up to two digits and ") ", so a share of 60
    // leaves 55 for the name.
    const std::size_t share = (kDialogRoom - std::min(text.size(), kDialogRoom)) / choices.size();
    const std::size_t each = share > 5 ? share - 5 : 0;
    for (auto& c : choices) c = Cut(c, each);
  }
  for (std::size_t n = 0; n < choices.size(); ++n) {
    // An empty choice still writes its comma, so the position of a choice in the line matches its
    // number.
    text += ",";
    if (!choices[n].empty()) text += Printf("%d) ", static_cast<int>(n + 1)) + choices[n];
  }
  text += "\n";
  if (record.DetailWord(kDetailHoldRestart) == 1) text += "Y:\n";
  return text;
}

void ParseDialogAnswer(std::string_view answer, SndMsgRec& rec) {
  // The value of `key` (at the start, or after a separator), up to the next
  // "," or line end; none when the key is not there.
  auto value = [&](std::string_view key) -> std::optional<std::string_view> {
    for (std::size_t at = answer.find(key); at != std::string_view::npos; at = answer.find(key, at + 1)) {
      // Skips a key found inside another value. In "F:2) PR:1,R:5" the "R:" within "PR:" is passed
      // over and the one after the comma gives "5".
      if (at != 0 && answer[at - 1] != ',' && answer[at - 1] != '\n' && answer[at - 1] != '\r') continue;
      const std::size_t from = at + key.size();
      const std::size_t end = answer.find_first_of(",\r\n", from);
      return answer.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    }
    return std::nullopt;
  };
  auto number = [](std::string_view digits) {
    DWORD n = 0;
    // Reads at most nine digits, which cannot overflow a DWORD, and stops at the first other
    // character. No digit at all gives 0.
    for (std::size_t i = 0; i < digits.size() && i < 9 && digits[i] >= '0' && digits[i] <= '9'; ++i)
      n = n * 10 + static_cast<DWORD>(digits[i] - '0');
    return n;
  };

  if (const auto r = value("R:")) {
    std::string_view v = *r;
    // "R:12" sets kind 1 and page 12, "R:+3" kind 2 and page 3, "R:-3" kind 3 and page 3.
    DWORD kind = 1;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
      kind = v.front() == '+' ? 2 : 3;
      v.remove_prefix(1);
    }
    rec.SetWord(Ofs::PageKind, kind);
    rec.SetWord(Ofs::RestartPage, number(v));
  }
  if (const auto f = value("F:"); f && *f != ktr::Utf8ToAnsi("（変更しない）")) {
    const std::size_t close = f->find(')');
    // Only the number before ")" counts: "2) name" selects entry 2. A missing bracket, 0 or a
    // number above the count leaves the address as it was.
    const DWORD n = close == std::string_view::npos ? 0 : number(f->substr(0, close));
    if (close != std::string_view::npos && n >= 1 && n <= Width::ChgPrtNameCount) {
      const std::size_t from = Ofs::ChgPrtName + (n - 1) * Width::ChgPrtNameEntry;
      // The name comes from the record and not from the answer, because the dialog's copy may have
      // been shortened and stripped of commas.
      std::memcpy(rec.Bytes + Ofs::ChgAddress, rec.Bytes + from, Width::ChgPrtNameEntry);
    }
  }
  // Stands for "C" as well as for a missing, empty or unknown "S:" value.
  DWORD reply = 10005;
  if (const auto s = value("S:"); s && !s->empty()) {
    switch (s->front()) {
      case 'D': reply = 10001; break;
      case 'H': reply = 10003; break;
      case 'T': reply = 10004; break;
      default: break;
    }
  }
  rec.SetWord(Ofs::Reply, reply);
}

// ---- the flows ------------------------------------------------------------------------

int ManagerNoticeFlow(SenderContext& ctx, int pass) {
  SndMsgRec& rec = ctx.Record.Rec();
  // Delivery is marked as pending before anything can return, so an early exit leaves it so.
  ctx.Record.SetDetailWord(kDetailDelivery, ktr::sndmsg::kDeliveryPending);
  if (ctx.Routes.Entries.empty()) return Result::NoRoute;
  // HostFlags and AreaOf read this flag, so it must be set before the loop. In passes other than 3
  // the hosts all share the manager's area, which ends up with the last one tried.
  rec.SetWord(Ofs::PassFlag, pass == 3 ? 1 : 0);
  const DWORD number = rec.Word(Ofs::ErrKind);
  const MsgmiHead head = Head(ctx.Record, number);
  const std::string text = BuildMessageText(ctx.Record, number, pass, LabelHost(ctx, {}, ctx.Routes.Entries[0]));

  std::string delivering;
  for (std::size_t i = 0; i < ctx.Routes.Entries.size(); ++i) {
    const std::string& host = ctx.Routes.Entries[i];
    const DWORD flags = HostFlags(ctx, i, false, pass);
    const std::size_t area = AreaOf(rec, flags);
    // Only a positive result ends the flow. With -1 or -2 the send is still tried, and its failure
    // moves the loop to the next host.
    if (const int env = SetEnvironment(ctx, host, flags, false, area); env > 0) return -env;
    const int sent = SendMessage(ctx, pass == 3 ? kCodeReply : kCodeNotice, head, nullptr, text);
    KeepSendResult(rec, area, sent);
    if (sent >= 0) {
      delivering = host;
      break;
    }
  }

  int result = Result::Ok;
  if (delivering.empty()) {
    if (pass == 3) {
      RecordBaseProcess(ctx);
      result = Result::NoRoute;
    } else {
      result = Result::LetterI;
    }
  } else if (pass == 3 && static_cast<std::int16_t>(rec.Half(Ofs::NonNMsg)) != 1) {
    std::string libraryHost;
    result = ClientHasIt(ctx, delivering, libraryHost);
  }
  // Only pass 4 settles the delivery word, to LetterI when no host took the notice or to 0 when
  // one did; a pass 3 notice leaves it pending.
  if (pass == 4) {
    if (result == Result::LetterI) ctx.Record.SetDetailWord(kDetailDelivery, static_cast<DWORD>(result));
    if (result == Result::Ok) ctx.Record.SetDetailWord(kDetailDelivery, 0);
  }
  return result;
}

// Works in three steps: sends the message with its buttons to the first host that accepts it,
// sends the job's client a notice if the library's answer calls for one, then waits for the answer
// and turns it into the record's reply word. The button objects live until the end, because the
// answer is an index into them.
int ManagerReplyFlow(SenderContext& ctx) {
  SndMsgRec& rec = ctx.Record.Rec();
  ctx.Record.SetDetailWord(kDetailDelivery, ktr::sndmsg::kDeliveryPending);
  const int pattern = ChooseButtonPattern(rec);
  if (ctx.Log.Enabled() && rec.Word(Ofs::LogKind) == kLogFull)
    ctx.Log.Text(Printf("SetBtnPtn = %04d                            ", pattern));
  const DWORD number = rec.Word(Ofs::ErrKind);
  const MsgmiHead head = Head(ctx.Record, number);
  Buttons buttons;
  BuildButtons(ctx, pattern, buttons);
  // Set before the loop, since HostFlags and AreaOf choose by this flag.
  rec.SetWord(Ofs::PassFlag, buttons.block.kind);
  const std::string text = BuildMessageText(ctx.Record, number, 1);
  if (ctx.Routes.Entries.empty()) return Result::NoRoute;

  int messageId = -1;
  std::string delivering;
  for (std::size_t i = 0; i < ctx.Routes.Entries.size() && i < kMaxRoutes; ++i) {
    const std::string& host = ctx.Routes.Entries[i];
    if (host.empty()) continue;
    const DWORD flags = HostFlags(ctx, i, true, 1);
    const std::size_t area = AreaOf(rec, flags);
    if (const int env = SetEnvironment(ctx, host, flags, true, area); env > 0) {
      if (ctx.Log.Enabled()) ctx.Log.Text(Printf("KTRSNDMG END [%04d]                         ", -env));
      return -env;
    }
    messageId = SendMessage(ctx, kCodeReply, head, &buttons.block, text);
    // Written at each try, so it ends as the accepted message's number or as the error of the last
    // host tried.
    rec.SetInt(Ofs::MsgId, messageId);
    KeepSendResult(rec, area, messageId);
    if (messageId >= 0) {
      delivering = host;
      break;
    }
  }

  int result = Result::Ok;
  if (messageId < 0) {
    RecordBaseProcess(ctx);
    result = Result::NoRoute;
  } else if (static_cast<std::int16_t>(rec.Half(Ofs::NonNMsg)) != 1 && number != 1100) {
    std::string libraryHost;
    result = ClientHasIt(ctx, delivering, libraryHost);
    if (result == Result::Ok && !ctx.Params.PrtClt.empty()) {
      // The job's client gets a notice that the message went elsewhere.
      rec.SetWord(Ofs::PassFlag, 0);
      if (const int env = SetEnvironment(ctx, ctx.Params.PrtClt, HostFlag::PrtClt, false, kAreaManager); env > 0)
        return -env;
      const DWORD classNo = rec.Word(Ofs::MsgClassNo);
      const std::string notice = BuildMessageText(ctx.Record, classNo, 2, LabelHost(ctx, libraryHost, delivering));
      const int sent = SendMessage(ctx, kCodeNotice, Head(ctx.Record, classNo), nullptr, notice);
      KeepSendResult(rec, kAreaManager, sent);
      rec.SetInt(Ofs::NoticeResult, sent);
      // A notice that fails changes the result only; the message with buttons is already out, and
      // its answer is still waited for.
      result = sent < 0 ? Result::LetterI : Result::Ok;
    }
    ctx.Record.SetDetailWord(kDetailDelivery, static_cast<DWORD>(result));
  } else {
    ctx.Record.SetDetailWord(kDetailDelivery, 0);
  }
  // The result is in the record before the wait begins, so it can be read there while the receive
  // call has not returned.
  if (messageId >= 0) PostResult(ctx, result);
  if (ctx.Log.Enabled()) ctx.Log.Text(Printf("msgrtn  = %04d                              ", result));
  // A negative number means that nothing was sent. 0 counts as sent but gives no message to wait
  // for, so the flow ends here as well.
  if (messageId <= 0) return result;

  if (ctx.Log.Enabled()) ctx.Log.Text("MsgmReceiveMessage call                     ");
  char answerText[kAnswerTextSize] = {};
  MsgmiAnswer answer{};
  answer.answerText = answerText;
  MsgmiReceiveArgs args{messageId, &answer};
  const int rc = CallMessageManager(kReceiveMessageEntry, &args);
  if (ctx.Log.Enabled()) ctx.Log.Text(Printf("MsgmReceiveMessage rtn [%04d]               ", rc));
  auto setReply = [&](DWORD word) {
    // A reply word that is already in the record stands; the codes for a failed wait do not
    // replace it.
    if (rec.Word(Ofs::Reply) == 0) rec.SetWord(Ofs::Reply, word);
  };
  if (rc != 0) {
    setReply(10009);
    return rc == kReceiveFailed ? Result::ManagerWaitError
           : rc == kReceiveCancelled ? Result::Withdrawn
                                     : Result::ManagerWaitFailed;
  }
  // A reply that got into the record before this point takes precedence over the button that was
  // pressed.
  if (rec.Word(Ofs::Reply) != 0) return result;
  if (answer.buttonIndex >= buttons.codes.size()) {
    // An answer that names no button of the message says nothing.
    setReply(10008);
    return Result::ManagerWaitFailed;
  }
  // The buttons were sent in the order of codes, so the index leads back to the button's own code
  // and tells Hold from Continue.
  const std::int32_t word = ButtonReplyWord(buttons.codes[answer.buttonIndex]);
  // The operate button brings a dialog text, from which page, printer and reply are read, instead
  // of a fixed reply word.
  if (word == kOperateReply) {
    ParseDialogAnswer(std::string_view(answerText, strnlen(answerText, sizeof answerText)), rec);
  } else if (word == 10003 && ctx.Record.DetailWord(kDetailHoldRestart) == 1) {
    // With the hold-restart word at 1, a press of the hold button is recorded as 10010 instead of
    // 10003.
    rec.SetWord(Ofs::Reply, 10010);
  } else {
    rec.SetWord(Ofs::Reply, static_cast<DWORD>(word));
  }
  return result;
}

SenderFlows MessageManagerFlows() {
  SenderFlows flows;
  flows.Notice = &ManagerNoticeFlow;
  flows.Reply = &ManagerReplyFlow;
  return flows;
}

}  // namespace ktr::snd
