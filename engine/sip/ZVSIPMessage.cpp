#include "ZVSIPMessage.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string_view>

#include "ZVLog.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view v)
{
    while (!v.empty() && IsBlank(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && IsBlank(v.back()))
        v.remove_suffix(1);
    return v;
}

bool IndexInRange(int index) { return index >= 0 && index < ZV_SIP_IE_MAX_VALUES; }

// memcpy for the short texts most values are: fixed-size moves the compiler keeps inline, two of
// them overlapping to cover any length below sixteen.
inline void CopyText(char* to, const char* from, size_t n)
{
    if (n > 256) {
        memcpy(to, from, n);
    } else if (n >= 16) {
        // Sixteen bytes at a time, the last block overlapping the one before: header values are
        // too short to pay for a library call.
        for (size_t i = 0; i + 16 < n; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16)));
    } else if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, from, 8);
        memcpy(&b, from + n - 8, 8);
        memcpy(to, &a, 8);
        memcpy(to + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, from, 4);
        memcpy(&b, from + n - 4, 4);
        memcpy(to, &a, 4);
        memcpy(to + n - 4, &b, 4);
    } else {
        for (size_t i = 0; i < n; i++)
            to[i] = from[i];
    }
}

}  // namespace

// ---- sip_ie ----

int sip_ie::CountValues() const
{
    int n = 0;
    while (n < slots && values[n].c_str()[0])
        n++;
    return n;
}

bool sip_ie::IsEmpty() const
{
    for (int i = 0; i < slots; i++)
        if (values[i].c_str()[0])
            return false;
    return true;
}

int sip_ie::SlotsFor(int index)
{
    // 1, 2, 4, 8, then all twenty: few elements have more than one value, and lists (Via, Route,
    // payloads, attribute lines) grow a step at a time.
    int n = 1;
    while (n <= index)
        n *= 2;
    return n > 8 ? ZV_SIP_IE_MAX_VALUES : n;
}

bool sip_ie::Resize(int n)
{
    if (n <= 1) {
        if (values != &first) {
            first.Swap(values[0]);
            delete[] values;  // with the texts of the values beyond the first
            values = &first;
        }
        slots = 1;
        assigned &= 1u;
        return true;
    }
    ZVAPI::CString* fitted = new (std::nothrow) ZVAPI::CString[n];
    if (!fitted)
        return false;
    for (int i = 0; i < slots && i < n; i++)
        fitted[i].Swap(values[i]);
    if (values != &first)
        delete[] values;  // with the texts of any values beyond n
    values = fitted;
    slots = (uint8_t)n;
    assigned &= n >= 32 ? ~0u : (1u << n) - 1;
    return true;
}

bool sip_ie::Grow(int index)
{
    if (index < 0 || index >= ZV_SIP_IE_MAX_VALUES)
        return false;
    return Resize(std::max(SlotsFor(index), (int)slots));
}

bool sip_ie::Fit(int index)
{
    const int n = SlotsFor(index);
    return n == slots || Resize(n);
}

void sip_ie::Recycle()
{
    // Blocks larger than a header value go back to the heap (a big body must not stay pinned).
    for (uint32_t bits = assigned; bits; bits &= bits - 1) {
        ZVAPI::CString& v = values[__builtin_ctz(bits)];
        if (v.GetCapacity() > ZV_SIP_IE_VALUE_MAX + 1)
            v.Free();
        else if (char* text = v.GetBuffer())
            text[0] = '\0';
    }
    assigned = 0;
}

// ---- sip_msg ----

