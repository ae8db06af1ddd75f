package com.tarvok.security.auth.bench;

import static com.tarvok.security.auth.bench.Harness.row;
import static java.lang.foreign.ValueLayout.ADDRESS;
import static java.lang.foreign.ValueLayout.JAVA_INT;

import com.tarvok.security.auth.TokenHolder;
import java.lang.foreign.Arena;
import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.Linker;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.SymbolLookup;
import java.lang.invoke.MethodHandle;
import java.nio.file.Path;
import java.util.LinkedHashMap;

/**
 * The same step through the Foreign Function and Memory API: the token read in Java and the
 * platform's RevertToSelf, ImpersonateLoggedOnUser and RevertToSelf called as downcalls, with no
 * history. Measured in one JVM beside the library and the floor, so that the ratios compare like
 * with like.
 *
 * <p>Usage: FfmPairBench [--quick] [--seed N], with -Dvelmarch.bench.windows.api.path naming the file of the
 * library that provides the platform's functions.
 */
// Downcalls are restricted methods: the run grants native access on its command line.
@SuppressWarnings("restricted")
public final class FfmPairBench {
    private FfmPairBench() {}

    private static final MethodHandle IMPERSONATE_LOGGED_ON_USER;
    private static final MethodHandle REVERT_TO_SELF;

    static {
        Path file = Path.of(System.getProperty("velmarch.bench.windows.api.path"));
        SymbolLookup api = SymbolLookup.libraryLookup(file, Arena.global());
        Linker linker = Linker.nativeLinker();
        IMPERSONATE_LOGGED_ON_USER = linker.downcallHandle(
                api.find("ImpersonateLoggedOnUser").orElseThrow(), FunctionDescriptor.of(JAVA_INT, ADDRESS));
        REVERT_TO_SELF = linker.downcallHandle(api.find("RevertToSelf").orElseThrow(), FunctionDescriptor.of(JAVA_INT));
    }

    static Harness.Pairs downcalls(TokenHolder holder) {
        return pairs -> downcallLoop(holder, pairs);
    }

    private static long downcallLoop(TokenHolder holder, int pairs) {
        long failed = 0;
        try {
            for (int i = 0; i < pairs; i++) {
                MemorySegment token = MemorySegment.ofAddress(holder.impersonationToken);
                failed += (int) REVERT_TO_SELF.invokeExact() != 0 ? 0 : 1;
                failed += (int) IMPERSONATE_LOGGED_ON_USER.invokeExact(token) != 0 ? 0 : 1;
                failed += (int) REVERT_TO_SELF.invokeExact() != 0 ? 0 : 1;
            }
        } catch (Throwable e) {
            throw new IllegalStateException(e);
        }
        return failed;
    }

    public static void main(String[] args) {
        Harness.Options options = Harness.Options.of(args);
        String jdk = Harness.jdk();
        TokenHolder holder = PairBench.holderOfNewToken();
        PairBench.checkJniWays(holder);
        LinkedHashMap<String, Harness.Pairs> loops = PairBench.jniWays(holder);
        loops.put("FFM", downcalls(holder));
        Harness.Timings ns = Harness.time(loops, options);

        Harness.Spread overFloor = ns.ratio(PairBench.VELMARCH, PairBench.FLOOR);
        row("set0 + restore0, Velmarch (" + jdk + ")", ns.of(PairBench.VELMARCH).text("%.1f") + " ns/pair",
                "Velmarch = " + overFloor.text("%.3f") + " x floor (" + ns.of(PairBench.FLOOR).text("%.1f") + " ns)",
                "<= 1.10 x floor", overFloor.verdict(r -> r <= 1.10));
        PairBench.floorRows(ns, jdk);
        row("FFM downcalls: same platform calls, no history (" + jdk + ")", ns.of("FFM").text("%.1f") + " ns/pair",
                "FFM = " + ns.ratio("FFM", PairBench.VELMARCH).text("%.2f") + " x Velmarch", "", "");
        HandOverBench.rows(options, jdk, holder);
    }
}
