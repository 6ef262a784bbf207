// The printer's pages, as a real printer makes them out of the data of its
// print file: a page ends at a form feed (the print file's end ends the last
// one). A page whose data are complete is printed at once while the printer
// is well and nothing is waiting before it; while a condition stands (paper
// out, cover open, ...) the printer takes data in but holds the pages, and
// once the condition has cleared an ICTL RTRY prints what it held. What a
// print file has not printed (held pages, an unterminated last page) is
// dropped when the file is closed or opened again, or the connection ends:
// the host then sends it anew. A slow printer ("print-lag") takes a while
// for each page: a complete page comes out only once the printer has
// answered that many further requests. The pages printed are kept in the
// order they came out of the printer, with whether a reply told the host
// about them.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string_view>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ktr::sim {

struct PrintedPage {
  std::uint32_t job = 0;         // the print file (SimJob number) it came from
  std::uint32_t connection = 0;  // the connection that carried it
  std::string bytes;             // its data, the ending form feed included
  bool reported = false;         // a reply's page counter told the host it was printed
};

class PageModel {
 public:
  // The requests a complete page waits for before it comes out (0: none).
  void SetLag(std::uint32_t requests) { lag_ = requests; }
  // A request of the connection is being answered: the pages on their way
  // come closer to coming out, and those whose wait is over come out.
  void Tick(std::uint32_t connection);
  // The printer makes the copies that a job-attribute header at the start
  // of the print data asks for ("MPY=n"): at ICTL TERM the pages of the
  // print data come out n - 1 more times, in order.
  void SetHeaderCopies(bool on) { headerCopies_ = on; }
  // The pages of framed data (the page-split emulation): a page ends where a
  // page block (ESC Q 2 ; 8 digits / a and the bytes its length counts)
  // ends, not at a form feed inside a frame; the frames before it belong to
  // it. Plain data between frames end their pages at form feeds.
  void SetFramePages(bool on) { framePages_ = on; }
  // ASGN: the page counter of the connection's replies starts at 0.
  void Assign(std::uint32_t connection);
  // OPEN: a new print file; what the last one has not printed is dropped.
  void Open(std::uint32_t connection, std::uint32_t job);
  // CLOS: the print file ends; what it has not printed is dropped.
  void Close(std::uint32_t connection);
  // The connection ended: as CLOS, and its state goes.
  void End(std::uint32_t connection);
  // WRT data of the open print file (nothing without one).
  void Write(std::uint32_t connection, std::span<const std::uint8_t> data, bool condition);
  // ICTL TERM: the print file's data end here; its last page (without a form
  // feed) is complete, unless it holds only the job's trailer (a reset and the
  // end-of-job mark, bare or in its frame).
  void Terminate(std::uint32_t connection, bool condition);
  // ICTL RTRY: a printer that is well again prints what it held.
  void Retry(std::uint32_t connection, bool condition);

  // The page counter the connection's replies carry: pages printed since its ASGN.
  std::uint32_t Counter(std::uint32_t connection) const;
  // A reply carried the counter: the connection's pages so far are reported.
  void Report(std::uint32_t connection);
  // Pages the data would bring out of the printer now (for the "at page" trigger).
  std::uint32_t PagesCompletedBy(std::uint32_t connection, std::span<const std::uint8_t> data, bool condition) const;
  // Pages held or waiting to be completed by the connection's print file.
  std::uint32_t HeldPages(std::uint32_t connection) const;

  const std::vector<PrintedPage>& Printed() const { return printed_; }

 // Follows framed data byte by byte: where a frame's header begins and how
  // many bytes of its frame are still to come.
  struct FrameScan {
    std::string head;        // the bytes of a frame header being matched
    std::uint64_t left = 0;  // bytes of the current frame still to come
    char kind = 0;           // the current frame's kind character
    bool content = false;    // the page being received has something to print (a page
                             // block's bytes, or plain data between frames)
    // One byte of the data; true when it ends a page block.
    bool Feed(char c);
    // One byte of the data; true when it ends a page: a page block, or a
    // form feed outside every frame (plain data).
    bool EndsPage(char c);
    // The print data end here (ICTL TERM): whether what was received since
    // the last page makes a page (frames alone make none; they are kept for
    // the next page).
    bool EndMakesPage();
  };

 private:
  struct File {
    bool open = false;
    std::uint32_t job = 0;
    std::string partial;             // the page being received
    std::vector<std::string> held;   // complete pages not printed yet
    std::deque<std::pair<std::string, std::uint32_t>> coming;  // pages on their way out, with the requests left
    std::uint32_t sinceAssign = 0;   // pages printed since the last ASGN
    std::string start;               // the head of the print data (since OPEN or the last TERM)
    std::vector<std::string> run;    // the pages of the print data (with copies asked for)
    std::vector<std::size_t> unreported;  // indexes into printed_
    FrameScan frames;                // with framed pages: where the data stand
  };
  // One byte of the data ends a page.
  bool EndsPage(File& f, char c) const;
  void Complete(File& f, std::uint32_t connection, std::string page, bool condition);
  void Print(File& f, std::uint32_t connection, std::string page);
  void Emit(File& f, std::uint32_t connection, std::string page);
  static void Drop(File& f);

  std::uint32_t lag_ = 0;
  bool headerCopies_ = false;
  bool framePages_ = false;
  std::map<std::uint32_t, File> files_;
  std::vector<PrintedPage> printed_;
};

// The pages of job data as the printer makes them (for the tests' comparison):
// each ends at a form feed; the data after the last one are the last page.
std::vector<std::string> SplitPages(std::string_view data);
// The same for framed data ("pages frames"): each page ends with a page block
// (or a form feed between frames); frames behind the last page make no page.
std::vector<std::string> SplitFramePages(std::string_view data);

// The copies a job-attribute header at the start of print data asks the
// printer for: ESC "Q0;" n "/`" and n bytes of text whose first line begins
// "%%%=PjI" and one of whose lines is "MPY=" k; 1 without such a header.
std::uint32_t HeaderCopies(std::string_view data);

}  // namespace ktr::sim
