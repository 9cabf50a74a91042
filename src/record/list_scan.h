// SPDX-License-Identifier: MIT
// Finding the entry of a proxy list string that applies to a URL.
//
// Two searches that give the same entry for every input: a character loop, and
// on x86-64 an SSE2 search that classifies 64 code units at a time into bit
// masks (separators, "=", the URL's first code unit) and looks at single
// entries only where a mask says one may apply.
#ifndef WEBPROXY_SRC_RECORD_LIST_SCAN_H_
#define WEBPROXY_SRC_RECORD_LIST_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "record/text.h"

// The vector search packs four-byte code units; elsewhere the character loop
// does all the work.
#if defined(__SSE2__) && __SIZEOF_WCHAR_T__ == 4
#define WEBPROXY_LIST_SCAN_SSE2 1
#include <emmintrin.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#endif

namespace webproxy::detail {

// Where the host of an address starts (after its first "://", if any) and the
// first ":" from there on (the address's size when there is none).
struct AddressMarks {
  std::size_t hostStart;
  std::size_t colon;
};

// The applying entry's address (the text after its first "=", or the whole
// entry when it has none); `found` false when no entry applies. `marked` says
// that the search has already found the address's marks.
struct Entry {
  bool found = false;
  std::wstring_view address;
  bool marked = false;
  AddressMarks marks{0, 0};
};

inline std::wstring_view textBetween(const wchar_t* from, const wchar_t* to) noexcept {
  return std::wstring_view(from, static_cast<std::size_t>(to - from));
}

inline bool isSeparator(wchar_t c) noexcept { return c == L' ' || c == L';'; }

// Whether `url` begins with `scheme` followed by "://".
// Schemes are short: a loop beats a call into the C library.
inline bool schemeApplies(std::wstring_view scheme, std::wstring_view url) noexcept {
  const auto n = scheme.size();
  if (url.size() < n + 3 || url[n] != L':' || url[n + 1] != L'/' || url[n + 2] != L'/') {
    return false;
  }
  for (std::size_t i = 0; i != n; ++i) {
    if (scheme[i] != url[i]) return false;
  }
  return true;
}

// Reads the entry that starts at `start` (the list ends at `end`). When it
// applies, stores its address in `entry` and returns true; otherwise returns
// false and sets `next` to where the next entry starts, or to null when this
// one runs to the end of the list.
inline bool entryApplies(const wchar_t* start, const wchar_t* end, std::wstring_view url,
                         Entry& entry, const wchar_t*& next) noexcept {
  const wchar_t* p = start;
  while (p != end && !isSeparator(*p) && *p != L'=') ++p;
  if (p == end || *p != L'=') {
    entry = {true, textBetween(start, p)};
    return true;
  }
  const wchar_t* const equals = p;
  const bool applies = schemeApplies(textBetween(start, equals), url);
  ++p;
  while (p != end && !isSeparator(*p)) ++p;
  if (applies) {
    entry = {true, textBetween(equals + 1, p)};
    return true;
  }
  next = p == end ? nullptr : p + 1;
  return false;
}

// The reference search: entry by entry, character by character. The entry
// after the last separator is read even when it is empty.
inline void scalarFindApplying(std::wstring_view list, std::wstring_view url,
                               Entry& entry) noexcept {
  const wchar_t* p = list.data();
  const wchar_t* const end = p + list.size();
  for (;;) {
    const wchar_t* next = nullptr;
    if (entryApplies(p, end, url, entry, next) || next == nullptr) return;
    p = next;
  }
}

inline AddressMarks scalarAddressMarks(std::wstring_view address) noexcept {
  const std::size_t hostStart = address.size() - textAfterFirst(address, L"://").size();
  const std::size_t colon = address.find(L':', hostStart);
  return {hostStart, colon == std::wstring_view::npos ? address.size() : colon};
}

#if defined(WEBPROXY_LIST_SCAN_SSE2)

// Bit i of each mask stands for code unit i of a block of up to 64.
struct BlockMasks {
  std::uint64_t separators;
  std::uint64_t equals;
  std::uint64_t first;  // equal to the URL's first code unit (or a saturated stand-in)
};

// Narrows sixteen code units to bytes with signed saturation: a unit narrows
// to an ASCII character exactly when it is that character, since everything
// outside [-128, 127] turns into -128 or 127. A comparison with a unit beyond
// ASCII may therefore give false positives, never false negatives.
inline __m128i narrow16(const wchar_t* p) noexcept {
  const auto* v = reinterpret_cast<const __m128i*>(p);
  const __m128i low = _mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1));
  const __m128i high = _mm_packs_epi32(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3));
  return _mm_packs_epi16(low, high);
}

inline std::uint64_t bitsOf(__m128i v) noexcept {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
}

