package com.tarvok.security.auth.bench;

import static com.tarvok.security.auth.bench.Harness.format;
import static com.tarvok.security.auth.bench.Harness.row;

import com.tarvok.security.auth.ImpersonationContext;
import com.tarvok.security.auth.ImpersonationGuard;
import com.tarvok.security.auth.ImpersonationScope;
import com.tarvok.security.auth.TokenHolder;
import com.tarvok.winstub.WinStub;
import java.util.LinkedHashMap;

/**
 * What a pooled task pays for the guard and a piece of work for carrying an identity, on the
 * thread that runs it (the pool's own hand-over is the same with or without them): a guarded task
 * beside the bare task, and work run through a context beside the same work in a scope of the
 * token.
 */
final class HandOverBench {
    private HandOverBench() {}

    static final String BARE = "bare task";
    static final String GUARDED = "guarded task";
    static final String GUARDED_SCOPE = "guarded task with a scope";
    static final String BARE_SCOPE = "task with a scope";
    static final String CONTEXT = "work through a token's context";
    static final String CONTEXT_PROCESS = "work through the process's context";

    /** Work that does next to nothing, so that what is timed is what wraps it. */
    private static final class Work implements Runnable {
        long count;

        @Override
        public void run() {
            count++;
        }
    }

    /** The work in a scope of the token, closed again: what the task does when it impersonates. */
    private static Runnable inScope(TokenHolder holder, Runnable work) {
        return () -> {
            try (ImpersonationScope scope = ImpersonationScope.enter(holder)) {
                work.run();
            }
        };
    }

    private static Harness.Pairs loop(Runnable task) {
        return tasks -> runLoop(task, tasks);
    }

    private static long runLoop(Runnable task, int tasks) {
        for (int i = 0; i < tasks; i++) task.run();
        return WinStub.threadToken() == 0 ? 0 : 1; // a task that left a token measured the wrong path
    }

    static void rows(Harness.Options options, String jdk, TokenHolder holder) {
        Work work = new Work();
        ImpersonationContext asToken;
        try (ImpersonationScope scope = ImpersonationScope.enter(holder)) {
            asToken = ImpersonationContext.capture();
        }
        ImpersonationContext asProcess = ImpersonationContext.capture();
        LinkedHashMap<String, Harness.Pairs> loops = new LinkedHashMap<>();
        loops.put(BARE, loop(work));
        loops.put(GUARDED, loop(ImpersonationGuard.task(work)));
        loops.put(BARE_SCOPE, loop(inScope(holder, work)));
        loops.put(GUARDED_SCOPE, loop(ImpersonationGuard.task(inScope(holder, work))));
        loops.put(CONTEXT, loop(asToken.wrap(work)));
        loops.put(CONTEXT_PROCESS, loop(asProcess.wrap(work)));
        Harness.Timings ns = Harness.time(loops, options);
        asToken.close();
        asProcess.close();

        row(format("the guard's cost per task: a guarded task less the bare task (%s)", jdk),
                ns.difference(GUARDED, BARE).text("%.1f") + " ns/task",
                "with a scope in the task: " + ns.difference(GUARDED_SCOPE, BARE_SCOPE).text("%.1f")
                        + " ns; the task with its scope " + ns.of(BARE_SCOPE).text("%.1f") + " ns",
                "", "");
        row(format("a context hop: work through a token's context, on a thread that acts as itself (%s)", jdk),
                ns.of(CONTEXT).text("%.1f") + " ns/work",
                "= " + ns.ratio(CONTEXT, BARE_SCOPE).text("%.2f") + " x the work in a scope of the token",
                "", "");
        row(format("a context hop: work through the process's context, on a thread that acts as itself (%s)", jdk),
                ns.of(CONTEXT_PROCESS).text("%.1f") + " ns/work",
                "less the bare task: " + ns.difference(CONTEXT_PROCESS, BARE).text("%.1f") + " ns", "", "");
    }
}
