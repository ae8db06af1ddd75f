package com.tarvok.security.auth;

import static com.tarvok.security.auth.Tokens.assertActsAsItself;
import static com.tarvok.security.auth.Tokens.assertActsUnder;
import static com.tarvok.winstub.WinStub.onFreshThread;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tarvok.winstub.WinStub;
import java.lang.ref.WeakReference;
import org.junit.jupiter.api.Test;

/**
 * What a step owes the history after a failure: an outermost close that could not read it owes
 * its entry at depth 0 and keeps its token's use; an error on the way into a body never leaves
 * the thread under the token nor loses its message; a failed putting back tries every way back.
 */
class StepBookkeepingTest {
    private final int alice = WinStub.impersonationToken(Tokens.ALICE);
    private final int bob = WinStub.impersonationToken(Tokens.BOB);

    @Test
    void outermostCloseThatCouldNotReadTheHistoryOwesItsEntryAtDepthZero() throws Exception {
        onFreshThread(() -> {
            ImpersonationScope scope = ImpersonationScope.enter(alice);
            WinStub.failOnce("TlsGetValue", 6);
            assertThrows(ImpersonationException.class, scope::close, "the close that could not read the history");
            assertActsAsItself("after the failed close");
            try (ImpersonationScope next = ImpersonationScope.enter(bob)) {
                assertActsUnder(bob, "in the next scope");
            }
            assertActsAsItself("after every scope closed: not alice, whose entry was owed");
            Velmarch.restore0();
            assertActsAsItself("a raw step back finds nothing left");
        });
    }

    @Test
    void suchACloseKeepsItsOwnedTokensUseUntilTheEntryIsDropped() throws Exception {
        onFreshThread(() -> {
            AccessToken token = AccessToken.adopt(WinStub.impersonationToken(Tokens.CAROL));
            int handle = token.handleValue();
            ImpersonationScope scope = ImpersonationScope.enter(token);
            WinStub.failOnce("TlsGetValue", 6);
            assertThrows(ImpersonationException.class, scope::close);
            token.close();
            assertNotEquals(0L, WinStub.tokenId(handle), "the handle while the history still names it");
            ImpersonationScope.enter(bob).close(); // drops the owed entry first
            assertEquals(0L, WinStub.tokenId(handle), "the handle once the entry was dropped");
            assertActsAsItself("afterwards");
        });
    }

    @Test
    void callThatCouldNotReadTheHistoryOwesItsEntryAcrossCollections() throws Exception {
        onFreshThread(() -> {
            ImpersonationScope.run(bob, () -> {}); // a record for the thread's calls, kept weakly
            ImpersonationException e = assertThrows(ImpersonationException.class,
                    () -> ImpersonationScope.run(alice, () -> WinStub.failOnce("TlsGetValue", 6)),
                    "the call whose step back could not read the history");
            assertTrue(e.getMessage().contains("6"), "the failure: " + e.getMessage());
            assertActsAsItself("after the call");
            // What the thread owes the history outlives any number of collections.
            WeakReference<Object> collected = new WeakReference<>(new Object());
            for (int i = 0; i < 100 && collected.get() != null; i++) System.gc();
            System.gc();
            assertTrue(OpenScopes.holdsRecord(), "the owed entry is still remembered after a collection");
            ImpersonationScope.run(bob, () -> assertActsUnder(bob, "in the next call"));
            assertActsAsItself("after the next call");
            Velmarch.restore0();
            assertActsAsItself("a raw step back finds nothing left: alice's entry was dropped");
        });
    }

    private static int overflowsSeen;

    /** Recurses until the stack overflows, then runs a body in every frame on the way back. */
    private boolean runOnTheWayBack(int token, boolean[] ran) {
        try {
            if (runOnTheWayBack(token, ran)) return true;
        } catch (StackOverflowError deepest) {
            // start here
        }
        try {
            ImpersonationScope.run(token, () -> ran[0] = true);
        } catch (StackOverflowError | InternalError e) {
            // A method handle reports an overflow inside it as an InternalError around it.
            if (e instanceof InternalError && !(e.getCause() instanceof StackOverflowError)) throw e;
            overflowsSeen++;
            // wherever it was raised, the thread must be back where it was
            if (WinStub.threadToken() != 0) throw new AssertionError("left under the token by " + e);
            return false;
        } catch (ImpersonationException e) {
            if (e.getMessage() == null || e.getMessage().isEmpty()) throw new AssertionError("a failure without a message", e);
            throw e;
        }
        return true;
    }

    @Test
    void errorOnTheWayIntoABodyNeverLeavesTheThreadUnderTheTokenNorIsLost() throws Exception {
        onFreshThread(() -> {
            // Every class on the way is initialised first: an overflow there would break it for good.
            ImpersonationScope.run(alice, () -> assertActsUnder(alice, "a body with stack enough"));
            overflowsSeen = 0;
            for (int round = 0; round < 20; round++) {
                boolean[] ran = new boolean[1];
                runOnTheWayBack(alice, ran);
                assertTrue(ran[0], "round " + round + ": the body ran once there was stack enough");
                assertActsAsItself("round " + round);
                assertEquals(0, ImpersonationScope.depth(), "round " + round + ": depth");
            }
            assertTrue(overflowsSeen > 0, "no stack overflow was met: the test proved nothing");
        });
    }

    @Test
    void failedPuttingBackAfterAFailedRevertTriesTheLastWayBack() throws Exception {
        onFreshThread(() -> {
            ImpersonationScope outer = ImpersonationScope.enter(alice);
            ImpersonationScope inner = ImpersonationScope.enter(bob);
            WinStub.failFrom("RevertToSelf", 5, 1);
            WinStub.failFrom("ImpersonateLoggedOnUser", 1314, 1);
            WinStub.failNth("SetThreadToken", 5, 1); // the step back's last way fails; the putting back's works
            ImpersonationException e = assertThrows(ImpersonationException.class, inner::close);
            WinStub.clearFaults();
            assertTrue(e.getMessage().endsWith("; the thread acts under its own identity"), e.getMessage());
            assertActsAsItself("after the failed putting back");
            outer.close();
            assertActsAsItself("after the outer scope");
        });
    }
}