// A code unit narrowed as narrow16 narrows it.
inline char saturated(std::int32_t unit) noexcept {
  return static_cast<char>(unit > 127 ? 127 : (unit < -128 ? -128 : unit));
}

inline __m128i broadcast(std::int32_t unit) noexcept { return _mm_set1_epi8(saturated(unit)); }

// Calls `add(bytes, shift, bits)` for each group of sixteen of the `n` (at
// most 64) code units at `p`, where `bits(mask)` turns a comparison's 16-bit
// mask into that group's bits. `limit` ends the readable text and lies at
// least sixteen units past the text's start: a last, partial group is read as
// the sixteen units that end at `limit`, so nothing is read beyond it.
template <typename Add>
inline void forEachGroup(const wchar_t* p, std::size_t n, const wchar_t* limit, Add add) noexcept {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    add(narrow16(p + i), i, [](std::uint64_t bits) { return bits; });
  }
  if (i == n) return;
  const std::size_t keep = n - i;
  if (limit - (p + i) >= 16) {
    add(narrow16(p + i), i,
        [keep](std::uint64_t bits) { return bits & ((std::uint64_t{1} << keep) - 1); });
  } else {
    const auto drop = static_cast<std::size_t>(16 - (limit - (p + i)));
    add(narrow16(limit - 16), i, [keep, drop](std::uint64_t bits) {
      return (bits >> drop) & ((std::uint64_t{1} << keep) - 1);
    });
  }
}

// Sixteen units from index `i` of the `size` (at least 16) units at `data`.
// Near the end these are the last sixteen, and `drop` says how many of the
// mask bits at the bottom stand for units before `i`.
inline __m128i narrowFrom(const wchar_t* data, std::size_t size, std::size_t i,
                          std::size_t& drop) noexcept {
  if (size - i >= 16) return narrow16(data + i);
  drop = 16 - (size - i);
  return narrow16(data + size - 16);
}

// The first separator, or also "=" when `WithEquals`, at or after index `from`
// of the `size` (at least 16) units at `data`; `size` when there is none.
template <bool WithEquals>
inline std::size_t findStopOf(const wchar_t* data, std::size_t size, std::size_t from) noexcept {
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i semicolon = _mm_set1_epi8(';');
  const __m128i equals = _mm_set1_epi8('=');
  for (std::size_t i = from; i < size; i += 16) {
    std::size_t drop = 0;
    const __m128i bytes = narrowFrom(data, size, i, drop);
    __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, semicolon));
    if (WithEquals) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, equals));
    const std::uint64_t found = bitsOf(hits) >> drop;
    if (found != 0) return i + static_cast<std::size_t>(__builtin_ctzll(found));
  }
  return size;
}

// The first separator or "=" at or after index `from`; `size` when there is none.
inline std::size_t findStop(const wchar_t* data, std::size_t size, std::size_t from) noexcept {
  return findStopOf<true>(data, size, from);
}

// Address marks from the ":" and "/" masks of an address of `n` (at most 64)
// units.
inline AddressMarks marksFrom(std::uint64_t colons, std::uint64_t slashes, std::size_t n) noexcept {
  const std::uint64_t marks = colons & (slashes >> 1) & (slashes >> 2);
  const std::size_t hostStart =
      marks != 0 ? static_cast<std::size_t>(__builtin_ctzll(marks)) + 3 : 0;
  const std::uint64_t later = hostStart < 64 ? colons & (~std::uint64_t{0} << hostStart) : 0;
  return {hostStart, later != 0 ? static_cast<std::size_t>(__builtin_ctzll(later)) : n};
}

// Bit i of each mask stands for code unit i of a group read for an address.
struct AddressGroup {
  std::uint64_t separators;
  std::uint64_t colons;
  std::uint64_t slashes;
};

// The applying entry's address from index `from` to the next separator, and,
// in the same pass, its marks when it is at most 64 units long. `classify`
// gives the masks of the `Width` units at a pointer; the `size` units at
// `data` are at least `Width`, and the last group is read as the `Width` that
// end there.
template <std::size_t Width, typename Classify>
__attribute__((always_inline)) inline void readAddressBy(const wchar_t* data, std::size_t size,
                                                         std::size_t from, Entry& entry,
                                                         Classify classify) noexcept {
  std::uint64_t colons = 0;
  std::uint64_t slashes = 0;
  std::size_t end = size;
  for (std::size_t i = from; i < size; i += Width) {
    const bool whole = size - i >= Width;
    const std::size_t drop = whole ? 0 : Width - (size - i);
    const AddressGroup group = classify(whole ? data + i : data + size - Width);
    const std::size_t offset = i - from;
    if (offset < 64) {
      colons |= (group.colons >> drop) << offset;
      slashes |= (group.slashes >> drop) << offset;
    }
    const std::uint64_t separators = group.separators >> drop;
    if (separators != 0) {
      end = i + static_cast<std::size_t>(__builtin_ctzll(separators));
      break;
    }
  }
  entry.found = true;
  entry.address = textBetween(data + from, data + end);
  const std::size_t n = end - from;
  entry.marked = n <= 64;
  if (n <= 64) {
    const std::uint64_t keep = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    entry.marks = marksFrom(colons & keep, slashes & keep, n);
  }
}

