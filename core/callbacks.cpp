/*
 * Runs and orders the callback lists. A list calls its entries in stored order and stops at the
 * first false, sort reorders them by descending priority, and the system checks a point's index
 * before handing the call to that point's list. Adding does not sort, so entries run in the order
 * they were added until sort is called.
 */
#include "core/callbacks.h"

#include <algorithm>

#include "core/log.h"

namespace qel {

namespace {

constexpr uint32_t kInsertionSortLimit = 32;

bool higher_first(const CallbackEntry& x, const CallbackEntry& y) { return x.priority > y.priority; }

}  // namespace

bool CallbackList::invoke(uint64_t a, uint64_t b) const {
    bool result = true;
    for (uint32_t i = 0; i < entries.mSize && result; ++i) {
        const CallbackEntry& e = entries.mData[i];
        result = e.function(a, b, e.user);
    }
    return result;
}

void CallbackList::sort() {
    CallbackEntry* data = entries.mData;
    const uint32_t n = entries.mSize;
    if (n > kInsertionSortLimit) {
        std::sort(data, data + n, higher_first);
        return;
    }
    // Insertion sort: stable, so equal priorities stay in the order they were added.
    for (uint32_t i = 1; i < n; ++i) {
        const CallbackEntry e = data[i];
        uint32_t j = i;
        while (j > 0 && higher_first(e, data[j - 1])) {
            data[j] = data[j - 1];
            --j;
        }
        data[j] = e;
    }
}

bool CallbackSystem::add(uint32_t point, const CallbackEntry& entry) {
    if (point >= lists.mSize) {
        QEL_ASSERT_MSG("Callback system: injection point not available.");
        return false;
    }
    return lists.mData[point].add(entry);
}

bool CallbackSystem::invoke(uint32_t point, uint64_t a, uint64_t b) const {
    if (point >= lists.mSize) {
        QEL_ASSERT_MSG("Assertion failed: %s", "i < mSize");
        return false;
    }
    return lists.mData[point].invoke(a, b);
}

void CallbackSystem::sort() {
    for (uint32_t i = 0; i < lists.mSize; ++i) lists.mData[i].sort();
}

}  // namespace qel
