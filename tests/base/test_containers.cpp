/*
 * Exercises a growable array, a stack of scratch memory, a bounded queue between threads and a
 * signal that wakes a waiting thread. Each is a plain struct worked on by free functions, so the
 * fixtures pair init with free, which then also runs when an ASSERT leaves a test early. A queue
 * needs one step more: it takes pushes only after blocking_queue_open, and closes in two stages,
 * first for pushes, then for pops. Misuse of the scratch stack ends the process, so those cases
 * run in death-test children. The threaded tests bound their waits by a deadline and then release
 * the blocked thread before joining it.
 */
#include "base/qb_containers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <unistd.h>

TEST(DynArray, AppendToFullArrayDoublesAndKeepsItems)
{
    DynArray<u32> a = {};
    // Reserve gives exactly the 10 asked for, so the ten appends fill the array without growing it
    // and the eleventh is the one that doubles it.
    dyn_array_reserve(&a, 10);
    for (u32 i = 0; i < 10; i++)
        dyn_array_append(&a, i * 7);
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
    // Free leaves a zeroed array behind, so a second free must be harmless.
    dyn_array_free(&a);
}

TEST(DynArray, ReserveNeverShrinksAndKeepsItems)
{
    DynArray<u64> a = {};
    dyn_array_reserve(&a, 4);
    for (u64 i = 0; i < 4; i++)
        dyn_array_append(&a, i + 100);
    // A request below the present capacity changes nothing: 4 stays 4.
    dyn_array_reserve(&a, 2);
    EXPECT_EQ(a.capacity, 4u);
    // Growth by reserve goes to the exact figure, not to a doubling of 4, and only capacity
    // changes: count stays 4.
    dyn_array_reserve(&a, 1000);
    EXPECT_EQ(a.capacity, 1000u);
    ASSERT_EQ(a.count, 4u);
    for (u64 i = 0; i < 4; i++)
        EXPECT_EQ(a.items[i], i + 100);
    // Append returns the address of the stored item inside the array. With room for 1000 nothing
    // moves here, so the slot can be compared with items[4].
    u64* slot = dyn_array_append(&a, 7ull);
    EXPECT_EQ(slot, &a.items[4]);
    EXPECT_EQ(*slot, 7u);
    dyn_array_free(&a);
}

// ---------------------------------------------------------------------------
// ScratchStack

class ScratchStackTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        scratch_stack_init(&stack_);
    }
    void TearDown() override
    {
        // Runs after FreeIsIdempotent too, where the stack has already been freed twice, so it
        // relies on free accepting an empty stack.
        scratch_stack_free(&stack_);
    }
    ScratchStack stack_ = {};
};

TEST_F(ScratchStackTest, PushesFollowOnSixteenByteBoundariesAndPopsRestore)
{
    EXPECT_EQ(stack_.capacity, 64ull * 1024 * 1024);
    EXPECT_EQ(stack_.max_depth, 32u);
    u8* first = (u8*)scratch_stack_push(&stack_, 100);
    // The state after the first push, which the two pops further down must bring back exactly.
    u64 used = stack_.used;
    u64 depth = stack_.depth;
    u8* big = (u8*)scratch_stack_push(&stack_, 2 * 1024 * 1024);
    u8* small = (u8*)scratch_stack_push(&stack_, 4096);
    EXPECT_EQ(first, stack_.base);
    EXPECT_EQ(big, first + 112); // 100 bytes, then the next boundary
    EXPECT_EQ(small, big + 2 * 1024 * 1024);
    // Writes every byte of both pushes, so that memory which is not really there shows up as a
    // crash.
    memset(big, 0xab, 2 * 1024 * 1024);
    memset(small, 0xcd, 4096);
    scratch_stack_pop(&stack_);
    scratch_stack_pop(&stack_);
    EXPECT_EQ(stack_.used, used);
    EXPECT_EQ(stack_.depth, depth);
    // The popped space is handed out again: this push starts where big did.
    EXPECT_EQ((u8*)scratch_stack_push(&stack_, 8), first + 112);
}