// readAddressBy sixteen units at a time, for `size` of at least 16.
inline void readAddress(const wchar_t* data, std::size_t size, std::size_t from,
                        Entry& entry) noexcept {
  readAddressBy<16>(data, size, from, entry, [](const wchar_t* p) {
    const __m128i bytes = narrow16(p);
    const __m128i separators = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                            _mm_cmpeq_epi8(bytes, _mm_set1_epi8(';')));
    return AddressGroup{bitsOf(separators), bitsOf(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(':'))),
                        bitsOf(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('/')))};
  });
}

// One entry from a single classification of the 32 units at its start.
enum class Read {
  kApplies,    // `entry` is set
  kPassed,     // it does not apply; the next entry starts at `next`
  kOpen,       // it is qualified, does not apply and runs on past the 32 units
               // from `next`, the unit after its "="
  kUndecided,  // no separator or "=" in the 32 units
};

// The units of the 32-bit masks equal to `c`, from the two halves' bytes.
__attribute__((always_inline)) inline std::uint64_t bits32(__m128i low, __m128i high,
                                                           char c) noexcept {
  const __m128i v = _mm_set1_epi8(c);
  return bitsOf(_mm_cmpeq_epi8(low, v)) | (bitsOf(_mm_cmpeq_epi8(high, v)) << 16);
}

// The address of `n` (at most 31) units at `p`, with its marks from the masks
// of the 32 units at `window` (p lies `offset` units into them).
__attribute__((always_inline)) inline void addressIn32(const wchar_t* p, std::size_t n, __m128i low,
                                                       __m128i high, unsigned offset,
                                                       Entry& entry) noexcept {
  const std::uint64_t keep = (std::uint64_t{1} << n) - 1;
  entry.found = true;
  entry.address = textBetween(p, p + n);
  entry.marked = true;
  entry.marks = marksFrom((bits32(low, high, ':') >> offset) & keep,
                          (bits32(low, high, '/') >> offset) & keep, n);
}

// Reads the entry at index `start` of the `size` units at `data`, where at
// least 32 units follow `start`: one narrowing and a few masks, where the
// separate searches for its stop and its address's end would narrow twice.
__attribute__((always_inline)) inline Read entryAt32(const wchar_t* data, std::size_t size,
                                                     std::size_t start, std::wstring_view url,
                                                     Entry& entry, std::size_t& next) noexcept {
  const wchar_t* const p = data + start;
  const __m128i low = narrow16(p);
  const __m128i high = narrow16(p + 16);
  const std::uint64_t separators = bits32(low, high, ' ') | bits32(low, high, ';');
  const std::uint64_t equals = bits32(low, high, '=');
  if ((separators | equals) == 0) return Read::kUndecided;
  const auto stop = static_cast<unsigned>(__builtin_ctzll(separators | equals));
  if ((equals >> stop & 1) == 0) {
    addressIn32(p, stop, low, high, 0, entry);
    return Read::kApplies;
  }
  const bool applies = schemeApplies(textBetween(p, p + stop), url);
  const std::uint64_t later = separators >> (stop + 1);
  if (later == 0) {
    if (applies) {
      readAddress(data, size, start + stop + 1, entry);
      return Read::kApplies;
    }
    next = start + stop + 1;
    return Read::kOpen;
  }
  const unsigned end = stop + 1 + static_cast<unsigned>(__builtin_ctzll(later));
  if (applies) {
    addressIn32(p + stop + 1, end - stop - 1, low, high, stop + 1, entry);
    return Read::kApplies;
  }
  next = start + end + 1;
  return Read::kPassed;
}

// Where a scheme may end in `url`: bit i of `marks` for a "://" at i before the
// URL's first separator or "=". `settled` is false when the URL's first 64
// units do not show every such mark.
struct SchemeMarks {
  std::uint64_t marks;
  bool settled;
};

inline SchemeMarks schemeMarks(std::wstring_view url) noexcept;

class BlockClassifier {
 public:
  explicit BlockClassifier(std::int32_t firstUnit) noexcept
      : space_(_mm_set1_epi8(' ')),
        semicolon_(_mm_set1_epi8(';')),
        equals_(_mm_set1_epi8('=')),
        first_(broadcast(firstUnit)) {}