namespace {
// Elements Clear keeps for reuse: more than any message holds.
constexpr int kSpareElements = 256;
// Room for the elements of a usual message; the array doubles for more.
constexpr int kInitialElementSlots = 64;

// Elements of messages that went away, kept per thread for the next messages made there: the
// stack makes and drops a few messages for every request, and each element holds twenty strings.
// A pass of the event pump answers a burst of calls before their messages go: its thread makes
// and drops a hundred-odd elements a call, so the cache holds a few dozen calls' worth (a few
// hundred KB at most, only on a thread that once handled that many).
constexpr size_t kCachedElementsPerThread = 4096;

// Raised by sip_TrimElementCaches: a thread's cache made under an older number empties itself at
// its next use. A cache cannot be emptied from another thread, and the elements it keeps after a
// flood were made among the flood's records.
std::atomic<uint32_t> g_cacheGeneration{0};

struct CIECache {
    std::vector<sip_ie*> items;
    uint32_t generation = g_cacheGeneration.load(std::memory_order_relaxed);
    bool* gone;
    explicit CIECache(bool* flag) : gone(flag) {}
    ~CIECache()
    {
        *gone = true;
        Drop();
    }
    // Deletes the kept elements and gives back the list's room; the number deleted.
    size_t Drop()
    {
        const size_t n = items.size();
        for (sip_ie* ie : items)
            delete ie;
        std::vector<sip_ie*>().swap(items);
        return n;
    }
};

// Set once the thread's cache is destroyed: messages destroyed later on that thread (statics at
// exit) free their elements directly.
thread_local bool t_cacheGone = false;

CIECache& OwnCache()
{
    thread_local CIECache cache(&t_cacheGone);
    return cache;
}

CIECache& Cache()
{
    CIECache& cache = OwnCache();
    const uint32_t generation = g_cacheGeneration.load(std::memory_order_relaxed);
    if (cache.generation != generation) {
        cache.generation = generation;
        cache.Drop();
    }
    return cache;
}

sip_ie* TakeCachedIE()
{
    if (t_cacheGone)
        return nullptr;
    std::vector<sip_ie*>& items = Cache().items;
    if (items.empty())
        return nullptr;
    sip_ie* ie = items.back();
    items.pop_back();
    return ie;
}

void ReleaseIE(sip_ie* ie)
{
    if (!t_cacheGone) {
        std::vector<sip_ie*>& items = Cache().items;
        if (items.size() < kCachedElementsPerThread) {
            try {
                items.push_back(ie);
                ie->Recycle();
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    delete ie;
}
}  // namespace

size_t sip_TrimElementCaches()
{
    const uint32_t generation = g_cacheGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
    if (t_cacheGone)
        return 0;
    CIECache& cache = OwnCache();
    cache.generation = generation;
    return cache.Drop();
}

size_t sip_CachedElementCount() { return t_cacheGone ? 0 : Cache().items.size(); }

sip_msg::sip_msg() : elements(kInitialElementSlots, false) {}

sip_msg::sip_msg(int elementSlots) : elements(elementSlots > 0 ? elementSlots : 1, false) {}

sip_msg::~sip_msg()
{
    for (int i = 0; i < elements.GetCount(); i++)
        ReleaseIE(static_cast<sip_ie*>(elements.ItemAt(i)));
    elements.SetCountUnlocked(0);
    for (sip_ie* ie : spare)
        ReleaseIE(ie);
}

void sip_msg::Clear()
{
    const int n = elements.GetCount();
    // Room for the kept elements is made once, so that the loop only moves pointers.
    size_t keep = std::min((size_t)n, (size_t)kSpareElements - std::min(spare.size(), (size_t)kSpareElements));
    if (spare.capacity() < spare.size() + keep) {
        try {
            spare.reserve(std::min(std::max(spare.size() + keep, 2 * spare.capacity()), (size_t)kSpareElements));
        } catch (const std::bad_alloc&) {
            keep = 0;
        }
    }
    int i = 0;
    for (; i < (int)keep; i++) {
        sip_ie* ie = static_cast<sip_ie*>(elements.ItemAt(i));
        ie->Recycle();
        spare.push_back(ie);
    }
    for (; i < n; i++)
        ReleaseIE(static_cast<sip_ie*>(elements.ItemAt(i)));
    elements.SetCountUnlocked(0);
    typesValid = true;
    whereLost = false;
    src_ip = dst_ip = 0;
    src_port = dst_port = 0;
    dst_name.clear();
}

sip_ie* sip_msg::NewIE(uint32_t type)
{
    if (!spare.empty()) {
        sip_ie* ie = spare.back();
        spare.pop_back();
        ie->type = type;
        return ie;
    }
    if (sip_ie* ie = TakeCachedIE()) {
        ie->type = type;
        return ie;
    }
    return new (std::nothrow) sip_ie(type);
}

bool sip_msg::GrowTypes(int n)
{
    if (n > kTypeSlots)
        return false;
    int cap = 16;
    while (cap < n)
        cap *= 2;
    uint32_t* grown = new (std::nothrow) uint32_t[cap];
    if (!grown)
        return false;
    if (typeCap)
        memcpy(grown, types.get(), sizeof(uint32_t) * (size_t)std::min(typeCap, elements.GetCount()));
    types.reset(grown);
    typeCap = cap;
    return true;
}

// Called after elements gained one at pos (the count already counts it).
void sip_msg::NoteInsert(int pos, uint32_t type)
{
    const int n = elements.GetCount();
    if (!typesValid || n > kTypeSlots || !ReserveTypes(n)) {
        typesValid = false;
        return;
    }
    // Elements come mostly in rising order and the rest a few places from the end: moving the
    // types by hand costs less than the call a memmove would be.
    for (int i = n - 1; i > pos; i--)
        types[i] = types[i - 1];
    types[pos] = type;
}

// Called after the element at pos left elements.
void sip_msg::NoteRemove(int pos)
{
    if (typesValid)
        memmove(types.get() + pos, types.get() + pos + 1, sizeof(types[0]) * (size_t)(elements.GetCount() - pos));
}

void sip_msg::SetAddresses(uint32_t srcIp, uint16_t srcPort, uint32_t dstIp, uint16_t dstPort)
{
    src_ip = srcIp;
    src_port = srcPort;
    dst_ip = dstIp;
    dst_port = dstPort;
}

void sip_msg::BeginArrivalOrder()
{
    // The mode needs the whole type array and `where`; without them the parser's elements are
    // placed in order as they come.
    if (!where) {
        where.reset(new (std::nothrow) uint8_t[kWhereSlots]);
        if (!where)
            return;
        memset(where.get(), 0, kWhereSlots);
    }
    if (!typesValid || !ReserveTypes(kTypeSlots))
        return;
    arrivalOrder = true;
    whereLost = false;
}

void sip_msg::EndArrivalOrder()
{
    if (!arrivalOrder)
        return;
    arrivalOrder = false;
    hint = 0;
    const int n = elements.GetCount();
    int first = 1;
    while (first < n && types[first - 1] <= types[first])
        first++;
    if (first >= n)
        return;  // already in order
    // Headers come mostly in the order of their elements: an insertion sort moves the few that do
    // not, in a copy of the items that then replaces them (n <= kTypeSlots in this mode). The copy
    // is written before it is read, up to n: not zeroed first in builds that zero stack variables.
    __attribute__((uninitialized)) void* items[kTypeSlots];
    for (int i = 0; i < n; i++)
        items[i] = elements.ItemAt(i);
    for (int i = first; i < n; i++) {
        const uint32_t type = types[i];
        if (types[i - 1] <= type)
            continue;
        void* item = items[i];
        int j = i;
        for (; j > 0 && types[j - 1] > type; j--) {
            types[j] = types[j - 1];
            items[j] = items[j - 1];
        }
        types[j] = type;
        items[j] = item;
    }
    elements.SetCountUnlocked(0);
    for (int i = 0; i < n; i++)
        elements.InsertUnlocked(items[i], i);  // within the capacity the items had
}

int sip_msg::LocateArrival(uint32_t type, bool* found) const
{
    const int n = elements.GetCount();
    const int p = where[type % kWhereSlots];
    if (p < n && types[p] == type) {
        *found = true;
        return p;
    }
    if (whereLost) {
        for (int i = 0; i < n; i++)
            if (types[i] == type) {
                *found = true;
                return i;
            }
    }
    *found = false;
    return n;
}

int sip_msg::Locate(uint32_t type, bool* found) const
{
    if (arrivalOrder)
        return LocateArrival(type, found);
    const int n = elements.GetCount();
    auto typeAt = [this](int p) {
        return typesValid ? types[p] : static_cast<sip_ie*>(elements.ItemAt(p))->type;
    };
    // A parser fills elements mostly in rising order and several values of one element in a row:
    // the last element and the last one found answer most lookups without a search.
    if (n > 0) {
        const uint32_t last = typeAt(n - 1);
        if (type >= last) {
            *found = type == last;
            return *found ? n - 1 : n;
        }
        if (hint < n && typeAt(hint) == type) {
            *found = true;
            return hint;
        }
    }
    if (typesValid && n <= 64 && type <= 0x7fffffffu) {
        // Few elements: a straight scan of the type array, four at a time, beats the branches
        // of a binary search.
        const __m128i want = _mm_set1_epi32((int)type);
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m128i have = _mm_loadu_si128(reinterpret_cast<const __m128i*>(types.get() + i));
            const unsigned below = (unsigned)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(have, want)));
            if (below != 0xf) {
                i += __builtin_ctz(~below);
                *found = types[i] == type;
                if (*found)
                    hint = i;
                return i;
            }
        }
        while (i < n && types[i] < type)
            i++;
        *found = i < n && types[i] == type;
        if (*found)
            hint = i;
        return i;
    }
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (typeAt(mid) < type)
            lo = mid + 1;
        else
            hi = mid;
    }
    *found = lo < n && typeAt(lo) == type;
    if (*found)
        hint = lo;
    return lo;
}

