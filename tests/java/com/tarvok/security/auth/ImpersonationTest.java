package com.tarvok.security.auth;

import static com.tarvok.security.auth.Tokens.assertActsAsItself;
import static com.tarvok.security.auth.Tokens.assertActsUnder;
import static com.tarvok.security.auth.Tokens.holder;
import static com.tarvok.winstub.WinStub.onFreshThread;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.tarvok.winstub.WinStub;
import org.junit.jupiter.api.Test;

/** What the thread acts under, and what its history holds, after each step that succeeds. */
class ImpersonationTest {
    private final int alice = WinStub.impersonationToken(Tokens.ALICE);
    private final int bob = WinStub.primaryToken(Tokens.BOB);

    @Test
    void setActsUnderTheTokenAndRestoreStepsBackOneAtATime() throws Exception {
        onFreshThread(() -> {
            Velmarch.set0(holder(alice));
            assertActsUnder(alice, "after set0(alice)");
            Velmarch.set0(holder(bob));
            assertActsUnder(bob, "after set0(bob)");
            Velmarch.restore0();
            assertActsUnder(alice, "after the first restore0");
            Velmarch.restore0();
            assertActsAsItself("after the second restore0");
        });
    }

    @Test
    void zeroTokenChangesNothing() throws Exception {
        onFreshThread(() -> {
            Velmarch.set0(holder(alice));
            long calls = WinStub.calls("RevertToSelf");
            String printed = WinStub.captureStdout(() -> Velmarch.set0(holder(0)));
            assertEquals("", printed);
            assertEquals(calls, WinStub.calls("RevertToSelf"), "set0(0) reverts nothing");
            assertActsUnder(alice, "after set0(0)");
            Velmarch.restore0();
            assertActsAsItself("after restore0: set0(0) recorded nothing");
        });
    }

    @Test
    void restoreWithoutHistoryRevertsToSelfEveryTime() throws Exception {
        onFreshThread(() -> {
            long blocks = WinStub.liveBlocks();
            for (int i = 1; i <= 3; i++) {
                Velmarch.restore0();
                assertActsAsItself("after restore0 number " + i);
            }
            assertEquals(blocks, WinStub.liveBlocks(), "restore0 without history allocates nothing");
        });
    }
}
