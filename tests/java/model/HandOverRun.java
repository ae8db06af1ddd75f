package com.tarvok.security.auth;

import com.tarvok.winstub.WinStub;
import java.lang.management.LockInfo;
import java.lang.management.ManagementFactory;
import java.lang.management.MonitorInfo;
import java.lang.management.ThreadInfo;
import java.lang.management.ThreadMXBean;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.SplittableRandom;
import java.util.TreeMap;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.ForkJoinPool;
import java.util.concurrent.ForkJoinTask;
import java.util.concurrent.ForkJoinWorkerThread;
import java.util.concurrent.Future;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.atomic.LongAdder;
import java.util.function.Supplier;

/**
 * Random trees of work handed over between pools (ForkJoin pools of one and four threads, the
 * common pool, a caller-runs pool), through contexts of different users, guards and no wrapping at
 * all, each piece waiting for its children: every piece checks that it runs as the threads table
 * says, and, after its children, that it still does. A hang is a child not done within its time,
 * or a tree not done within its own: the first one stops the run and keeps every thread's stack.
 */
final class HandOverRun {
    private static final String PROCESS = "process";

    final List<String> wrong = new CopyOnWriteArrayList<>();
    final LongAdder faultsArmed = new LongAdder();
    final LongAdder failedAsReported = new LongAdder();

    /**
     * The Windows functions a hand-over may meet, each failed once with a code of its own. Not
     * CloseHandle: a handle whose close failed stays open, as it must, and the run counts none.
     */
    private static final String[] FAULTS = {"RevertToSelf 5", "ImpersonateLoggedOnUser 1314", "SetThreadToken 5",
        "OpenThreadToken 8", "OpenProcessToken 5", "DuplicateTokenEx 8", "TlsGetValue 6", "GlobalAlloc 8",
        "GetTokenInformation 8"};
    final Map<String, LongAdder> forms = new ConcurrentHashMap<>();
    final LongAdder pieces = new LongAdder();
    volatile long sequences;

    /** How long a piece waits for a child; a tree takes milliseconds. */
    static final long CHILD_WAIT_SECONDS = 30;

    /**
     * How long a tree may take before the run gives up on it: longer than a piece's wait for a
     * child, so that a hang below the root is told by the wait that saw it, with its child's name.
     */
    static final long TREE_WAIT_SECONDS = 3 * CHILD_WAIT_SECONDS;

    /** How long {@link #close()} waits for each pool to end. */
    private static final long POOL_END_SECONDS = 10;

    /** The first hang: where, and every thread's stack when it was seen; null while there is none. */
    private final AtomicReference<String> hang = new AtomicReference<>();

    /** The tree the run is on, and since when. */
    private volatile String tree = "no tree yet";
    private volatile long treeStarted;

    private final List<Executor> pools = new ArrayList<>();
    private final List<String> poolNames = new ArrayList<>();
    private final ForkJoinPool one = new ForkJoinPool(1);
    private final ForkJoinPool four = new ForkJoinPool(4);
    // Daemon threads, as the ForkJoin pools' are: a thread a hang keeps must not keep the JVM from ending.
    private final ThreadPoolExecutor callerRuns = new ThreadPoolExecutor(2, 2, 1, TimeUnit.MINUTES,
            new SynchronousQueue<>(), daemons("hand-over caller-runs "), new ThreadPoolExecutor.CallerRunsPolicy());
    private final ImpersonationContext[] contexts;
    private final String[] contextUsers;
    private final Set<String> anyone;

    HandOverRun(int alice, int bob) throws Exception {
        add(one, "ForkJoinPool(1)");
        add(four, "ForkJoinPool(4)");
        add(ForkJoinPool.commonPool(), "common pool");
        add(callerRuns, "caller-runs pool");
        contexts = new ImpersonationContext[] {captured(alice), captured(bob), ImpersonationContext.capture()};
        contextUsers = new String[] {WinStub.accountName(Tokens.ALICE), WinStub.accountName(Tokens.BOB), PROCESS};
        anyone = Set.of(contextUsers);
    }

    private void add(Executor pool, String name) {
        pools.add(pool);
        poolNames.add(name);
    }

