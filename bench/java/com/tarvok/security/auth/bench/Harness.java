package com.tarvok.security.auth.bench;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.CyclicBarrier;
import java.util.function.DoublePredicate;
import java.util.function.IntFunction;

/**
 * A small timing harness for set0 + restore0 pairs and their alternatives, in place of JMH: every
 * loop is warmed up until the JIT has compiled it, a sample is sized to run for a fixed time, and
 * the loops take one sample each per round, in an order drawn afresh for every round from a seeded
 * generator, so that neither a slow spell of the machine nor a fixed order favours one of them.
 * Each result is given with its spread over the rounds.
 */
public final class Harness {
    private Harness() {}

    /** Runs {@code pairs} pairs of one kind; returns how many platform calls reported failure. */
    @FunctionalInterface
    public interface Pairs {
        long run(int pairs);
    }

    // A loop whose calls fail measures the failure path, not the step: stop.
    private static void run(String name, Pairs loop, int pairs) {
        long failed = loop.run(pairs);
        if (failed != 0) throw new IllegalStateException(name + ": " + failed + " platform calls failed");
    }

    /** How long to warm up, how long one sample runs, how many rounds, and the order's seed. */
    public static final class Options {
        final long warmupMillis;
        final long sampleMillis;
        final int rounds;
        final long threadRunMillis;
        final int threadRounds;
        final boolean quick;
        final long seed;

        private Options(boolean quick, long seed) {
            this.quick = quick;
            this.seed = seed;
            warmupMillis = quick ? 50 : 2000;
            sampleMillis = quick ? 5 : 50;
            rounds = quick ? 2 : 31;
            threadRunMillis = quick ? 20 : 200;
            threadRounds = quick ? 1 : 7;
        }

        /**
         * --quick runs everything briefly, to show that it works, not to measure; --seed N fixes the
         * order of the ways in each round (a seed of the clock's otherwise, printed on standard error).
         */
        public static Options of(String[] args) {
            List<String> arguments = Arrays.asList(args);
            int at = arguments.indexOf("--seed");
            long seed = at >= 0 && at + 1 < args.length ? Long.parseLong(args[at + 1]) : Math.floorMod(System.nanoTime(), 1_000_000L);
            System.err.println("seed " + seed);
            return new Options(arguments.contains("--quick"), seed);
        }

        /** A generator of the order of the ways, the same for every run with this seed. */
        public Random order() {
            return new Random(seed);
        }
    }

    // ---- Spread ----------------------------------------------------------------------------

    /**
     * One quantity over the rounds: its median and quartiles (the middle half of the rounds lies
     * between them), interpolated between the sorted values.
     */
    public static final class Spread {
        final double q1;
        final double median;
        final double q3;

        private Spread(double[] values) {
            double[] sorted = values.clone();
            Arrays.sort(sorted);
            q1 = quantile(sorted, 0.25);
            median = quantile(sorted, 0.5);
            q3 = quantile(sorted, 0.75);
        }

        public static Spread of(double[] values) {
            return new Spread(values);
        }

        private static double quantile(double[] sorted, double p) {
            double at = p * (sorted.length - 1);
            int below = (int) Math.floor(at);
            int above = Math.min(sorted.length - 1, below + 1);
            return sorted[below] + (at - below) * (sorted[above] - sorted[below]);
        }

        public double median() {
            return median;
        }

        /** The median, then the quartiles in brackets, each written with {@code pattern}. */
        public String text(String pattern) {
            return text(pattern, 1);
        }

        /** The same, each value multiplied by {@code scale} first. */
        public String text(String pattern, double scale) {
            return format(pattern + " [" + pattern + ", " + pattern + "]", median * scale, q1 * scale, q3 * scale);
        }

        /**
         * "met" when the whole middle half of the rounds meets the target, "missed" when it misses
         * it; when the quartiles lie on both sides of it, undecided, with what the median alone says.
         */
        public String verdict(DoublePredicate meets) {
            boolean low = meets.test(q1);
            boolean high = meets.test(q3);
            if (low && high) return "met";
            if (!low && !high) return "missed";
            return "undecided: spread straddles the target (median " + (meets.test(median) ? "met" : "missed") + ")";
        }
    }

    /** The time of one pair, in nanoseconds, for each loop in each round. */
    public static final class Timings {
        private final Map<String, double[]> samples;

        Timings(Map<String, double[]> samples) {
            this.samples = samples;
        }

        public Spread of(String loop) {
            return Spread.of(samples.get(loop));
        }

        /**
         * {@code a}'s time over {@code b}'s, round by round: the two samples of a round ran close
         * together, so the ratio is steadier than that of two medians.
         */
        public Spread ratio(String a, String b) {
            return combine(a, b, (x, y) -> x / y);
        }

        /** {@code a}'s time less {@code b}'s, round by round. */
        public Spread difference(String a, String b) {
            return combine(a, b, (x, y) -> x - y);
        }

        private Spread combine(String a, String b, java.util.function.DoubleBinaryOperator how) {
            double[] x = samples.get(a);
            double[] y = samples.get(b);
            double[] combined = new double[x.length];
            for (int i = 0; i < x.length; i++) combined[i] = how.applyAsDouble(x[i], y[i]);
            return Spread.of(combined);
        }