sip_ie* sip_msg::FindIE(uint32_t type) const
{
    bool found;
    int pos = Locate(sip_CanonicalIE(type), &found);
    return found ? static_cast<sip_ie*>(elements.ItemAt(pos)) : nullptr;
}

bool sip_msg::HasIEValue(uint32_t type, int index) const
{
    sip_ie* ie = FindIE(type);
    return ie && ie->HasValue(index);
}

const char* sip_msg::GetIEValue(uint32_t type, int index) const
{
    sip_ie* ie = FindIE(type);
    return ie ? ie->GetValue(index) : "";
}

const char* sip_msg::FindIEValue(uint32_t type, int index) const
{
    sip_ie* ie = FindIE(type);
    return ie && ie->HasValue(index) ? ie->GetValue(index) : nullptr;
}

int sip_msg::CountIEValues(uint32_t type) const
{
    sip_ie* ie = FindIE(type);
    return ie ? ie->CountValues() : 0;
}

void sip_msg::DeleteAt(int position)
{
    delete static_cast<sip_ie*>(elements.RemoveAt(position));
    NoteRemove(position);
    if (arrivalOrder)
        whereLost = true;  // the elements behind it moved
}

// Stores a trimmed, bounded text at (type, index): into an existing element, or into a new one
// when mayCreate is set. Presence rules are the callers'.
int sip_msg::StoreValue(uint32_t type, int index, const char* text, bool mayCreate)
{
    bool found;
    int pos = Locate(type, &found);
    return StoreAt(type, index, std::string_view(text), mayCreate, pos, found);
}