    private static ThreadFactory daemons(String prefix) {
        AtomicInteger made = new AtomicInteger();
        return r -> {
            Thread t = new Thread(r, prefix + made.incrementAndGet());
            t.setDaemon(true);
            return t;
        };
    }

    private static ImpersonationContext captured(int token) throws Exception {
        return WinStub.onFreshThread(() -> {
            try (ImpersonationScope scope = ImpersonationScope.enter(token)) {
                return ImpersonationContext.capture();
            }
        });
    }

    static String who() {
        if (WinStub.threadToken() == 0) return PROCESS;
        int account = WinStub.threadAccount();
        return account == WinStub.processAccount() ? PROCESS : WinStub.accountName(account);
    }

    /**
     * Runs {@code count} trees, one after the other, on a thread of their own, until the first
     * hang: a tree that takes longer than {@link #TREE_WAIT_SECONDS} is one too, and the run
     * returns without it, its thread left to a hang it may never leave.
     */
    void run(SplittableRandom random, int count, String where) throws Exception {
        AtomicReference<Throwable> failed = new AtomicReference<>();
        Thread trees = new Thread(() -> {
            try {
                for (int i = 0; i < count && hang.get() == null; i++) {
                    sequences++;
                    treeStarted = System.nanoTime();
                    tree = where + ", tree " + (i + 1);
                    piece(random.split(), 0, Set.of(PROCESS), tree + " root");
                }
            } catch (Throwable e) {
                failed.set(e);
            }
        }, "hand-over trees");
        trees.setDaemon(true);
        trees.start();
        for (;;) {
            trees.join(1000);
            if (!trees.isAlive()) break;
            if (hang.get() == null && System.nanoTime() - treeStarted > TimeUnit.SECONDS.toNanos(TREE_WAIT_SECONDS)) {
                hungAt(tree + ": HANG, not done within " + TREE_WAIT_SECONDS + " s");
                return;
            }
        }
        Throwable e = failed.get();
        if (e instanceof Exception) throw (Exception) e;
        if (e != null) throw (Error) e;
    }

    /** The first hang, with the pools' states and every thread's stack then; null when there was none. */
    String hang() {
        return hang.get();
    }

    /** Records a hang; the first one keeps the pools' states and every thread's stack, and stops the run. */
    private void hungAt(String what) {
        wrong.add(what);
        if (hang.get() != null) return;
        StringBuilder b = new StringBuilder(what).append("\n\nthe pools then:\n");
        for (int i = 0; i < pools.size(); i++) {
            b.append("  ").append(poolNames.get(i)).append(": ").append(pools.get(i)).append('\n');
        }
        hang.compareAndSet(null, b.append("\nevery thread's stack then:\n").append(threadStacks()).toString());
    }

    /** Every live thread's whole stack, with the locks it holds and the one it waits for. */
    static String threadStacks() {
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        StringBuilder b = new StringBuilder();
        long[] deadlocked = threads.findDeadlockedThreads();
        if (deadlocked != null) b.append("deadlocked, by id: ").append(Arrays.toString(deadlocked)).append('\n');
        for (ThreadInfo t : threads.dumpAllThreads(threads.isObjectMonitorUsageSupported(),
                threads.isSynchronizerUsageSupported())) {
            b.append('"').append(t.getThreadName()).append("\" #").append(t.getThreadId()).append(' ')
                    .append(t.getThreadState());
            if (t.getLockName() != null) b.append(" on ").append(t.getLockName());
            if (t.getLockOwnerName() != null) b.append(" held by \"").append(t.getLockOwnerName()).append('"');
            if (t.isInNative()) b.append(", in native code");
            b.append('\n');
            StackTraceElement[] frames = t.getStackTrace();
            for (int i = 0; i < frames.length; i++) {
                b.append("\tat ").append(frames[i]).append('\n');
                for (MonitorInfo m : t.getLockedMonitors()) {
                    if (m.getLockedStackDepth() == i) b.append("\t- locked ").append(m).append('\n');
                }
            }
            for (LockInfo l : t.getLockedSynchronizers()) b.append("\t- holds ").append(l).append('\n');
            b.append('\n');
        }
        return b.toString();
    }