TEST_F(ScratchStackTest, FillsExactlyToCapacityAndDepth)
{
    // Uses 31 of the 32 marks, which leaves a single push to take all the remaining bytes. Both
    // limits are then met at once, and neither may be refused.
    for (u64 i = 0; i < 31; i++)
        scratch_stack_push(&stack_, SCRATCH_STACK_ALIGN);
    scratch_stack_push(&stack_, stack_.capacity - stack_.used);
    EXPECT_EQ(stack_.used, stack_.capacity);
    EXPECT_EQ(stack_.depth, 32u);
}

// Exactly the pushes that would succeed fit, boundaries and depth counted.
TEST_F(ScratchStackTest, FitsAnswersWhetherPushesWouldSucceed)
{
    scratch_stack_push(&stack_, 100); // the next push starts at 112
    // What is left from the next boundary on: 67108864 - 112 = 67108752 bytes.
    const u64 room = stack_.capacity - 112;
    // Rounded down to a boundary, so that a second push can follow without a gap: half is 33554368
    // and room - half is 33554384, together exactly the room. With half + 1 the second push starts
    // 16 bytes after half, not 1, and its room - half - 1 bytes end 15 past the capacity.
    const u64 half = (room / 2) & ~(SCRATCH_STACK_ALIGN - 1);
    struct Case {
        const char* name;
        std::vector<u64> sizes;
        bool fits;
    } cases[] = {
        {"nothing", {}, true},
        {"the whole room", {room}, true},
        {"one byte more", {room + 1}, false},
        {"two pushes that share it", {half, room - half}, true},
        {"an odd first push leaves a gap", {half + 1, room - half - 1}, false},
        {"a size that would wrap", {~0ull}, false},
        {"all the marks", std::vector<u64>(31, 0), true},
        {"one mark too many", std::vector<u64>(32, 0), false},
    };
    // One push is already on the stack, so 31 more reach the depth of 32 and 32 more do not. Their
    // size of 0 shows that an empty push still costs a mark.
    for (const Case& c : cases) {
        EXPECT_EQ(scratch_stack_fits(&stack_, c.sizes.data(), c.sizes.size()), c.fits) << c.name;
        // The question must not push anything: the depth stays at the one push made above.
        EXPECT_EQ(stack_.depth, 1u) << c.name;
    }
    ScratchStack none = {};
    const u64 one = 1;
    EXPECT_FALSE(scratch_stack_fits(&none, &one, 1)) << "no block";
}

TEST_F(ScratchStackTest, FreeIsIdempotent)
{
    scratch_stack_push(&stack_, 10);
    scratch_stack_free(&stack_);
    EXPECT_EQ(stack_.base, nullptr);
    EXPECT_EQ(stack_.mark_ptrs, nullptr);
    EXPECT_EQ(stack_.mark_sizes, nullptr);
    EXPECT_EQ(stack_.used, 0u);
    EXPECT_EQ(stack_.depth, 0u);
    scratch_stack_free(&stack_);
}

// The message goes to stdout; the death-test child sends it to stderr, where
// the matcher looks.
static void scratch_die(void (*misuse)(ScratchStack*))
{
    dup2(2, 1);
    ScratchStack stack = {};
    scratch_stack_init(&stack);
    misuse(&stack);
    // Reached only when the misuse returned; status 0 then fails the expected exit code of 1.
    exit(0);
}