  // Masks for the `n` (at most 64) code units at `p`; bits from `n` up are 0.
  BlockMasks classify(const wchar_t* p, std::size_t n, const wchar_t* limit) const noexcept {
    BlockMasks masks{0, 0, 0};
    forEachGroup(p, n, limit, [&](__m128i bytes, std::size_t shift, auto bits) {
      masks.separators |= bits(bitsOf(separators(bytes))) << shift;
      masks.equals |= bits(bitsOf(_mm_cmpeq_epi8(bytes, equals_))) << shift;
      masks.first |= bits(bitsOf(_mm_cmpeq_epi8(bytes, first_))) << shift;
    });
    return masks;
  }

  static void readAddress(const wchar_t* data, std::size_t size, std::size_t from,
                          Entry& entry) noexcept {
    detail::readAddress(data, size, from, entry);
  }

  static SchemeMarks schemeMarks(std::wstring_view url) noexcept {
    return detail::schemeMarks(url);
  }

  // Masks for the 64 code units at `p`, unrolled.
  BlockMasks classify64(const wchar_t* p) const noexcept {
    BlockMasks masks{0, 0, 0};
    // Written out: -O2 does not unroll the loop, and its counter costs a shift register.
    add(masks, narrow16(p), 0);
    add(masks, narrow16(p + 16), 16);
    add(masks, narrow16(p + 32), 32);
    add(masks, narrow16(p + 48), 48);
    return masks;
  }

 private:
  __m128i separators(__m128i bytes) const noexcept {
    return _mm_or_si128(_mm_cmpeq_epi8(bytes, space_), _mm_cmpeq_epi8(bytes, semicolon_));
  }

  void add(BlockMasks& masks, __m128i bytes, unsigned shift) const noexcept {
    masks.separators |= bitsOf(separators(bytes)) << shift;
    masks.equals |= bitsOf(_mm_cmpeq_epi8(bytes, equals_)) << shift;
    masks.first |= bitsOf(_mm_cmpeq_epi8(bytes, first_)) << shift;
  }

  __m128i space_;
  __m128i semicolon_;
  __m128i equals_;
  __m128i first_;
};

// Which entry starts the block search tests as possible schemes. A qualified
// entry applies only when its scheme is the URL's text up to a "://" with no
// separator or "=" before it; when exactly one such "://" exists, at k < 64, the
// entry must start with the URL's first unit and hold its "=" at offset k, so
// near misses such as "https=" for an http:// URL are never tested:
//   candidates = starts & ((first & ((equals >> shift) | high)) | (equals & equalsKeep))
// `high` keeps the starts whose offset k lies in the next block. When the URL
// does not settle it (two such marks, or none seen in its first 64 units), shift
// 0 and high all ones keep every start with the URL's first unit.
struct CandidateFilter {
  std::int32_t firstUnit;
  unsigned shift;
  std::uint64_t high;
  std::uint64_t equalsKeep;
};

// The marks from the ":", "/" and stop masks of the first 64 (or all) units of
// a URL of `size` units.
inline SchemeMarks schemeMarksFrom(std::uint64_t colons, std::uint64_t slashes, std::uint64_t stops,
                                   std::size_t size) noexcept {
  // A "://" whose slashes lie beyond the first 64 units is not seen: such a mark
  // at 62 or 63 is only ruled out by a stop before it, or by the URL's end.
  const std::uint64_t marks = colons & (slashes >> 1) & (slashes >> 2);
  if (stops != 0) {
    const int stop = __builtin_ctzll(stops);
    const std::uint64_t before = (std::uint64_t{1} << stop) - 1;
    return {marks & before, size <= 64 || stop <= 61};
  }
  return {marks, size <= 64};
}

inline SchemeMarks schemeMarks(std::wstring_view url) noexcept {
  if (url.size() <= 64) {
    // Most URLs: a short scheme, its "://" and no other ":", found without
    // classifying every unit. A ":" has to stand before the first stop.
    std::size_t k = 0;
    // One branch a unit: the comparisons joined with | rather than ||.
    const auto stops = [](wchar_t c) {
      return (c == L':') | (c == L' ') | (c == L';') | (c == L'=');
    };
    while (k != url.size() && !stops(url[k])) ++k;
    if (k == url.size() || url[k] != L':') return {0, true};
    if (url.size() - k >= 3 && url[k + 1] == L'/' && url[k + 2] == L'/' &&
        url.find(L':', k + 3) == std::wstring_view::npos) {
      return {std::uint64_t{1} << k, true};
    }
  }
  const std::size_t n = url.size() < 64 ? url.size() : 64;
  std::uint64_t colons = 0;
  std::uint64_t slashes = 0;
  std::uint64_t stops = 0;
  if (url.size() >= 16) {
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i semicolon = _mm_set1_epi8(';');
    const __m128i equals = _mm_set1_epi8('=');
    forEachGroup(url.data(), n, url.data() + url.size(),
                 [&](__m128i bytes, std::size_t shift, auto bits) {
                   colons |= bits(bitsOf(_mm_cmpeq_epi8(bytes, colon))) << shift;
                   slashes |= bits(bitsOf(_mm_cmpeq_epi8(bytes, slash))) << shift;
                   const __m128i hits = _mm_or_si128(
                       _mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, semicolon)),
                       _mm_cmpeq_epi8(bytes, equals));
                   stops |= bits(bitsOf(hits)) << shift;
                 });
  } else {
    for (std::size_t i = 0; i != n; ++i) {
      const wchar_t c = url[i];
      colons |= std::uint64_t{c == L':'} << i;
      slashes |= std::uint64_t{c == L'/'} << i;
      stops |= std::uint64_t{isSeparator(c) || c == L'='} << i;
    }
  }
  return schemeMarksFrom(colons, slashes, stops, url.size());
}

