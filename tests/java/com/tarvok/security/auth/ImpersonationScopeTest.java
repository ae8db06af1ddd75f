package com.tarvok.security.auth;

import static com.tarvok.security.auth.Tokens.assertActsAsItself;
import static com.tarvok.security.auth.Tokens.assertActsUnder;
import static com.tarvok.winstub.WinStub.onFreshThread;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.tarvok.winstub.WinStub;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import org.junit.jupiter.api.Test;

/** try-with-resources steps back on every way out of the body, and only by the scope's own step. */
class ImpersonationScopeTest {
    private final int alice = WinStub.impersonationToken(Tokens.ALICE);
    private final int bob = WinStub.primaryToken(Tokens.BOB);

    @Test
    void nestedScopesStepBackEvenWhenTheBodyThrows() throws Exception {
        onFreshThread(() -> {
            try (ImpersonationScope outer = ImpersonationScope.enter(alice)) {
                IllegalStateException e = assertThrows(IllegalStateException.class, () -> {
                    try (ImpersonationScope inner = ImpersonationScope.enter(bob)) {
                        assertActsUnder(bob, "in the inner scope");
                        throw new IllegalStateException("the body failed");
                    }
                });
                assertEquals("the body failed", e.getMessage());
                assertActsUnder(alice, "after the inner scope threw");
            }
            assertActsAsItself("after both scopes");
        });
    }

    @Test
    void zeroTokenScopeLeavesTheOuterStepAlone() throws Exception {
        onFreshThread(() -> {
            try (ImpersonationScope outer = ImpersonationScope.enter(alice)) {
                try (ImpersonationScope none = ImpersonationScope.enter(0)) {
                    assertActsUnder(alice, "in a scope without a token");
                }
                assertActsUnder(alice, "after a scope without a token");
            }
            assertActsAsItself("after the outer scope");
        });
    }

    @Test
    void failedEnterOpensNoScope() throws Exception {
        onFreshThread(() -> {
            try (ImpersonationScope outer = ImpersonationScope.enter(alice)) {
                assertThrows(UnsupportedOperationException.class, () -> ImpersonationScope.enter(0x7ffffffc));
                assertActsAsItself("after the failed enter");
            }
            assertActsAsItself("after the outer scope");
        });
    }

    @Test
    void closingTwiceStepsBackOnce() throws Exception {
        onFreshThread(() -> {
            try (ImpersonationScope outer = ImpersonationScope.enter(alice)) {
                ImpersonationScope inner = ImpersonationScope.enter(bob);
                inner.close();
                inner.close();
                assertActsUnder(alice, "after closing the inner scope twice");
            }
        });
    }

    @Test
    void scopeClosedOnAnotherThreadIsRefusedAndChangesNothing() throws Exception {
        onFreshThread(() -> {
            ImpersonationScope scope = ImpersonationScope.enter(alice);
            ExecutionException e = assertThrows(ExecutionException.class,
                    () -> CompletableFuture.runAsync(scope::close).get());
            assertEquals(IllegalStateException.class, e.getCause().getClass());
            assertActsUnder(alice, "after the refused close");
            scope.close();
            assertActsAsItself("after closing on the owner");
        });
    }
}
