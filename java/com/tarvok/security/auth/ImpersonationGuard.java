package com.tarvok.security.auth;

import java.util.ArrayList;
import java.util.Collection;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Keeps pooled threads clean: a task wrapped here has whatever {@link ImpersonationScope}s it left
 * open closed after it, innermost first, so the next task on that thread does not run under its
 * tokens.
 *
 * <pre>{@code
 * ExecutorService pool = ImpersonationGuard.executorService(Executors.newFixedThreadPool(8));
 * pool.submit(() -> {
 *     ImpersonationScope.enter(tokenHandle); // never closed: the guard closes it
 *     return work();
 * });
 * }</pre>
 *
 * <p>A leak is reported. A task that ended normally fails instead with
 * {@link IllegalStateException} naming how many scopes it left open (its result is lost); one that
 * threw keeps its own exception, with that {@code IllegalStateException} attached as suppressed.
 * A failure to close a leaked scope is attached to the {@code IllegalStateException} as
 * suppressed. {@link #leakedScopes()} counts every scope a guard has closed, for monitoring.
 *
 * <p>Scopes that were open on the thread before the task started, as when a pool runs a task on
 * the submitting thread, are the caller's and stay open. Raw {@link Velmarch#set0} steps are not
 * seen; only scopes are.
 */
public final class ImpersonationGuard {
    private static final AtomicLong LEAKED = new AtomicLong();

    private ImpersonationGuard() {}

    /**
     * How many scopes guards have closed after the tasks that left them open, since the class was
     * loaded, on every thread.
     *
     * @return the count
     */
    public static long leakedScopes() {
        return LEAKED.get();
    }

    /**
     * {@code task}, with the scopes it leaves open closed after it.
     *
     * @param task the task to guard
     * @return the guarded task; it throws {@link IllegalStateException} for a leak, as described
     *     above
     * @throws NullPointerException if {@code task} is null
     */
    public static Runnable task(final Runnable task) {
        if (task == null) throw new NullPointerException("task");
        return new Runnable() {
            @Override
            public void run() {
                int depth = ImpersonationScope.depth();
                try {
                    task.run();
                } catch (Throwable e) {
                    RuntimeException leak = closeLeaked(depth);
                    if (leak != null) e.addSuppressed(leak);
                    throw e;
                }
                RuntimeException leak = closeLeaked(depth);
                if (leak != null) throw leak;
            }
        };
    }

    /**
     * {@code task}, with the scopes it leaves open closed after it.
     *
     * @param <T> the task's result type
     * @param task the task to guard
     * @return the guarded task; it throws {@link IllegalStateException} for a leak, as described
     *     above
     * @throws NullPointerException if {@code task} is null
     */
    public static <T> Callable<T> task(final Callable<T> task) {
        if (task == null) throw new NullPointerException("task");
        return new Callable<T>() {
            @Override
            public T call() throws Exception {
                int depth = ImpersonationScope.depth();
                T result;
                try {
                    result = task.call();
                } catch (Throwable e) {
                    RuntimeException leak = closeLeaked(depth);
                    if (leak != null) e.addSuppressed(leak);
                    throw e;
                }
                RuntimeException leak = closeLeaked(depth);
                if (leak != null) throw leak;
                return result;
            }
        };
    }

    /**
     * An executor that runs every task through {@link #task(Runnable)} on {@code executor}.
     *
     * @param executor the executor that runs the tasks
     * @return the guarding executor
     * @throws NullPointerException if {@code executor} is null
     */
    public static Executor executor(final Executor executor) {
        if (executor == null) throw new NullPointerException("executor");
        return new Executor() {
            @Override
            public void execute(Runnable command) {
                executor.execute(task(command));
            }
        };
    }

    /**
     * An executor service that hands every task to {@code service} through {@link #task(Runnable)}
     * or {@link #task(Callable)}; a leak then fails the task's {@link Future}. Shutting down and
     * waiting are {@code service}'s own.
     *
     * @param service the executor service that runs the tasks
     * @return the guarding executor service
     * @throws NullPointerException if {@code service} is null
     */
    public static ExecutorService executorService(ExecutorService service) {
        if (service == null) throw new NullPointerException("service");
        return new GuardedService(service);
    }

    /**
     * Closes what a task left open beyond the {@code depth} it started at; null when it left
     * nothing, else the exception that reports it.
     */
    private static RuntimeException closeLeaked(int depth) {
        List<Throwable> failures = new ArrayList<>();
        int closed = ImpersonationScope.closeBeyond(depth, failures);
        if (closed == 0) {
            // Only history entries left stale by a failed close were stepped back from; that close
            // already reported its failure, and a new one is reported on its own.
            if (failures.isEmpty()) return null;
            RuntimeException first = (RuntimeException) failures.get(0);
            for (int i = 1; i < failures.size(); i++) first.addSuppressed(failures.get(i));
            return first;
        }
        LEAKED.addAndGet(closed);
        IllegalStateException leak = new IllegalStateException("the task left " + closed
                + (closed == 1 ? " impersonation scope open; it was" : " impersonation scopes open; they were")
                + " closed after it, innermost first");
        for (Throwable f : failures) leak.addSuppressed(f);
        return leak;
    }

    private static final class GuardedService implements ExecutorService {
        private final ExecutorService service;

        GuardedService(ExecutorService service) {
            this.service = service;
        }

        private static <T> List<Callable<T>> guarded(Collection<? extends Callable<T>> tasks) {
            List<Callable<T>> guarded = new ArrayList<>(tasks.size());
            for (Callable<T> t : tasks) guarded.add(task(t));
            return guarded;
        }

        @Override
        public void execute(Runnable command) {
            service.execute(task(command));
        }

        @Override
        public <T> Future<T> submit(Callable<T> callable) {
            return service.submit(task(callable));
        }

        @Override
        public Future<?> submit(Runnable runnable) {
            return service.submit(task(runnable));
        }

        @Override
        public <T> Future<T> submit(Runnable runnable, T result) {
            return service.submit(task(runnable), result);
        }

        @Override
        public <T> List<Future<T>> invokeAll(Collection<? extends Callable<T>> tasks) throws InterruptedException {
            return service.invokeAll(guarded(tasks));
        }

        @Override
        public <T> List<Future<T>> invokeAll(Collection<? extends Callable<T>> tasks, long timeout, TimeUnit unit)
                throws InterruptedException {
            return service.invokeAll(guarded(tasks), timeout, unit);
        }

        @Override
        public <T> T invokeAny(Collection<? extends Callable<T>> tasks) throws InterruptedException, ExecutionException {
            return service.invokeAny(guarded(tasks));
        }

        @Override
        public <T> T invokeAny(Collection<? extends Callable<T>> tasks, long timeout, TimeUnit unit)
                throws InterruptedException, ExecutionException, TimeoutException {
            return service.invokeAny(guarded(tasks), timeout, unit);
        }

        @Override
        public void shutdown() {
            service.shutdown();
        }

        @Override
        public List<Runnable> shutdownNow() {
            return service.shutdownNow();
        }

        @Override
        public boolean isShutdown() {
            return service.isShutdown();
        }

        @Override
        public boolean isTerminated() {
            return service.isTerminated();
        }

        @Override
        public boolean awaitTermination(long timeout, TimeUnit unit) throws InterruptedException {
            return service.awaitTermination(timeout, unit);
        }
    }
}
