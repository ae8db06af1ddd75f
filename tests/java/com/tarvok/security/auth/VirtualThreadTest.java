package com.tarvok.security.auth;

import static com.tarvok.security.auth.Tokens.assertActsAsItself;
import static com.tarvok.security.auth.Tokens.assertActsUnder;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.tarvok.winstub.WinStub;
import java.util.concurrent.Callable;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;

/**
 * Impersonation and the history belong to the OS thread. A virtual thread shares its carrier OS
 * thread with other virtual threads, so set0 refuses to act there; platform threads are served as
 * before, on every JVM. The virtual-thread cases run on JVMs of release 21 or later and are skipped,
 * saying so, on older ones; the classes are built for release 17, so virtual threads are made by
 * reflection.
 */
class VirtualThreadTest {
    private static final String REFUSED = Messages.VIRTUAL_THREAD;

    private final int alice = WinStub.impersonationToken(Tokens.ALICE);

    private static void assumeVirtualThreads() {
        assumeTrue(Runtime.version().feature() >= 21,
                "virtual threads need a JVM of release 21 or later; this one is " + Runtime.version());
    }

    /** Runs {@code body} on a new virtual thread and returns what it returned; rethrows what it threw. */
    private static <T> T onVirtualThread(Callable<T> body) throws Exception {
        AtomicReference<T> result = new AtomicReference<>();
        AtomicReference<Throwable> thrown = new AtomicReference<>();
        Runnable task = () -> {
            try {
                result.set(body.call());
            } catch (Throwable e) {
                thrown.set(e);
            }
        };
        Thread thread = (Thread) Thread.class.getMethod("startVirtualThread", Runnable.class).invoke(null, task);
        thread.join();
        Throwable e = thrown.get();
        if (e instanceof Exception) throw (Exception) e;
        if (e instanceof Error) throw (Error) e;
        return result.get();
    }

    private static boolean isVirtual() throws Exception {
        return (Boolean) Thread.class.getMethod("isVirtual").invoke(Thread.currentThread());
    }

    @Test
    void platformThreadsImpersonateOnEveryJvm() throws Exception {
        WinStub.onFreshThread(() -> {
            Velmarch.set0(new TokenHolder(alice));
            assertActsUnder(alice, "after set0 on a platform thread of " + Runtime.version());
            Velmarch.restore0();
            assertActsAsItself("after restore0");
        });
    }

    /** What set0 is handed on a virtual thread: whatever it is, the call is refused before it is looked at. */
    private enum Handed {
        VALID_TOKEN, ZERO_TOKEN, NULL_HOLDER, HOLDER_WITHOUT_FIELD;

        Object holder(int token) {
            switch (this) {
                case VALID_TOKEN:
                    return new TokenHolder(token);
                case ZERO_TOKEN:
                    return new TokenHolder(0);
                case NULL_HOLDER:
                    return null;
                default:
                    return new ModelRun.NoFieldHolder(token);
            }
        }
    }

    @Test
    void set0OnAVirtualThreadIsRefusedAndChangesNothing() throws Exception {
        assumeVirtualThreads();
        for (Handed handed : Handed.values()) {
            for (boolean classHidden : new boolean[] {false, true}) {
                String when = "set0 on a virtual thread with " + handed + (classHidden ? ", the exception class hidden" : "");
                String[] seen = onVirtualThread(() -> {
                    assertEquals(true, isVirtual(), when + ": runs on a virtual thread");
                    long reverts = WinStub.calls("RevertToSelf");
                    long impersonations = WinStub.calls("ImpersonateLoggedOnUser");
                    long blocks = WinStub.liveBlocks();
                    Object holder = handed.holder(alice);
                    RuntimeException[] thrown = new RuntimeException[1];
                    if (classHidden) WinStub.hideClass("java/lang/UnsupportedOperationException");
                    String printed;
                    try {
                        printed = WinStub.captureStdout(() -> {
                            try {
                                Velmarch.set0(holder);
                            } catch (RuntimeException e) {
                                thrown[0] = e;
                            }
                        });
                    } finally {
                        WinStub.unhideClasses();
                    }
                    assertActsAsItself(when);
                    assertEquals(reverts, WinStub.calls("RevertToSelf"), when + ": RevertToSelf calls");
                    assertEquals(impersonations, WinStub.calls("ImpersonateLoggedOnUser"),
                            when + ": ImpersonateLoggedOnUser calls");
                    assertEquals(blocks, WinStub.liveBlocks(), when + ": live blocks");
                    return new String[] {
                        thrown[0] == null ? "nothing" : thrown[0].getClass().getName() + ": " + thrown[0].getMessage(), printed,
                    };
                });
                String raised = classHidden ? "nothing" : UnsupportedOperationException.class.getName() + ": " + REFUSED;
                assertEquals(raised, seen[0], when + ": raised");
                assertEquals(classHidden ? Messages.SET0_LINE : "", seen[1], when + ": printed");
            }
        }
    }

    @Test
    void restore0OnAVirtualThreadStillStepsBackToOwnIdentity() throws Exception {
        assumeVirtualThreads();
        onVirtualThread(() -> {
            Velmarch.restore0();
            assertActsAsItself("after restore0 on a virtual thread");
            return null;
        });
    }

    @Test
    void set0ThatCannotTellTheThreadKindLeavesTheJvmsExceptionAndChangesNothing() throws Exception {
        assumeVirtualThreads();
        // The thread class is looked up by the process's first set0 only, so this needs a JVM of its own.
        assertEquals("java.lang.NoClassDefFoundError\nas itself, RevertToSelf not called\nthen under alice\n",
                ChildJvm.run("first-set0-without-thread-class").stdout());
    }

}