TEST(ScratchStackDeathTest, MisuseEndsTheProcess)
{
    // This style runs the test binary afresh for the child instead of carrying on from the fork,
    // which matters in a binary whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*misuse)(ScratchStack*);
    };
    const Case cases[] = {
        {"beyond capacity",
         [](ScratchStack* s) {
             scratch_stack_push(s, s->capacity + 1);
         }},
        {"beyond capacity after a push",
         [](ScratchStack* s) {
             scratch_stack_push(s, 16);
             // 16 bytes used plus capacity - 15 is one byte too many, although the size alone
             // would fit.
             scratch_stack_push(s, s->capacity - 15);
         }},
        {"size that wraps the sum",
         [](ScratchStack* s) {
             scratch_stack_push(s, 16);
             // 16 + (2^64 - 9) wraps to 7, which a check on the plain sum would accept.
             scratch_stack_push(s, ~0ull - 8);
         }},
        {"33 marks",
         [](ScratchStack* s) {
             // The bytes are far from running out; it is the 33rd mark that has no place.
             for (int i = 0; i < 33; i++)
                 scratch_stack_push(s, 1);
         }},
        {"pop at depth 0",
         [](ScratchStack* s) {
             scratch_stack_pop(s);
         }},
        {"push after pops",
         [](ScratchStack* s) {
             scratch_stack_push(s, 1);
             scratch_stack_pop(s);
             scratch_stack_pop(s);
         }},
        {"push without a block",
         [](ScratchStack* s) {
             scratch_stack_free(s);
             scratch_stack_push(s, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case, a pop too many included, must end with the same message and status 1.
        EXPECT_EXIT(scratch_die(c.misuse), ::testing::ExitedWithCode(1), "scratch stack overflow");
    }
}

// ---------------------------------------------------------------------------
// BlockingQueue

// Waiting in these tests is bounded by seconds, far beyond any scheduling
// delay, so a test only fails when the behaviour is wrong.
static const auto GENEROUS = std::chrono::seconds(10);

// Inits the queue but does not open it, so that a test can look at the closed state first. A
// template, since tests differ in item type and capacity.
template <typename T, u64 N>
struct QueueFixture {
    QueueFixture()
    {
        blocking_queue_init(&q);
    }
    ~QueueFixture()
    {
        blocking_queue_free(&q);
    }
    BlockingQueue<T, N> q;
};

TEST(BlockingQueue, BuiltQueueRefusesPushesAndPopsNothing)
{
    QueueFixture<i32, 4> f;
    i32 items[2] = {1, 2};
    i32 out[4];
    EXPECT_EQ(f.q.capacity, 4u);
    // There is room for both items, yet the push returns 0 at once instead of waiting, because the
    // queue is not open.
    EXPECT_EQ(blocking_queue_push(&f.q, items, 2), 0u);
    EXPECT_EQ(blocking_queue_try_push(&f.q, items, 2), 0u);
    EXPECT_EQ(blocking_queue_pop(&f.q, out, 4), 0u);
}

TEST(BlockingQueue, FifthEventIsDropped)
{
    QueueFixture<i32, 4> f;
    blocking_queue_open(&f.q);
    i32 events[4] = {1, -1, 2, 3};
    EXPECT_EQ(blocking_queue_try_push(&f.q, events, 4), 4u);
    i32 fifth = 9;
    EXPECT_EQ(blocking_queue_try_push(&f.q, &fifth, 1), 0u);
    i32 out[8];
    // Asking for 8 returns the 4 that are there; pop does not wait to fill the buffer.
    ASSERT_EQ(blocking_queue_pop(&f.q, out, 8), 4u);
    EXPECT_EQ(std::vector<i32>(out, out + 4), std::vector<i32>({1, -1, 2, 3}));
}

TEST(BlockingQueue, TryPushStoresWhatFits)
{
    QueueFixture<i32, 4> f;
    blocking_queue_open(&f.q);
    i32 a[3] = {1, 2, 3};
    i32 b[3] = {4, 5, 6};
    EXPECT_EQ(blocking_queue_try_push(&f.q, a, 3), 3u);
    // Three of four slots are taken, so only the 4 is stored; 5 and 6 stay with the caller, who
    // learns it from the count.
    EXPECT_EQ(blocking_queue_try_push(&f.q, b, 3), 1u);
    i32 out[8];
    ASSERT_EQ(blocking_queue_pop(&f.q, out, 8), 4u);
    EXPECT_EQ(std::vector<i32>(out, out + 4), std::vector<i32>({1, 2, 3, 4}));
}

TEST(BlockingQueue, RingKeepsOrderAcrossTheWrap)
{
    QueueFixture<i32, 4> f;
    blocking_queue_open(&f.q);
    i32 next_in = 0;
    i32 next_out = 0;
    // Each round moves three items through four slots, so the starting slot shifts by three every
    // time and the wrap falls at a different place within the batch.
    for (int round = 0; round < 10; round++) {
        i32 items[3] = {next_in, next_in + 1, next_in + 2};
        ASSERT_EQ(blocking_queue_push(&f.q, items, 3), 3u);
        next_in += 3;
        i32 out[2];
        ASSERT_EQ(blocking_queue_pop(&f.q, out, 2), 2u);
        EXPECT_EQ(out[0], next_out);
        EXPECT_EQ(out[1], next_out + 1);
        next_out += 2;
        i32 rest[4];
        ASSERT_EQ(blocking_queue_pop(&f.q, rest, 4), 1u);
        EXPECT_EQ(rest[0], next_out++);
        EXPECT_EQ(f.q.count, 0u);
    }
}

TEST(BlockingQueue, PopsStillDrainAfterPushesClose)
{
    QueueFixture<i32, 8> f;
    blocking_queue_open(&f.q);
    i32 items[3] = {7, 8, 9};
    blocking_queue_push(&f.q, items, 3);
    blocking_queue_close_pushes(&f.q);
    EXPECT_EQ(blocking_queue_push(&f.q, items, 1), 0u);
    EXPECT_EQ(blocking_queue_try_push(&f.q, items, 1), 0u);
    i32 out[2];
    ASSERT_EQ(blocking_queue_pop(&f.q, out, 2), 2u);
    EXPECT_EQ(out[0], 7);
    // The final close stops pops as well: the 9 is still counted but no longer handed out.
    blocking_queue_close(&f.q);
    EXPECT_EQ(blocking_queue_pop(&f.q, out, 2), 0u);
    EXPECT_EQ(f.q.count, 1u);
    EXPECT_EQ(blocking_queue_push(&f.q, items, 1), 0u);

    // Opening again discards what was left over and accepts pushes as on a fresh queue.
    blocking_queue_open(&f.q);
    EXPECT_EQ(f.q.count, 0u);
    EXPECT_EQ(blocking_queue_push(&f.q, items, 1), 1u);
}

TEST(BlockingQueue, BlockedPushReturnsWhenPushesClose)
{
    QueueFixture<i32, 2> f;
    blocking_queue_open(&f.q);
    i32 fill[2] = {1, 2};
    blocking_queue_push(&f.q, fill, 2);
    std::promise<u64> pushed;
    std::future<u64> result = pushed.get_future();
    std::thread producer([&] {
        i32 more[3] = {3, 4, 5};
        pushed.set_value(blocking_queue_push(&f.q, more, 3));
    });
    // The producer is stuck on the full queue until the flag changes.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    blocking_queue_close_pushes(&f.q);
    ASSERT_EQ(result.wait_for(GENEROUS), std::future_status::ready);
    // The queue was full throughout, so none of the three items was stored.
    EXPECT_EQ(result.get(), 0u);
    producer.join();
    EXPECT_EQ(f.q.count, 2u);
}

TEST(BlockingQueue, BlockedPushReturnsOnFinalClose)
{
    QueueFixture<i32, 1> f;
    blocking_queue_open(&f.q);
    i32 one = 1;
    blocking_queue_push(&f.q, &one, 1);
    std::promise<u64> pushed;
    std::future<u64> result = pushed.get_future();
    std::thread producer([&] { pushed.set_value(blocking_queue_push(&f.q, &one, 1)); });
    // Does not wait for the producer to block first: whether the close comes before or during its
    // push, the result is 0.
    blocking_queue_close(&f.q);
    ASSERT_EQ(result.wait_for(GENEROUS), std::future_status::ready);
    EXPECT_EQ(result.get(), 0u);
    producer.join();
}

TEST(BlockingQueue, ProducersAndConsumerHandOverEverythingInOrder)
{
    // Two producers push numbered items through a small queue; the consumer
    // sees each producer's items once and in order.
    QueueFixture<u32, 8> f;
    blocking_queue_open(&f.q);
    const u32 per_producer = 20000;
    auto produce = [&](u32 tag) {
        for (u32 i = 0; i < per_producer; i += 5) {
            u32 batch[5];
            // The producer's tag sits in the top 8 bits and the item's number in the lower 24,
            // which 20000 fits easily: item 5 of producer 2 is 0x02000005.
            for (u32 k = 0; k < 5; k++)
                batch[k] = tag << 24 | (i + k);
            ASSERT_EQ(blocking_queue_push(&f.q, batch, 5), 5u);
        }
    };
    std::thread a(produce, 1u);
    std::thread b(produce, 2u);
    u32 next[3] = {0, 0, 0};
    u32 received = 0;
    auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    while (received < 2 * per_producer && std::chrono::steady_clock::now() < deadline) {
        // Pops of 3 against pushes of 5 split the batches, so order has to hold per item, not per
        // batch.
        u32 out[3];
        u64 n = blocking_queue_pop(&f.q, out, 3);
        for (u64 k = 0; k < n; k++) {
            u32 tag = out[k] >> 24;
            ASSERT_TRUE(tag == 1 || tag == 2);
            ASSERT_EQ(out[k] & 0xffffff, next[tag]);
            next[tag]++;
        }
        received += (u32)n;
        if (n == 0)
            std::this_thread::yield();
    }
    // Comes before the joins: if the deadline ended the loop, a producer may still be blocked on
    // the full queue, and only the close lets it return.
    blocking_queue_close_pushes(&f.q);
    a.join();
    b.join();
    EXPECT_EQ(received, 2 * per_producer);
}

struct Message {
    i32 peer;
    u64 size;
    u8* data;
};

TEST(BlockingQueue, CarriesRecords)
{
    QueueFixture<Message, 256> f;
    blocking_queue_open(&f.q);
    u8 bytes[3] = {1, 2, 3};
    Message m = {-4, 3, bytes};
    ASSERT_EQ(blocking_queue_push(&f.q, &m, 1), 1u);
    Message out = {};
    ASSERT_EQ(blocking_queue_pop(&f.q, &out, 1), 1u);
    EXPECT_EQ(out.peer, -4);
    EXPECT_EQ(out.size, 3u);
    // The record is carried as it is: the pointer comes out unchanged, and the bytes it points to
    // are not duplicated.
    EXPECT_EQ(out.data, bytes);
}

// ---------------------------------------------------------------------------
// WakeSignal

class WakeSignalTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        wake_signal_init(&signal_);
    }
    void TearDown() override
    {
        wake_signal_free(&signal_);
    }
    WakeSignal signal_;
};