int sip_msg::StoreAt(uint32_t type, int index, std::string_view v, bool mayCreate, int pos, bool found)
{
    v = TrimBlanks(v);
    if (v.empty())
        return ZV_SIP_ERR_EMPTY_TEXT;
    if (!ValueFits(type, index, v.size()))
        return ZV_SIP_ERR_VALUE_TOO_LONG;
    sip_ie* ie;
    if (found) {
        ie = static_cast<sip_ie*>(elements.ItemAt(pos));
    } else {
        if (!mayCreate)
            return ZV_SIP_ERR_NOT_PRESENT;
        ie = InsertNewIESlow(type, pos);
        if (!ie)
            return ZV_SIP_ERR_NO_MEMORY;
    }
    return WriteValueSlow(ie, index, v, pos);
}

bool sip_msg::ValueFits(uint32_t type, int index, size_t length)
{
    const int limit = sip_IEValueLimit(type);
    if ((int64_t)length <= limit)
        return true;
    CZVLogInterface::Log(2, "SIP element %s [%d] refused: %zu characters, at most %d", sip_IEName(type), index, length,
                         limit);
    return false;
}

// A new empty element of type at pos (Locate's answer for a type not present), or null when none
// can be made or placed.
sip_ie* sip_msg::InsertNewIESlow(uint32_t type, int pos)
{
    if (arrivalOrder && elements.GetCount() >= kTypeSlots) {
        // More elements than the type array and `where` follow: sorted from here on.
        EndArrivalOrder();
        bool found;
        pos = Locate(type, &found);
    }
    sip_ie* ie = NewIE(type);
    if (!ie)
        return nullptr;
    if (!elements.InsertUnlocked(ie, pos) && elements.InsertAt(ie, pos) < 0) {
        delete ie;
        return nullptr;
    }
    NoteInsert(pos, type);
    if (arrivalOrder)
        NoteArrival(type, pos);
    return ie;
}