// Every start with the URL's first unit, and every "=" start when the URL
// begins with "://": what the search tests until the URL has been read.
inline CandidateFilter anyCandidate(std::wstring_view url) noexcept {
  const bool emptySchemeApplies =
      url.size() >= 3 && url[0] == L':' && url[1] == L'/' && url[2] == L'/';
  // A scheme holds no separator and no "=", so such a first unit starts none.
  const bool firstUsable = !url.empty() && !isSeparator(url[0]) && url[0] != L'=';
  // Otherwise NUL stands in: a false candidate costs a test, never a result.
  return {firstUsable ? static_cast<std::int32_t>(url[0]) : 0, 0, ~std::uint64_t{0},
          emptySchemeApplies ? ~std::uint64_t{0} : 0};
}

// The filter as the URL's scheme marks settle it, for a search that started
// with `any`, anyCandidate(url), and made its classifiers from any.firstUnit:
// that first unit never equals "=", so the "first & equals" terms below select
// nothing. Read once the search meets a start that does not apply: lists
// without one never pay for reading the URL.
inline CandidateFilter settledCandidates(const CandidateFilter& any,
                                         const SchemeMarks& scheme) noexcept {
  if (!scheme.settled) return any;
  if (scheme.marks == 0) return {any.firstUnit, 0, 0, 0};  // no qualified entry applies
  if ((scheme.marks & (scheme.marks - 1)) != 0) return any;
  const auto k = static_cast<unsigned>(__builtin_ctzll(scheme.marks));
  // The empty scheme: the entry starts with its "=".
  if (k == 0) return {any.firstUnit, 0, 0, ~std::uint64_t{0}};
  return {any.firstUnit, k, ~std::uint64_t{0} << (64 - k), 0};
}

// ~separators + equals + carry into `sum`; returns the carry out (0 or 1). An
// "=" is no separator, so OR-ing the carry into the lowest bit of `equals` changes
// the sum at most in that bit, where no separator stands, and keeps the carry
// out. One add in registers, where g++ -O2 passes _addcarry_u64's sum through
// the stack.
inline std::uint64_t addEqualsCarry(std::uint64_t separators, std::uint64_t equals,
                                    std::uint64_t carry, std::uint64_t& sum) noexcept {
  return static_cast<std::uint64_t>(__builtin_add_overflow(~separators, equals | carry, &sum));
}

inline int lowestBit(std::uint64_t v) noexcept { return __builtin_ctzll(v); }
inline int highestBit(std::uint64_t v) noexcept { return 63 - __builtin_clzll(v); }

// The entry ends and possible starts of one block, in order. Out of line and
// rarely called, so that the block loop keeps its values in registers.
template <typename Wide>
__attribute__((noinline)) inline bool blockEvents(const wchar_t* data, std::size_t size,
                                                  std::size_t pos, std::uint64_t separators,
                                                  std::uint64_t equals, std::uint64_t plainEnds,
                                                  std::uint64_t candidates, std::wstring_view url,
                                                  CandidateFilter& filter, bool& settled,
                                                  Entry& entry) noexcept {
  for (std::uint64_t events = plainEnds | candidates; events != 0; events &= events - 1) {
    const int bit = lowestBit(events);
    const std::uint64_t mask = std::uint64_t{1} << bit;
    const wchar_t* const at = data + pos + static_cast<std::size_t>(bit);
    if ((plainEnds & mask) != 0) {
      // The entry starts after the separator before it, perhaps blocks back.
      const std::uint64_t before = separators & (mask - 1);
      const wchar_t* start = data + pos;
      if (before != 0) {
        start += highestBit(before) + 1;
      } else {
        while (start != data && !isSeparator(start[-1])) --start;
      }
      entry = {true, textBetween(start, at)};
      return true;
    }
    // A possible scheme: the masks find where it stops, unless the entry
    // runs on past this block.
    const std::uint64_t stops = (separators | equals) & ~(mask - 1);
    const std::size_t stop = stops != 0 ? pos + static_cast<std::size_t>(lowestBit(stops))
                                        : findStop(data, size, pos + 64);
    const wchar_t* const stopAt = data + stop;
    if (stop == size || data[stop] != L'=') {
      entry = {true, textBetween(at, stopAt)};
      return true;
    }
    if (!schemeApplies(textBetween(at, stopAt), url)) {
      if (!settled) {
        filter = settledCandidates(filter, Wide::schemeMarks(url));  // `filter` is still any
        settled = true;
      }
      continue;
    }
    Wide::readAddress(data, size, stop + 1, entry);
    return true;
  }
  return false;
}

