#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "zvheap.h"

namespace {

// Pages of [from, from + length) that are resident.
size_t ResidentPages(uintptr_t from, size_t length)
{
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> v(length / page);
    if (mincore(reinterpret_cast<void*>(from), length, v.data()) != 0)
        return 0;
    size_t n = 0;
    for (unsigned char c : v)
        n += c & 1;
    return n;
}

// The pages the break moved up by come in at the next call, untouched by anyone; a heap that did
// not grow is left alone, and one that shrank is followed down (its regrowth comes in again).
TEST(Heap, GrowthOfTheBreakIsFaultedInAtTheNextCall)
{
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const size_t length = 64 * page;
    ZVPrefaultHeapGrowth();
    // A break on a page boundary, then 64 pages no one writes.
    const uintptr_t top = reinterpret_cast<uintptr_t>(sbrk(0));
    const uintptr_t aligned = (top + page - 1) & ~(page - 1);
    ASSERT_NE(sbrk((intptr_t)(aligned - top)), (void*)-1);
    ZVPrefaultHeapGrowth();
    ASSERT_NE(sbrk((intptr_t)length), (void*)-1);
    EXPECT_EQ(ResidentPages(aligned, length), 0u);
    ZVPrefaultHeapGrowth();
    EXPECT_EQ(ResidentPages(aligned, length), 64u);
    ZVPrefaultHeapGrowth();  // no growth: nothing to do
    ASSERT_NE(sbrk(-(intptr_t)length), (void*)-1);
    ZVPrefaultHeapGrowth();
    ASSERT_NE(sbrk((intptr_t)length), (void*)-1);
    ZVPrefaultHeapGrowth();
    EXPECT_EQ(ResidentPages(aligned, length), 64u);
    sbrk(-(intptr_t)(length + (aligned - top)));
}

}  // namespace