inline void sip_msg::NoteArrival(uint32_t type, int pos)
{
    uint8_t& slot = where[type % kWhereSlots];
    if (slot < pos && types[slot] % kWhereSlots == type % kWhereSlots)
        whereLost = true;  // another type of this slot is present: searched from now on
    slot = (uint8_t)pos;
}

// InsertNewIESlow, inline for the usual case of the parser: a spare element put behind the others.
inline __attribute__((always_inline)) sip_ie* sip_msg::InsertNewIE(uint32_t type, int pos)
{
    const int n = elements.GetCount();
    if (!arrivalOrder || pos != n || n >= kTypeSlots || spare.empty() || n >= elements.GetCapacity())
        return InsertNewIESlow(type, pos);
    sip_ie* ie = spare.back();
    spare.pop_back();
    ie->type = type;
    elements.InsertUnlocked(ie, n);
    types[n] = type;
    NoteArrival(type, n);
    return ie;
}

// Copies a trimmed text that fits its element into the value at index of ie, the element at pos.
int sip_msg::WriteValueSlow(sip_ie* ie, int index, std::string_view v, int pos)
{
    if (!ie->Reach(index)) {
        if (ie->IsEmpty())
            DeleteAt(pos);
        return ZV_SIP_ERR_NO_MEMORY;
    }
    ZVAPI::CString& value = ie->values[index];
    char* block = value.GetBuffer();
    const int32_t capacity = value.GetCapacity();
    if (block && v.data() >= block && v.data() < block + capacity) {
        // A text taken from this very value must survive the value's growth.
        std::string hold(v);
        return WriteValueSlow(ie, index, hold, pos);
    }
    ie->assigned |= 1u << index;
    if (capacity <= (int32_t)v.size()) {
        if (!value.Reserve((int32_t)v.size() + 1)) {
            if (ie->IsEmpty())
                DeleteAt(pos);
            return ZV_SIP_ERR_NO_MEMORY;
        }
        block = value.GetBuffer();
    }
    CopyText(block, v.data(), v.size());
    block[v.size()] = '\0';
    return ZV_SIP_OK;
}

// WriteValueSlow, inline when the value's block has room and the text lies outside it.
inline __attribute__((always_inline)) int sip_msg::WriteValue(sip_ie* ie, int index, std::string_view v, int pos)
{
    if (index >= ie->Slots())
        return WriteValueSlow(ie, index, v, pos);
    ZVAPI::CString& value = ie->values[index];
    char* const block = value.GetBuffer();
    const int32_t capacity = value.GetCapacity();
    // No block means no capacity: the first test sends it to the slow path.
    if (capacity <= (int32_t)v.size() || (v.data() >= block && v.data() < block + capacity))
        return WriteValueSlow(ie, index, v, pos);
    ie->assigned |= 1u << index;
    CopyText(block, v.data(), v.size());
    block[v.size()] = '\0';
    return ZV_SIP_OK;
}

int sip_msg::AddIE(uint32_t type, int index, const char* text)
{
    if (!text)
        return ZV_SIP_ERR_NULL_ARG;
    return AddIEText(type, index, text, strlen(text));
}

int sip_msg::AddIEText(uint32_t type, int index, const char* text, size_t length)
{
    if (!text)
        return ZV_SIP_ERR_NULL_ARG;
    type = sip_CanonicalIE(type);
    if (type == 0 || !IndexInRange(index)) {
        CZVLogInterface::Log(2, "SIP element %s [%d] refused: no such element or index", sip_IEName(type), index);
        return ZV_SIP_ERR_NO_SLOT;
    }
    // Everything in one pass and inline, as the parser stores thirty values a message: the place,
    // a value already there, the text's blanks and length, a new element, the copy.
    bool found;
    int pos;
    const int n = elements.GetCount();
    if (arrivalOrder) {
        pos = LocateArrival(type, &found);
    } else if (typesValid && n > 0 && type >= types[n - 1]) {
        // Readers add mostly to the last element or behind it: no search, no call.
        found = type == types[n - 1];
        pos = found ? n - 1 : n;
    } else {
        pos = Locate(type, &found);
    }
    sip_ie* ie = nullptr;
    if (found) {
        ie = static_cast<sip_ie*>(elements.ItemAt(pos));
        if (ie->HasValue(index))
            return ZV_SIP_ERR_NO_SLOT;
    }
    const std::string_view v = TrimBlanks(std::string_view(text, length));
    if (v.empty())
        return ZV_SIP_ERR_EMPTY_TEXT;
    if (v.size() > (size_t)ZV_SIP_IE_VALUE_MAX && !ValueFits(type, index, v.size()))
        return ZV_SIP_ERR_VALUE_TOO_LONG;
    if (!ie) {
        ie = InsertNewIE(type, pos);
        if (!ie)
            return ZV_SIP_ERR_NO_MEMORY;
    }
    return WriteValue(ie, index, v, pos);
}

