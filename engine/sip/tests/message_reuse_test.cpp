// The message model's lookups (the type array and the last-found guess) and its reuse of
// cleared elements, against a plain map driven by the same random operations.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "ZVSIPMessage.h"

namespace {

using Reference = std::map<uint32_t, std::map<int, std::string>>;

// Rebuilds a plain map from the message by position and compares it with the reference. Types must
// rise strictly from one position to the next, so a duplicate element fails here as well as a
// misplaced one. A fatal assertion leaves this helper, not the test that called it.
void ExpectSame(const sip_msg& m, const Reference& ref)
{
    Reference got;
    uint32_t previous = 0;
    for (int p = 0; p < m.GetIECount(); p++) {
        const sip_ie* ie = m.GetIEAt(p);
        ASSERT_GT(ie->type, previous) << "elements out of order";
        previous = ie->type;
        for (int i = 0; i < ZV_SIP_IE_MAX_VALUES; i++)
            if (ie->HasValue(i))
                got[ie->type][i] = ie->GetValue(i);
    }
    // The reference can keep a type with no values, for example after its single value at index 2
    // was removed, while the message drops such an element. Those entries are skipped so that both
    // sides describe the same contents.
    Reference want;
    for (const auto& [type, values] : ref)
        if (!values.empty())
            want[type] = values;
    ASSERT_EQ(got, want);
}

TEST(SIPMessageReuse, RandomEditsMatchAPlainMap)
{
    // The fixed seed repeats the same operations on each run, so a failing step can be reached
    // again.
    std::mt19937 rng(7);
    const uint32_t kTypes[] = {1, 5, 7, 8, 9, 13, 18, 23, 26, 27, 129, 130, 512, 594, 608, 609, 816, 2304};
    sip_msg m;
    Reference ref;
    for (int step = 0; step < 20000; step++) {
        const uint32_t type = kTypes[rng() % (sizeof(kTypes) / sizeof(kTypes[0]))];
        const int index = (int)(rng() % 4);
        // The text is 2 to 43 characters long and has no blanks, so neither trimming nor the
        // refusal of empty text can disturb the comparison.
        const std::string text = "v" + std::to_string(rng() % 1000) + std::string(rng() % 40, 'x');
        switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
            // Asking count first keeps ref[type] from creating an entry for a type the reference
            // does not hold.
            bool present = ref.count(type) && ref[type].count(index);
            EXPECT_EQ(m.AddIE(type, index, text.c_str()), present ? ZV_SIP_ERR_NO_SLOT : ZV_SIP_OK);
            if (!present)
                ref[type][index] = text;
            break;
        }
        case 4:
        case 5: {
            bool present = ref.count(type) && ref[type].count(index);
            EXPECT_EQ(m.RemoveIE(type, index), present ? ZV_SIP_OK : ZV_SIP_ERR_NOT_PRESENT);
            // Removing index 0 takes the whole element: values at 0, 1 and 3 all go. Removing
            // index 1 instead leaves 0 and 3 where they are.
            if (present && index == 0)
                ref.erase(type);
            else if (present)
                ref[type].erase(index);
            break;
        }
        case 6:
            if (m.PutIE(type, index, text.c_str()) == ZV_SIP_OK)
                ref[type][index] = text;
            break;
        case 7:
            m.TruncateIE(type, index);
            if (ref.count(type)) {
                auto& values = ref[type];
                // Truncating at 1 turns values at 0, 1 and 3 into the value at 0 alone.
                values.erase(values.lower_bound(index), values.end());
                if (index == 0)
                    ref.erase(type);
            }
            break;
        case 8:
            // Clearing happens in about one step of 200, so the message has time to fill up
            // between clears.
            if (rng() % 20 == 0) {
                m.Clear();
                ref.clear();
            }
            break;
        default: {
            // The copy is destroyed at the end of the case, which hands its elements on for reuse
            // by later copies.
            sip_msg copy;
            ASSERT_EQ(copy.Copy(m), ZV_SIP_OK);
            ExpectSame(copy, ref);
            break;
        }
        }
        if (step % 97 == 0)
            ExpectSame(m, ref);
    }
    ExpectSame(m, ref);
}

