// The byte arena's chunks are not cleared when they are taken: alloc must
// clear what it returns, copies must end in their zero terminator, and
// alignment padding must stay defined, whatever the memory held before.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "esm_readwrite.h"

namespace {

/// Leaves freed memory of about n bytes full of 0xab, so that an arena
/// taking its next chunk of that size is likely to get it back dirty.
void dirty_the_heap(size_t n) {
    for (int k = 0; k < 4; ++k) {
        ByteArena a;
        a.reserve(n);
        std::memset(a.alloc_uninit(n), 0xab, n);
    }
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

/// Raw subrecord bytes: tag, size, data.
std::vector<uint8_t> raw_subrecord(const char* tag, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> raw(8 + data.size());
    std::memcpy(raw.data(), tag, 4);
    uint32_t size = static_cast<uint32_t>(data.size());
    std::memcpy(raw.data() + 4, &size, 4);
    if (!data.empty()) std::memcpy(raw.data() + 8, data.data(), data.size());
    return raw;
}

}  // namespace

TEST(ByteArena, AllocClearsWhatItReturnsInReusedMemory) {
    for (size_t n : {size_t(100), size_t(5000), size_t(70000)}) {
        dirty_the_heap(n);
        ByteArena a;
        a.reserve(n);
        auto* p = static_cast<uint8_t*>(a.alloc(n));
        EXPECT_TRUE(all_zero(p, n)) << n;
    }
}

TEST(ByteArena, PaddingBeforeAnAlignedBlockIsZero) {
    dirty_the_heap(256);
    ByteArena a;
    a.reserve(256);
    auto* first = static_cast<uint8_t*>(a.alloc_uninit(3));
    std::memset(first, 0x5a, 3);
    auto* second = static_cast<uint8_t*>(a.alloc_uninit(8, 8));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % 8, 0u);
    ASSERT_GE(second, first + 3);
    EXPECT_TRUE(all_zero(first + 3, static_cast<size_t>(second - (first + 3))));
    // A further zeroed block after an unaligned one.
    auto* third = static_cast<uint8_t*>(a.alloc(17, 4));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(third) % 4, 0u);
    EXPECT_TRUE(all_zero(third, 17));
}

TEST(ByteArena, ReadAndCopiedDataEndInZero) {
    for (size_t n : {size_t(0), size_t(1), size_t(300), size_t(70000)}) {
        dirty_the_heap(n + 64);
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1) | 1;  // no zero byte
        std::vector<uint8_t> raw = raw_subrecord("ZZZZ", data);
        Record r;
        r.type = Tag("MISC");
        r.arena.reserve(n + 64);
        SubRecord& slot = record_new_subrecord(r);
        subrecord_from_raw(r, slot, raw.data(), raw.size());
        ASSERT_EQ(slot.size, n);
        EXPECT_EQ(0, n ? std::memcmp(slot.data, data.data(), n) : 0);
        EXPECT_EQ(slot.data[n], 0) << n;

        dirty_the_heap(n + 64);
        std::unique_ptr<Record> copy = record_copy(r);
        ASSERT_EQ(copy->subCount(), 1);
        const SubRecord& c = copy->subRecords[0];
        ASSERT_EQ(c.size, n);
        EXPECT_NE(c.data, slot.data);
        EXPECT_EQ(0, n ? std::memcmp(c.data, data.data(), n) : 0);
        EXPECT_EQ(c.data[n], 0) << n;
    }
}

TEST(ByteArena, CopiedPartStatesEqualTheOriginal) {
    // A misc item's 12-byte data has a layout with a part state per field.
    dirty_the_heap(512);
    std::vector<uint8_t> data(12, 1);
    std::vector<uint8_t> raw = raw_subrecord("MCDT", data);
    Record r;
    r.type = Tag("MISC");
    SubRecord& slot = record_new_subrecord(r);
    subrecord_from_raw(r, slot, raw.data(), raw.size());
    ASSERT_GT(slot.partCount, 1);
    for (int i = 0; i < slot.partCount; ++i) slot.partsForWrite()[i] = PartState{static_cast<uint8_t>(i % 5), 7};
    std::unique_ptr<Record> copy = record_copy(r);
    const SubRecord& c = copy->subRecords[0];
    ASSERT_EQ(c.partCount, slot.partCount);
    for (int i = 0; i < slot.partCount; ++i) {
        EXPECT_EQ(c.partAt(i).state, slot.partAt(i).state) << i;
        EXPECT_EQ(c.partAt(i).source, slot.partAt(i).source) << i;
    }
}