int sip_msg::SetIE(uint32_t type, int index, const char* text)
{
    if (!text)
        return ZV_SIP_ERR_NULL_ARG;
    type = sip_CanonicalIE(type);
    if (!HasIEValue(type, index))
        return ZV_SIP_ERR_NOT_PRESENT;
    return StoreValue(type, index, text, false);
}

int sip_msg::PutIE(uint32_t type, int index, const char* text)
{
    if (!text)
        return ZV_SIP_ERR_NULL_ARG;
    return HasIEValue(type, index) ? SetIE(type, index, text) : AddIE(type, index, text);
}

int sip_msg::RemoveIE(uint32_t type, int index)
{
    type = sip_CanonicalIE(type);
    bool found;
    int pos = Locate(type, &found);
    if (!found)
        return ZV_SIP_ERR_NOT_PRESENT;
    sip_ie* ie = static_cast<sip_ie*>(elements.ItemAt(pos));
    if (!ie->HasValue(index))
        return ZV_SIP_ERR_NOT_PRESENT;
    if (index == 0)
        DeleteAt(pos);
    else
        ClearValue(type, index);  // an element left without values would still count for the kind
    return ZV_SIP_OK;
}

void sip_msg::TruncateIE(uint32_t type, int from)
{
    type = sip_CanonicalIE(type);
    bool found;
    int pos = Locate(type, &found);
    if (!found)
        return;
    if (from <= 0) {
        DeleteAt(pos);
        return;
    }
    sip_ie* ie = static_cast<sip_ie*>(elements.ItemAt(pos));
    for (int i = from; i < ie->Slots(); i++)
        ie->values[i].Free();
    if (ie->IsEmpty())
        DeleteAt(pos);
}

int sip_msg::GetIE(uint32_t type, int index, char* buffer, int* size) const
{
    if (!buffer || !size)
        return ZV_SIP_ERR_NULL_ARG;
    sip_ie* ie = FindIE(type);
    if (!ie || !ie->HasValue(index))
        return ZV_SIP_ERR_NOT_PRESENT;
    const ZVAPI::CString& v = ie->values[index];
    int len = v.GetLength();
    if (len == 0)
        return ZV_SIP_ERR_EMPTY_VALUE;
    if (len >= *size) {
        *size = len + 1;
        return ZV_SIP_ERR_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, v.c_str(), (size_t)len + 1);
    return ZV_SIP_OK;
}

bool sip_msg::CopyIEFrom(const sip_msg& source, uint32_t type, int index)
{
    sip_ie* ie = source.FindIE(type);
    if (!ie || !ie->HasValue(index))
        return false;
    return PutIE(type, index, ie->GetValue(index)) == ZV_SIP_OK;
}

namespace {
const uint32_t kViaFamily[] = {
    ZV_IE_SIP_VIA_PROTOCOL, ZV_IE_SIP_VIA_ADDRESS, ZV_IE_SIP_VIA_BRANCH, ZV_IE_SIP_VIA_PARAM,
    ZV_IE_SIP_VIA_RECEIVED, ZV_IE_SIP_VIA_MADDR,   ZV_IE_SIP_VIA_CID,    ZV_IE_SIP_VIA_ROUTE_TAG,
};
}  // namespace