// Elements of freed messages wait in their thread's cache for its next messages; after a flood
// the trim deletes them, here at once, on other threads at their next message, and messages are
// made as before afterwards.
const uint32_t kCacheTypes[] = {1, 5, 7, 8, 9, 13, 18, 23, 26, 27, 129, 130, 512, 594, 608, 609, 816, 2304};
constexpr size_t kCacheTypeCount = sizeof(kCacheTypes) / sizeof(kCacheTypes[0]);

// Puts one value into one element of each listed type. The message dies on return, so its elements
// go to the cache of the calling thread.
void MakeAndDrop()
{
    sip_msg m;
    for (uint32_t type : kCacheTypes)
        ASSERT_EQ(m.AddIE(type, 0, "flood value"), ZV_SIP_OK);
}

void ExpectFreshMessageWorks()
{
    sip_msg m;
    ASSERT_EQ(m.AddIE(130, 0, "after"), ZV_SIP_OK);
    ASSERT_EQ(m.AddIE(7, 1, "trim"), ZV_SIP_OK);
    EXPECT_STREQ(m.GetIEValue(130), "after");
    EXPECT_STREQ(m.GetIEValue(7, 1), "trim");
    EXPECT_STREQ(m.GetIEValue(7, 0), "");
    EXPECT_EQ(m.GetIECount(), 2);
}

TEST(SIPElementCache, TrimDeletesTheCallingThreadsElements)
{
    // Earlier tests on this thread may have left elements behind, so the counts below need an
    // empty cache to start from.
    sip_TrimElementCaches();
    ASSERT_EQ(sip_CachedElementCount(), 0u);
    MakeAndDrop();
    EXPECT_EQ(sip_CachedElementCount(), kCacheTypeCount);
    EXPECT_EQ(sip_TrimElementCaches(), kCacheTypeCount);
    EXPECT_EQ(sip_CachedElementCount(), 0u);
    EXPECT_EQ(sip_TrimElementCaches(), 0u) << "nothing left to delete";
    ExpectFreshMessageWorks();
    // Reuse goes on after the trim.
    MakeAndDrop();
    // The message before this one left two elements, of types 130 and 7. This one takes those up
    // again, so the count is 18 and not 20.
    EXPECT_EQ(sip_CachedElementCount(), kCacheTypeCount);
    sip_TrimElementCaches();
}

TEST(SIPElementCache, OtherThreadsEmptyTheirsAtTheirNextMessage)
{
    // The promises fix the order: the other thread fills its cache, this thread trims, then the
    // other thread counts again. The time limits keep one stuck side from hanging the other.
    std::promise<size_t> filled;
    std::promise<void> trimmed;
    std::promise<size_t> afterTrim;
    std::thread other([&] {
        MakeAndDrop();
        // The second message reuses the elements of the first, so the count stays at one message's
        // worth.
        MakeAndDrop();
        filled.set_value(sip_CachedElementCount());
        trimmed.get_future().wait_for(std::chrono::seconds(10));
        // Counted before this thread makes another message: its elements already no longer count
        // once the trim has run elsewhere.
        afterTrim.set_value(sip_CachedElementCount());
        ExpectFreshMessageWorks();
    });
    std::future<size_t> filledCount = filled.get_future();
    ASSERT_EQ(filledCount.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(filledCount.get(), kCacheTypeCount) << "a message's elements go back to the thread that freed it";
    MakeAndDrop();
    EXPECT_EQ(sip_TrimElementCaches(), kCacheTypeCount) << "only this thread's own elements are deleted here";
    trimmed.set_value();
    std::future<size_t> left = afterTrim.get_future();
    ASSERT_EQ(left.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(left.get(), 0u);
    // The thread uses the promises by reference, so it must end before they go out of scope.
    other.join();
}

}  // namespace