// The applying entry is either the first plain entry or an earlier qualified
// one whose scheme matches. Per block of 64 code units:
// - an entry ends at every separator and, virtually, at the end of the list;
// - the entry ending at separator s is plain when no "=" stands between the
//   previous separator and s. Adding the "=" mask to the inverted separator mask
//   carries from each "=" up to the next separator, so the separators that the
//   carry does not reach end plain entries; the carry out of the block passes
//   the state of the open entry to the next block;
// - a qualified entry can only apply when it starts as CandidateFilter says;
//   those starts are tested one by one, in order, against the plain entry ends.
// The search starts at index `from`, where an entry starts, or, when
// `inQualified`, inside an entry known to be qualified. `Wide` classifies
// whole blocks of 64 (classify64, constructed from the URL's first unit);
// partial blocks take BlockClassifier. Without `EqualsStarts` the search
// leaves out the starts that only the empty scheme makes candidates: for
// URLs that do not begin with "://" (see anyCandidate) they never are.
template <typename Wide, bool EqualsStarts>
inline void blockFindApplying(std::wstring_view list, std::size_t from, bool inQualified,
                              std::wstring_view url, Entry& entry) noexcept {
  const wchar_t* const data = list.data();
  const std::size_t size = list.size();
  const wchar_t* const end = data + size;
  CandidateFilter filter = anyCandidate(url);
  bool settled = false;
  const BlockClassifier classifier(filter.firstUnit);
  const Wide wide(filter.firstUnit);

  std::uint64_t startCarry = inQualified ? 0 : 1;      // an entry starts at the block's start
  std::uint64_t qualifiedCarry = inQualified ? 1 : 0;  // the entry open there holds "="
  // Whether the block at `pos` holds the applying entry (then in `entry`).
  const auto step = [&](std::size_t pos, const BlockMasks& m) __attribute__((always_inline)) {
    const std::uint64_t starts = (m.separators << 1) | startCarry;
    startCarry = m.separators >> 63;
    std::uint64_t sum = 0;
    qualifiedCarry = addEqualsCarry(m.separators, m.equals, qualifiedCarry, sum);
    const std::uint64_t plainEnds = m.separators & ~sum;
    const std::uint64_t equalsKept = EqualsStarts ? m.equals & filter.equalsKeep : 0;
    std::uint64_t candidates = starts & (m.first | equalsKept);
    if ((plainEnds | candidates) == 0) return false;
    // The filter's offset test only here: most blocks hold no possible start.
    candidates &= (m.equals >> filter.shift) | filter.high | equalsKept;
    return (plainEnds | candidates) != 0 &&
           blockEvents<Wide>(data, size, pos, m.separators, m.equals, plainEnds, candidates, url,
                             filter, settled, entry);
  };
  std::size_t pos = from;
  for (; pos + 128 <= size; pos += 128) {  // two blocks a round: less loop per block
    if (step(pos, wide.classify64(data + pos))) return;
    if (step(pos + 64, wide.classify64(data + pos + 64))) return;
  }
  for (; pos + 64 <= size; pos += 64) {
    if (step(pos, wide.classify64(data + pos))) return;
  }
  // The last block is partial, perhaps empty, and ends at the end of the list.
  // Where the list is long enough, it is classified as the 64 units that end
  // there, the masks shifted down to it.
  const std::size_t n = size - pos;
  BlockMasks m{0, 0, 0};
  if (n != 0 && size >= 64) {
    const BlockMasks whole = wide.classify64(end - 64);
    const std::size_t drop = 64 - n;
    m = {whole.separators >> drop, whole.equals >> drop, whole.first >> drop};
  } else {
    m = classifier.classify(data + pos, n, end);
  }
  m.separators |= std::uint64_t{1} << n;
  step(pos, m);
}

