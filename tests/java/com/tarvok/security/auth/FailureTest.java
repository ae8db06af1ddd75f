package com.tarvok.security.auth;

import static com.tarvok.security.auth.Messages.IMPERSONATION_FAILED;
import static com.tarvok.security.auth.Messages.INVALID_FIELD;
import static com.tarvok.security.auth.Messages.NOT_RECORDED;
import static com.tarvok.security.auth.Messages.NULL_HOLDER;
import static com.tarvok.security.auth.Messages.RESTORE0_FALLBACK_FAILED;
import static com.tarvok.security.auth.Messages.RESTORE0_LINE;
import static com.tarvok.security.auth.Messages.RESTORE_FAILED;
import static com.tarvok.security.auth.Messages.REVERT_FAILED;
import static com.tarvok.security.auth.Messages.SET0_FALLBACK_FAILED;
import static com.tarvok.security.auth.Messages.SET0_LINE;
import static com.tarvok.security.auth.Messages.UOE;
import static com.tarvok.security.auth.Messages.of;
import static com.tarvok.security.auth.Tokens.assertActsAsItself;
import static com.tarvok.security.auth.Tokens.assertActsUnder;
import static com.tarvok.security.auth.Tokens.holder;
import static com.tarvok.winstub.WinStub.onFreshThread;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.tarvok.winstub.WinStub;
import java.util.List;
import java.util.function.IntSupplier;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * Every way a step can fail: the exception and its exact message, the line printed instead when the
 * exception class cannot be found, and what the thread acts under and holds afterwards.
 */
class FailureTest {

    private static final int QUERY_IMPERSONATE = WinStub.TOKEN_QUERY | WinStub.TOKEN_IMPERSONATE;

    @AfterEach
    void unhide() {
        WinStub.unhideClasses();
    }

    /** Whatever the step threw, or null. */
    private static Throwable thrownBy(WinStub.Body step) throws Exception {
        try {
            step.run();
            return null;
        } catch (RuntimeException e) {
            return e;
        }
    }

    private static void assertFailure(String message, Throwable seen, String when) {
        if (!(seen instanceof UnsupportedOperationException)) {
            throw new AssertionError(when + ": expected UnsupportedOperationException(\"" + message + "\"), saw " + seen, seen);
        }
        assertEquals(message, seen.getMessage(), when);
    }

    // ---- set0 --------------------------------------------------------------------------------

    /** A set0 failure: how to make the token, and which faults to arm just before the step. */
    private record Set0Case(String name, IntSupplier token, Runnable faults, String message) {}

    private static List<Set0Case> set0Failures() {
        int alice = Tokens.ALICE;
        return List.of(
                new Set0Case("unknown handle", () -> 0x7ffffffc, () -> {}, of(IMPERSONATION_FAILED, 6)),
                new Set0Case("closed handle", () -> {
                    int h = WinStub.impersonationToken(alice);
                    WinStub.closeHandle(h);
                    return h;
                }, () -> {}, of(IMPERSONATION_FAILED, 6)),
                new Set0Case("code other than 5 or 1349", () -> WinStub.impersonationToken(alice),
                        () -> WinStub.failOnce("ImpersonateLoggedOnUser", 1314), of(IMPERSONATION_FAILED, 1314)),
                new Set0Case("5, then SetThreadToken denied", () -> WinStub.createToken(alice, WinStub.IMPERSONATION,
                        WinStub.TOKEN_QUERY), () -> {}, of(SET0_FALLBACK_FAILED, 5)),
                new Set0Case("5 on a primary token, then SetThreadToken's 1349", () -> WinStub.createToken(alice,
                        WinStub.PRIMARY, QUERY_IMPERSONATE), () -> {}, of(SET0_FALLBACK_FAILED, 1349)),
                new Set0Case("1349, then SetThreadToken fails", () -> WinStub.impersonationToken(alice), () -> {
                    WinStub.failOnce("ImpersonateLoggedOnUser", 1349);
                    WinStub.failOnce("SetThreadToken", 1346);
                }, of(SET0_FALLBACK_FAILED, 1346)));
    }

    @Test
    void failedSet0RaisesItsMessageAndLeavesTheThreadAsItselfWithItsHistory() throws Exception {
        for (Set0Case c : set0Failures()) {
            onFreshThread(() -> {
                int below = WinStub.impersonationToken(Tokens.BOB);
                int top = WinStub.primaryToken(Tokens.CAROL);
                Velmarch.set0(holder(below));
                Velmarch.set0(holder(top));
                int token = c.token().getAsInt();
                c.faults().run();
                assertFailure(c.message(), thrownBy(() -> Velmarch.set0(holder(token))), c.name());
                assertActsAsItself(c.name() + ", after the failed set0");
                // The history is unchanged: its top still names the token in effect before.
                Velmarch.restore0();
                assertActsUnder(below, c.name() + ", after one restore0");
                Velmarch.restore0();
                assertActsAsItself(c.name() + ", after two");
            });
        }
    }

