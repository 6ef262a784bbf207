// The monitor's configuration interface: the Xcv members of the MONITOR2
// table, the Xcv handle, the commands, the fills of the port configuration
// record and the registry writers that store it.
#pragma once
#include <string>

#include "mon-lib/monitor.h"
#include "mon-lib/xcv/xcv_record.h"

namespace ktr::mon {

// The Xcv handle (XcvPortInfo, monitor.h): one per XcvOpenPort, owned by the
// monitor's XcvList.
// Busy answers on one handle after which the next one is reported.
inline constexpr DWORD kXcvRetryReport = 600;

BOOL XcvOpenPort(HANDLE hMonitor, LPCWSTR pszObject, ACCESS_MASK GrantedAccess, PHANDLE phXcv);
DWORD XcvDataPort(HANDLE hXcv, LPCWSTR pszDataName, PBYTE pInputData, DWORD cbInputData, PBYTE pOutputData,
                  DWORD cbOutputData, PDWORD pcbOutputNeeded);
BOOL XcvClosePort(HANDLE hXcv);
// Frees the handles the spooler left open when the monitor shuts down; a
// later XcvClosePort of one of them does nothing.
void ReleaseXcvHandles(LocalMonInfo* mon);

void CountXcvRetry(XcvPortInfo* handle, const char* label);

// A command's private copy of the port configuration record with the
// monitor's working fields behind it.
struct ConfigWork {
  xcv::PortConfigRecord Rec;
  void* Instance;
  PortInfo* Entry;      // the port entry (or the template) the command works on
  PortList* List;       // the monitor's port list
  ktr::CriticalSection* Lock;
  void* OwnerWindow;    // never set for Xcv commands: messages go to ResultText
};

// The record compare of "WrtRegAll": marks the values that differ from the
// port's settings in the change masks.
void CompareConfig(ConfigWork& work);

// Fills of the record for the dialogs; false with ResultText set when the
// port or the Common key could not be read.
bool SetConfigInitAll(ConfigWork& work);
bool SetConfigInitPart(ConfigWork& work, DWORD mode);
// The install levels into the record; a level that cannot be read leaves
// its message in ResultText and the fill goes on.
void GetVersionLevel(ConfigWork& work);

// Outcome of a registry writer: the key could not be opened (or, while
// configuring, closed), so nothing was taken over; a value could not be
// written (its message in ResultText); everything was written.
enum class RegWrite { KeyFailed, ValueFailed, Written };
// The registry writers of the Common key and of the record's port key, with
// the record's detail codes from `detailBase`.
RegWrite WrtRegCommon(ConfigWork& work, DWORD detailBase);
RegWrite WrtRegPort(ConfigWork& work, DWORD detailBase);
void ApplyCommonToPorts(ConfigWork& work, char16_t* oldFolder, char16_t* newFolder);

// The message texts of the record's ResultText.
std::u16string RegistryMessage(DWORD code, DWORD error);
std::u16string DisplayMessage(DWORD code, DWORD error);
std::u16string VersionMessage(DWORD code, DWORD error);
inline constexpr char16_t kNoMemoryText[] =
    u"メモリ不足のため、ポートの操作を行うことができません。\nプログラムをいくつか終了してから再実行してください。";
inline constexpr char16_t kBusyText[] =
    u"ポートの構成中にエラーが発生しました。ポートが使用中か、または、削除された可能性があります。";
inline constexpr char16_t kNameInUseText[] = u"指定されたポートを追加できません。ポートは既に存在します。";
inline constexpr char16_t kMonitorUiName[] = u"KtrmonUI.dll";

// A folder or file path that the record may name: empty, or an absolute
// local path ("X:\...") without ".." components or control characters.
bool IsSafeRecordPath(std::u16string_view path, bool allowEmpty);

}  // namespace ktr::mon
