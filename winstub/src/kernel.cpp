// Kernel half of the stand-in: last error, faults, the thread registry and the loader's
// notifications, thread-local slots and global memory.
#include "internal.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace winstub {

namespace {

thread_local thread_state current{};

struct registry {
    pthread_key_t end_key{};
    uint64_t next_id = 1;
    std::vector<thread_state *> live;
    std::unordered_set<uint64_t> ended;
    uint64_t detaches = 0;
    std::condition_variable ended_changed;
};

std::atomic<winstub_entry> attached_entry{nullptr};
HINSTANCE const module_handle = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x10000000));

// Held shared by a thread end while it runs the attached entry, and exclusively by a module's
// detach, so that once the detach returns no thread runs that entry, nor will. Never destroyed:
// threads may end while the process exits.
std::shared_mutex &entry_lock() {
    static auto *lock = new std::shared_mutex;
    return *lock;
}

void on_thread_end(void *record);

registry &threads() {
    static registry *r = [] {
        auto *made = new registry;
        pthread_key_create(&made->end_key, on_thread_end);
        return made;
    }();
    return *r;
}

// Runs from the thread's key destructor, after its C++ thread_local objects are gone but while its
// trivially destructible record, and so its slot values, can still be read.
void on_thread_end(void *record) {
    auto *thread = static_cast<thread_state *>(record);
    {
        std::shared_lock<std::shared_mutex> running(entry_lock());
        if (winstub_entry entry = attached_entry.load()) entry(module_handle, DLL_THREAD_DETACH, nullptr);
    }
    release_thread_token(*thread);
    thread->ended = true;
    registry &r = threads();
    std::lock_guard<std::mutex> hold(big_lock());
    for (auto it = r.live.begin(); it != r.live.end(); ++it) {
        if (*it == thread) {
            r.live.erase(it);
            break;
        }
    }
    r.ended.insert(thread->id);
    ++r.detaches;
    r.ended_changed.notify_all();
}

int function_index(const char *name) {
    if (name == nullptr) return -1;
    for (int i = 0; i < function_count; ++i) {
        if (std::strcmp(function_names[i], name) == 0) return i;
    }
    return -1;
}

}  // namespace

std::mutex &big_lock() {
    static std::mutex lock;
    return lock;
}

namespace {

// Out of line, so that the common path of me() stays small enough to inline.
[[gnu::noinline]] void register_thread(thread_state &t) {
    registry &r = threads();
    std::lock_guard<std::mutex> hold(big_lock());
    t.registered = true;
    t.id = r.next_id++;
    r.live.push_back(&t);
    pthread_setspecific(r.end_key, &t);
}

}  // namespace

// Reaching a thread-local of a shared library is a call into the dynamic loader, the costliest
// part of the slot and error functions, and the compiler would make it again at every use of the
// address; the empty asm hands it an address it cannot recompute, so that it keeps this one.
thread_state &me() {
    thread_state *t = &current;
    asm("" : "+r"(t));
    if (!t->registered) register_thread(*t);
    return *t;
}