    @Test
    void failedSet0PrintsItsLineWhenTheExceptionClassIsMissing() throws Exception {
        for (Set0Case c : set0Failures()) {
            onFreshThread(() -> {
                int token = c.token().getAsInt();
                c.faults().run();
                WinStub.hideClass(UOE);
                String printed = WinStub.captureStdout(() -> assertNull(thrownBy(() -> Velmarch.set0(holder(token))),
                        c.name() + ": no exception reaches Java"));
                WinStub.unhideClasses();
                assertEquals(SET0_LINE, printed, c.name());
                assertActsAsItself(c.name());
            });
        }
    }

    /** Holders whose class has no {@code int} field {@code impersonationToken}. */
    static class NoField {
        int token = 4;
    }

    static class LongField {
        long impersonationToken = 4;
    }

    static class StringField {
        String impersonationToken = "4";
    }

    static class StaticField {
        static int impersonationToken = 4;
    }

    @Test
    void holderWithoutTheIntFieldChangesNothing() throws Exception {
        for (Object bad : List.of(new NoField(), new LongField(), new StringField(), new StaticField(), "a string")) {
            String name = bad.getClass().getSimpleName();
            onFreshThread(() -> {
                int alice = WinStub.impersonationToken(Tokens.ALICE);
                Velmarch.set0(holder(alice));
                long reverts = WinStub.calls("RevertToSelf");
                assertFailure(INVALID_FIELD, thrownBy(() -> Velmarch.set0(bad)), name);
                assertEquals(reverts, WinStub.calls("RevertToSelf"), name + ": nothing is reverted");
                assertActsUnder(alice, name);

                WinStub.hideClass(UOE);
                assertEquals(SET0_LINE, WinStub.captureStdout(() -> Velmarch.set0(bad)), name);
                WinStub.unhideClasses();
                assertActsUnder(alice, name + ", class missing");

                Velmarch.restore0();
                assertActsAsItself(name + ": the history held alice alone");
            });
        }
    }

    @Test
    void nullHolderRaisesNullPointerExceptionAndChangesNothing() throws Exception {
        onFreshThread(() -> {
            int alice = WinStub.impersonationToken(Tokens.ALICE);
            Velmarch.set0(holder(alice));
            long reverts = WinStub.calls("RevertToSelf");
            NullPointerException e = assertThrows(NullPointerException.class, () -> Velmarch.set0(null));
            assertEquals(NULL_HOLDER, e.getMessage());
            assertEquals(reverts, WinStub.calls("RevertToSelf"));
            assertActsUnder(alice, "after set0(null)");
            Velmarch.restore0();
            assertActsAsItself("after restore0");
        });
    }

    @Test
    void set0FallsBackToSetThreadTokenOn5And1349() throws Exception {
        record Fallback(String name, IntSupplier token, Runnable faults) {}
        for (Fallback c : List.of(
                new Fallback("5: a handle that may impersonate only", () -> WinStub.createToken(Tokens.ALICE,
                        WinStub.IMPERSONATION, WinStub.TOKEN_IMPERSONATE), () -> {}),
                new Fallback("1349", () -> WinStub.impersonationToken(Tokens.ALICE),
                        () -> WinStub.failOnce("ImpersonateLoggedOnUser", 1349)))) {
            onFreshThread(() -> {
                int token = c.token().getAsInt();
                c.faults().run();
                Velmarch.set0(holder(token));
                assertEquals(1, WinStub.calls("SetThreadToken"), c.name());
                assertActsUnder(token, c.name());
                int bob = WinStub.impersonationToken(Tokens.BOB);
                Velmarch.set0(holder(bob));
                // The token was recorded: restore0 tries to put it back, and for 5 it has no fallback.
                if (c.name().startsWith("5")) {
                    assertFailure(of(RESTORE_FAILED, 5), thrownBy(Velmarch::restore0), c.name());
                } else {
                    Velmarch.restore0();
                    assertActsUnder(token, c.name() + ", put back by restore0");
                }
            });
        }
    }

    // ---- restore0 ----------------------------------------------------------------------------

    /** A restore0 failure: the token to put back, faults armed just before restore0, the message. */
    private record RestoreCase(String name, IntSupplier previous, WinStub.Body beforeRestore, String message) {}

    private static List<RestoreCase> restoreFailures() {
        int alice = Tokens.ALICE;
        int[] closing = new int[1];
        return List.of(
                new RestoreCase("5: a handle that may impersonate only; no fallback", () -> WinStub.createToken(alice,
                        WinStub.IMPERSONATION, WinStub.TOKEN_IMPERSONATE), () -> {}, of(RESTORE_FAILED, 5)),
                new RestoreCase("6: the handle was closed meanwhile", () -> closing[0] = WinStub.impersonationToken(alice),
                        () -> WinStub.closeHandle(closing[0]), of(RESTORE_FAILED, 6)),
                new RestoreCase("1349, then SetThreadToken's 1349 on a primary token", () -> WinStub.primaryToken(alice),
                        () -> WinStub.failOnce("ImpersonateLoggedOnUser", 1349),
                        of(RESTORE0_FALLBACK_FAILED, 1349)),
                new RestoreCase("1349, then SetThreadToken fails", () -> WinStub.impersonationToken(alice), () -> {
                    WinStub.failOnce("ImpersonateLoggedOnUser", 1349);
                    WinStub.failOnce("SetThreadToken", 6);
                }, of(RESTORE0_FALLBACK_FAILED, 6)));
    }

