#include "base/qb_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <pthread.h>
#include <unistd.h>

static const u64 THREAD_NAME_SIZE = 256;
static const u64 THREAD_KERNEL_NAME_CHARS = 15;
static const u64 THREAD_REGISTRY_SIZE = 16;
static const u64 ENV_VALUE_SIZE = 1024;

// The full names that the kernel would cut. Ids are reused after a thread
// ends, so a lookup also checks the kernel's (short) name of that id.
struct ThreadNameEntry {
    u32 thread_id;
    char name[THREAD_NAME_SIZE];
};

static std::mutex gthread_names_mutex;
static ThreadNameEntry gthread_names[THREAD_REGISTRY_SIZE];
static u64 gthread_names_count = 0;
static u64 gthread_names_next_evict = 0;

u32 thread_current_id()
{
    return (u32)gettid();
}

static void thread_register_name(u32 thread_id, const char* name)
{
    std::lock_guard<std::mutex> lock(gthread_names_mutex);
    ThreadNameEntry* entry = nullptr;
    for (u64 i = 0; i < gthread_names_count; i++) {
        if (gthread_names[i].thread_id == thread_id)
            entry = &gthread_names[i];
    }
    if (!entry && gthread_names_count < THREAD_REGISTRY_SIZE)
        entry = &gthread_names[gthread_names_count++];
    if (!entry) {
        entry = &gthread_names[gthread_names_next_evict];
        gthread_names_next_evict = (gthread_names_next_evict + 1) % THREAD_REGISTRY_SIZE;
    }
    entry->thread_id = thread_id;
    snprintf(entry->name, sizeof(entry->name), "%s", name);
}

// The name as the kernel keeps it: its first characters.
static void thread_kernel_form(const char* name, char (&out)[THREAD_KERNEL_NAME_CHARS + 1])
{
    snprintf(out, sizeof(out), "%.*s", (int)THREAD_KERNEL_NAME_CHARS, name);
}

void thread_set_name(const char* name)
{
    char kernel_name[THREAD_KERNEL_NAME_CHARS + 1];
    thread_kernel_form(name, kernel_name);
    pthread_setname_np(pthread_self(), kernel_name);
    thread_register_name(thread_current_id(), name);
}

// The kernel's name of a thread of this process; false when there is none.
static bool thread_kernel_name(u32 thread_id, char* out, u64 size)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%u/comm", thread_id);
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    size_t n = fread(out, 1, size - 1, f);
    fclose(f);
    out[n] = 0;
    if (n > 0 && out[n - 1] == '\n')
        out[n - 1] = 0;
    return true;
}

// Whether the kernel still holds the registered name for the id, so a
// reused id does not inherit another thread's name.
static bool thread_registered_name_current(u32 thread_id, const char* full)
{
    char kernel_name[THREAD_NAME_SIZE];
    if (!thread_kernel_name(thread_id, kernel_name, sizeof(kernel_name)))
        return false;
    char expected[THREAD_KERNEL_NAME_CHARS + 1];
    thread_kernel_form(full, expected);
    return strcmp(kernel_name, expected) == 0;
}

const char* thread_get_name(u32 thread_id)
{
    thread_local char buffer[THREAD_NAME_SIZE];
    buffer[0] = 0;
    {
        std::lock_guard<std::mutex> lock(gthread_names_mutex);
        for (u64 i = 0; i < gthread_names_count; i++) {
            if (gthread_names[i].thread_id == thread_id)
                snprintf(buffer, sizeof(buffer), "%s", gthread_names[i].name);
        }
    }
    if (buffer[0] && thread_registered_name_current(thread_id, buffer))
        return buffer;
    snprintf(buffer, sizeof(buffer), "%u", thread_id);
    return buffer;
}

const char* env_get(const char* name)
{
    thread_local char buffer[ENV_VALUE_SIZE];
    const char* value = getenv(name);
    if (!value || !value[0])
        return nullptr;
    snprintf(buffer, sizeof(buffer), "%s", value);
    return buffer;
}
