package com.tarvok.security.auth;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.fail;

import com.tarvok.winstub.WinStub;
import java.util.SplittableRandom;
import org.junit.jupiter.api.Test;

/**
 * One thread at a time runs random steps with random faults against the reference model of the
 * state and failure tables; see {@link ModelRun}. The seed is printed; {@code -Dvelmarch.seed=N}
 * replays a run and {@code -Dvelmarch.steps=N} sets its length.
 */
class RandomizedModelTest {
    static final long DEFAULT_STEPS = 100_000;

    static long seed() {
        String given = System.getProperty("velmarch.seed");
        return given != null ? Long.parseLong(given.trim()) : System.nanoTime() ^ 0x5DEECE66DL;
    }

    static long steps() {
        String given = System.getProperty("velmarch.steps");
        return given != null ? Long.parseLong(given.trim()) : DEFAULT_STEPS;
    }

    @Test
    void randomStepsUnderRandomFaultsKeepIdentityAndHistoryAsTheModelSays() throws Exception {
        long seed = seed();
        long steps = steps();
        System.out.printf("RandomizedModelTest: seed %d, %d steps (replay: -Dvelmarch.seed=%d -Dvelmarch.steps=%d)%n",
                seed, steps, seed, steps);
        long handles = WinStub.openHandles();
        long blocks = WinStub.liveBlocks();
        ModelWorld world = new ModelWorld("solo-");
        ModelRun.Tally tally = new ModelRun.Tally();
        ModelRun run = new ModelRun(world, tally, true, "seed " + seed);
        long started = System.nanoTime();
        try {
            run.run(new SplittableRandom(seed), steps);
        } finally {
            System.out.printf("RandomizedModelTest: seed %d, %.1f s%n%s", seed, (System.nanoTime() - started) / 1e9,
                    tally.report());
        }
        world.close();
        assertEquals(blocks, WinStub.liveBlocks(), "live blocks before the run and after it");
        assertEquals(handles + run.leakedHandles(), WinStub.openHandles(),
                "open handles before the run and after it, plus those whoaminow0 could not close (CloseHandle failed)");
    }

    @Test
    void randomTreesOfWorkHandedOverBetweenPoolsAndContextsRunAsTheThreadsTableSays() throws Exception {
        long seed = seed();
        int sequences = Integer.getInteger("velmarch.sequences", 20_000);
        System.out.printf("RandomizedModelTest: hand-over trees, seed %d, %d trees (replay: -Dvelmarch.seed=%d"
                + " -Dvelmarch.sequences=%d)%n", seed, sequences, seed, sequences);
        long handles = WinStub.openHandles();
        int alice = WinStub.impersonationToken(Tokens.ALICE);
        int bob = WinStub.impersonationToken(Tokens.BOB);
        HandOverRun run = new HandOverRun(alice, bob);
        long started = System.nanoTime();
        try {
            run.run(new SplittableRandom(seed), sequences, "seed " + seed);
        } finally {
            run.close();
            System.out.printf("RandomizedModelTest: hand-over trees, seed %d, %.1f s%n%s", seed,
                    (System.nanoTime() - started) / 1e9, run.report());
        }
        if (run.hang() != null) {
            fail("(replay: -Dvelmarch.seed=" + seed + " -Dvelmarch.sequences=" + sequences + ") " + run.hang());
        }
        assertEquals("[]", run.wrong.subList(0, Math.min(5, run.wrong.size())).toString(),
                run.wrong.size() + " wrong outcomes in " + run.sequences + " trees; the first five");
        WinStub.closeHandle(alice);
        WinStub.closeHandle(bob);
        // A close that could not read a pooled thread's history keeps its token's use until that
        // thread's next step or its end; the pools' threads have ended, and their tokens are dropped.
        long deadline = System.nanoTime() + 30_000_000_000L;
        while (WinStub.openHandles() != handles && System.nanoTime() < deadline) {
            System.gc();
            Thread.sleep(10);
            AccessToken.closeDropped();
        }
        assertEquals(handles, WinStub.openHandles(), "open handles before the trees and after them");
    }

    @Test
    void randomScopeSequencesWithFaultsInRevertToSelfNeverLeaveTheNextTaskUnderAToken() throws Exception {
        long seed = seed();
        int sequences = Integer.getInteger("velmarch.sequences", 20_000);
        System.out.printf("RandomizedModelTest: guarded sequences, seed %d, %d sequences (replay: -Dvelmarch.seed=%d"
                + " -Dvelmarch.sequences=%d)%n", seed, sequences, seed, sequences);
        ModelWorld world = new ModelWorld("guarded-");
        ModelRun.GuardedSequences run = new ModelRun.GuardedSequences(world);
        SplittableRandom random = new SplittableRandom(seed);
        try {
            run.onPool(random.split(), sequences / 2, "seed " + seed);
            run.onBareThreads(random.split(), sequences - sequences / 2, "seed " + seed);
        } finally {
            System.out.printf("RandomizedModelTest: guarded sequences, seed %d%n%s", seed, run.report());
        }
        world.close();
        assertEquals("[]", run.wrong.subList(0, Math.min(5, run.wrong.size())).toString(),
                run.wrong.size() + " of " + run.sequences + " sequences left the next task under a token; the first five");
    }
}
