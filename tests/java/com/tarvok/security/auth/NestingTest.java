package com.tarvok.security.auth;

import static com.tarvok.security.auth.Messages.GROWTH_LINE;
import static com.tarvok.security.auth.Tokens.assertActsAsItself;
import static com.tarvok.security.auth.Tokens.assertActsUnderTheToken;
import static com.tarvok.security.auth.Tokens.holder;
import static com.tarvok.winstub.WinStub.onFreshThread;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tarvok.winstub.WinStub;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/** Steps nested deep on one thread, and on two threads at once. */
class NestingTest {

    private static int[] tokens(int count, int account) {
        int[] tokens = new int[count];
        for (int i = 0; i < count; i++) tokens[i] = WinStub.impersonationToken(account);
        return tokens;
    }

    @Test
    void thousandStepsDeepComeBackOneAtATime() throws Exception {
        int[] tokens = tokens(1000, Tokens.ALICE);
        onFreshThread(() -> {
            String printed = WinStub.captureStdout(() -> {
                for (int i = 0; i < tokens.length; i++) {
                    Velmarch.set0(holder(tokens[i]));
                    assertActsUnderTheToken(tokens[i], "after set0 number " + (i + 1));
                }
            });
            // The block grows at the 255th and the 511th step, and holds up to 1022 entries then.
            assertEquals(GROWTH_LINE.repeat(2), printed, "growth lines for 1000 steps");
            for (int i = tokens.length - 1; i > 0; i--) {
                Velmarch.restore0();
                assertActsUnderTheToken(tokens[i - 1], "after stepping back from level " + (i + 1));
            }
            Velmarch.restore0();
            assertActsAsItself("after the last restore0");
        });
    }

    @Test
    void twoThreadsNestAtOnceWithoutSeeingEachOther() throws Exception {
        int depth = 300;
        int[][] tokens = {tokens(depth, Tokens.ALICE), tokens(depth, Tokens.BOB)};
        CyclicBarrier inStep = new CyclicBarrier(2);
        Throwable[] failures = new Throwable[2];
        long[] ids = new long[2];
        String printed = WinStub.captureStdout(() -> {
            Thread[] threads = new Thread[2];
            for (int t = 0; t < 2; t++) {
                int me = t;
                threads[t] = new Thread(() -> {
                    ids[me] = WinStub.threadId();
                    try {
                        // Both threads take each step together, then check what they act under.
                        for (int i = 0; i < depth; i++) {
                            Velmarch.set0(holder(tokens[me][i]));
                            inStep.await(10, TimeUnit.SECONDS);
                            assertActsUnderTheToken(tokens[me][i], "thread " + me + " after set0 number " + (i + 1));
                            inStep.await(10, TimeUnit.SECONDS);
                        }
                        for (int i = depth - 1; i > 0; i--) {
                            Velmarch.restore0();
                            inStep.await(10, TimeUnit.SECONDS);
                            assertActsUnderTheToken(tokens[me][i - 1], "thread " + me + " stepping back from " + (i + 1));
                            inStep.await(10, TimeUnit.SECONDS);
                        }
                        Velmarch.restore0();
                        assertActsAsItself("thread " + me + " at the end");
                    } catch (Throwable e) {
                        failures[me] = e;
                        inStep.reset();
                    }
                });
                threads[t].start();
            }
            for (Thread thread : threads) thread.join();
        });
        for (int t = 0; t < 2; t++) {
            assertTrue(WinStub.waitDetached(ids[t], 10_000), "thread " + t + " detached");
            if (failures[t] != null) throw new AssertionError("thread " + t, failures[t]);
        }
        assertEquals(GROWTH_LINE.repeat(2), printed, "each thread's block grew once");
    }
}