// The block search out of line, so that the first entry's path stays short.
__attribute__((noinline, flatten)) inline void sseFindApplying(std::wstring_view list,
                                                               std::size_t from, bool inQualified,
                                                               std::wstring_view url,
                                                               Entry& entry) noexcept {
  blockFindApplying<BlockClassifier, true>(list, from, inQualified, url, entry);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define WEBPROXY_LIST_SCAN_AVX2 1
// The AVX2 code also takes BMI1 and BMI2 (andn, shrx, tzcnt); the search
// asks the processor for all three.
#define WEBPROXY_AVX2_TARGET target("avx2,bmi,bmi2")

// The same masks as BlockClassifier::classify64 from 256-bit vectors, for
// processors that have AVX2 (asked at run time). The 256-bit packs work within
// each 128-bit half, so the narrowed bytes come out as 4-unit pieces in the
// order 0, 2, 4, 6, 1, 3, 5, 7 and one permutation puts them back in order.
class Avx2Classifier {
 public:
  explicit Avx2Classifier(std::int32_t firstUnit) noexcept : first_(saturated(firstUnit)) {}

  __attribute__((WEBPROXY_AVX2_TARGET)) BlockMasks classify64(const wchar_t* p) const noexcept {
    const __m256i table = separatorTable();
    const __m256i equals = _mm256_set1_epi8('=');
    const __m256i first = _mm256_set1_epi8(first_);
    const __m256i order = unitOrder();
    // The two halves written out: -O2 does not unroll a loop over them.
    const __m256i bytes0 = narrow32(p, order);
    const __m256i bytes1 = narrow32(p + 32, order);
    BlockMasks masks;
    masks.separators = separators(bytes0, table) | (separators(bytes1, table) << 32);
    masks.equals =
        bits(_mm256_cmpeq_epi8(bytes0, equals)) | (bits(_mm256_cmpeq_epi8(bytes1, equals)) << 32);
    masks.first =
        bits(_mm256_cmpeq_epi8(bytes0, first)) | (bits(_mm256_cmpeq_epi8(bytes1, first)) << 32);
    return masks;
  }

  // As detail::readAddress, 32 units at a time: most addresses end in one group.
  __attribute__((WEBPROXY_AVX2_TARGET, noinline, flatten)) static void readAddress(
      const wchar_t* data, std::size_t size, std::size_t from, Entry& entry) noexcept {
    const __m256i table = separatorTable();
    const __m256i order = unitOrder();
    readAddressBy<32>(
        data, size, from, entry, [&](const wchar_t* p) __attribute__((WEBPROXY_AVX2_TARGET)) {
          const __m256i bytes = narrow32(p, order);
          return AddressGroup{separators(bytes, table),
                              bits(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(':'))),
                              bits(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('/')))};
        });
  }

  // As detail::schemeMarks; a URL of 32 to 64 units is read as two groups.
  __attribute__((WEBPROXY_AVX2_TARGET, noinline)) static SchemeMarks schemeMarks(
      std::wstring_view url) noexcept {
    const std::size_t size = url.size();
    if (size < 32 || size > 64) return detail::schemeMarks(url);
    const __m256i table = separatorTable();
    const __m256i order = unitOrder();
    const __m256i colon = _mm256_set1_epi8(':');
    const __m256i slash = _mm256_set1_epi8('/');
    const __m256i equals = _mm256_set1_epi8('=');
    // The second group is the 32 units that end the URL.
    const __m256i low = narrow32(url.data(), order);
    const __m256i high = narrow32(url.data() + size - 32, order);
    const std::size_t shift = size - 32;
    const auto both = [shift](std::uint64_t lowBits, std::uint64_t highBits) {
      return lowBits | (highBits << shift);
    };
    return schemeMarksFrom(
        both(bits(_mm256_cmpeq_epi8(low, colon)), bits(_mm256_cmpeq_epi8(high, colon))),
        both(bits(_mm256_cmpeq_epi8(low, slash)), bits(_mm256_cmpeq_epi8(high, slash))),
        both(separators(low, table) | bits(_mm256_cmpeq_epi8(low, equals)),
             separators(high, table) | bits(_mm256_cmpeq_epi8(high, equals))),
        size);
  }

 private:
  __attribute__((WEBPROXY_AVX2_TARGET, always_inline)) static std::uint64_t bits(
      __m256i v) noexcept {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
  }

  __attribute__((WEBPROXY_AVX2_TARGET, always_inline)) static std::uint64_t separators(
      __m256i bytes, __m256i table) noexcept {
    return bits(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, bytes), bytes));
  }

  // 32 code units narrowed to bytes, in order.
  __attribute__((WEBPROXY_AVX2_TARGET, always_inline)) static __m256i narrow32(
      const wchar_t* p, __m256i order) noexcept {
    const auto* v = reinterpret_cast<const __m256i*>(p);
    const __m256i low = _mm256_packs_epi32(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1));
    const __m256i high = _mm256_packs_epi32(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3));
    return _mm256_permutevar8x32_epi32(_mm256_packs_epi16(low, high), order);
  }

  // A byte is a separator when the table at its low four bits holds it: " "
  // at 0 and ";" at 11; -1 elsewhere matches nothing (a byte with its top
  // bit set looks up 0 instead).
  __attribute__((WEBPROXY_AVX2_TARGET, always_inline)) static __m256i separatorTable() noexcept {
    return _mm256_setr_epi8(' ', -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, ';', -1, -1, -1, -1, ' ',
                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, ';', -1, -1, -1, -1);
  }

  // The permutation that puts narrow32's 4-unit pieces back in order.
  __attribute__((WEBPROXY_AVX2_TARGET, always_inline)) static __m256i unitOrder() noexcept {
    return _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  }

  char first_;
};

