package com.tarvok.security.auth.bench;

import static com.tarvok.security.auth.bench.Harness.format;
import static com.tarvok.security.auth.bench.Harness.row;
import static com.tarvok.security.auth.bench.Harness.verdict;

import com.tarvok.security.auth.TokenHolder;
import com.tarvok.winstub.WinStub;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.IntFunction;

/**
 * One JVM run: what a set0 + restore0 pair costs, side by side with the floor and with JNA doing
 * the same platform calls, then the pair's rate per thread as threads are added.
 *
 * <p>Usage: PairBench [--quick] [--threads-only] [--label TEXT]. Rows of the table go to standard
 * output; --threads-only measures the rate per thread alone, and --label names the JVM's set-up in
 * the rows' names.
 */
public final class PairBench {
    private PairBench() {}

    /** Loops whose pairs each stand for one way of doing the step, by name, on a token of their own. */
    static Map<String, IntFunction<Harness.Pairs>> ways() {
        Map<String, IntFunction<Harness.Pairs>> ways = new LinkedHashMap<>();
        ways.put("Velmarch", t -> JniPairs.velmarch(holderOfNewToken()));
        ways.put("floor", t -> JniPairs.floor(holderOfNewToken()));
        return ways;
    }

    /** A holder of a fresh impersonation token for an account of its own. */
    static TokenHolder holderOfNewToken() {
        int account = WinStub.addAccount("bench-" + System.nanoTime());
        TokenHolder holder = new TokenHolder(WinStub.impersonationToken(account));
        return holder;
    }

    /**
     * Checks that one pair of `loop` puts the holder's token into effect and takes it away again, so
     * that what is timed is the step and not a failure path.
     */
    static void checkActsUnder(String name, Runnable set, Runnable restore, TokenHolder holder) {
        set.run();
        long expected = WinStub.tokenId(holder.impersonationToken);
        if (WinStub.threadToken() != expected) throw new IllegalStateException(name + ": the token is not in effect");
        restore.run();
        if (WinStub.threadToken() != 0) throw new IllegalStateException(name + ": the thread still impersonates");
    }

    public static void main(String[] args) throws Exception {
        Harness.Options options = Harness.Options.of(args);
        List<String> arguments = List.of(args);
        int label = arguments.indexOf("--label");
        String jdk = Harness.jdk() + (label >= 0 && label + 1 < args.length ? ", " + args[label + 1] : "");
        if (arguments.contains("--threads-only")) {
            threadScaling(options, jdk);
            return;
        }
        TokenHolder holder = holderOfNewToken();
        checkActsUnder("Velmarch", () -> com.tarvok.security.auth.Velmarch.set0(holder),
                com.tarvok.security.auth.Velmarch::restore0, holder);
        checkActsUnder("floor", () -> Floor.set0(holder), Floor::restore0, holder);

        LinkedHashMap<String, Harness.Pairs> loops = new LinkedHashMap<>();
        loops.put("Velmarch", JniPairs.velmarch(holder));
        loops.put("floor", JniPairs.floor(holder));
        loops.put("floor + slot reads", JniPairs.floorReadingSlots(holder));
        boolean jna = jnaPresent();
        if (jna) {
            loops.put("JNA interface", JnaPairs.interfaceMapping(holder));
            loops.put("JNA direct", JnaPairs.directMapping(holder));
        }
        Harness.Timings ns = Harness.time(loops, options);

        double velmarch = ns.median("Velmarch");
        double overFloor = ns.medianRatio("Velmarch", "floor");
        row("set0 + restore0, Velmarch (" + jdk + ")", format("%.1f ns/pair", velmarch), "", "", "");
        row("floor: same JNI reads and platform calls, no history (" + jdk + ")", format("%.1f ns/pair", ns.median("floor")),
                format("Velmarch = %.3f x floor", overFloor), "<= 1.10 x floor", verdict(overFloor <= 1.10));
        row("floor with the history's 2 slot reads, one in each native (" + jdk + ")",
                format("%.1f ns/pair", ns.median("floor + slot reads")),
                format("Velmarch = %.3f x this", ns.medianRatio("Velmarch", "floor + slot reads")), "", "");
        if (jna) {
            for (String way : List.of("JNA interface", "JNA direct")) {
                double ratio = ns.medianRatio(way, "Velmarch");
                row(way + " mapping: same platform calls, no history (" + jdk + ")", format("%.1f ns/pair", ns.median(way)),
                        format("%s = %.2f x Velmarch", way, ratio), ">= 2 x Velmarch", verdict(ratio >= 2));
            }
        } else {
            row("JNA: skipped, jna.jar was not found when the benchmarks were built", "", "", "", "");
        }

        threadScaling(options, jdk);
    }

    static boolean jnaPresent() {
        try {
            Class.forName("com.sun.jna.Native");
            return true;
        } catch (ClassNotFoundException e) {
            return false;
        }
    }

    private static void threadScaling(Harness.Options options, String jdk) throws InterruptedException {
        List<Integer> counts = Harness.threadCounts(options);
        Map<String, IntFunction<Harness.Pairs>> ways = ways();
        int rounds = options.quick ? 1 : 5;
        Map<String, double[][]> samples = new LinkedHashMap<>();
        for (String way : ways.keySet()) samples.put(way, new double[counts.size()][rounds]);
        for (Map.Entry<String, IntFunction<Harness.Pairs>> way : ways.entrySet()) {
            Harness.pairsPerSecondPerThread(1, way.getValue(), options.threadRunMillis);  // warm-up
        }
        // Rounds go through every count and way in turn; each keeps the median of its rounds.
        for (int r = 0; r < rounds; r++) {
            for (int i = 0; i < counts.size(); i++) {
                for (Map.Entry<String, IntFunction<Harness.Pairs>> way : ways.entrySet()) {
                    samples.get(way.getKey())[i][r] =
                            Harness.pairsPerSecondPerThread(counts.get(i), way.getValue(), options.threadRunMillis);
                }
            }
        }
        double velmarchSingle = Harness.median(samples.get("Velmarch")[0]);
        double floorSingle = Harness.median(samples.get("floor")[0]);
        for (int i = 0; i < counts.size(); i++) {
            int n = counts.get(i);
            double velmarch = Harness.median(samples.get("Velmarch")[i]);
            double floor = Harness.median(samples.get("floor")[i]);
            double ratio = velmarch / velmarchSingle;
            row(format("set0 + restore0 per thread, %d thread%s (%s)", n, n == 1 ? "" : "s", jdk),
                    format("%.2f M pairs/s (floor %.2f M)", velmarch / 1e6, floor / 1e6),
                    format("%.2f x 1 thread (floor %.2f x)", ratio, floor / floorSingle), ">= 0.90 x 1 thread",
                    verdict(ratio >= 0.90));
        }
    }
}