handle_table_reader::handle_table_reader(thread_state &thread) : thread_(thread) {
    while (thread_.handle_table_held.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
}

handle_table_reader::~handle_table_reader() { thread_.handle_table_held.store(false, std::memory_order_release); }

// The live threads cannot change meanwhile: registering and ending take big_lock, which the
// writer's caller holds.
handle_table_writer::handle_table_writer() {
    for (thread_state *thread : threads().live) {
        while (thread->handle_table_held.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    }
}

handle_table_writer::~handle_table_writer() {
    for (thread_state *thread : threads().live) thread->handle_table_held.store(false, std::memory_order_release);
}

bool fails(fn function) { return fails(me(), function); }

bool fails(thread_state &t, fn function) {
    const int i = static_cast<int>(function);
    ++t.calls[i];
    if (!t.any_fault) return false;
    fault &f = t.faults[i];
    if (!f.armed) return false;
    if (f.countdown > 1) {
        --f.countdown;
        return false;
    }
    if (!f.sticky) f.armed = false;
    t.last_error = f.code;
    return true;
}

}  // namespace winstub

using namespace winstub;

// ---- Faults --------------------------------------------------------------------------------

extern "C" BOOL winstub_fail(const char *function, DWORD code, DWORD nth, BOOL sticky) {
    const int i = function_index(function);
    if (i < 0 || nth == 0) return FALSE;
    thread_state &t = me();
    t.faults[i] = fault{true, sticky != FALSE, code, nth};
    t.any_fault = true;
    return TRUE;
}

extern "C" void winstub_clear_faults(void) {
    thread_state &t = me();
    for (fault &f : t.faults) f = fault{};
    t.any_fault = false;
}

extern "C" long winstub_calls(const char *function) {
    const int i = function_index(function);
    return i < 0 ? -1 : me().calls[i];
}

// ---- Loader --------------------------------------------------------------------------------

extern "C" BOOL winstub_attach_module(winstub_entry entry) {
    me();
    const BOOL attached = entry(module_handle, DLL_PROCESS_ATTACH, nullptr);
    if (attached) attached_entry.store(entry);
    return attached;
}

extern "C" void winstub_detach_module(winstub_entry entry) {
    {
        std::unique_lock<std::shared_mutex> alone(entry_lock());
        winstub_entry attached = entry;
        if (!attached_entry.compare_exchange_strong(attached, nullptr)) return;  // not the attached one
    }
    entry(module_handle, DLL_PROCESS_DETACH, nullptr);
}

extern "C" uint64_t winstub_thread_id(void) { return me().id; }

extern "C" BOOL winstub_wait_detached(uint64_t id, DWORD timeout_ms) {
    registry &r = threads();
    std::unique_lock<std::mutex> hold(big_lock());
    return r.ended_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return r.ended.count(id) != 0; })
               ? TRUE
               : FALSE;
}

extern "C" uint64_t winstub_detach_count(void) {
    std::lock_guard<std::mutex> hold(big_lock());
    return threads().detaches;
}

// ---- Last error ----------------------------------------------------------------------------

extern "C" DWORD WINAPI GetLastError(void) { return me().last_error; }
extern "C" void WINAPI SetLastError(DWORD code) { me().last_error = code; }

// ---- Thread-local slots --------------------------------------------------------------------

namespace {
std::atomic<bool> slot_in_use[tls_slot_count];
}

extern "C" DWORD WINAPI TlsAlloc(void) {
    if (fails(fn::TlsAlloc)) return TLS_OUT_OF_INDEXES;
    std::lock_guard<std::mutex> hold(big_lock());
    for (DWORD i = 0; i < tls_slot_count; ++i) {
        if (!slot_in_use[i].load()) {
            slot_in_use[i].store(true);
            // A new slot reads as null on every thread, also where an earlier owner left a value.
            for (thread_state *t : threads().live) t->slots[i] = nullptr;
            return i;
        }
    }
    me().last_error = ERROR_NO_MORE_ITEMS;
    return TLS_OUT_OF_INDEXES;
}