    @Test
    void failedRestoreRaisesItsMessageDropsTheTopAndLeavesTheThreadAsItself() throws Exception {
        for (RestoreCase c : restoreFailures()) {
            onFreshThread(() -> {
                int bottom = WinStub.impersonationToken(Tokens.CAROL);
                Velmarch.set0(holder(bottom));
                int previous = c.previous().getAsInt();
                Velmarch.set0(holder(previous));
                Velmarch.set0(holder(WinStub.impersonationToken(Tokens.BOB)));
                c.beforeRestore().run();
                long fallbacks = WinStub.calls("SetThreadToken");
                assertFailure(c.message(), thrownBy(Velmarch::restore0), c.name());
                if (!c.message().startsWith("Couldnt")) {
                    assertEquals(fallbacks, WinStub.calls("SetThreadToken"), c.name() + ": no fallback");
                }
                assertActsAsItself(c.name() + ", after the failed restore0");
                // The token that could not be put back stays on top: the next restore0 drops it.
                Velmarch.restore0();
                assertActsUnder(bottom, c.name() + ", after the next restore0");
            });
        }
    }

    @Test
    void failedRestorePrintsItsLineWhenTheExceptionClassIsMissing() throws Exception {
        for (RestoreCase c : restoreFailures()) {
            onFreshThread(() -> {
                Velmarch.set0(holder(c.previous().getAsInt()));
                Velmarch.set0(holder(WinStub.impersonationToken(Tokens.BOB)));
                c.beforeRestore().run();
                WinStub.hideClass(UOE);
                String printed = WinStub.captureStdout(() -> assertNull(thrownBy(Velmarch::restore0),
                        c.name() + ": no exception reaches Java"));
                WinStub.unhideClasses();
                assertEquals(RESTORE0_LINE, printed, c.name());
                assertActsAsItself(c.name());
            });
        }
    }

    @Test
    void restoreFallsBackToSetThreadTokenOn1349Only() throws Exception {
        onFreshThread(() -> {
            int alice = WinStub.impersonationToken(Tokens.ALICE);
            Velmarch.set0(holder(alice));
            Velmarch.set0(holder(WinStub.impersonationToken(Tokens.BOB)));
            WinStub.failOnce("ImpersonateLoggedOnUser", 1349);
            Velmarch.restore0();
            assertActsUnder(alice, "put back through SetThreadToken");
        });
    }

    @Test
    void restoreThatCannotRevertToSelfSaysSo() throws Exception {
        onFreshThread(() -> {
            Velmarch.set0(holder(WinStub.impersonationToken(Tokens.ALICE)));
            WinStub.failOnce("RevertToSelf", 1314);
            assertFailure(of(REVERT_FAILED, 1314), thrownBy(Velmarch::restore0), "RevertToSelf failed");
            WinStub.hideClass(UOE);
            WinStub.failOnce("RevertToSelf", 1314);
            assertEquals(RESTORE0_LINE, WinStub.captureStdout(Velmarch::restore0), "class missing");
        });
    }

    // ---- A token that cannot be recorded -------------------------------------------------------

    @Test
    void tokenThatCannotBeRecordedIsNotLeftInEffect() throws Exception {
        record Unrecorded(String name, int depth, String function) {}
        for (Unrecorded c : List.of(new Unrecorded("first block", 0, "GlobalAlloc"),
                new Unrecorded("first block's slot", 0, "TlsSetValue"),
                new Unrecorded("growth", 254, "GlobalReAlloc"))) {
            onFreshThread(() -> {
                int[] tokens = new int[c.depth()];
                for (int i = 0; i < c.depth(); i++) {
                    tokens[i] = WinStub.impersonationToken(i % 2 == 0 ? Tokens.BOB : Tokens.CAROL);
                }
                WinStub.captureStdout(() -> {
                    for (int t : tokens) Velmarch.set0(holder(t));
                });
                long blocks = WinStub.liveBlocks();
                WinStub.failOnce(c.function(), WinStub.ERROR_NOT_ENOUGH_MEMORY);
                int alice = WinStub.impersonationToken(Tokens.ALICE);
                Throwable[] seen = new Throwable[1];
                WinStub.captureStdout(() -> seen[0] = thrownBy(() -> Velmarch.set0(holder(alice))));
                assertFailure(of(NOT_RECORDED, 8), seen[0], c.name());
                assertActsAsItself(c.name());
                assertEquals(blocks, WinStub.liveBlocks(), c.name() + ": no block gained or lost");
                for (int i = c.depth() - 1; i > 0; i--) {
                    Velmarch.restore0();
                    assertActsUnder(tokens[i - 1], c.name() + ", history entry " + i);
                }
                Velmarch.restore0();
                assertActsAsItself(c.name() + ", history unwound");
            });
        }
    }
}
