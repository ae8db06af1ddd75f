// set0 + restore0 of the real 32-bit Velmarch.dll, run under wine, side by side with the same
// platform calls made directly from this program: RevertToSelf, ImpersonateLoggedOnUser and
// RevertToSelf, on a duplicate of the process's own token made for impersonation. The DLL's natives
// are called through a JNI environment of this program's own, which provides only the functions they
// call; any other ends the program with a message that names its slot in the function table.
//
// Usage: velmarch_wine_bench.exe [--quick] [--seed N] [--dll PATH]; Velmarch.dll beside the
// program unless --dll names another. Rows of the table go to standard output, as
// run_benchmarks.sh reads them; every sample goes to standard error.
#include <windows.h>

#include <jni.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "spread.h"

namespace {

// ---- A JNI environment with just what the natives call ----------------------------------------

// The objects this environment hands out: the holder, its class and the classes looked up by name.
struct fake_class {
    const char *name;
};

struct fake_holder {
    fake_class *type;
    jint impersonation_token;
};

fake_class holder_class{"com/tarvok/security/auth/TokenHolder"};
fake_class found_class{"found by name"};
char impersonation_token_field;  // its address is the field's ID

bool exception_pending = false;
std::string pending_message;

jint JNICALL get_version(JNIEnv *) { return 0x000a0000; }  // what the JVMs of 32-bit Windows report

jclass JNICALL find_class(JNIEnv *, const char *) { return reinterpret_cast<jclass>(&found_class); }

jint JNICALL throw_new(JNIEnv *, jclass, const char *message) {
    exception_pending = true;
    pending_message = message != nullptr ? message : "";
    return 0;
}

jboolean JNICALL exception_check(JNIEnv *) { return exception_pending ? JNI_TRUE : JNI_FALSE; }

void JNICALL exception_clear(JNIEnv *) { exception_pending = false; }

void JNICALL delete_local_ref(JNIEnv *, jobject) {}

jclass JNICALL get_object_class(JNIEnv *, jobject object) {
    return reinterpret_cast<jclass>(reinterpret_cast<fake_holder *>(object)->type);
}

jfieldID JNICALL get_field_id(JNIEnv *, jclass type, const char *name, const char *signature) {
    if (reinterpret_cast<fake_class *>(type) == &holder_class && std::strcmp(name, "impersonationToken") == 0 &&
        std::strcmp(signature, "I") == 0) {
        return reinterpret_cast<jfieldID>(&impersonation_token_field);
    }
    exception_pending = true;  // NoSuchFieldError, as a JVM raises it
    pending_message = name;
    return nullptr;
}

jint JNICALL get_int_field(JNIEnv *, jobject object, jfieldID) {
    return reinterpret_cast<fake_holder *>(object)->impersonation_token;
}

// Every slot the environment does not provide: a call ends the program, naming the slot.
template <std::size_t slot>
void JNICALL unprovided() {
    std::fprintf(stderr, "the DLL called JNI function number %u, which this program does not provide\n",
                 static_cast<unsigned>(slot));
    std::fflush(stderr);
    ExitProcess(3);
}

constexpr std::size_t table_slots = sizeof(JNINativeInterface_) / sizeof(void *);

template <std::size_t... slot>
std::array<void *, sizeof...(slot)> unprovided_slots(std::index_sequence<slot...>) {
    return {reinterpret_cast<void *>(&unprovided<slot>)...};
}

JNINativeInterface_ make_table() {
    JNINativeInterface_ table{};
    const auto slots = unprovided_slots(std::make_index_sequence<table_slots>());
    std::memcpy(&table, slots.data(), sizeof table);
    table.GetVersion = get_version;
    table.FindClass = find_class;
    table.ThrowNew = throw_new;
    table.ExceptionCheck = exception_check;
    table.ExceptionClear = exception_clear;
    table.DeleteLocalRef = delete_local_ref;
    table.GetObjectClass = get_object_class;
    table.GetFieldID = get_field_id;
    table.GetIntField = get_int_field;
    return table;
}

// ---- The DLL ----------------------------------------------------------------------------------

using set0_native = void(JNICALL *)(JNIEnv *, jclass, jobject);
using restore0_native = void(JNICALL *)(JNIEnv *, jclass);

// The export under any of the names a 32-bit or 64-bit build may give it. GetProcAddress returns
// every export as one function type; the native's own goes through the generic `void (*)()`.
template <typename Native>
Native find_native(HMODULE dll, const char *name) {
    const int argument_bytes = static_cast<int>(sizeof(void *)) * (std::is_same_v<Native, set0_native> ? 3 : 2);
    const std::string jni = std::string("Java_com_tarvok_security_auth_Velmarch_") + name;
    const std::string decorated = jni + "@" + std::to_string(argument_bytes);
    for (const std::string &candidate : {"_" + decorated, decorated, jni}) {
        if (FARPROC found = GetProcAddress(dll, candidate.c_str())) {
            return reinterpret_cast<Native>(reinterpret_cast<void (*)()>(found));
        }
    }
    std::fprintf(stderr, "Velmarch.dll exports no %s\n", jni.c_str());
    std::exit(1);
}

// ---- Timing -----------------------------------------------------------------------------------

double now_ns() {
    static const double ns_per_tick = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return 1e9 / static_cast<double>(frequency.QuadPart);
    }();
    LARGE_INTEGER ticks;
    QueryPerformanceCounter(&ticks);
    return static_cast<double>(ticks.QuadPart) * ns_per_tick;
}