void sip_msg::CopyViaSet(const sip_msg& source)
{
    int n = source.CountIEValues(ZV_IE_SIP_VIA_ADDRESS);
    for (uint32_t type : kViaFamily) {
        const sip_ie* from = source.FindIE(type);
        const sip_ie* to = FindIE(type);
        // A part neither message has: nothing to copy, nothing to clear.
        if (!from && !to)
            continue;
        for (int i = 0; i < n; i++) {
            if (from && from->HasValue(i)) {
                // A response made from its request holds the same Via already.
                if (to && to->HasValue(i) && strcmp(to->GetValue(i), from->GetValue(i)) == 0)
                    continue;
                PutIE(type, i, from->GetValue(i));
            } else {
                ClearValue(type, i);  // index-aligned: a parameter the source's Via lacks must go
            }
            to = FindIE(type);  // made, or gone with its last value
        }
        TruncateIE(type, n);
    }
}

void sip_msg::ClearValue(uint32_t type, int index)
{
    bool found;
    int pos = Locate(sip_CanonicalIE(type), &found);
    if (!found || !IndexInRange(index))
        return;
    sip_ie* ie = static_cast<sip_ie*>(elements.ItemAt(pos));
    if (index < ie->Slots())
        ie->values[index].Free();
    if (ie->IsEmpty())
        DeleteAt(pos);
}

int sip_msg::Copy(const sip_msg& source)
{
    if (&source == this)
        return ZV_SIP_OK;
    Clear();
    for (int p = 0; p < source.elements.GetCount(); p++) {
        const sip_ie* from = static_cast<const sip_ie*>(source.elements.ItemAt(p));
        sip_ie* ie = NewIE(from->type);
        if (!ie || elements.Add(ie) < 0) {
            delete ie;
            Clear();
            return ZV_SIP_ERR_NO_MEMORY;
        }
        if (p == 0)
            ReserveTypes(source.elements.GetCount());  // one block for all (NoteInsert copes without)
        NoteInsert(elements.GetCount() - 1, ie->type);
        // Room for the source's values and no more: a reused element may have held a longer list.
        int last = from->Slots() - 1;
        while (last >= 0 && !from->HasValue(last))
            last--;
        if (!ie->Fit(last)) {
            Clear();
            return ZV_SIP_ERR_NO_MEMORY;
        }
        for (int i = 0; i <= last; i++) {
            if (!from->HasValue(i))
                continue;
            ie->assigned |= 1u << i;
            if (!ie->values[i].Assign(from->values[i].c_str())) {
                Clear();
                return ZV_SIP_ERR_NO_MEMORY;
            }
        }
    }
    SetAddresses(source.src_ip, source.src_port, source.dst_ip, source.dst_port);
    dst_name = source.dst_name;
    return ZV_SIP_OK;
}

void sip_msg::Swap(sip_msg& other)
{
    if (&other == this)
        return;
    elements.SwapUnlocked(other.elements);
    spare.swap(other.spare);
    std::swap(hint, other.hint);
    std::swap(typesValid, other.typesValid);
    std::swap(typeCap, other.typeCap);
    types.swap(other.types);
    std::swap(src_ip, other.src_ip);
    std::swap(src_port, other.src_port);
    std::swap(dst_ip, other.dst_ip);
    dst_name.swap(other.dst_name);
    std::swap(dst_port, other.dst_port);
}

uint32_t sip_msg::GetKind() const
{
    sip_ie* first = GetIEAt(0);
    if (!first)
        return 0;
    if (first->type == ZV_IE_SIP_REQUEST_LINE_METHOD)
        return sip_MethodCode(first->GetValue(0)) | ZV_SIP_KIND_REQUEST;
    if (first->type == ZV_IE_SIP_RESPONSE_LINE_PROTVERSION) {
        // Only a three-digit code: a larger number would reach the request bit and the method
        // number of the kind.
        const char* code = GetIEValue(ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE);
        int status = 0;
        if (strlen(code) == 3 && code[0] >= '1' && code[0] <= '9' && code[1] >= '0' && code[1] <= '9' &&
            code[2] >= '0' && code[2] <= '9')
            status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        return (uint32_t)status | ZV_SIP_KIND_RESPONSE;
    }
    return 0;
}

int sip_msg::GetMethod() const
{
    uint32_t kind = GetKind();
    return (kind & ZV_SIP_KIND_REQUEST) ? (int)(kind >> 24) : 0;
}

int sip_msg::GetStatusCode() const
{
    uint32_t kind = GetKind();
    return (kind & ZV_SIP_KIND_RESPONSE) ? (int)(kind & 0xfff) : 0;
}
