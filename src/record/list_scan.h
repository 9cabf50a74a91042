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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace webproxy::detail {

// The applying entry's address (the text after its first "=", or the whole
// entry when it has none); `found` false when no entry applies.
struct Entry {
  bool found = false;
  std::wstring_view address;
};

inline std::wstring_view textBetween(const wchar_t* from, const wchar_t* to) noexcept {
  return std::wstring_view(from, static_cast<std::size_t>(to - from));
}

inline bool isSeparator(wchar_t c) noexcept { return c == L' ' || c == L';'; }

// Whether `url` begins with `scheme` followed by "://".
inline bool schemeApplies(std::wstring_view scheme, std::wstring_view url) noexcept {
  const auto n = scheme.size();
  return url.size() >= n + 3 && url[n] == L':' && url[n + 1] == L'/' && url[n + 2] == L'/' &&
         url.compare(0, n, scheme) == 0;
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
inline Entry scalarFindApplying(std::wstring_view list, std::wstring_view url) noexcept {
  const wchar_t* p = list.data();
  const wchar_t* const end = p + list.size();
  Entry entry;
  for (;;) {
    const wchar_t* next = nullptr;
    if (entryApplies(p, end, url, entry, next)) return entry;
    if (next == nullptr) return {};
    p = next;
  }
}

#if defined(__SSE2__)

// Bit i of each mask stands for code unit i of a block of up to 64.
struct BlockMasks {
  std::uint64_t separators;
  std::uint64_t equals;
  std::uint64_t first;  // equal to the URL's first code unit (or a saturated stand-in)
};

// Narrows code units to bytes with signed saturation: a unit narrows to " ",
// ";" or "=" exactly when it is one, since everything outside [-128, 127] turns
// into -128 or 127. The first-unit mask may therefore hold false positives for
// units beyond ASCII, which the exact per-entry test then rejects.
class BlockClassifier {
 public:
  explicit BlockClassifier(std::int32_t firstUnit) noexcept
      : space_(_mm_set1_epi8(' ')),
        semicolon_(_mm_set1_epi8(';')),
        equals_(_mm_set1_epi8('=')),
        first_(_mm_set1_epi8(static_cast<char>(
            firstUnit > 127 ? 127 : (firstUnit < -128 ? -128 : firstUnit)))) {}

  // Masks for the `n` (at most 64) code units at `p`; bits from `n` up are 0.
  BlockMasks classify(const wchar_t* p, std::size_t n) const noexcept {
    BlockMasks masks{0, 0, 0};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) addGroup(p + i, i, masks);
    if (i != n) {
      wchar_t tail[16] = {};
      std::memcpy(tail, p + i, (n - i) * sizeof(wchar_t));
      BlockMasks rest{0, 0, 0};
      addGroup(tail, 0, rest);
      const std::uint64_t keep = (std::uint64_t{1} << (n - i)) - 1;
      masks.separators |= (rest.separators & keep) << i;
      masks.equals |= (rest.equals & keep) << i;
      masks.first |= (rest.first & keep) << i;
    }
    return masks;
  }

 private:
  // Sixteen code units at `p` into bits `shift` to `shift + 15`.
  void addGroup(const wchar_t* p, std::size_t shift, BlockMasks& masks) const noexcept {
    const auto* v = reinterpret_cast<const __m128i*>(p);
    const __m128i low = _mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1));
    const __m128i high = _mm_packs_epi32(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3));
    const __m128i bytes = _mm_packs_epi16(low, high);
    const __m128i separators =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, space_), _mm_cmpeq_epi8(bytes, semicolon_));
    masks.separators |= bits(separators) << shift;
    masks.equals |= bits(_mm_cmpeq_epi8(bytes, equals_)) << shift;
    masks.first |= bits(_mm_cmpeq_epi8(bytes, first_)) << shift;
  }
  static std::uint64_t bits(__m128i v) noexcept {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
  }

  __m128i space_;
  __m128i semicolon_;
  __m128i equals_;
  __m128i first_;
};

