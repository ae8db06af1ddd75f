package com.tarvok.security.auth;

import static com.tarvok.security.auth.Messages.IMPERSONATION_FAILED;
import static com.tarvok.security.auth.Messages.NO_THREAD_TOKEN;
import static com.tarvok.security.auth.Messages.SET0_FALLBACK_FAILED;
import static com.tarvok.security.auth.Messages.of;
import static com.tarvok.security.auth.Tokens.assertActsAsItself;
import static com.tarvok.security.auth.Tokens.assertActsUnder;
import static com.tarvok.security.auth.Tokens.assertActsUnderTheToken;
import static com.tarvok.security.auth.Tokens.holder;
import static com.tarvok.winstub.WinStub.onFreshThread;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.tarvok.winstub.WinStub;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * What the natives do under the rules Windows documents for the token calls: a primary token is
 * put into effect as a copy, the token's impersonation level decides what the thread may do, the
 * token pseudo-handles are for queries only, and handle values are read without their two low bits
 * and handed out again once closed.
 */
class WindowsRulesTest {
    private static final String PROCESS = WinStub.accountName(WinStub.processAccount()) + "\n";

    @Test
    void primaryTokenIsPutIntoEffectAsANewImpersonationTokenOfItsUserEachTime() throws Exception {
        onFreshThread(() -> {
            int bob = WinStub.primaryToken(Tokens.BOB);
            Velmarch.set0(holder(bob));
            assertActsUnder(bob, "after set0 of a primary token");
            long first = WinStub.threadToken();
            assertNotEquals(WinStub.tokenId(bob), first, "the thread's token is a copy, not the primary token");
            assertEquals(WinStub.SECURITY_IMPERSONATION, WinStub.threadTokenLevel(), "the copy's level");
            Velmarch.set0(holder(WinStub.impersonationToken(Tokens.ALICE)));
            Velmarch.restore0();
            assertActsUnder(bob, "after restore0 put the primary token back");
            assertNotEquals(first, WinStub.threadToken(), "putting it back made another copy");
            assertEquals("bob\n", WinStub.captureStdout(Velmarch::whoaminow0), "whoaminow0 under the copy");
            Velmarch.restore0();
            assertActsAsItself("after the last restore0");
        });
    }

    /** A token handed to set0, and what whoaminow0 prints while the thread acts under it. */
    private record LevelCase(String name, int level, boolean privilege, String printed) {}

    @Test
    void threadUnderATokenBelowImpersonationLevelReportsTheProcesssUser() throws Exception {
        List<LevelCase> cases = List.of(
                new LevelCase("anonymous level", WinStub.SECURITY_ANONYMOUS, true,
                        of(NO_THREAD_TOKEN, WinStub.ERROR_CANT_OPEN_ANONYMOUS) + PROCESS),
                new LevelCase("identification level", WinStub.SECURITY_IDENTIFICATION, true,
                        of(NO_THREAD_TOKEN, WinStub.ERROR_BAD_IMPERSONATION_LEVEL) + PROCESS),
                new LevelCase("impersonation level", WinStub.SECURITY_IMPERSONATION, true, "carol\n"),
                new LevelCase("delegation level", WinStub.SECURITY_DELEGATION, true, "carol\n"),
                // Without the privilege, Windows gives the thread an identification-level copy.
                new LevelCase("impersonation level, no impersonate privilege", WinStub.SECURITY_IMPERSONATION, false,
                        of(NO_THREAD_TOKEN, WinStub.ERROR_BAD_IMPERSONATION_LEVEL) + PROCESS));
        for (LevelCase c : cases) {
            int token = WinStub.impersonationTokenAt(Tokens.CAROL, c.level());
            int alice = WinStub.impersonationToken(Tokens.ALICE);
            WinStub.setImpersonatePrivilege(c.privilege());
            try {
                onFreshThread(() -> {
                    Velmarch.set0(holder(token));
                    assertActsUnder(token, c.name() + ": set0 succeeds");
                    int level = c.privilege() ? c.level() : WinStub.SECURITY_IDENTIFICATION;
                    assertEquals(level, WinStub.threadTokenLevel(), c.name() + ": the level of the thread's token");
                    assertEquals(c.printed(), WinStub.captureStdout(Velmarch::whoaminow0), c.name() + ": whoaminow0");
                    Velmarch.set0(holder(alice));
                    Velmarch.restore0();
                    assertEquals(c.printed(), WinStub.captureStdout(Velmarch::whoaminow0),
                            c.name() + ": whoaminow0 after restore0 put it back");
                    Velmarch.restore0();
                    assertActsAsItself(c.name() + ": after the last restore0");
                });
            } finally {
                WinStub.setImpersonatePrivilege(true);
            }
        }
    }

