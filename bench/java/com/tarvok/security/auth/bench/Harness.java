package com.tarvok.security.auth.bench;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.CyclicBarrier;
import java.util.function.IntFunction;

/**
 * A small timing harness for set0 + restore0 pairs and their alternatives, in place of JMH: every
 * loop is warmed up until the JIT has compiled it, a sample is sized to run for a fixed time, and
 * the loops take their samples in turn, round after round, so that a slow spell of the machine
 * falls on all of them alike. Each loop's result is the median of its samples.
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

    /** How long to warm up, how long one sample runs, how many rounds. */
    public static final class Options {
        final long warmupMillis;
        final long sampleMillis;
        final int rounds;
        final long threadRunMillis;
        final boolean quick;

        private Options(boolean quick) {
            this.quick = quick;
            warmupMillis = quick ? 50 : 2000;
            sampleMillis = quick ? 5 : 50;
            rounds = quick ? 2 : 31;
            threadRunMillis = quick ? 20 : 300;
        }

        /** --quick runs everything briefly, to show that it works, not to measure. */
        public static Options of(String[] args) {
            return new Options(Arrays.asList(args).contains("--quick"));
        }
    }

    /**
     * The time of one pair, in nanoseconds, for each of {@code loops}: each round's sample, and their
     * median. A ratio of two loops is best taken round by round, since the two samples of one round
     * ran next to each other (see {@link #medianRatio}).
     */
    public static final class Timings {
        private final Map<String, double[]> samples;

        Timings(Map<String, double[]> samples) {
            this.samples = samples;
        }

        public double median(String loop) {
            return Harness.median(samples.get(loop));
        }

        /** The median over the rounds of {@code a}'s time over {@code b}'s. */
        public double medianRatio(String a, String b) {
            double[] x = samples.get(a);
            double[] y = samples.get(b);
            double[] ratios = new double[x.length];
            for (int i = 0; i < x.length; i++) ratios[i] = x[i] / y[i];
            return Harness.median(ratios);
        }
    }

    /** Times each of {@code loops}, round after round. */
    public static Timings time(LinkedHashMap<String, Pairs> loops, Options options) {
        Map<String, Integer> sampleSize = new LinkedHashMap<>();
        for (Map.Entry<String, Pairs> loop : loops.entrySet()) {
            warmUp(loop.getKey(), loop.getValue(), options.warmupMillis);
            sampleSize.put(loop.getKey(), pairsFor(loop.getKey(), loop.getValue(), options.sampleMillis));
        }
        Map<String, double[]> samples = new LinkedHashMap<>();
        for (String name : loops.keySet()) samples.put(name, new double[options.rounds]);
        for (int round = 0; round < options.rounds; round++) {
            for (Map.Entry<String, Pairs> loop : loops.entrySet()) {
                int pairs = sampleSize.get(loop.getKey());
                long start = System.nanoTime();
                run(loop.getKey(), loop.getValue(), pairs);
                samples.get(loop.getKey())[round] = (double) (System.nanoTime() - start) / pairs;
            }
        }
        return new Timings(samples);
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

    static double median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        int n = sorted.length;
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    // ---- Threads -------------------------------------------------------------------------

    /** 1, 2, 4, ... and the number of processors the JVM sees, the last one included. */
    public static List<Integer> threadCounts(Options options) {
        int cores = Runtime.getRuntime().availableProcessors();
        List<Integer> counts = new ArrayList<>();
        for (int n = 1; n < cores; n *= 2) counts.add(n);
        counts.add(cores);
        return options.quick ? counts.subList(0, Math.min(2, counts.size())) : counts;
    }

    /**
     * The mean number of pairs per second on each of {@code threads} threads that run at once, each
     * with the loop that {@code loopForThread} makes for it (its own token and holder).
     */
    public static double pairsPerSecondPerThread(int threads, IntFunction<Pairs> loopForThread, long runMillis)
            throws InterruptedException {
        CyclicBarrier start = new CyclicBarrier(threads);
        double[] rates = new double[threads];
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final int index = t;
            final Pairs loop = loopForThread.apply(t);
            workers[t] = new Thread(() -> {
                try {
                    run("thread " + index, loop, 1_000);
                    start.await();
                    long begin = System.nanoTime();
                    long end = begin + runMillis * 1_000_000;
                    long pairs = 0;
                    long now = begin;
                    while (now < end) {
                        run("thread " + index, loop, 4_096);
                        pairs += 4_096;
                        now = System.nanoTime();
                    }
                    rates[index] = pairs * 1e9 / (now - begin);
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            }, "bench-" + t);
            workers[t].start();
        }
        for (Thread w : workers) w.join();
        double sum = 0;
        for (double r : rates) sum += r;
        return sum / threads;
    }

    // ---- Rows ----------------------------------------------------------------------------

    /** One row of the table that the benchmark script prints; see that script for the fields. */
    public static void row(String measure, String result, String ratio, String target, String verdict) {
        System.out.println(String.join("\t", "row", measure, result, ratio, target, verdict));
        System.out.flush();
    }

    public static String verdict(boolean met) {
        return met ? "met" : "missed";
    }

    public static String format(String pattern, Object... values) {
        return String.format(Locale.ROOT, pattern, values);
    }

    public static String jdk() {
        return "JDK " + Runtime.version().feature();
    }
}
