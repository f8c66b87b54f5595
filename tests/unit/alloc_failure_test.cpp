// Records allocated at start that can't be allocated: the server ends with
// "malloc error" and status 1, as for the alarm record, not by an uncaught
// exception. Global operator new is replaced in this test program so that
// it fails on demand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "server/alarm_control.h"
#include "server/bluetoothThread.h"
#include "server/init.h"
#include "server/socket.h"
#include "server/time.h"

namespace {
bool failAllocations = false;

void* allocate(std::size_t size) {
    if (failAllocations) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// Runs the start-up step with allocations failing and its standard output
// sent to standard error, where the death test looks.
template <typename Step>
void withoutMemory(Step step) {
    std::fflush(stdout);
    dup2(2, 1);
    failAllocations = true;
    step();
}

TEST(StartWithoutMemory, BoardConnectionEndsWithMallocError) {
    static ServerContext context;
    static char program[] = "alarm_server";
    static char port[] = "1";  // never listened on: the allocation comes first
    static char* argv[] = {program, port, nullptr};
    EXPECT_EXIT(withoutMemory([] { serverOpen(argv, &context); }), testing::ExitedWithCode(1),
                "malloc error");
}

TEST(StartWithoutMemory, ClockFeedEndsWithMallocError) {
    AlarmRecord* record = createRecord();
    ASSERT_NE(record, nullptr);
    static AlarmControl control;
    EXPECT_EXIT(
        withoutMemory([record] { bluetoothConnect("00:11:22:33:44:55", record, &control); }),
        testing::ExitedWithCode(1), "malloc error");
    delete record;
}

}  // namespace