    /** A pseudo-handle handed to set0, and the message it raises. */
    private record PseudoCase(String name, int handle, String message) {}

    @Test
    void tokenPseudoHandlesCannotBeImpersonated() throws Exception {
        List<PseudoCase> cases = List.of(
                // They carry TOKEN_QUERY and TOKEN_QUERY_SOURCE alone: 5, and 5 from SetThreadToken too.
                new PseudoCase("the process's token", WinStub.PROCESS_TOKEN, of(SET0_FALLBACK_FAILED, 5)),
                new PseudoCase("the thread's effective token", WinStub.THREAD_EFFECTIVE_TOKEN,
                        of(SET0_FALLBACK_FAILED, 5)),
                // set0 has ended the impersonation first: the thread has no token to name.
                new PseudoCase("the thread's token", WinStub.THREAD_TOKEN,
                        of(IMPERSONATION_FAILED, WinStub.ERROR_NO_TOKEN)));
        for (PseudoCase c : cases) {
            onFreshThread(() -> {
                int alice = WinStub.impersonationToken(Tokens.ALICE);
                Velmarch.set0(holder(alice));
                UnsupportedOperationException e = assertThrows(UnsupportedOperationException.class,
                        () -> Velmarch.set0(holder(c.handle())), c.name());
                assertEquals(c.message(), e.getMessage(), c.name());
                assertActsAsItself(c.name() + ": after the failed set0");
                Velmarch.restore0();
                assertActsAsItself(c.name() + ": the history held alice alone");
                assertEquals(WinStub.processAccount(), WinStub.tokenAccount(c.handle() == WinStub.THREAD_TOKEN
                        ? WinStub.PROCESS_TOKEN : c.handle()), c.name() + ": still good for queries");
            });
        }
    }

    @Test
    void handleValueIsReadWithoutItsTwoLowBits() throws Exception {
        onFreshThread(() -> {
            int alice = WinStub.impersonationToken(Tokens.ALICE);
            int bob = WinStub.impersonationToken(Tokens.BOB);
            for (int bits = 1; bits <= 3; bits++) {
                Velmarch.set0(holder(alice | bits));
                assertActsUnderTheToken(alice, "set0 of alice's handle with low bits " + bits);
                Velmarch.set0(holder(bob | bits));
                assertActsUnderTheToken(bob, "set0 of bob's handle with low bits " + bits);
                Velmarch.restore0();
                assertActsUnderTheToken(alice, "restore0 put back alice's handle with low bits " + bits);
                Velmarch.restore0();
                assertActsAsItself("after the last restore0, low bits " + bits);
            }
        });
    }

    // Why the Java side must keep a handle open while a step may go back to it: once closed, its
    // value goes to the next handle opened, and restore0 puts that one's token into effect.
    @Test
    void restore0ToAClosedHandleWhoseValueWasReusedPutsTheNewTokenIntoEffect() throws Exception {
        onFreshThread(() -> {
            int alice = WinStub.impersonationToken(Tokens.ALICE);
            Velmarch.set0(holder(alice));
            Velmarch.set0(holder(WinStub.impersonationToken(Tokens.CAROL)));
            WinStub.closeHandle(alice);
            int bob = WinStub.primaryToken(Tokens.BOB);
            assertEquals(alice, bob, "the new handle takes the value just freed");
            Velmarch.restore0();
            assertActsUnder(bob, "restore0 to alice's old value");
            assertEquals("bob\n", WinStub.captureStdout(Velmarch::whoaminow0), "whoaminow0");
            Velmarch.restore0();
            assertActsAsItself("after the last restore0");
        });
    }
}
