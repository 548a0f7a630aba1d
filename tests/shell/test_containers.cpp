/*
 * Checks that a full array grows without losing items and that freeing resets it.
 */
#include "shell/qb_containers.h"

#include <gtest/gtest.h>

TEST(DynArray, AppendToFullArrayDoublesAndKeepsItems)
{
    DynArray<u32> a = {};
    dyn_array_reserve(&a, 10);
    for (u32 i = 0; i < 10; i++)
        dyn_array_append(&a, i * 7);
    // Ten items fill it exactly, so the next append must grow it.
    ASSERT_EQ(a.capacity, 10u);
    dyn_array_append(&a, 99u);
    EXPECT_EQ(a.capacity, 20u);
    EXPECT_EQ(a.count, 11u);
    for (u32 i = 0; i < 10; i++)
        EXPECT_EQ(a.items[i], i * 7);
    EXPECT_EQ(a.items[10], 99u);
    dyn_array_free(&a);
    EXPECT_EQ(a.items, nullptr);
    EXPECT_EQ(a.count, 0u);
    // Freeing the emptied array again must do no harm.
    dyn_array_free(&a);
}
