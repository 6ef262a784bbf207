// A printer of the in-process spooler and a job on it that is still being
// spooled, so that the spooler's own port worker leaves the job alone and a
// test can drive a monitor's port with it.
#pragma once
#include <string>

#include "platform/spooler/spoolclient.h"

namespace ktr::spooler::testing {

struct SpoolingJob {
  HANDLE printer = nullptr;  // null: AddPrinterW failed (the last error says why)
  DWORD job = 0;             // 0: StartDocPrinterW failed
};

// A RAW printer `printerName` on `port` with `driver` and `attributes`, and
// a document `document` started on it.
inline SpoolingJob AddPrinterWithSpoolingJob(std::u16string printerName, std::u16string port, std::u16string driver,
                                             DWORD attributes, std::u16string document) {
  std::u16string type = u"RAW";
  PRINTER_INFO_2W info{};
  info.pPrinterName = printerName.data();
  info.pPortName = port.data();
  info.pDriverName = driver.data();
  info.pDatatype = type.data();
  info.Attributes = attributes;
  SpoolingJob made;
  made.printer = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  if (made.printer == nullptr) return made;
  DOC_INFO_1W di{document.data(), nullptr, type.data()};
  made.job = StartDocPrinterW(made.printer, 1, reinterpret_cast<LPBYTE>(&di));
  return made;
}

}  // namespace ktr::spooler::testing