TEST_F(WakeSignalTest, RaiseClearAndWaitConsumes)
{
    EXPECT_FALSE(wake_signal_is_raised(&signal_));
    wake_signal_raise(&signal_);
    EXPECT_TRUE(wake_signal_is_raised(&signal_));
    wake_signal_clear(&signal_);
    EXPECT_FALSE(wake_signal_is_raised(&signal_));

    wake_signal_raise(&signal_);
    // Already raised: returns without waiting out the (huge) time-out.
    auto start = std::chrono::steady_clock::now();
    wake_signal_wait(&signal_, 600000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, GENEROUS);
    // The wait used up the raise, so the next wait has to run into its time-out.
    EXPECT_FALSE(wake_signal_is_raised(&signal_));

    wake_signal_wait(&signal_, 1);
    EXPECT_FALSE(wake_signal_is_raised(&signal_));
}

TEST_F(WakeSignalTest, RaiseFromAnotherThreadWakesTheWaiter)
{
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        wake_signal_wait(&signal_, 600000);
        woke.store(true);
    });
    auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    // Raising repeatedly covers a raise that lands before the wait began.
    while (!woke.load() && std::chrono::steady_clock::now() < deadline) {
        wake_signal_raise(&signal_);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Not an ASSERT, which would leave the test before the join and destroy a running thread.
    EXPECT_TRUE(woke.load());
    if (!woke.load())
        wake_signal_raise(&signal_);
    waiter.join();
}
