/*
 * Steps through the ESC and FS sequences at the head of a frame and turns single parameter digits
 * from '1' to '0' in place. For an ESC Q command, the parameters are split first, then either
 * yield the number of data bytes to pass over or are tested for a rewrite. As no byte is inserted
 * or removed, offsets and lengths stay valid throughout.
 */
#include "ktrgrcat/recovery.h"

#include <algorithm>
#include <array>

#include "ktrgrcat/splitter.h"

namespace ktr::grcat {

namespace {

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t FS = 0x1C;

// Parameters of an ESC Q sequence as raw text between "Q" and the intermediate.
struct RawParams {
  // Offsets count from the start of the frame, so a rewrite can write through them.
  std::array<std::size_t, 8> start{};
  std::array<std::size_t, 8> length{};
  std::size_t count = 0;
};

// `to` is exclusive, and reaching it closes the last parameter: "1;;3" gives lengths 1, 0, 1, and
// an empty range gives one empty parameter. Parameters past the eighth are dropped.
RawParams SplitParams(const std::uint8_t* f, std::size_t from, std::size_t to) {
  RawParams p;
  std::size_t s = from;
  for (std::size_t i = from; i <= to && p.count < p.start.size(); ++i) {
    if (i == to || f[i] == ';') {
      p.start[p.count] = s;
      p.length[p.count] = i - s;
      ++p.count;
      s = i + 1;
    }
  }
  return p;
}

// Stops at the first non-digit, so "12x" is 12 and empty text is 0. Clamping at each digit keeps
// the 64-bit product from overflowing.
std::uint64_t Number(const std::uint8_t* f, std::size_t start, std::size_t len) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint8_t b = f[start + i];
    if (b < '0' || b > '9') break;
    v = std::min<std::uint64_t>(v * 10 + (b - '0'), 0xFFFFFFFFull);
  }
  return v;
}

bool BeginsWith(const std::uint8_t* f, const RawParams& p, std::size_t i, std::uint8_t c) {
  return i < p.count && p.length[i] > 0 && f[p.start[i]] == c;
}

}  // namespace

RecoveryWalk FixRecoveryCommands(const GrScanArea& port, std::span<std::uint8_t> frame, std::int32_t targetPage) {
  std::uint8_t* f = frame.data();
  const std::size_t n = frame.size();
  const std::int64_t pages = port.Split ? port.Split->PageCount : 0;
  std::size_t pos = 0;
  // The bytes end inside the sequence that begins at pos.
  const auto cut = [&] { return RecoveryWalk{.End = pos, .Cut = true}; };
  while (pos < n) {
    const std::uint8_t b = f[pos];
    if (b == FS) {
      if (pos + 1 >= n) return cut();
      if (f[pos + 1] >= 0x40 && f[pos + 1] <= 0x7E) {
        pos += 2;
        continue;
      }
      std::size_t i = pos + 1;
      while (i < n && !(f[i] >= 0x70 && f[i] <= 0x79)) ++i;
      if (i >= n) return cut();
      pos = i + 1;
      continue;
    }
    if (b != ESC) return RecoveryWalk{.End = pos, .Done = true};
    if (pos + 1 >= n) return cut();
    if (f[pos + 1] != 'Q') {
      // '[' lies within the final-byte range itself, so the search must start behind it.
      std::size_t i = f[pos + 1] == '[' ? pos + 2 : pos + 1;
      while (i < n && !(f[i] >= 0x40 && f[i] <= 0x7F)) ++i;
      if (i >= n) return cut();
      // This can pass the end: with n = 10 and the 0x7F at offset 8, pos becomes 13 and the walk
      // reports Skip 3.
      pos = i + 1 + (f[i] == 0x7F ? 4 : 0);
      continue;
    }
    std::size_t fin = pos + 2;
    while (fin < n && !(f[fin] >= 0x40 && f[fin] <= 0x7F)) ++fin;
    // Returns before any rewrite, so a cut sequence is still unchanged when it is walked again.
    if (fin >= n) return cut();
    const std::uint8_t inter = f[fin - 1];
    const std::uint8_t last = f[fin];
    // Without parameters the range is clamped to empty rather than ending before it starts.
    const std::size_t paramEnd = fin - 1 > pos + 2 ? fin - 1 : pos + 2;
    const RawParams p = SplitParams(f, pos + 2, paramEnd);
    std::uint64_t data = 0;
    if (inter == '!' && last == 'a') {
      data = p.count > 0 ? Number(f, p.start[0], p.length[0]) : 0;
    } else if (inter == '!' && last == 'p') {
      if (p.count == 0 || p.length[0] == 0 || f[p.start[0]] == '0')
        data = 32;
      else if (f[p.start[0]] == '1')
        data = 128;
      else if (f[p.start[0]] == '2')
        data = 512;
    } else if (inter == '!' && last == 0x7F) {
      data = p.count > 1 ? Number(f, p.start[1], p.length[1]) : 0;
    } else if (inter == '/' && last == 0x60) {
      // The length stands after "Q;" or after "Q", one character and ";".
      const std::size_t from = f[pos + 2] == ';' ? pos + 3 : pos + 4;
      // For "Q1;20/`" this reads "20". The test against fin keeps the length from wrapping below
      // zero when no number follows.
      data = from < fin ? Number(f, from, fin - 1 - from) : 0;
    } else if (inter == '/' && last == '~') {
      data = p.count > 4 ? Number(f, p.start[4], p.length[4]) : 0;
    } else if (inter == '/' && last == '|') {
      if (BeginsWith(f, p, 2, '1') && port.Settings.PaperOutRecovery == 0) f[p.start[2]] = '0';
    } else if (inter == '/' && last == '}') {
      if (BeginsWith(f, p, 0, '1')) {
        if (port.Settings.FinishPrtRecovery == 3) {
          // Setting 3 rewrites regardless of page; setting 1 needs pages before the target's
          // predecessor: with targetPage 5, a count of 3 rewrites and 4 does not.
          f[p.start[0]] = '0';
        } else if (port.Settings.FinishPrtRecovery == 1 && pages < std::int64_t{targetPage} - 1 &&
                   (BeginsWith(f, p, 3, '1') || BeginsWith(f, p, 3, '2') || BeginsWith(f, p, 3, '3'))) {
          f[p.start[0]] = '0';
        }
      }
    }
    // Compares with the bytes left instead of advancing first: 100 data bytes with 30 left give
    // Skip 70.
    if (data > n - (fin + 1)) return RecoveryWalk{.End = n, .Skip = data - (n - (fin + 1))};
    pos = fin + 1 + static_cast<std::size_t>(data);
  }
  // The four bytes behind a final 0x7F may lie beyond the end.
  return RecoveryWalk{.End = n, .Skip = pos - n};
}

}  // namespace ktr::grcat
