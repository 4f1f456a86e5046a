// The command lookup allocates nothing: every allocation of this test binary is counted, per thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "lib/setup.h"
#include "test_commands.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORAN_OWN_ALLOCATOR 0
#endif
#endif
#if !defined(VELMORAN_OWN_ALLOCATOR) && defined(__SANITIZE_ADDRESS__)
#define VELMORAN_OWN_ALLOCATOR 0
#endif
#ifndef VELMORAN_OWN_ALLOCATOR
#define VELMORAN_OWN_ALLOCATOR 1
#endif

namespace {
thread_local std::size_t allocations = 0;
}

// AddressSanitizer brings its own operator new; counting is done in the plain build only.
#if VELMORAN_OWN_ALLOCATOR

// The replacements pair malloc with free; GCC cannot see that every operator new here is ours.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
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
#endif

namespace velmoran::lib_test {
namespace {

TEST(CommandLookup, AllocatesNothing) {
    if (!VELMORAN_OWN_ALLOCATOR) GTEST_SKIP() << "allocations are counted without AddressSanitizer only";
    const std::string names[] = {
        "memory_list",       "memory_lis", "Memory_list", "task_sleep_echo", "echo_text_map",
        "nonexistent_cmd",   "",           "x",           "memory_list ",    "conversation_rename",
        std::string(26, 'a')};
    // Count that the counter works at all before trusting a zero.
    std::size_t before = allocations;
    int* volatile probe = new int(1);
    delete probe;
    ASSERT_EQ(allocations, before + 1);

    before = allocations;
    std::size_t found = 0;
    for (const auto& n : names)
        found += kTestTable.find(n) != nullptr;
    EXPECT_EQ(allocations, before);
    EXPECT_EQ(found, 4u);
}

TEST(CommandLookup, AnUnknownCallIsDeclinedWithoutAllocating) {
    if (!VELMORAN_OWN_ALLOCATOR) GTEST_SKIP() << "allocations are counted without AddressSanitizer only";
    TableApp t;
    framework::Call call;
    call.name = "nonexistent_cmd";
    call.request.payload = framework::Payload::json_text(R"({"id":5})");
    std::size_t before = allocations;
    bool handled = dispatch_test_command(t.app(), call);
    bool product = lib::dispatch_command(t.app(), call);
    EXPECT_EQ(allocations, before);
    EXPECT_FALSE(handled);
    EXPECT_FALSE(product);
}

}  // namespace
}  // namespace velmoran::lib_test
