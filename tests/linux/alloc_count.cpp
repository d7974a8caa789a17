// Renders must not touch the heap: every heap call the process makes while
// a render runs on this thread is counted. The library's calls to malloc and
// friends resolve to the definitions below.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "vexdsp.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
thread_local bool counting = false;
thread_local long heap_calls = 0;

void note() {
    if (counting) heap_calls++;
}
}  // namespace

extern "C" void* malloc(size_t n) {
    note();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    note();
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    note();
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
    if (p) note();
    __libc_free(p);
}

TEST(Alloc, RendersMakeNoHeapCalls) {
    Eng* g = eng_create(8000, 256);
    ASSERT_NE(g, nullptr);
    float p[P_COUNT] = {0};
    p[P_BITS] = 16;
    p[P_DS] = 1;
    p[P_CUTOFF] = 18000;
    p[P_MASTER] = 1;
    p[P_DRVON] = p[P_FLTON] = p[P_DLYON] = p[P_REVON] = 1;
    p[P_FTYPE] = 3;
    p[P_DMIX] = p[P_VMIX] = 0.5f;
    p[P_DTIME] = 0.1f;
    eng_set_fx(g, p);
    std::vector<float> out(512);
    counting = true;
    for (int b = 0; b < 400; b++) {  // awake blocks, then idle ones
        eng_note_on(g, 60, 100);
        eng_tape(g, b < 100 ? TC_PLAY : TC_STOP, 0);
        eng_render(g, out.data());
    }
    counting = false;
    EXPECT_EQ(heap_calls, 0);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