inline int lowestBit(std::uint64_t v) noexcept { return __builtin_ctzll(v); }
inline int highestBit(std::uint64_t v) noexcept { return 63 - __builtin_clzll(v); }

// The applying entry is either the first plain entry or an earlier qualified
// one whose scheme matches. Per block of 64 code units:
// - an entry ends at every separator and, virtually, at the end of the list;
// - the entry ending at separator s is plain when no "=" stands between the
//   previous separator and s. Adding the "=" mask to the inverted separator mask
//   carries from each "=" up to the next separator, so the separators that the
//   carry does not reach end plain entries; the carry out of the block passes
//   the state of the open entry to the next block;
// - a qualified entry can only apply when it starts with the URL's first code
//   unit, or with "=" when the URL begins with "://"; those starts are tested
//   one by one, in order, against the plain entry ends.
inline Entry vectorFindApplying(std::wstring_view list, std::wstring_view url) noexcept {
  const wchar_t* const data = list.data();
  const std::size_t size = list.size();
  const wchar_t* const end = data + size;
  const bool emptySchemeApplies = url.size() >= 3 && url[0] == L':' && url[1] == L'/' &&
                                  url[2] == L'/';
  // A scheme holds no separator and no "=", so such a first unit starts none.
  const bool firstUsable = !url.empty() && !isSeparator(url[0]) && url[0] != L'=';
  const BlockClassifier classifier(firstUsable ? static_cast<std::int32_t>(url[0]) : 0);
  const std::uint64_t firstKeep = firstUsable ? ~std::uint64_t{0} : 0;

  std::uint64_t startCarry = 1;      // an entry starts at the list's first unit
  std::uint64_t qualifiedCarry = 0;  // the entry open at the block's start holds "="
  const wchar_t* lastSeparator = data - 1;
  Entry entry;
  for (std::size_t pos = 0;; pos += 64) {
    const std::size_t n = size - pos < 64 ? size - pos : 64;
    BlockMasks m = classifier.classify(data + pos, n);
    const std::uint64_t realSeparators = m.separators;
    if (n < 64) m.separators |= std::uint64_t{1} << n;  // the end of the list

    const std::uint64_t starts = (m.separators << 1) | startCarry;
    startCarry = m.separators >> 63;
    const std::uint64_t notSeparators = ~m.separators;
    const std::uint64_t partial = notSeparators + m.equals;
    const std::uint64_t sum = partial + qualifiedCarry;
    qualifiedCarry = (partial < notSeparators || sum < partial) ? 1 : 0;
    const std::uint64_t plainEnds = m.separators & ~sum;
    const std::uint64_t candidates =
        starts & ~m.separators & ((m.first & firstKeep) | (emptySchemeApplies ? m.equals : 0));

    for (std::uint64_t events = plainEnds | candidates; events != 0; events &= events - 1) {
      const int bit = lowestBit(events);
      const std::uint64_t mask = std::uint64_t{1} << bit;
      const wchar_t* const at = data + pos + static_cast<std::size_t>(bit);
      if ((plainEnds & mask) != 0) {
        const std::uint64_t before = realSeparators & (mask - 1);
        const wchar_t* const start =
            before != 0 ? data + pos + static_cast<std::size_t>(highestBit(before)) + 1
                        : lastSeparator + 1;
        return {true, textBetween(start, at)};
      }
      const wchar_t* next = nullptr;
      if (entryApplies(at, end, url, entry, next)) return entry;
    }
    if (n < 64) return {};
    if (realSeparators != 0) {
      lastSeparator = data + pos + static_cast<std::size_t>(highestBit(realSeparators));
    }
  }
}

#endif  // __SSE2__

// Lists shorter than one group of sixteen take the character loop.
inline Entry findApplyingEntry(std::wstring_view list, std::wstring_view url) noexcept {
#if defined(__SSE2__)
  static_assert(sizeof(wchar_t) == 4, "the vector search narrows 32-bit code units");
  if (list.size() >= 16) return vectorFindApplying(list, url);
#endif
  return scalarFindApplying(list, url);
}

}  // namespace webproxy::detail

#endif  // WEBPROXY_SRC_RECORD_LIST_SCAN_H_