    /** Closes the contexts and ends the pools, waiting a bounded time: a hang may keep a thread. */
    void close() throws InterruptedException {
        for (ImpersonationContext c : contexts) c.close();
        one.shutdownNow();
        four.shutdownNow();
        callerRuns.shutdownNow();
        one.awaitTermination(POOL_END_SECONDS, TimeUnit.SECONDS);
        four.awaitTermination(POOL_END_SECONDS, TimeUnit.SECONDS);
        callerRuns.awaitTermination(POOL_END_SECONDS, TimeUnit.SECONDS);
    }

    String report() {
        StringBuilder b = new StringBuilder(String.format("  %d trees, %d pieces of work, %d faults armed, %d hand-overs"
                + " failed as reported, %d wrong%n", sequences, pieces.sum(), faultsArmed.sum(), failedAsReported.sum(),
                wrong.size()));
        for (Map.Entry<String, LongAdder> e : new TreeMap<>(forms).entrySet()) {
            b.append(String.format("    %-40s %8d%n", e.getKey(), e.getValue().sum()));
        }
        return b.toString();
    }

    /** One piece: checks whom it runs as, hands over up to two children, waits for them, checks again. */
    private String piece(SplittableRandom random, int depth, Set<String> allowed, String where) {
        pieces.increment();
        String me = who();
        if (!allowed.contains(me)) wrong.add(where + ": ran as " + me + ", the table says " + allowed);
        int children = depth >= 3 || hang.get() != null ? 0 : random.nextInt(3);
        try {
            for (int c = 0; c < children; c++) {
                SplittableRandom childRandom = random.split();
                int form = random.nextInt(6);
                int pool = random.nextInt(pools.size());
                int context = random.nextInt(contexts.length);
                String child = where + " > " + c + " (" + FORMS[form] + " on " + poolNames.get(pool) + ")";
                // A fault for whatever this thread meets next while it hands the child over.
                String fault = random.nextInt(8) == 0 && FAULTS_ON ? FAULTS[random.nextInt(FAULTS.length)] : null;
                if (fault != null) {
                    String[] f = fault.split(" ");
                    WinStub.failOnce(f[0], Integer.parseInt(f[1]));
                    faultsArmed.increment();
                }
                try {
                    handOver(form, pool, context, childRandom, depth + 1, me, child);
                } catch (TimeoutException e) {
                    hungAt(child + ": HANG, not done within " + CHILD_WAIT_SECONDS + " s");
                    return me; // the run stops at its first hang
                } catch (Exception e) {
                    // A fault armed here or by a piece further up on this thread (which ran this one
                    // in its hand-over) fails a step, and the library says so; anything else is wrong.
                    if (!reported(e)) {
                        wrong.add(child + ": failed with " + e + (fault == null ? "" : " (fault " + fault + ")"));
                    } else {
                        failedAsReported.increment();
                    }
                    WinStub.clearFaults();
                    continue; // a failure here may have changed what the thread acts under, as it says
                }
                WinStub.clearFaults();
                String after = who();
                if (!after.equals(me)) {
                    wrong.add(where + ": acted as " + me + " before a child, as " + after + " after it"
                            + (fault == null ? "" : " (fault " + fault + ")"));
                }
            }
        } finally {
            WinStub.clearFaults();
        }
        return me;
    }

    private static final boolean FAULTS_ON = !"false".equals(System.getProperty("velmarch.handover.faults"));

    private static final String[] FORMS = {"context executor", "context supplyAsync", "context wrapSupplier",
        "guarded executor", "guarded fork/join or wrap here", "unwrapped"};

    /** Whether {@code e} is the library's own report of a failed step, or of a refusal. */
    private static boolean reported(Throwable e) {
        for (Throwable t = e; t != null; t = t.getCause()) {
            if (t instanceof ImpersonationException || t instanceof IllegalStateException) return true;
        }
        return false;
    }

    /** How long a wait for a child blocks before it looks again for tasks its own thread queued. */
    private static final long WAIT_SLICE_NANOS = TimeUnit.MILLISECONDS.toNanos(10);