extern "C" BOOL WINAPI TlsFree(DWORD index) {
    if (fails(fn::TlsFree)) return FALSE;
    std::lock_guard<std::mutex> hold(big_lock());
    if (index >= tls_slot_count || !slot_in_use[index].load()) {
        me().last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    slot_in_use[index].store(false);
    return TRUE;
}

extern "C" LPVOID WINAPI TlsGetValue(DWORD index) {
    thread_state &t = me();
    if (fails(t, fn::TlsGetValue)) return nullptr;
    if (index >= tls_slot_count || !slot_in_use[index].load(std::memory_order_relaxed)) {
        t.last_error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // As documented for Windows: a successful read clears the last error, so that a null value can
    // be told from a failure.
    t.last_error = ERROR_SUCCESS;
    return t.slots[index];
}

extern "C" BOOL WINAPI TlsSetValue(DWORD index, LPVOID value) {
    thread_state &t = me();
    if (fails(t, fn::TlsSetValue)) return FALSE;
    if (index >= tls_slot_count || !slot_in_use[index].load(std::memory_order_relaxed)) {
        t.last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    t.slots[index] = value;
    return TRUE;
}

extern "C" DWORD winstub_tls_capacity(void) { return tls_slot_count; }

extern "C" DWORD winstub_tls_free_slots(void) {
    DWORD free_slots = 0;
    for (const auto &used : slot_in_use) free_slots += used.load() ? 0 : 1;
    return free_slots;
}

// ---- Global memory -------------------------------------------------------------------------
// Only fixed blocks exist: a block's handle is its address, as for GMEM_FIXED on Windows.

namespace {

struct heap {
    std::unordered_map<const void *, SIZE_T> blocks;
    long long bytes = 0;
};

// The blocks live on the C heap, so that the sanitizers and valgrind see each one as the library
// uses it; these two are the only places that touch it.
void *c_heap_allocate(SIZE_T bytes, bool zeroed) {
    const SIZE_T size = bytes != 0 ? bytes : 1;
    return zeroed ? std::calloc(1, size) : std::malloc(size);  // NOLINT(cppcoreguidelines-no-malloc)
}

void c_heap_free(void *block) {
    std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
}

heap &global_heap() {
    static heap *h = new heap;
    return *h;
}

}  // namespace

extern "C" HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes) {
    if (fails(fn::GlobalAlloc)) return nullptr;
    if ((flags & ~static_cast<UINT>(GMEM_ZEROINIT)) != 0) {  // movable blocks are not modelled
        me().last_error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    void *block = c_heap_allocate(bytes, (flags & GMEM_ZEROINIT) != 0);
    if (block == nullptr) {
        me().last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(big_lock());
    global_heap().blocks.emplace(block, bytes);
    global_heap().bytes += static_cast<long long>(bytes);
    return block;
}

extern "C" HGLOBAL WINAPI GlobalReAlloc(HGLOBAL memory, SIZE_T bytes, UINT flags) {
    if (fails(fn::GlobalReAlloc)) return nullptr;
    heap &h = global_heap();
    SIZE_T old_size = 0;
    {
        std::lock_guard<std::mutex> hold(big_lock());
        auto it = h.blocks.find(memory);
        if (it == h.blocks.end()) {
            me().last_error = ERROR_INVALID_HANDLE;
            return nullptr;
        }
        old_size = it->second;
    }
    if (bytes > old_size && !(flags & GMEM_MOVEABLE)) {  // a fixed block cannot grow in place here
        me().last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    // Always move, so that a caller who keeps the old address is caught.
    void *moved = c_heap_allocate(bytes, false);
    if (moved == nullptr) {
        me().last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    std::memcpy(moved, memory, bytes < old_size ? bytes : old_size);
    if (bytes > old_size) {
        if (flags & GMEM_ZEROINIT) {
            std::memset(static_cast<char *>(moved) + old_size, 0, bytes - old_size);
        } else {
            std::memset(static_cast<char *>(moved) + old_size, 0xCD, bytes - old_size);
        }
    }
    std::memset(memory, 0xDD, old_size);
    c_heap_free(memory);
    std::lock_guard<std::mutex> hold(big_lock());
    h.blocks.erase(memory);
    h.blocks.emplace(moved, bytes);
    h.bytes += static_cast<long long>(bytes) - static_cast<long long>(old_size);
    return moved;
}

extern "C" LPVOID WINAPI GlobalLock(HGLOBAL memory) {
    if (fails(fn::GlobalLock)) return nullptr;
    std::lock_guard<std::mutex> hold(big_lock());
    if (global_heap().blocks.count(memory) == 0) {
        me().last_error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    return memory;
}

extern "C" BOOL WINAPI GlobalUnlock(HGLOBAL memory) {
    if (fails(fn::GlobalUnlock)) return FALSE;
    std::lock_guard<std::mutex> hold(big_lock());
    if (global_heap().blocks.count(memory) == 0) {
        me().last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // A fixed block has no lock count; Windows reports it as not locked.
    me().last_error = ERROR_SUCCESS;
    return FALSE;
}

extern "C" HGLOBAL WINAPI GlobalFree(HGLOBAL memory) {
    if (fails(fn::GlobalFree)) return memory;
    heap &h = global_heap();
    SIZE_T size = 0;
    {
        std::lock_guard<std::mutex> hold(big_lock());
        auto it = h.blocks.find(memory);
        if (it == h.blocks.end()) {
            me().last_error = ERROR_INVALID_HANDLE;
            return memory;
        }
        size = it->second;
        h.blocks.erase(it);
        h.bytes -= static_cast<long long>(size);
    }
    std::memset(memory, 0xDD, size);
    c_heap_free(memory);
    return nullptr;
}

extern "C" long winstub_live_blocks(void) {
    std::lock_guard<std::mutex> hold(big_lock());
    return static_cast<long>(global_heap().blocks.size());
}

extern "C" long long winstub_live_bytes(void) {
    std::lock_guard<std::mutex> hold(big_lock());
    return global_heap().bytes;
}

extern "C" SIZE_T winstub_block_size(const void *memory) {
    std::lock_guard<std::mutex> hold(big_lock());
    auto it = global_heap().blocks.find(memory);
    return it == global_heap().blocks.end() ? 0 : it->second;
}
