// The order KvSort leaves, shared with its tests.
//
// Keys are the text of a value (up to its first NUL) in columns first to
// first + length - 1. They compare byte by byte as unsigned characters; a
// key that ends where another goes on sorts before it (descending: after
// it). Keys that are the same keep the order of ties that a Shell sort with
// gaps of powers of three (..., 27, 9, 3, 1) gives, insertion passes that
// never move an item past an equal one.
#pragma once

#include <cstddef>
#include <cstdint>

// The room a value is first fetched into, at least: most values fit it;
// a longer one is fetched once more into room of its own length.
constexpr size_t kSortValueSize = 256;

// Bytes of room that the sort of n keys works in, 8-aligned.
size_t SortRoom(int32_t n);
// Notes the key of element `index` (0 to n - 1) of n, while its value is
// fresh in the cache: text and textLength are the value's text, which must
// stay where it is until the sort is done.
void NoteSortKey(void *room, int32_t n, int32_t index, const char *text, size_t textLength, int32_t first,
                 int32_t length);
// Once every key is noted: order[k] is the element that goes to place k.
// The room is free to use again afterwards.
void SortNotedKeys(void *room, uint32_t *order, int32_t n, bool ascending);