    /**
     * Waits for a child, at most {@link #CHILD_WAIT_SECONDS}. What a ForkJoin worker hands its own
     * pool goes on its own queue, and a JDK 17 pool does not always wake another worker for it:
     * with two waits nested on a pool of one it counted both waiters as running and left the child
     * queued, a spare worker idle, until the outer wait ran out. So the waiter runs what it queued
     * itself, as a join does, and between those blocks in short slices its pool knows of.
     */
    private static <T> T await(Future<T> child) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(CHILD_WAIT_SECONDS);
        while (!child.isDone()) {
            if (OwnQueue.runNext()) continue;
            long left = deadline - System.nanoTime();
            if (left <= 0) break;
            ForkJoinPool.managedBlock(new ForkJoinPool.ManagedBlocker() {
                @Override
                public boolean block() throws InterruptedException {
                    try {
                        child.get(Math.min(left, WAIT_SLICE_NANOS), TimeUnit.NANOSECONDS);
                    } catch (ExecutionException | TimeoutException e) {
                        // the outcome is read below
                    }
                    return true;
                }

                @Override
                public boolean isReleasable() {
                    return child.isDone();
                }
            });
        }
        return child.get(0, TimeUnit.NANOSECONDS); // done, or a TimeoutException: not done within its time
    }

    /** The tasks the calling ForkJoin worker queued and no other worker took. */
    @SuppressWarnings("serial")
    private abstract static class OwnQueue extends ForkJoinTask<Void> {
        /** Runs the next of them here; false when there is none, or off a ForkJoin worker. */
        static boolean runNext() {
            ForkJoinTask<?> next = pollNextLocalTask();
            if (next == null) return false;
            try {
                // A CompletableFuture's task completes its future, not itself: invoked, it would be waited for
                if (next instanceof CompletableFuture.AsynchronousCompletionTask && next instanceof Runnable) {
                    ((Runnable) next).run();
                } else {
                    next.quietlyInvoke(); // its outcome is its own future's
                }
            } catch (RuntimeException | Error e) {
                // A pool's execute() task passes its throw on to its worker, here to nobody
                if (e instanceof VirtualMachineError) throw e;
            }
            return true;
        }
    }

    private void handOver(int form, int pool, int context, SplittableRandom random, int depth, String parent,
            String where) throws Exception {
        Executor executor = pools.get(pool);
        ImpersonationContext ctx = contexts[context];
        Set<String> as = Set.of(contextUsers[context]);
        String name;
        switch (form) {
            case 0 -> {
                name = "context executor";
                await(CompletableFuture.supplyAsync(() -> piece(random, depth, as, where), ctx.executor(executor)));
            }
            case 1 -> {
                name = "context supplyAsync + stage";
                await(ctx.supplyAsync(() -> piece(random, depth, as, where), executor).thenApply(r -> r));
            }
            case 2 -> {
                name = "context wrapSupplier";
                Supplier<String> s = ctx.wrapSupplier(() -> piece(random, depth, as, where));
                await(CompletableFuture.supplyAsync(s, executor));
            }
            case 3 -> {
                name = "guarded executor";
                await(CompletableFuture.supplyAsync(() -> piece(random, depth, Set.of(PROCESS), where),
                        ImpersonationGuard.executor(executor)));
            }
            case 4 -> {
                if (Thread.currentThread() instanceof ForkJoinWorkerThread) {
                    name = "guarded fork/join";
                    await(ForkJoinTask.adapt(ImpersonationGuard.task(() -> piece(random, depth, Set.of(PROCESS),
                            where))).fork());
                } else {
                    name = "context wrap, run here";
                    ctx.wrap(() -> piece(random, depth, as, where)).call();
                }
            }
            default -> {
                // Unwrapped: the process, or, where a thread that waits inside other work helps, that
                // work's identity: any piece of the tree may be waiting on the pool.
                name = "unwrapped";
                await(CompletableFuture.supplyAsync(() -> piece(random, depth, anyone, where), executor));
            }
        }
        forms.computeIfAbsent(name + " on " + poolNames.get(pool), k -> new LongAdder()).increment();
    }
}