        /** Every sample, one line per loop, for the program's log. */
        public void log() {
            for (Map.Entry<String, double[]> loop : samples.entrySet()) {
                System.err.println(loop.getKey() + " ns/pair by round: " + Arrays.toString(loop.getValue()));
            }
        }
    }

    /** Times each of {@code loops}, round after round, in a fresh random order each round. */
    public static Timings time(LinkedHashMap<String, Pairs> loops, Options options) {
        Map<String, Integer> sampleSize = new LinkedHashMap<>();
        for (Map.Entry<String, Pairs> loop : loops.entrySet()) {
            warmUp(loop.getKey(), loop.getValue(), options.warmupMillis);
            sampleSize.put(loop.getKey(), pairsFor(loop.getKey(), loop.getValue(), options.sampleMillis));
        }
        Map<String, double[]> samples = new LinkedHashMap<>();
        for (String name : loops.keySet()) samples.put(name, new double[options.rounds]);
        Random order = options.order();
        List<String> names = new ArrayList<>(loops.keySet());
        for (int round = 0; round < options.rounds; round++) {
            Collections.shuffle(names, order);
            for (String name : names) {
                int pairs = sampleSize.get(name);
                long start = System.nanoTime();
                run(name, loops.get(name), pairs);
                samples.get(name)[round] = (double) (System.nanoTime() - start) / pairs;
            }
        }
        Timings timings = new Timings(samples);
        timings.log();
        return timings;
    }

    private static void warmUp(String name, Pairs loop, long millis) {
        long end = System.nanoTime() + millis * 1_000_000;
        while (System.nanoTime() < end) run(name, loop, 10_000);
    }

    // The number of pairs that takes about `millis`.
    private static int pairsFor(String name, Pairs loop, long millis) {
        int pairs = 1_000;
        while (true) {
            long start = System.nanoTime();
            run(name, loop, pairs);
            long elapsed = System.nanoTime() - start;
            if (elapsed >= millis * 1_000_000 / 4 || pairs >= 1 << 28) {
                return (int) Math.max(1, Math.min(Integer.MAX_VALUE, (long) pairs * millis * 1_000_000 / Math.max(1, elapsed)));
            }
            pairs *= 2;
        }
    }

    // ---- Threads -------------------------------------------------------------------------

    /**
     * 1, 2, 4, ... up to one thread fewer than the processors the JVM sees, that one included: the
     * core left over runs the JVM's own threads and the rest of the machine, which would otherwise
     * take turns with the measured ones.
     */
    public static List<Integer> threadCounts(Options options) {
        int most = Math.max(1, Runtime.getRuntime().availableProcessors() - 1);
        List<Integer> counts = new ArrayList<>();
        for (int n = 1; n < most; n *= 2) counts.add(n);
        counts.add(most);
        return options.quick ? counts.subList(0, Math.min(2, counts.size())) : counts;
    }

    /**
     * The mean number of pairs per second of CPU time on each of {@code threads} threads that run
     * at once for {@code runMillis}, each with the loop that {@code loopForThread} makes for it (its
     * own token and holder). CPU time, as the thread itself counts it, leaves out the time the
     * thread waited for a core, which on a shared machine says nothing about the loop.
     */
    public static double cpuRatePerThread(int threads, IntFunction<Pairs> loopForThread, long runMillis, String name)
            throws InterruptedException {
        ThreadMXBean bean = ManagementFactory.getThreadMXBean();
        if (!bean.isCurrentThreadCpuTimeSupported()) throw new IllegalStateException("this JVM keeps no thread CPU time");
        CyclicBarrier start = new CyclicBarrier(threads);
        double[] rates = new double[threads];
        double[] busy = new double[threads];
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final int index = t;
            final Pairs loop = loopForThread.apply(t);
            workers[t] = new Thread(() -> {
                try {
                    run(name, loop, 1_000);
                    start.await();
                    long wallStart = System.nanoTime();
                    long cpuStart = bean.getCurrentThreadCpuTime();
                    long end = wallStart + runMillis * 1_000_000;
                    long pairs = 0;
                    long now = wallStart;
                    while (now < end) {
                        run(name, loop, 4_096);
                        pairs += 4_096;
                        now = System.nanoTime();
                    }
                    long cpu = bean.getCurrentThreadCpuTime() - cpuStart;
                    rates[index] = pairs * 1e9 / Math.max(1, cpu);
                    busy[index] = (double) cpu / (now - wallStart);
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            }, "bench-" + t);
            workers[t].start();
        }
        for (Thread w : workers) w.join();
        double rate = Arrays.stream(rates).average().orElse(0);
        // How much of the wall-clock time the threads had a core: below 1 the machine was busy elsewhere.
        System.err.println(format("%s, %d threads: %.3f M pairs/CPU-s, on a core %.0f%% of the time", name, threads,
                rate / 1e6, 100 * Arrays.stream(busy).average().orElse(0)));
        return rate;
    }

    // ---- Rows ----------------------------------------------------------------------------

    /** One row of the table that the benchmark script prints; see that script for the fields. */
    public static void row(String measure, String result, String ratio, String target, String verdict) {
        System.out.println(String.join("\t", "row", measure, result, ratio, target, verdict));
        System.out.flush();
    }

    public static String format(String pattern, Object... values) {
        return String.format(Locale.ROOT, pattern, values);
    }

    public static String jdk() {
        return "JDK " + Runtime.version().feature();
    }
}