// The whole search compiled for AVX2, everything inlined into it, for URLs
// that do not begin with "://". Aligned to 64 bytes: where the linker happened
// to put it moved the block loop's time by up to 8%.
__attribute__((WEBPROXY_AVX2_TARGET, flatten, aligned(64))) inline void avx2FindApplying(
    std::wstring_view list, std::size_t from, bool inQualified, std::wstring_view url,
    Entry& entry) noexcept {
  blockFindApplying<Avx2Classifier, false>(list, from, inQualified, url, entry);
}

#endif

// As scalarAddressMarks, from one pass of masks over addresses of up to 64
// code units; `list` is the text the address lies in.
inline AddressMarks addressMarks(std::wstring_view address, std::wstring_view list) noexcept {
  const std::size_t n = address.size();
  if (n > 64 || list.size() < 16) return scalarAddressMarks(address);
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i slash = _mm_set1_epi8('/');
  std::uint64_t colons = 0;
  std::uint64_t slashes = 0;
  forEachGroup(address.data(), n, list.data() + list.size(),
               [&](__m128i bytes, std::size_t shift, auto bits) {
                 colons |= bits(bitsOf(_mm_cmpeq_epi8(bytes, colon))) << shift;
                 slashes |= bits(bitsOf(_mm_cmpeq_epi8(bytes, slash))) << shift;
               });
  return marksFrom(colons, slashes, n);
}

#else

inline AddressMarks addressMarks(std::wstring_view address, std::wstring_view) noexcept {
  return scalarAddressMarks(address);
}

#endif  // WEBPROXY_LIST_SCAN_SSE2

// How many entries are read one by one, at most, before the block search.
constexpr int kLeadEntries = 3;

// Lists shorter than one group of sixteen take the character loop. Longer
// ones read their first entry on its own, as most lists end there. An entry
// that begins like the URL but does not apply (https= for an http:// URL)
// hints at a short list of schemes, so the next entries are read one by one
// too; otherwise the block search takes over where the entry's scheme ends.
// The entry is written in place: built in one function and copied in
// another, its fields would be stored narrow and reloaded wide, which the
// processor cannot forward.
inline void findApplyingEntry(std::wstring_view list, std::wstring_view url,
                              Entry& entry) noexcept {
#if defined(WEBPROXY_LIST_SCAN_SSE2)
  static_assert(sizeof(wchar_t) == 4, "the vector search narrows 32-bit code units");
  if (list.size() >= 16) {
    const wchar_t* const data = list.data();
    const std::size_t size = list.size();
    std::size_t start = 0;
    std::size_t from = 0;
    bool inQualified = false;
    for (int lead = 1;; ++lead) {
      // Whether to read the next entry on its own too.
      const auto onward = [&] {
        return lead != kLeadEntries && !url.empty() && data[start] == url[0];
      };
      if (size - start >= 32) {
        std::size_t next = 0;
        const Read read = entryAt32(data, size, start, url, entry, next);
        if (read == Read::kApplies) return;
        if (read == Read::kPassed) {
          if (!onward()) {
            from = next;
            break;
          }
          start = next;
          continue;
        }
        if (read == Read::kOpen) {
          if (!onward()) {
            from = next;
            inQualified = true;
            break;
          }
          const std::size_t end = findStopOf<false>(data, size, next);
          if (end == size) return;
          start = end + 1;
          continue;
        }
      }
      const std::size_t stop = findStop(data, size, start);
      if (stop == size || data[stop] != L'=') {
        entry.found = true;
        entry.address = textBetween(data + start, data + stop);
        return;
      }
      if (schemeApplies(textBetween(data + start, data + stop), url)) {
        readAddress(data, size, stop + 1, entry);
        return;
      }
      if (!onward()) {
        from = stop + 1;
        inQualified = true;
        break;
      }
      const std::size_t end = findStopOf<false>(data, size, stop + 1);
      if (end == size) return;
      start = end + 1;
    }
#if defined(WEBPROXY_LIST_SCAN_AVX2)
    // Below two blocks the 128-bit search is as quick.
    if (size - from >= 128 && anyCandidate(url).equalsKeep == 0 && __builtin_cpu_supports("avx2") &&
        __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")) {
      avx2FindApplying(list, from, inQualified, url, entry);
      return;
    }
#endif
    sseFindApplying(list, from, inQualified, url, entry);
    return;
  }
#endif
  scalarFindApplying(list, url, entry);
}

}  // namespace webproxy::detail

#endif  // WEBPROXY_SRC_RECORD_LIST_SCAN_H_