struct way {
    const char *name;
    void (*pairs)(int count);
    std::vector<double> samples;
    int sample_pairs = 0;
};

// ---- The two ways of doing the step ------------------------------------------------------------

JNINativeInterface_ table = make_table();
JNIEnv_ env_object{&table};
JNIEnv *env = &env_object;
jclass velmarch_class = reinterpret_cast<jclass>(&found_class);
fake_holder holder{&holder_class, 0};
set0_native set0 = nullptr;
restore0_native restore0 = nullptr;
HANDLE token = nullptr;

void check_no_exception(const char *after) {
    if (!exception_pending) return;
    std::fprintf(stderr, "%s raised: %s\n", after, pending_message.c_str());
    std::exit(1);
}

void library_pairs(int count) {
    for (int i = 0; i < count; ++i) {
        set0(env, velmarch_class, reinterpret_cast<jobject>(&holder));
        restore0(env, velmarch_class);
    }
    check_no_exception("set0 + restore0");
}

void direct_pairs(int count) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        failed += RevertToSelf() ? 0 : 1;
        failed += ImpersonateLoggedOnUser(token) ? 0 : 1;
        failed += RevertToSelf() ? 0 : 1;
    }
    if (failed != 0) {
        std::fprintf(stderr, "%d direct platform calls failed, the last with %lu\n", failed, GetLastError());
        std::exit(1);
    }
}

// Whether the calling thread now has a token of its own, that is, impersonates.
bool impersonating() {
    HANDLE own = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &own)) return false;
    CloseHandle(own);
    return true;
}

void check_the_step(const char *name, void (*step_in)(), void (*step_out)()) {
    step_in();
    const bool in = impersonating();
    step_out();
    const bool out = impersonating();
    if (!in || out) {
        std::fprintf(stderr, "%s: the thread %s\n", name,
                     in ? "still impersonates after the step back" : "does not impersonate");
        std::exit(1);
    }
}

void row(const std::string &measure, const std::string &result, const std::string &ratio) {
    std::printf("row\t%s\t%s\t%s\t\t\n", measure.c_str(), result.c_str(), ratio.c_str());
    std::fflush(stdout);
}

// Each round takes the ways in an order of its own, drawn from the seed.
void take_rounds(std::vector<way> &ways, int rounds, std::uint64_t seed) {
    std::mt19937_64 order(seed);
    std::vector<std::size_t> turn(ways.size());
    for (std::size_t i = 0; i < turn.size(); ++i) turn[i] = i;
    for (int r = 0; r < rounds; ++r) {
        std::shuffle(turn.begin(), turn.end(), order);
        for (const std::size_t i : turn) {
            way &w = ways[i];
            const double start = now_ns();
            w.pairs(w.sample_pairs);
            w.samples.push_back((now_ns() - start) / w.sample_pairs);
        }
    }
}

// The two rows, the library's and the direct calls', the ratio taken round by round; every sample
// goes to the log.
void report(const std::vector<way> &ways) {
    using velmarch_bench::spread;
    const way &library = ways[0];
    const way &direct = ways[1];
    std::vector<double> ratios;
    for (std::size_t r = 0; r < library.samples.size(); ++r) ratios.push_back(library.samples[r] / direct.samples[r]);
    for (const way &w : ways) {
        std::fprintf(stderr, "%s ns/pair by round:", w.name);
        for (double sample : w.samples) std::fprintf(stderr, " %.1f", sample);
        std::fprintf(stderr, "\n");
    }
    const char *bits = sizeof(void *) == 4 ? "32-bit" : "64-bit";
    row(std::string("wine: set0 + restore0, Velmarch.dll (") + bits + ", JNI environment of the test program)",
        spread::of(library.samples).text("%.1f") + " ns/pair", "");
    row("wine: the same platform calls made directly (no JNI, no history)",
        spread::of(direct.samples).text("%.1f") + " ns/pair", "DLL = " + spread::of(ratios).text("%.3f") + " x direct");
}

}  // namespace

int main(int argc, char **argv) {
    bool quick = false;
    const char *dll_path = "Velmarch.dll";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--dll") == 0 && i + 1 < argc) dll_path = argv[++i];
    }
    const std::uint64_t seed = velmarch_bench::seed_of(argc, argv, GetTickCount64());

    HANDLE process_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process_token) ||
        !DuplicateTokenEx(process_token, TOKEN_IMPERSONATE | TOKEN_QUERY | TOKEN_DUPLICATE, nullptr,
                          SecurityImpersonation, TokenImpersonation, &token)) {
        std::fprintf(stderr, "no impersonation token of the process's own: error %lu\n", GetLastError());
        return 1;
    }
    holder.impersonation_token = static_cast<jint>(reinterpret_cast<intptr_t>(token));

    HMODULE dll = LoadLibraryA(dll_path);
    if (dll == nullptr) {
        std::fprintf(stderr, "cannot load %s: error %lu\n", dll_path, GetLastError());
        return 1;
    }
    set0 = find_native<set0_native>(dll, "set0");
    restore0 = find_native<restore0_native>(dll, "restore0");

    check_the_step(
        "set0 + restore0", [] { set0(env, velmarch_class, reinterpret_cast<jobject>(&holder)); },
        [] { restore0(env, velmarch_class); });
    check_no_exception("set0 + restore0");
    check_the_step(
        "the direct calls",
        [] {
            RevertToSelf();
            ImpersonateLoggedOnUser(token);
        },
        [] { RevertToSelf(); });

    std::vector<way> ways = {{"library", library_pairs, {}}, {"direct", direct_pairs, {}}};
    const double warm_up_ns = quick ? 2e7 : 1e9;
    const double sample_ns = quick ? 2e6 : 5e7;
    const int rounds = quick ? 2 : 21;
    for (way &w : ways) {
        const double end = now_ns() + warm_up_ns;
        while (now_ns() < end) w.pairs(1000);
        int pairs = 1000;
        for (;;) {
            const double start = now_ns();
            w.pairs(pairs);
            const double elapsed = now_ns() - start;
            if (elapsed >= sample_ns / 4 || pairs >= (1 << 26)) {
                w.sample_pairs = std::max(1, static_cast<int>(pairs * sample_ns / std::max(1.0, elapsed)));
                break;
            }
            pairs *= 2;
        }
    }
    take_rounds(ways, rounds, seed);
    report(ways);
    return 0;
}
